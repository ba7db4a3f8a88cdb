// The lightmap must equal, byte for byte, what marching every ray column by column gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CastLightRays.h"
#include "LightMapTesting.h"
#include "RayMarchOracle.h"
#include "platform/Format.h"

namespace {

using lightmaptest::TRandom;
using lightmaptest::TVectorRowsChoice;

struct TSettings {
  float Angle, RayMaxHeight, HMax;
};

int64_t RaysPerRow(const TSettings& s) {
  const int64_t step = LightMapStep(s.Angle, s.HMax);
  return (LightMapLimit(s.RayMaxHeight, s.HMax) + step - 1) / step;
}

// A heightmap: fills a bitmap; only Red is height, the other channels are noise the routine must ignore.
struct THeightmap {
  const char* Name;
  std::function<uint8_t(TRandom&, int32_t x, int32_t y, int32_t w)> Red;
};

const THeightmap kHeightmaps[] = {
    {"flat0", [](TRandom&, int32_t, int32_t, int32_t) { return uint8_t(0); }},
    {"flat255", [](TRandom&, int32_t, int32_t, int32_t) { return uint8_t(255); }},
    {"noise", [](TRandom& r, int32_t, int32_t, int32_t) { return r.Byte(); }},
    {"lownoise", [](TRandom& r, int32_t, int32_t, int32_t) { return uint8_t(r.Int(0, 3)); }},
    {"walls", [](TRandom& r, int32_t, int32_t, int32_t) { return uint8_t(r.Int(0, 9) == 0 ? r.Int(128, 255) : r.Int(0, 8)); }},
    {"rampup", [](TRandom&, int32_t x, int32_t y, int32_t w) { return uint8_t((x * 255 / std::max(1, w - 1) + y) & 255); }},
    {"rampdown", [](TRandom&, int32_t x, int32_t, int32_t w) { return uint8_t(255 - x * 255 / std::max(1, w - 1)); }},
    {"terraces", [](TRandom&, int32_t x, int32_t y, int32_t) { return uint8_t(((x + y) / 3 % 4) * 64); }},
    {"sawtooth", [](TRandom&, int32_t x, int32_t y, int32_t) { return uint8_t((x * (17 + y)) & 255); }},
    {"peak", [](TRandom&, int32_t x, int32_t y, int32_t w) { return uint8_t(x == (w / 2 + y) % w ? 255 : 0); }},
};

void FillHeightmap(TKQCustomBitmap& bmp, const THeightmap& map, TRandom& rnd) {
  for (int32_t y = 0; y < bmp.Height(); ++y)
    for (int32_t x = 0; x < bmp.Width(); ++x)
      bmp.SetPixel(x, y, TKQColor{rnd.Byte(), rnd.Byte(), map.Red(rnd, x, y, bmp.Width()), rnd.Byte()});
}

struct TLook {
  uint8_t Shadow;
  TKQColor Light;
  bool ExpMode;
};

std::string Describe(const TSettings& s, const TLook& l, const TKQCustomBitmap& bmp, const char* map) {
  return Format("angle %g, ray height %g, relief %g, shadow %d, light %d/%d/%d/%d, %s, %s %dx%d",
                double(s.Angle), double(s.RayMaxHeight), double(s.HMax), l.Shadow, l.Light.Red,
                l.Light.Green, l.Light.Blue, l.Light.Alpha, l.ExpMode ? "exp" : "add", map, bmp.Width(),
                bmp.Height());
}

// Runs the march and the routine, with and without vector rows, and stops at the first differing pixel.
void ExpectSameAsMarch(const TKQCustomBitmap& src, const TSettings& s, const TLook& l, const char* map) {
  TKQCustomBitmap slow(src.Width(), src.Height());
  raymarch::CastLightRaysByMarch(src, slow, l.Shadow, s.Angle, s.RayMaxHeight, s.HMax, l.Light, l.ExpMode);
  for (bool vector : {true, false}) {
    TVectorRowsChoice choice(vector);
    TKQCustomBitmap fast(src.Width(), src.Height());
    fast.Clear(TKQColor::Create(1, 2, 3, 4)); // the routine must overwrite everything
    CastLightRays(src, fast, l.Shadow, s.Angle, s.RayMaxHeight, s.HMax, l.Light, l.ExpMode, nullptr);
    for (int32_t y = 0; y < src.Height(); ++y)
      for (int32_t x = 0; x < src.Width(); ++x)
        if (fast.GetPixel(x, y) != slow.GetPixel(x, y)) {
          const TKQColor f = fast.GetPixel(x, y), m = slow.GetPixel(x, y);
          FAIL() << Describe(s, l, src, map) << (vector ? ", vector rows" : ", pixel by pixel") << ": pixel " << x
                 << "," << y << " is " << int(f.Red) << "/" << int(f.Green) << "/" << int(f.Blue) << "/"
                 << int(f.Alpha) << ", the march gives " << int(m.Red) << "/" << int(m.Green) << "/"
                 << int(m.Blue) << "/" << int(m.Alpha);
        }
  }
}

// The march costs about rows × rays × columns: the shapes tried are those that keep it cheap.
std::vector<std::pair<int32_t, int32_t>> SizesFor(int64_t rays) {
  const std::pair<int32_t, int32_t> all[] = {{1, 1}, {1, 5}, {7, 1}, {16, 8}, {33, 3}, {90, 2}, {300, 2}, {1000, 1}};
  std::vector<std::pair<int32_t, int32_t>> sizes;
  for (const auto& wh : all)
    if (rays * wh.first * wh.second <= 5000000) sizes.push_back(wh);
  return sizes;
}

const TLook kLooks[] = {
    {127, TKQColor::Create(79, 79, 79), false},
    {127, TKQColor::Create(79, 79, 79), true},
    {0, TKQColor::Create(255, 255, 255), false},
    {0, TKQColor::Create(255, 255, 255), true},
    {255, TKQColor::Create(0, 0, 0), true},
    {255, TKQColor::Create(0, 128, 255), false},
    {200, TKQColor::Create(3, 250, 100), true},
    {17, TKQColor::Create(1, 0, 254, 200), true}, // an alpha below 255 blends into the alpha byte too
    {17, TKQColor::Create(1, 0, 254, 0), false},
};

struct TNamedSettings {
  const char* Name;
  TSettings Settings;
};

void PrintTo(const TNamedSettings& s, std::ostream* os) { *os << s.Name; }

class LightMapVersusMarch : public testing::TestWithParam<TNamedSettings> {};

TEST_P(LightMapVersusMarch, EveryHeightmapAndLook) {
  const TSettings s = GetParam().Settings;
  TRandom rnd(0x5EED0000u + uint64_t(s.Angle * 1000) + uint64_t(s.HMax));
  size_t lookIndex = 0;
  for (const auto& [w, h] : SizesFor(RaysPerRow(s)))
    for (const THeightmap& map : kHeightmaps) {
      TKQCustomBitmap src(w, h);
      FillHeightmap(src, map, rnd);
      for (int i = 0; i < 2; ++i) {
        ExpectSameAsMarch(src, s, kLooks[lookIndex++ % std::size(kLooks)], map.Name);
        if (HasFailure()) return;
      }
    }
}

// The window's defaults and the corners of its ranges (Angle 1..89, RayMaxHeight 10..10000, HMax 1..255),
// plus steps the window cannot offer (1, 2) and one far above any relief height.
INSTANTIATE_TEST_SUITE_P(
    Settings, LightMapVersusMarch,
    testing::Values(TNamedSettings{"defaults", {45, 400, 40}}, TNamedSettings{"step256", {45, 255, 255}},
                    TNamedSettings{"longest", {89, 10000, 255}}, TNamedSettings{"steepest", {1, 10000, 1}},
                    TNamedSettings{"fewest", {1, 10, 255}}, TNamedSettings{"lowflat", {89, 10, 1}},
                    TNamedSettings{"lowrays", {89, 10, 255}}, TNamedSettings{"steep", {1, 10000, 255}},
                    TNamedSettings{"long", {89, 10000, 1}}, TNamedSettings{"thirty", {30, 200, 100}},
                    TNamedSettings{"step1", {89.7f, 10, 255}}, TNamedSettings{"step2", {89.5f, 40, 255}},
                    TNamedSettings{"huge", {0.5f, 300, 0.5f}}),
    [](const testing::TestParamInfo<TNamedSettings>& info) { return std::string(info.param.Name); });

TEST(LightMapVersusMarch, HardestSettingsOnSmallPictures) {
  // Over half a million rays per row: most cross the whole row or pile up on its ridges.
  const TSettings settings[] = {{89, 10000, 255}, {89, 10000, 1}};
  TRandom rnd(99);
  for (const TSettings& s : settings)
    for (const THeightmap& map : {kHeightmaps[0], kHeightmaps[2], kHeightmaps[4]}) {
      TKQCustomBitmap src(16, 8);
      FillHeightmap(src, map, rnd);
      ExpectSameAsMarch(src, s, kLooks[map.Name[0] == 'n' ? 1 : 5], map.Name);
    }
}

TEST(LightMapVersusMarch, RandomSettingsAcrossTheWindowRanges) {
  TRandom rnd(20240607);
  for (int i = 0; i < 300; ++i) {
    TSettings s{rnd.Float(1, 89), rnd.Float(10, 10000), rnd.Float(1, 255)};
    if (i % 4 == 0) s.Angle = float(rnd.Int(1, 89)); // whole degrees, as the window's spin box gives
    if (i % 5 == 0) s.HMax = float(rnd.Int(1, 255));
    const TLook look{rnd.Byte(), TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte()), rnd.Int(0, 1) == 1};
    const int32_t h = rnd.Int(1, 3);
    const int32_t maxWidth = int32_t(std::clamp<int64_t>(1000000 / (RaysPerRow(s) * h), 1, 200));
    const THeightmap& map = kHeightmaps[rnd.Int(0, int32_t(std::size(kHeightmaps)) - 1)];
    TKQCustomBitmap src(rnd.Int(1, maxWidth), h);
    FillHeightmap(src, map, rnd);
    ExpectSameAsMarch(src, s, look, map.Name);
    if (HasFailure()) return;
  }
}

