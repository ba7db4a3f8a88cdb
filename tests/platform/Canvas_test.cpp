#include "platform/Canvas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Exception.h"

namespace {

// Rows of pixels given as 0xAARRGGBB values, stored blue, green, red, alpha with
// `pad` spare bytes after each row so a wrong stride shows.
struct Pixels {
  int Width;
  int Height;
  int Stride;
  std::vector<uint8_t> Bytes;

  Pixels(int w, int h, const std::vector<uint32_t>& values, int pad = 8)
      : Width(w), Height(h), Stride(w * 4 + pad), Bytes(size_t(Stride) * size_t(h), 0xEE) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t v = values[size_t(y * w + x)];
        StoreLE32(Bytes.data() + y * Stride + x * 4, v);
      }
  }
};

constexpr uint32_t kBlack = 0xFF000000;

TEST(MemoryCanvas, StartsBlackAndOpaque) {
  TMemoryCanvas c(3, 2);
  EXPECT_EQ(c.Width(), 3);
  EXPECT_EQ(c.Height(), 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(c.Pixel(x, y), kBlack);
  EXPECT_EQ(TMemoryCanvas(-4, 5).Width(), 0);
}

TEST(MemoryCanvas, EraseUsesTheBrushUnlessClear) {
  TMemoryCanvas c(2, 2);
  c.Brush().Color = 0x336699; // red 0x99, green 0x66, blue 0x33
  c.Erase();
  EXPECT_EQ(c.Pixel(1, 1), 0xFF996633u);
  c.Brush().Color = clWhite;
  c.Brush().Style = TBrushStyle::bsClear;
  c.Erase();
  EXPECT_EQ(c.Pixel(0, 0), 0xFF996633u);
  // A system colour is resolved first: the menu colour of the light theme.
  c.Brush().Style = TBrushStyle::bsSolid;
  c.Brush().Color = clSystemColor | 4;
  c.Erase();
  EXPECT_EQ(c.Pixel(0, 1), 0xFFF0F0F0u);
}

TEST(MemoryCanvas, CopyIgnoresAlphaAndBlendIsPremultipliedSourceOver) {
  // Destination white; sources: opaque, half transparent premultiplied, fully transparent,
  // and a non-premultiplied pixel whose sum must saturate.
  const Pixels src(4, 1, {0xFF102030, 0x80402010, 0x00000000, 0x10FFFFFF});
  struct Case {
    bool Blend;
    uint32_t Expected[4];
  };
  const Case cases[] = {
      {false, {0xFF102030, 0xFF402010, 0xFF000000, 0xFFFFFFFF}},
      // 255 × (255 − 128) / 255 = 127 is added to each channel of the second pixel.
      {true, {0xFF102030, 0xFFBF9F8F, 0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (const Case& k : cases) {
    TMemoryCanvas c(4, 1);
    c.Brush().Color = clWhite;
    c.Erase();
    c.DrawBits(0, 0, src.Width, src.Height, src.Bytes.data(), src.Stride, k.Blend);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(c.Pixel(x, 0), k.Expected[x]) << "blend " << k.Blend << " x " << x;
  }
}

TEST(MemoryCanvas, BlendRoundsToNearest) {
  // Over a grey of 100: alpha 1 keeps 100 × 254 / 255 = 99.6 → 100; alpha 200 keeps 21.57 → 22.
  const Pixels src(2, 1, {0x01000000, 0xC8000000});
  TMemoryCanvas c(2, 1);
  c.Brush().Color = 0x646464;
  c.Erase();
  c.DrawBits(0, 0, 2, 1, src.Bytes.data(), src.Stride, true);
  EXPECT_EQ(c.Pixel(0, 0), 0xFF646464u);
  EXPECT_EQ(c.Pixel(1, 0), 0xFF161616u);
}

TEST(MemoryCanvas, ClipsAtEveryEdge) {
  // A 3 × 3 source whose pixel value names its position (0x00yx with alpha 255).
  std::vector<uint32_t> v;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) v.push_back(0xFF000000u | uint32_t(y) << 4 | uint32_t(x + 1));
  const Pixels src(3, 3, v);
  struct Case {
    int X, Y;
  };
  const Case cases[] = {{-1, -2}, {2, 3}, {-2, 1}, {0, 0}, {-3, 0}, {4, 4}, {1, -1}};
  for (const Case& k : cases) {
    TMemoryCanvas c(4, 4);
    c.DrawBits(k.X, k.Y, 3, 3, src.Bytes.data(), src.Stride, false);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const int sx = x - k.X, sy = y - k.Y;
        const bool inside = sx >= 0 && sx < 3 && sy >= 0 && sy < 3;
        const uint32_t expected = inside ? v[size_t(sy * 3 + sx)] : kBlack;
        EXPECT_EQ(c.Pixel(x, y), expected) << "at " << k.X << "," << k.Y << " pixel " << x << "," << y;
      }
  }
}

TEST(MemoryCanvas, FarPositionsAndEmptyOrBadArguments) {
  const Pixels src(2, 2, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
  TMemoryCanvas c(2, 2);
  c.DrawBits(2147483647, 0, 2, 2, src.Bytes.data(), src.Stride, false);
  c.DrawBits(-2147483647 - 1, -2147483647 - 1, 2, 2, src.Bytes.data(), src.Stride, true);
  c.DrawBits(0, 0, 0, 2, src.Bytes.data(), src.Stride, false);
  c.DrawBits(0, 0, 2, -1, src.Bytes.data(), src.Stride, false);
  c.DrawBits(0, 0, 2, 2, nullptr, src.Stride, false);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(c.Pixel(x, y), kBlack);
  EXPECT_THROW(c.DrawBits(0, 0, 2, 2, src.Bytes.data(), 7, false), Exception);
}

TEST(MemoryCanvas, CountsDrawsOutsideALock) {
  const Pixels src(1, 1, {0xFFFFFFFF});
  TMemoryCanvas c(1, 1);
  c.Lock();
  c.Lock();
  c.Erase();
  c.Unlock();
  c.DrawBits(0, 0, 1, 1, src.Bytes.data(), src.Stride, false);
  c.Unlock();
  EXPECT_EQ(c.UnlockedDraws(), 0);
  EXPECT_EQ(c.LockDepth(), 0);
  c.Erase();
  EXPECT_EQ(c.UnlockedDraws(), 1);
}

} // namespace
