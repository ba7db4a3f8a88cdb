/*
 * Checks the box blur at three levels against a slow, direct computation: one line of pixels, a
 * region of a bitmap, and the filter a bitmap offers. Random pixels from fixed seeds go both
 * through the tested code and through an oracle that sums each window afresh, and the results must
 * agree to the byte. Small pictures with values worked out by hand cover borders, masks, clipping
 * and alpha. The filter tests also check what surrounds the pixels: the change notification, the
 * update count, and the picture left intact when memory is refused.
 */
#include "KQBitmapBlurFilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "CeilingGuard.h"
#include "KQBitmap.h"
#include "KQSystem.h"
#include "ThreadsGuard.h"
#include "platform/Exception.h"
#include "platform/Math.h"

namespace {

// The mean of the 2r + 1 window around every position, the ends repeated, summed directly.
std::vector<uint8_t> MeanOracle(const std::vector<uint8_t>& line, int32_t radius) {
  const int32_t n = int32_t(line.size());
  // Multiplies by the float reciprocal instead of dividing, since the results are compared byte
  // for byte and the two can differ close to a half.
  const float inv = 1.0f / float(2 * radius + 1);
  std::vector<uint8_t> out(line.size());
  for (int32_t x = 0; x < n; ++x) {
    int64_t sum = 0;
    for (int32_t i = x - radius; i <= x + radius; ++i) sum += line[size_t(std::clamp(i, 0, n - 1))];
    const float product = float(sum) * inv;
    out[size_t(x)] = uint8_t(std::clamp(RoundHalfEven(product), 0, 255));
  }
  return out;
}

std::vector<uint8_t> Channel(const std::vector<TKQColor>& pixels, int c) {
  std::vector<uint8_t> out;
  for (const TKQColor& p : pixels) out.push_back(p.GetChannel(c));
  return out;
}

// All 32 bits are random, so alpha varies like the colours and is held to the same mean.
std::vector<TKQColor> RandomLine(std::mt19937& rng, int32_t n) {
  std::vector<TKQColor> line(static_cast<size_t>(n));
  for (TKQColor& p : line) p = TKQColor::FromValue(uint32_t(rng()));
  return line;
}

// Blurs the whole picture. The region's right and bottom edges are inclusive, hence the Max values
// rather than the width and height.
void Blur(TKQCustomBitmap& b, int32_t radius, const TKQCustomBitmap* mask = nullptr) {
  KQBoxBlurRegion(b, {0, 0, b.MaxWidth(), b.MaxHeight()}, radius, KQBoxBlurInvKernelSize(radius), mask);
}

// The separable box blur done directly: each row's direct means, then each column's.
void BlurOracle(TKQCustomBitmap& b, int32_t radius) {
  // The column pass reads what the row pass has already rounded to bytes, so the order of the
  // passes and the two roundings are part of the expected result. Each line is copied out before
  // its means are written back, so a new value never enters a neighbour's sum.
  const int32_t w = b.Width(), h = b.Height();
  for (int c = 0; c < 4; ++c) {
    for (int32_t y = 0; y < h; ++y) {
      std::vector<uint8_t> line;
      for (int32_t x = 0; x < w; ++x) line.push_back(b.GetPixel(x, y).GetChannel(c));
      const std::vector<uint8_t> out = MeanOracle(line, radius);
      for (int32_t x = 0; x < w; ++x) b.GetPixelPtr(x, y)->SetChannel(c, out[size_t(x)]);
    }
    for (int32_t x = 0; x < w; ++x) {
      std::vector<uint8_t> line;
      for (int32_t y = 0; y < h; ++y) line.push_back(b.GetPixel(x, y).GetChannel(c));
      const std::vector<uint8_t> out = MeanOracle(line, radius);
      for (int32_t y = 0; y < h; ++y) b.GetPixelPtr(x, y)->SetChannel(c, out[size_t(y)]);
    }
  }
}

// Alpha takes the value as well, so comparing with a Grey checks all four channels at once.
TKQColor Grey(uint8_t v) { return TKQColor{v, v, v, v}; }

TEST(BoxBlurLine, EveryLengthAndRadiusMatchesTheDirectMean) {
  // Lines shorter than the window (radius up to 255 and beyond on a few pixels), lines just long
  // enough for the sliding middle, and long ones.
  std::mt19937 rng(7);
  const int32_t radii[] = {0, 1, 2, 3, 7, 30, 255, 1000};
  for (int32_t radius : radii)
    for (int32_t n : {1, 2, 3, 4, 5, 8, 2 * radius, 2 * radius + 1, 2 * radius + 2, 2 * radius + 3, 2 * radius + 9, 600}) {
      // At radius 0 the length 2 * radius is 0, which is no line to blur.
      if (n < 1) continue;
      const std::vector<TKQColor> line = RandomLine(rng, n);
      // One pixel more than the line is allotted and marked, so a write just past the end shows
      // up; it is removed before the comparison because the oracle's lines have only n values.
      std::vector<TKQColor> out(size_t(n) + 1, TKQColor::FromValue(0xDEADBEEF));
      KQBoxBlurLine(line.data(), out.data(), n, radius, KQBoxBlurInvKernelSize(radius));
      ASSERT_EQ(out[size_t(n)], TKQColor::FromValue(0xDEADBEEF)) << "wrote past the line";
      out.pop_back();
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(Channel(out, c), MeanOracle(Channel(line, c), radius)) << "n " << n << " radius " << radius << " channel " << c;
    }
}

TEST(BoxBlurRegion, ShortAndLongColumnsMatchTheDirectMean) {
  // Widths of 1, 4 and 9 pixels run the sixteen-channel steps and the left-over channels; heights
  // around 2r + 2 run the ring of rows full, just full and not full.
  std::mt19937 rng(11);
  for (int32_t radius : {0, 1, 4, 255})
    for (int32_t w : {1, 4, 9})
      for (int32_t n : {1, 2, 5, 2 * radius + 1, 2 * radius + 2, 2 * radius + 3, 2 * radius + 7}) {
        TKQCustomBitmap b(w, n), expected(w, n);
        // Both bitmaps get the same random pixel, since the oracle works in place on a copy of its
        // own.
        for (int64_t i = 0; i < int64_t(w) * n; ++i) b.Pixels()[i] = expected.Pixels()[i] = TKQColor::FromValue(uint32_t(rng()));
        Blur(b, radius);
        BlurOracle(expected, radius);
        ASSERT_TRUE(std::equal(b.Pixels(), b.Pixels() + int64_t(w) * n, expected.Pixels()))
            << w << " x " << n << " radius " << radius;
      }
}

// A tall region on the pool's threads: bands of rows, each starting its sums afresh from the rows
// its neighbours shared before any band wrote, give the direct mean (and one thread's bytes);
// with a mask, and on a region that starts below the top.
TEST(BoxBlurRegion, BandsOnThreadsMatchTheDirectMean) {
  std::mt19937 rng(27);
  for (const unsigned spare : {1u, 2u, 6u})
    for (const int32_t radius : {0, 1, 4, 9}) {
      const TThreadsGuard threads(spare, 1);
      // Radius 4 gives 16 * 10 * 7 + 5 = 1125 rows; the 5 extra rows keep the height from dividing
      // evenly into seven bands.
      const int32_t w = 7, n = 16 * (2 * radius + 2) * 7 + 5; // room for seven bands
      TKQCustomBitmap b(w, n), expected(w, n), mask(w, n);
      for (int64_t i = 0; i < int64_t(w) * n; ++i) {
        b.Pixels()[i] = expected.Pixels()[i] = TKQColor::FromValue(uint32_t(rng()));
        // Red is only 0 or 1, so the smallest non-zero value must already let a pixel through.
        mask.Pixels()[i] = TKQColor::Create(uint8_t(rng() % 2), 0, 0, 255);
      }
      TKQCustomBitmap masked(w, n);
      // Has to be copied before b is blurred, as the masked run needs the same starting pixels.
      std::copy(b.Pixels(), b.Pixels() + int64_t(w) * n, masked.Pixels());
      Blur(b, radius);
      BlurOracle(expected, radius);
      ASSERT_TRUE(std::equal(b.Pixels(), b.Pixels() + int64_t(w) * n, expected.Pixels())) << spare << " radius " << radius;
      // The mask lets the blurred pixels through where its red is set, the others stay.
      TKQCustomBitmap original(w, n);
      // Keeps the unblurred pixels: the masked blur overwrites its own input, and both the blocked
      // pixels and the region check below are compared with them.
      std::copy(masked.Pixels(), masked.Pixels() + int64_t(w) * n, original.Pixels());
      Blur(masked, radius, &mask);
      for (int64_t i = 0; i < int64_t(w) * n; ++i)
        ASSERT_EQ(masked.Pixels()[i], mask.Pixels()[i].Red ? expected.Pixels()[i] : original.Pixels()[i]) << spare << " " << i;
      // A region of rows 3 .. n - 3 only: the rows outside are neither read nor written.
      TKQCustomBitmap part(w, n), partExpected(w, n - 6);
      for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < w; ++x) part.SetPixel(x, y, original.GetPixel(x, y));
      // The n - 6 rows of the region become a picture of their own, so the oracle repeats rows 3
      // and n - 4 at its ends. The region blur must treat its edges in the same way, as if they
      // were picture borders.
      for (int32_t y = 3; y < n - 3; ++y)
        for (int32_t x = 0; x < w; ++x) partExpected.SetPixel(x, y - 3, original.GetPixel(x, y));
      BlurOracle(partExpected, radius);
      // The last row, n - 4, is inclusive, which leaves three rows untouched at the top and three
      // at the bottom.
      KQBoxBlurRegion(part, {0, 3, w - 1, n - 4}, radius, KQBoxBlurInvKernelSize(radius), nullptr);
      for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < w; ++x)
          ASSERT_EQ(part.GetPixel(x, y), y < 3 || y >= n - 3 ? original.GetPixel(x, y) : partExpected.GetPixel(x, y - 3))
              << spare << " radius " << radius << " at " << x << "," << y;
    }
}

