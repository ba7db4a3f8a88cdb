/*
 * Checks how a bitmap leaves the library: drawn on a canvas held in memory, or exported as a
 * platform bitmap. Drawing multiplies the colours by their alpha inside the drawn bitmap and
 * records that in a flag, so the cases watch the flag across repeated draws, a new Assign and a
 * description without alpha. The export cases check that pixels are copied, that a refusal raises
 * an exception, and that a saved file reads back equal in an external converter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "TestTempDir.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"

namespace {

// Packs a colour the way the canvas reports its pixels, with blue in the lowest byte. The top byte
// is forced to 255, so the alpha of the argument plays no part in a comparison.
uint32_t Shown(const TKQColor& c) { return uint32_t(c.Blue) | uint32_t(c.Green) << 8 | uint32_t(c.Red) << 16 | 0xFF000000u; }

// A channel becomes channel × alpha / 255: 200 × 128 / 255 is 100.4 and gives 100. Alpha 0 wipes
// the colour, alpha 255 leaves it, and at alpha 1 the channels 1 and 2 fall to 0.
TEST(PremultiplyAlpha, Table) {
  struct Case {
    TKQColor in, out;
  };
  const Case cases[] = {
      {TKQColor::Create(200, 100, 50, 128), TKQColor::Create(100, 50, 25, 128)},
      {TKQColor::Create(255, 255, 255, 0), TKQColor::Create(0, 0, 0, 0)},
      {TKQColor::Create(201, 3, 77, 255), TKQColor::Create(201, 3, 77, 255)},
      {TKQColor::Create(255, 1, 2, 1), TKQColor::Create(1, 0, 0, 1)},
  };
  TKQBitmap b(4, 1);
  for (int32_t x = 0; x < 4; ++x) b.SetPixel(x, 0, cases[x].in);
  EXPECT_FALSE(b.Premultiplied());
  b.PremultiplyAlpha();
  EXPECT_TRUE(b.Premultiplied());
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(b.GetPixel(x, 0), cases[x].out) << x;
  b.PremultiplyAlpha();  // the same content is not darkened twice
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(b.GetPixel(x, 0), cases[x].out) << x;
}

TEST(DrawToCanvas, OpaqueDrawShowsPremultipliedColoursAtTheCorner) {
  TMemoryCanvas canvas(30, 30);
  canvas.Brush().Color = clWhite;
  TKQBitmap b(3, 2);
  b.Clear(TKQColor::Create(9, 8, 7, 255));
  b.SetPixel(2, 1, TKQColor::Create(200, 100, 50, 128));
  // Left and top alone place the picture: right and bottom are 0 here, yet the full 3 × 2 pixels
  // appear, ending at (12, 21).
  b.DrawToCanvas(canvas, {10, 20, 0, 0}, true, true);
  EXPECT_EQ(canvas.LockDepth(), 0);
  EXPECT_EQ(canvas.UnlockedDraws(), 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) {
      uint32_t expected = 0xFFFFFFFFu;  // erased with the white brush
      if (x >= 10 && x < 13 && y >= 20 && y < 22) expected = Shown(TKQColor::Create(9, 8, 7, 255));
      if (x == 12 && y == 21) expected = Shown(TKQColor::Create(100, 50, 25, 255));
      ASSERT_EQ(canvas.Pixel(x, y), expected) << x << ", " << y;
    }
}

TEST(DrawToCanvas, BlendedDrawAndNoErase) {
  TMemoryCanvas canvas(4, 1);
  canvas.Brush().Color = clWhite;
  // The canvas is painted white beforehand, since the clear brush set below keeps the draw from
  // doing it and the blend needs a known background.
  canvas.Lock();
  canvas.Erase();
  canvas.Unlock();
  canvas.Brush().Style = TBrushStyle::bsClear;  // a clear brush erases nothing
  TKQBitmap b(2, 1);
  b.SetPixel(0, 0, TKQColor::Create(200, 100, 50, 128));  // premultiplied 100, 50, 25 over white
  b.SetPixel(1, 0, TKQColor::Create(0, 0, 0, 0));
  b.DrawToCanvas(canvas, {1, 0, 100, 100}, false, true);
  EXPECT_EQ(canvas.Pixel(0, 0), 0xFFFFFFFFu);
  // Source over white: 100 + 255 × (255 - 128) / 255 = 227, and likewise 50 + 127 = 177 and 25 +
  // 127 = 152.
  EXPECT_EQ(canvas.Pixel(1, 0), Shown(TKQColor::Create(227, 177, 152, 255)));
  EXPECT_EQ(canvas.Pixel(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(canvas.LockDepth(), 0);
}

TEST(DrawToCanvas, NewContentThroughAssignIsPremultipliedOnceOnTheNextDraw) {
  TMemoryCanvas canvas(1, 1);
  TKQBitmap source(1, 1), view(1, 1);
  source.SetPixel(0, 0, TKQColor::Create(200, 100, 50, 128));
  for (int draw = 0; draw < 3; ++draw) {
    // Assign must bring back the unmultiplied state along with the pixels. A flag left over from
    // the previous round would show 200, 100, 50, and multiplying on both draws would show about
    // 50, 25, 12.
    view.Assign(source);
    view.DrawToCanvas(canvas, {0, 0, 0, 0}, true, true);
    view.DrawToCanvas(canvas, {0, 0, 0, 0}, true, true);
    EXPECT_EQ(canvas.Pixel(0, 0), Shown(TKQColor::Create(100, 50, 25, 255))) << draw;
  }
  EXPECT_FALSE(source.Premultiplied());
}

TEST(DrawToCanvas, OtherDescriptionsAreDrawnAsTheyAre) {
  TMemoryCanvas canvas(1, 1);
  TKQBitmap b(1, 1);
  b.SetPixel(0, 0, TKQColor::Create(200, 100, 50, 128));
  // 24 bits means no alpha channel, so the draw neither multiplies the pixels nor sets the flag,
  // although the stored alpha is 128.
  b.ImageDescription().Init(1, 1, 24);
  b.DrawToCanvas(canvas, {0, 0, 0, 0}, true, false);
  EXPECT_FALSE(b.Premultiplied());
  EXPECT_EQ(canvas.Pixel(0, 0), Shown(TKQColor::Create(200, 100, 50, 255)));
}

uint32_t Value(const TKQColor& c) { return c.Value(); }

TEST(ExportToBitmap, SameSizeAndPixelsTopRowFirstInACopyOfItsOwn) {
  TKQBitmap b(3, 2);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) b.SetPixel(x, y, TKQColor::Create(uint8_t(40 * x), uint8_t(100 * y), 7, uint8_t(250 - x - y)));
  std::unique_ptr<TBitmap> exported = b.ExportToBitmap();
  ASSERT_EQ(exported->Width(), 3);
  ASSERT_EQ(exported->Height(), 2);
  EXPECT_FALSE(exported->MaskHandle());
  const TKQColor corner = b.GetPixel(2, 1);
  b.Clear(clrTransparent);  // the export keeps what it was given
  EXPECT_EQ(exported->Pixel(2, 1), Value(corner));
  EXPECT_EQ(exported->Pixel(0, 0), Value(TKQColor::Create(0, 0, 7, 250)));
}

TEST(ExportToBitmap, PlatformRefusalRaisesItsMessage) {
  TKQBitmap b(16, 16);
  const uint64_t ceiling = BitmapHandleCeiling();
  SetBitmapHandleCeiling(100);
  try {
    (void)b.ExportToBitmap();
    // ADD_FAILURE does not leave the function as FAIL would, so the global ceiling is still
    // restored below.
    ADD_FAILURE() << "no exception";
  } catch (const EKQBitmapException& e) {
    EXPECT_STREQ(e.what(), "Failed to create bitmap handle");
  }
  SetBitmapHandleCeiling(ceiling);
}

TEST(ExportToBitmap, SavedFileReadsBackAsTheLibraryPixels) {
  if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTestTempDir dir;
  for (bool opaque : {true, false}) {
    TKQBitmap b(5, 3);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x)
        b.SetPixel(x, y, TKQColor::Create(uint8_t(50 * x + y), uint8_t(90 * y), uint8_t(x * y * 20), opaque ? 255 : uint8_t(60 * x + 10 * y)));
    const std::string file = dir.File(opaque ? "opaque.bmp" : "alpha.bmp");
    b.ExportToBitmap()->SaveToFile(file);
    FILE* pipe = popen(("convert '" + file + "' -depth 8 rgba:- 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // One byte more than the 60 expected, so that surplus output from the converter shows up as a
    // size of 61 instead of being cut off.
    std::string rgba(5 * 3 * 4 + 1, '\0');
    rgba.resize(fread(rgba.data(), 1, rgba.size(), pipe));
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(rgba.size(), 60u);
    for (int32_t i = 0; i < 15; ++i) {
      const TKQColor c = b.Pixels()[i];
      const auto* d = reinterpret_cast<const uint8_t*>(rgba.data()) + i * 4;
      EXPECT_EQ(TKQColor::Create(d[0], d[1], d[2], d[3]), c) << (opaque ? "opaque" : "alpha") << " pixel " << i;
    }
  }
}

} // namespace
