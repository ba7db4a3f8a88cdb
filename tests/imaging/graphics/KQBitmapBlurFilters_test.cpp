#include "KQBitmapBlurFilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/Math.h"

namespace {

// The mean of the 2r + 1 window around every position, the ends repeated, summed directly.
std::vector<uint8_t> MeanOracle(const std::vector<uint8_t>& line, int32_t radius) {
  const int32_t n = int32_t(line.size());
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

std::vector<TKQColor> RandomLine(std::mt19937& rng, int32_t n) {
  std::vector<TKQColor> line(static_cast<size_t>(n));
  for (TKQColor& p : line) p = TKQColor::FromValue(uint32_t(rng()));
  return line;
}

void Blur(TKQCustomBitmap& b, int32_t radius, const TKQCustomBitmap* mask = nullptr) {
  TKQCustomBitmap work(b.Width(), b.Height());
  std::copy_n(b.Pixels(), b.Width() * b.Height(), work.Pixels());
  const TKQRect all{0, 0, b.MaxWidth(), b.MaxHeight()};
  const float inv = KQBoxBlurInvKernelSize(radius);
  KQBoxBlurRows(b, work, all, radius, inv);
  KQBoxBlurColumns(work, b, all, radius, inv, mask);
}

TKQColor Grey(uint8_t v) { return TKQColor{v, v, v, v}; }

TEST(BoxBlurLine, EveryLengthAndRadiusMatchesTheDirectMean) {
  // Lines shorter than the window (radius up to 255 and beyond on a few pixels), lines just long
  // enough for the sliding middle, and long ones.
  std::mt19937 rng(7);
  const int32_t radii[] = {0, 1, 2, 3, 7, 30, 255, 1000};
  for (int32_t radius : radii)
    for (int32_t n : {1, 2, 3, 4, 5, 8, 2 * radius, 2 * radius + 1, 2 * radius + 2, 2 * radius + 3, 2 * radius + 9, 600}) {
      if (n < 1) continue;
      const std::vector<TKQColor> line = RandomLine(rng, n);
      std::vector<TKQColor> out(size_t(n) + 1, TKQColor::FromValue(0xDEADBEEF));
      KQBoxBlurLine(line.data(), out.data(), n, radius, KQBoxBlurInvKernelSize(radius));
      ASSERT_EQ(out[size_t(n)], TKQColor::FromValue(0xDEADBEEF)) << "wrote past the line";
      out.pop_back();
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(Channel(out, c), MeanOracle(Channel(line, c), radius)) << "n " << n << " radius " << radius << " channel " << c;
    }
}

TEST(BoxBlurColumns, ShortAndLongColumnsMatchTheDirectMean) {
  std::mt19937 rng(11);
  for (int32_t radius : {0, 1, 4, 255})
    for (int32_t n : {1, 2, 5, 2 * radius + 2, 2 * radius + 5}) {
      // 9 columns: two blocks of four pixels side by side and one left over.
      TKQCustomBitmap source(9, n), target(9, n);
      for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < 9; ++x) source.SetPixel(x, y, TKQColor::FromValue(uint32_t(rng())));
      KQBoxBlurColumns(source, target, {0, 0, 8, n - 1}, radius, KQBoxBlurInvKernelSize(radius), nullptr);
      for (int32_t x = 0; x < 9; ++x) {
        std::vector<TKQColor> in, out;
        for (int32_t y = 0; y < n; ++y) {
          in.push_back(source.GetPixel(x, y));
          out.push_back(target.GetPixel(x, y));
        }
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(Channel(out, c), MeanOracle(Channel(in, c), radius)) << "n " << n << " radius " << radius;
      }
    }
}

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
  TKQCustomBitmap source(6, 5), target(6, 5);
  source.Clear(Grey(90));
  for (int32_t y = 0; y < 5; ++y) source.SetPixel(0, y, Grey(0));  // outside the region: never read
  target.Clear(Grey(7));
  const TKQRect region{1, 1, 4, 3};
  KQBoxBlurRows(source, target, region, 2, KQBoxBlurInvKernelSize(2));
  KQBoxBlurColumns(source, target, region, 2, KQBoxBlurInvKernelSize(2), nullptr);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 3;
      EXPECT_EQ(target.GetPixel(x, y), Grey(inside ? 90 : 7)) << x << ", " << y;
    }
}

TEST(BoxBlur, MaskLimitsWhereResultsAreWritten) {
  TKQCustomBitmap b(6, 6), mask(6, 6);
  b.SetPixel(2, 2, Grey(255));
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) mask.SetPixel(x, y, TKQColor::Create((x + y) % 2 ? 1 : 0, 255, 255, 255));
  Blur(b, 1, &mask);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      const bool through = (x + y) % 2 == 1;
      const bool inBlock = x >= 1 && x <= 3 && y >= 1 && y <= 3;
      const uint8_t expected = through ? (inBlock ? 28 : 0) : (x == 2 && y == 2 ? 255 : 0);
      EXPECT_EQ(b.GetPixel(x, y), Grey(expected)) << x << ", " << y;
    }
}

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

} // namespace