// The row pass spreads 255 into three pixels of 85, and the column pass turns each of them into 85
// / 3 = 28.33, stored as 28.
TEST(BoxBlur, SingleWhitePixelBecomesABlockOf28) {
  TKQCustomBitmap b(7, 7);
  b.SetPixel(3, 3, Grey(255));
  Blur(b, 1);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      const bool inside = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(b.GetPixel(x, y), Grey(inside ? 28 : 0)) << x << ", " << y;
    }
}

// All rows are alike, so the column pass changes nothing and the values show the row pass alone. A
// 90 at the border counts twice there, (90 + 90 + 0) / 3 = 60, and once for its neighbour, 30.
TEST(BoxBlur, BordersAverageWithCopiesOfThemselves) {
  struct Case {
    uint8_t in[6], out[6];
  };
  const Case cases[] = {
      {{90, 0, 0, 0, 0, 0}, {60, 30, 0, 0, 0, 0}},
      {{0, 0, 90, 0, 0, 0}, {0, 30, 30, 30, 0, 0}},
      {{0, 0, 0, 0, 0, 90}, {0, 0, 0, 0, 30, 60}},
  };
  for (const Case& c : cases) {
    TKQCustomBitmap b(6, 6);
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 6; ++x) b.SetPixel(x, y, Grey(c.in[x]));
    Blur(b, 1);
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(b.GetPixel(x, y), Grey(c.out[x])) << x << ", " << y;
  }
}

