// The lightmap from 16-bit heights: the fixed-point heights T, the march as the oracle, the ×257
// identity with 8-bit pictures, and the finer shadows 16 bits give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CastLightRays.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "LightMapHeights.h"
#include "LightMapTesting.h"
#include "RayMarchOracle.h"
#include "TestTempDir.h"

namespace {

using lightmaptest::TVectorRowsChoice;

uint64_t gState = 0x16B175u;
uint32_t Next() {
  uint64_t z = (gState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return uint32_t((z ^ (z >> 31)) >> 16);
}

struct TSettings {
  float Angle, RayMaxHeight, HMax;
};

// The routine (both paths) against the march, first differing pixel reported.
void ExpectSameAsMarch(const TKQCustomBitmap& src, const TSettings& s, uint8_t shadow, TKQColor light, bool expMode,
                       const std::string& what) {
  TKQCustomBitmap slow(src.Width(), src.Height());
  raymarch::CastLightRaysByMarch(src, slow, shadow, s.Angle, s.RayMaxHeight, s.HMax, light, expMode);
  for (bool vector : {true, false}) {
    TVectorRowsChoice choice(vector);
    TKQCustomBitmap fast(src.Width(), src.Height());
    CastLightRays(src, fast, shadow, s.Angle, s.RayMaxHeight, s.HMax, light, expMode, nullptr);
    for (int32_t y = 0; y < src.Height(); ++y)
      for (int32_t x = 0; x < src.Width(); ++x)
        if (fast.GetPixel(x, y) != slow.GetPixel(x, y))
          FAIL() << what << (vector ? ", vector rows" : ", pixel by pixel") << ": pixel " << x << "," << y << " is "
                 << int(fast.GetPixel(x, y).Red) << ", the march gives " << int(slow.GetPixel(x, y).Red);
  }
}

TEST(LightMapHeights, SixteenBitHeightsGiveFloorOf256Over257) {
  for (uint32_t h = 0; h < 65536; ++h)
    ASSERT_EQ(LightMapHeightOf16(uint16_t(h)), int32_t(h * 256 / 257)) << h;
  EXPECT_EQ(LightMapHeightOf16(65535), 65280);
  for (uint32_t v = 0; v < 256; ++v) ASSERT_EQ(LightMapHeightOf16(uint16_t(v * 257)), int32_t(v * 256));

  TKQCustomBitmap b(3, 1);
  b.SetPixel(0, 0, TKQColor::Create(7, 1, 2));
  b.SetPixel(2, 0, TKQColor::Create(255, 0, 0));
  int32_t T[3];
  LightMapHeightRow(b, 0, T);
  EXPECT_EQ(T[0], 7 * 256);
  EXPECT_EQ(T[1], 0);
  EXPECT_EQ(T[2], 65280);
  b.AllocateHeights16();
  b.HeightScanLine(0)[0] = 1000;
  b.HeightScanLine(0)[2] = 65535;
  LightMapHeightRow(b, 0, T);
  EXPECT_EQ(T[0], 996); // the plane, not the red byte
  EXPECT_EQ(T[1], 0);
  EXPECT_EQ(T[2], 65280);
}

TEST(LightMapHeights, SixteenBitMapsEqualTheMarchAcrossTheClimbArithmetic) {
  // Per Step: a row climbing through heights on both sides of Climb's steps (T = q × Step − 1 and
  // q × Step), so that every pixel takes Climb(T) − Climb(T before) + 1 rays and a wrong quotient
  // shows; a row of noise; a descending row. Enough rays that none runs out early.
  const int32_t steps[] = {1, 2, 3, 4, 5, 7, 16, 100, 255, 256, 257, 258, 300, 1000, 4097, 32768, 65279, 65280,
                           65281, 65535, 65536, 200000};
  for (int32_t step : steps) {
    const int32_t width = 600;
    TKQCustomBitmap src(width, 3);
    src.AllocateHeights16();
    std::vector<uint16_t> up;
    const int32_t quotients = 65280 / step;
    for (int32_t i = 0; i < width; ++i) {
      const int32_t q = quotients ? int32_t(Next() % uint32_t(quotients + 1)) : 0;
      const int32_t t = std::clamp(q * step - int32_t(Next() % 2), 0, 65280);
      // the smallest h whose T reaches t, and sometimes one more
      const int32_t h = std::min(65535, int32_t((int64_t(t) * 257 + 255) / 256) + int32_t(Next() % 2));
      up.push_back(uint16_t(h));
    }
    std::sort(up.begin(), up.end());
    for (int32_t x = 0; x < width; ++x) {
      src.HeightScanLine(0)[x] = up[size_t(x)];
      src.HeightScanLine(1)[x] = uint16_t(Next());
      src.HeightScanLine(2)[x] = up[size_t(width - 1 - x)];
    }
    TSettings s{45, 0, 65280.0f / float(step)};
    ASSERT_EQ(LightMapStep(s.Angle, s.HMax), step);
    s.RayMaxHeight = s.HMax * float(step) * float(width + 20 + 65280 / step) / 65280.0f;
    ExpectSameAsMarch(src, s, 0, TKQColor::Create(1, 2, 3, 0), false, "step " + std::to_string(step));
    if (HasFailure()) return;
  }
}

TEST(LightMapHeights, SixteenBitNoiseUnderTheWindowsSettings) {
  const TSettings settings[] = {{45, 400, 40}, {89, 10000, 255}, {1, 10000, 1}, {30, 200, 100}, {80, 3000, 255}};
  for (const TSettings& s : settings)
    for (bool expMode : {false, true}) {
      TKQCustomBitmap src(45, 4);
      src.AllocateHeights16();
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 45; ++x) src.HeightScanLine(y)[x] = uint16_t(y == 3 ? Next() % 300 : Next());
      ExpectSameAsMarch(src, s, 127, TKQColor::Create(79, 79, 79), expMode, "noise");
    }
}

// A smooth hill of 16-bit heights, and its 8-bit copy (the rounded red levels, no plane).
void MakeHill(TKQCustomBitmap& hill16, TKQCustomBitmap& hill8) {
  const int32_t n = hill16.Width();
  hill16.AllocateHeights16();
  for (int32_t y = 0; y < n; ++y)
    for (int32_t x = 0; x < n; ++x) {
      const double dx = (x - n / 2.0) / (n / 4.0), dy = (y - n / 2.0) / (n / 4.0);
      const uint16_t h = uint16_t(std::lround(65535.0 * std::exp(-(dx * dx + dy * dy))));
      const uint8_t v = uint8_t((h + 128) / 257);
      hill16.HeightScanLine(y)[x] = h;
      hill16.SetPixel(x, y, TKQColor::Create(v, v, v));
      hill8.SetPixel(x, y, TKQColor::Create(v, v, v));
    }
}

TEST(LightMapHeights, SixteenBitHillEqualsTheMarch) {
  TKQCustomBitmap hill16(128, 128), hill8(128, 128);
  MakeHill(hill16, hill8);
  for (const TSettings& s : {TSettings{80, 255, 255}, TSettings{45, 400, 40}})
    ExpectSameAsMarch(hill16, s, 0, TKQColor::Create(1, 1, 1), false, "hill");
}

TEST(LightMapHeights, SixteenBitRampKeepsShadowEdgesItsEightBitCopyMerges) {
  // Each row rises evenly to a cliff, a little higher from row to row (37 sixteen-bit units, a
  // seventh of an 8-bit level), and drops to flat ground. With Step < 256 the rays are finer than
  // one 8-bit level: the shadow behind the cliff, Climb(T) columns long, ends at a column of its
  // own for almost every row from 16-bit heights, while the rounded copy gives rows of one level
  // the same edge.
  const int32_t w = 900, h = 128;
  TKQCustomBitmap ramp16(w, h), ramp8(w, h);
  ramp16.AllocateHeights16();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int32_t peak = 20000 + 37 * y;
      const uint16_t v16 = uint16_t(x < 200 ? peak * x / 199 : 0);
      const uint8_t v8 = uint8_t((v16 + 128) / 257);
      ramp16.HeightScanLine(y)[x] = v16;
      ramp16.SetPixel(x, y, TKQColor::Create(v8, v8, v8));
      ramp8.SetPixel(x, y, TKQColor::Create(v8, v8, v8));
    }
  const TSettings s{80, 255, 255}; // Step 45
  ASSERT_LT(LightMapStep(s.Angle, s.HMax), 256);
  ExpectSameAsMarch(ramp16, s, 0, TKQColor::Create(1, 1, 1), false, "ramp");
  const auto edges = [&](const TKQCustomBitmap& src) {
    TKQCustomBitmap out(w, h);
    CastLightRays(src, out, 0, s.Angle, s.RayMaxHeight, s.HMax, TKQColor::Create(1, 1, 1), false, nullptr);
    std::vector<int32_t> ends;
    for (int32_t y = 0; y < h; ++y) {
      int32_t x = 200;
      while (x < w && out.GetPixel(x, y).Red == 0) ++x; // the shadow behind the cliff
      ends.push_back(x);
    }
    std::sort(ends.begin(), ends.end());
    return std::unique(ends.begin(), ends.end()) - ends.begin();
  };
  const int64_t fine = edges(ramp16), coarse = edges(ramp8);
  RecordProperty("distinct_edges_16bit", int(fine));
  RecordProperty("distinct_edges_8bit", int(coarse));
  EXPECT_GT(fine, 4 * coarse) << "16-bit " << fine << " distinct edges, 8-bit " << coarse;
  EXPECT_GT(fine, 90);
}

