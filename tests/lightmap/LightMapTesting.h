#pragma once
// What the lightmap tests share: reproducible numbers, the choice of vector rows, GDAL's hillshade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "CastLightRays.h"
#include "ExternalTools.h"
#include "KQCustomBitmap.h"
#include "TestTempDir.h"
#include "platform/Format.h"

namespace lightmaptest {

// SplitMix64: the same numbers on every platform and standard library.
class TRandom {
public:
  explicit TRandom(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // lo..hi inclusive
  int32_t Int(int32_t lo, int32_t hi) { return lo + int32_t(Next() % uint64_t(int64_t(hi) - lo + 1)); }
  uint8_t Byte() { return uint8_t(Next()); }
  float Float(float lo, float hi) { return lo + (hi - lo) * float(Next() >> 40) / float(1 << 24); }
  double Real(double lo, double hi) { return lo + (hi - lo) * double(Next() >> 11) / 9007199254740992.0; }

private:
  uint64_t FState;
};

// Turns the vector rows of both light models on or off until the scope ends.
class TVectorRowsChoice {
public:
  explicit TVectorRowsChoice(bool enabled) : FSaved(LightMapVectorRows()) { SetLightMapVectorRows(enabled); }
  ~TVectorRowsChoice() { SetLightMapVectorRows(FSaved); }
  TVectorRowsChoice(const TVectorRowsChoice&) = delete;
  TVectorRowsChoice& operator=(const TVectorRowsChoice&) = delete;

private:
  bool FSaved;
};

// The largest difference between the red levels of Result and gdaldem's Horn hillshade of the GeoTIFF
// Tif (light from Azimuth, Angle from the vertical, z factor ZFactor), over the pixels off the border
// (gdaldem leaves it out); gdaldem maps to 1..255, Result is 0..255. Needs gdaldem and gdal_translate.
inline void HillshadeWorstDifference(const TTestTempDir& dir, const std::string& tif, double azimuth, float angle,
                                     double zFactor, const TKQCustomBitmap& result, int& worst) {
  const int32_t w = result.Width(), h = result.Height();
  const std::string shade = dir.File("shade.tif"), out = dir.File("shade.pgm");
  ASSERT_TRUE(ToolWorks(Format("gdaldem hillshade -q -alg Horn -az %.17g -alt %.17g -z %.17g %s %s", azimuth,
                               90.0 - double(angle), zFactor, ShellQuote(tif), ShellQuote(shade))));
  ASSERT_TRUE(ToolWorks(Format("gdal_translate -q -of PNM %s %s", ShellQuote(shade), ShellQuote(out))));
  const std::string bytes = TTestTempDir::ReadFile(out);
  const std::string header = Format("P5\n%d %d\n255\n", w, h);
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  ASSERT_EQ(bytes.size(), header.size() + size_t(w) * size_t(h));
  worst = 0;
  for (int32_t y = 1; y + 1 < h; ++y)
    for (int32_t x = 1; x + 1 < w; ++x) {
      const int g = uint8_t(bytes[header.size() + size_t(y) * size_t(w) + size_t(x)]);
      const double theirs = (g - 1) * 255.0 / 254.0;
      worst = std::max(worst, int(std::ceil(std::fabs(result.GetPixel(x, y).Red - theirs))));
    }
}

} // namespace lightmaptest