TEST(BoxBlur, UniformPicturesAndRadiusZeroAreUnchanged) {
  // Radius 255 makes the window 511 wide on a 9 x 4 picture, so nearly all of each sum is repeated
  // border; the float reciprocal must still bring back the exact colour.
  for (int32_t radius : {0, 1, 5, 255}) {
    TKQCustomBitmap b(9, 4);
    b.Clear(TKQColor::Create(200, 13, 77, 255));
    Blur(b, radius);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(b.GetPixel(x, y), TKQColor::Create(200, 13, 77, 255)) << radius;
  }
  std::mt19937 rng(3);
  TKQCustomBitmap b(5, 6), copy(5, 6);
  for (int32_t i = 0; i < 30; ++i) b.Pixels()[i] = copy.Pixels()[i] = TKQColor::FromValue(uint32_t(rng()));
  Blur(b, 0);
  EXPECT_TRUE(std::equal(b.Pixels(), b.Pixels() + 30, copy.Pixels()));
}

TEST(BoxBlur, RegionBoundsWhatIsReadAndWritten) {
  TKQCustomBitmap b(6, 5);
  b.Clear(Grey(7));
  for (int32_t y = 1; y <= 3; ++y)
    for (int32_t x = 1; x <= 4; ++x) b.SetPixel(x, y, Grey(90));
  // Radius 2 reaches beyond the region from its edge pixels. If the surroundings were read, the
  // row pass at x = 1 would average 7, 7, 90, 90, 90 to 57 instead of 90.
  KQBoxBlurRegion(b, {1, 1, 4, 3}, 2, KQBoxBlurInvKernelSize(2), nullptr);  // the 7s around are never read
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 3;
      EXPECT_EQ(b.GetPixel(x, y), Grey(inside ? 90 : 7)) << x << ", " << y;
    }
}

