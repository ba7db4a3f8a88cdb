#include <gtest/gtest.h>

#include "KQBitmap.h"
#include "platform/Canvas.h"

namespace {

uint32_t Shown(const TKQColor& c) { return uint32_t(c.Blue) | uint32_t(c.Green) << 8 | uint32_t(c.Red) << 16 | 0xFF000000u; }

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
  canvas.Lock();
  canvas.Erase();
  canvas.Unlock();
  canvas.Brush().Style = TBrushStyle::bsClear;  // a clear brush erases nothing
  TKQBitmap b(2, 1);
  b.SetPixel(0, 0, TKQColor::Create(200, 100, 50, 128));  // premultiplied 100, 50, 25 over white
  b.SetPixel(1, 0, TKQColor::Create(0, 0, 0, 0));
  b.DrawToCanvas(canvas, {1, 0, 100, 100}, false, true);
  EXPECT_EQ(canvas.Pixel(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(canvas.Pixel(1, 0), Shown(TKQColor::Create(227, 177, 152, 255)));
  EXPECT_EQ(canvas.Pixel(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(canvas.LockDepth(), 0);
}

TEST(DrawToCanvas, NewContentThroughAssignIsPremultipliedOnceOnTheNextDraw) {
  TMemoryCanvas canvas(1, 1);
  TKQBitmap source(1, 1), view(1, 1);
  source.SetPixel(0, 0, TKQColor::Create(200, 100, 50, 128));
  for (int draw = 0; draw < 3; ++draw) {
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
  b.ImageDescription().Init(1, 1, 24);
  b.DrawToCanvas(canvas, {0, 0, 0, 0}, true, false);
  EXPECT_FALSE(b.Premultiplied());
  EXPECT_EQ(canvas.Pixel(0, 0), Shown(TKQColor::Create(200, 100, 50, 255)));
}

} // namespace