TEST(LightMapHeights, SixteenBitCopyOfAnEightBitPictureGivesTheSameLightmap) {
  // h = v × 257 is T = v × 256: byte for byte the 8-bit lightmap, whatever the settings.
  TKQCustomBitmap eight(300, 7), sixteen(300, 7);
  sixteen.AllocateHeights16();
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 300; ++x) {
      const uint8_t v = uint8_t(y == 0 ? x : Next());
      eight.SetPixel(x, y, TKQColor::Create(v, 0, 0));
      sixteen.SetPixel(x, y, TKQColor::Create(v, 0, 0));
      sixteen.HeightScanLine(y)[x] = uint16_t(v * 257);
    }
  const TSettings settings[] = {{45, 400, 40}, {89, 10000, 255}, {89.7f, 10, 255}, {1, 10000, 1}, {60, 900, 12}};
  for (const TSettings& s : settings)
    for (bool vector : {true, false}) {
      TVectorRowsChoice choice(vector);
      TKQCustomBitmap a(300, 7), b(300, 7);
      CastLightRays(eight, a, 100, s.Angle, s.RayMaxHeight, s.HMax, TKQColor::Create(20, 40, 80), true, nullptr);
      CastLightRays(sixteen, b, 100, s.Angle, s.RayMaxHeight, s.HMax, TKQColor::Create(20, 40, 80), true, nullptr);
      ASSERT_EQ(0, std::memcmp(a.Pixels(), b.Pixels(), size_t(a.Size()))) << s.Angle << " " << vector;
    }
}