TEST(BoxBlur, MaskLimitsWhereResultsAreWritten) {
  TKQCustomBitmap b(6, 6), mask(6, 6);
  b.SetPixel(2, 2, Grey(255));
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) mask.SetPixel(x, y, TKQColor::Create((x + y) % 2 ? 1 : 0, 255, 255, 255));
  // The mask's green, blue and alpha are 255 everywhere, so only red can decide. The white pixel
  // at 2, 2 is on a blocked square and must stay 255 while its neighbours receive the blur.
  Blur(b, 1, &mask);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      const bool through = (x + y) % 2 == 1;
      const bool inBlock = x >= 1 && x <= 3 && y >= 1 && y <= 3;
      const uint8_t expected = through ? (inBlock ? 28 : 0) : (x == 2 && y == 2 ? 255 : 0);
      EXPECT_EQ(b.GetPixel(x, y), Grey(expected)) << x << ", " << y;
    }
}

// Pixels beyond the mask's 2 x 3 count as blocked. The covered corner does change: its row gives
// (200 + 200 + 40) / 3 = 147, then the columns (147 + 147 + 40) / 3 = 111.
TEST(BoxBlur, SmallerMaskKeepsThePixelsItDoesNotCover) {
  TKQCustomBitmap b(4, 4), mask(2, 3);
  b.Clear(Grey(40));
  b.SetPixel(0, 0, Grey(200));
  mask.Clear(TKQColor::Create(255, 0, 0));
  Blur(b, 1, &mask);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      if (x < 2 && y < 3) continue;
      EXPECT_EQ(b.GetPixel(x, y), Grey(40)) << x << ", " << y;
    }
  EXPECT_NE(b.GetPixel(0, 0), Grey(200));
}

TEST(BoxBlurFilter, BigRadiiOnSmallPicturesMatchTheDirectMean) {
  std::mt19937 rng(5);
  struct Case {
    int32_t w, h, radius;
  };
  // Windows larger than the picture in one or both directions, and with radius 9 a window of 19
  // that just fits into 20 columns and 21 rows.
  const Case cases[] = {{1, 1, 255}, {3, 2, 255}, {40, 3, 255}, {2, 50, 30}, {20, 21, 9}};
  for (const Case& c : cases) {
    TKQBitmap b(c.w, c.h);
    TKQCustomBitmap expected(c.w, c.h);
    for (int32_t i = 0; i < c.w * c.h; ++i) b.Pixels()[i] = expected.Pixels()[i] = TKQColor::FromValue(uint32_t(rng()));
    BlurOracle(expected, c.radius);
    b.BlurFilter().BoxBlur(c.radius);
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x)
        ASSERT_EQ(b.GetPixel(x, y), expected.GetPixel(x, y)) << c.w << " x " << c.h << " radius " << c.radius << " at " << x << ", " << y;
  }
}

TEST(BoxBlurFilter, AlphaGetsASoftEdgeAndOpaqueStaysOpaque) {
  TKQBitmap b(9, 9);
  b.Clear(TKQColor::Create(10, 20, 30, 255));
  b.BlurFilter().BoxBlur(3);
  for (int32_t i = 0; i < 81; ++i) ASSERT_EQ(b.Pixels()[i].Alpha, 255);
  b.SetPixel(4, 4, TKQColor::Create(10, 20, 30, 0));
  b.BlurFilter().BoxBlur(1);
  // The rows give 170 on the hole and beside it, the columns then (255 + 170 + 255) / 3.
  EXPECT_EQ(b.GetPixel(4, 4).Alpha, 227);
  // The hole reaches the diagonal neighbour through the row pass, which leaves 170 beside it; the
  // columns then average 255, 255 and 170. The pixel at 2, 2 is two steps away and out of reach
  // for radius 1.
  EXPECT_EQ(b.GetPixel(3, 3).Alpha, 227);
  EXPECT_EQ(b.GetPixel(2, 2).Alpha, 255);
}