TEST(LightMapVersusMarch, StepsAtTheEdgesOfTheClimbArithmetic) {
  // Steps where the count of rays a column can hold from its height is computed differently (below 4,
  // up to 257, from 258, past 65280), found through the relief height at 45 degrees.
  const int32_t steps[] = {1, 3, 4, 5, 127, 255, 256, 257, 258, 259, 511, 1000, 4097, 65280, 65281, 200000};
  TRandom rnd(31);
  for (int32_t target : steps) {
    TSettings s{45, 0, 65280.0f / float(target)};
    ASSERT_EQ(LightMapStep(s.Angle, s.HMax), target);
    // about 70 rays whatever the step
    s.RayMaxHeight = s.HMax * float(target) * 70.0f / 65280.0f;
    for (const THeightmap& map : kHeightmaps) {
      TKQCustomBitmap src(rnd.Int(40, 120), 2);
      FillHeightmap(src, map, rnd);
      ExpectSameAsMarch(src, s, kLooks[size_t(target) % std::size(kLooks)], map.Name);
      if (HasFailure()) return;
    }
  }
}

TEST(LightMapVersusMarch, EveryHeightUnderEverySmallStep) {
  // Rows climbing through all 256 heights, so that each pixel catches Climb(v) − Climb(v − 1) + 1 rays
  // and a wrong count for any height shows (a light byte of 1 from a shadow of 0 tells up to 255 hits
  // apart); the second row descends. Enough rays that none runs out before the last column.
  TKQCustomBitmap src(256, 2);
  for (int32_t x = 0; x < 256; ++x) {
    src.SetPixel(x, 0, TKQColor::Create(uint8_t(x), 0, 0));
    src.SetPixel(x, 1, TKQColor::Create(uint8_t(255 - x), 0, 0));
  }
  const TLook look{0, TKQColor::Create(1, 2, 3, 0), false};
  for (int32_t step = 1; step <= 300; ++step) {
    TSettings s{45, 0, 65280.0f / float(step)};
    ASSERT_EQ(LightMapStep(s.Angle, s.HMax), step);
    s.RayMaxHeight = s.HMax * float(step) * float(300 + 65280 / step) / 65280.0f;
    ExpectSameAsMarch(src, s, look, "ramps");
    if (HasFailure()) return;
  }
}

TEST(LightMapVersusMarch, EveryShadowAndLightByte) {
  // Each channel sweeps every byte value against the extremes, over a relief where pixels take from one
  // hit to all 640: every count of hits, from every start, meets each rule (255 of them are needed to
  // saturate a light byte of 1 from a shadow of 0).
  const TSettings s{89, 10, 255};
  TKQCustomBitmap src(24, 2);
  TRandom rnd(7);
  FillHeightmap(src, kHeightmaps[2], rnd);
  src.SetPixel(0, 0, TKQColor::Create(255, 0, 0)); // catches every ray of its row
  for (int v = 0; v < 256; ++v)
    for (bool expMode : {false, true}) {
      const uint8_t b = uint8_t(v);
      ExpectSameAsMarch(src, s, {b, TKQColor::Create(uint8_t(255 - v), 1, 255, b), expMode}, "noise");
      ExpectSameAsMarch(src, s, {uint8_t(255 - v), TKQColor::Create(b, 255, 0, 254), expMode}, "noise");
      if (HasFailure()) return;
    }
}

} // namespace