TEST(LightMapHeights, SixteenBitFileMadeFromAnEightBitOneGivesTheSameLightmap) {
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTestTempDir dir;
  const std::string png8 = dir.File("h8.png"), png16 = dir.File("h16.png"), pgm16 = dir.File("h16.pgm");
  // ImageMagick widens each 8-bit sample v to v × 257.
  ASSERT_TRUE(ToolWorks("convert -seed 5 -size 97x61 plasma:fractal -colorspace gray -depth 8 " + ShellQuote(png8)));
  ASSERT_TRUE(ToolWorks("convert " + ShellQuote(png8) + " -depth 16 -define png:bit-depth=16 " + ShellQuote(png16)));
  ASSERT_TRUE(ToolWorks("convert " + ShellQuote(png8) + " -depth 16 " + ShellQuote(pgm16)));
  TKQBitmap a, b, c;
  a.LoadFromFile(png8);
  b.LoadFromFile(png16);
  c.LoadFromFile(pgm16);
  ASSERT_FALSE(a.HasHeights16());
  ASSERT_TRUE(b.HasHeights16());
  ASSERT_TRUE(c.HasHeights16());
  TKQBitmap la(97, 61), lb(97, 61), lc(97, 61);
  for (const TSettings& s : {TSettings{45, 400, 40}, TSettings{85, 2000, 255}}) {
    CastLightRays(a, la, 127, s.Angle, s.RayMaxHeight, s.HMax, TKQColor::Create(79, 79, 79), false, nullptr);
    CastLightRays(b, lb, 127, s.Angle, s.RayMaxHeight, s.HMax, TKQColor::Create(79, 79, 79), false, nullptr);
    CastLightRays(c, lc, 127, s.Angle, s.RayMaxHeight, s.HMax, TKQColor::Create(79, 79, 79), false, nullptr);
    EXPECT_EQ(0, std::memcmp(la.Pixels(), lb.Pixels(), size_t(la.Size())));
    EXPECT_EQ(0, std::memcmp(la.Pixels(), lc.Pixels(), size_t(la.Size())));
  }
}

TEST(LightMapHeights, LightingInPlaceUsesTheHeightsThenDropsThem) {
  TKQCustomBitmap hill(64, 64), copy8(64, 64);
  MakeHill(hill, copy8);
  TKQCustomBitmap expected(64, 64);
  CastLightRays(hill, expected, 127, 80, 255, 255, TKQColor::Create(79, 79, 79), false, nullptr);
  EXPECT_TRUE(hill.HasHeights16());
  EXPECT_FALSE(expected.HasHeights16());
  CastLightRays(hill, hill, 127, 80, 255, 255, TKQColor::Create(79, 79, 79), false, nullptr);
  EXPECT_FALSE(hill.HasHeights16());
  EXPECT_EQ(0, std::memcmp(hill.Pixels(), expected.Pixels(), size_t(hill.Size())));
}

} // namespace