TEST(BoxBlurFilter, ClippedRegionIsTheOnlyPartTouched) {
  TKQBitmap b(8, 8);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) b.SetPixel(x, y, Grey(uint8_t(x * 30)));
  b.SetClipping(true);
  // The clip rectangle includes its right and bottom edges: columns 2 to 5 and rows 1 to 6.
  b.SetClipRect({2, 1, 5, 6});
  b.BlurFilter().BoxBlur(1);
  b.SetClipping(false);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x <= 5 && y >= 1 && y <= 6;
      // Inside, the row 60, 90, 120, 150 is blurred with its own ends repeated.
      const uint8_t in[] = {70, 90, 120, 140};
      EXPECT_EQ(b.GetPixel(x, y), Grey(inside ? in[x - 2] : uint8_t(x * 30))) << x << ", " << y;
    }
}

TEST(BoxBlurFilter, MaskInUseLimitsTheResult) {
  TKQBitmap b(5, 5);
  b.SetPixel(2, 2, Grey(255));
  auto mask = std::make_unique<TKQBitmap>(5, 5);
  mask->SetPixel(1, 1, TKQColor::Create(1, 0, 0));
  mask->SetPixel(2, 2, TKQColor::Create(0, 255, 255));  // red 0: blocked
  b.SetMask(std::move(mask));
  b.BlurFilter().BoxBlur(1);  // not in use yet: the whole picture is blurred
  EXPECT_EQ(b.GetPixel(2, 2), Grey(28));
  EXPECT_EQ(b.GetPixel(1, 1), Grey(28));

  // The picture is set up anew because the first blur went through unmasked; the mask itself stays
  // from before and is only switched on here.
  b.Clear(clrTransparent);
  b.SetPixel(2, 2, Grey(255));
  b.SetUseMask(true);
  b.BlurFilter().BoxBlur(1);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      const uint8_t expected = x == 1 && y == 1 ? 28 : x == 2 && y == 2 ? 255 : 0;
      EXPECT_EQ(b.GetPixel(x, y), Grey(expected)) << x << ", " << y;
    }
}

// Even radius 0, which leaves the pixels as they are, has to notify once. An update count of 0
// shows that the filter's update bracket was closed again.
TEST(BoxBlurFilter, OneChangeNotificationAtTheEnd) {
  for (int32_t radius : {0, 1, 255}) {
    TKQBitmap b(9, 7);
    int notified = 0;
    b.SetOnNotifyChange([&](TObject* sender) {
      EXPECT_EQ(sender, &b);
      ++notified;
    });
    b.BlurFilter().BoxBlur(radius);
    EXPECT_EQ(notified, 1) << radius;
    EXPECT_EQ(b.UpdateCount(), 0);
  }
}

TEST(BoxBlurFilter, RefusedMemoryLeavesThePictureAndClosesTheBracket) {
  TKQBitmap b(64, 64);
  for (int32_t i = 0; i < 64 * 64; ++i) b.Pixels()[i] = TKQColor::FromValue(0x9E3779B9u * uint32_t(i));
  TKQBitmap copy(64, 64);
  // The reference copy is made before the ceiling is set, so its own allocation is not the one
  // refused.
  copy.Assign(b);
  {
    const CeilingGuard ceiling(1000); // the ring of rows cannot be had
    EXPECT_THROW(b.BlurFilter().BoxBlur(3), Exception);
  }
  // The blur works in place, so the memory must be refused before the first pixel is written.
  EXPECT_TRUE(std::equal(b.Pixels(), b.Pixels() + 64 * 64, copy.Pixels()));
  EXPECT_EQ(b.UpdateCount(), 0);
}

TEST(BoxBlurFilter, NegativeRadiusCountsAsZero) {
  TKQBitmap b(4, 3);
  for (int32_t i = 0; i < 12; ++i) b.Pixels()[i] = TKQColor::FromValue(0x01020304u * uint32_t(i + 1));
  TKQBitmapFilterBoxBlur filter(b);
  filter.SetRadius(-7);
  // The radius is corrected when it is set, before any rendering; the kernel then has 2 * 0 + 1 =
  // 1 pixel and an inverse of exactly 1.
  EXPECT_EQ(filter.Radius(), 0);
  filter.Render();
  EXPECT_EQ(filter.KernelSize(), 1);
  EXPECT_EQ(filter.InvKernelSize(), 1.0f);
  for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(b.Pixels()[i], TKQColor::FromValue(0x01020304u * uint32_t(i + 1)));
}

} // namespace
