// The sun model's slope shading from 16-bit heights: GDAL's hillshade of the 16-bit GeoTIFF, and
// none of the banding 8-bit heights give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>

#include "ExternalTools.h"
#include "LightMapTesting.h"
#include "SunLight.h"
#include "TestTempDir.h"
#include "platform/Format.h"

namespace {

constexpr int32_t kSide = 256;

// A smooth hill over the whole picture, its 16-bit heights and its 8-bit copy (rounded red levels).
void MakeHill(TKQCustomBitmap& hill16, TKQCustomBitmap& hill8) {
  // The 16-bit plane has to exist before the loop writes through HeightScanLine. hill8 gets no
  // such plane, so its colour levels are all the lighting has to work from.
  hill16.AllocateHeights16();
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) {
      const double dx = (x - 127.5) / 70.0, dy = (y - 127.5) / 90.0;
      // The exponential lies in 0..1, so h stays within 2000..62000 and the cast to uint16_t
      // cannot wrap.
      const uint16_t h = uint16_t(std::lround(60000.0 * std::exp(-(dx * dx + dy * dy)) + 2000.0));
      // 257 is 65535 / 255, and adding 128 rounds to the nearest level: h = 62000 gives 62128 /
      // 257 = 241, where plain division gives 241.2.
      const uint8_t v = uint8_t((h + 128) / 257);
      hill16.HeightScanLine(y)[x] = h;
      hill16.SetPixel(x, y, TKQColor::Create(v, v, v));
      hill8.SetPixel(x, y, TKQColor::Create(v, v, v));
    }
}

// White light on black, no cast shadows: the diffuse term alone, 0..255.
TSunLightParams DiffuseOnly(double azimuth, float angle, float HMax) {
  TSunLightParams p;
  p.Azimuth = azimuth;
  p.Angle = angle;
  p.HMax = HMax;
  p.Shadow = 0;
  p.Light = TKQColor::Create(255, 255, 255);
  p.CastShadows = false;
  return p;
}

// Mean |f(x − 1) − 2 f(x) + f(x + 1)| along the rows.
double MeanSecondDifference(const TKQCustomBitmap& b) {
  double sum = 0;
  // Only columns with a neighbour on both sides count, 254 × 256 = 65024 samples for a 256 × 256
  // picture. An even ramp adds nothing, while the step in 10, 10, 14, 14 adds 4 twice.
  int64_t n = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 1; x + 1 < b.Width(); ++x, ++n)
      sum += std::abs(int(b.GetPixel(x - 1, y).Red) - 2 * int(b.GetPixel(x, y).Red) + int(b.GetPixel(x + 1, y).Red));
  return sum / double(n);
}

TEST(SunLightHeights16, DiffuseShadingOfASixteenBitHillHasNoEightBitBanding) {
  TKQCustomBitmap hill16(kSide, kSide), hill8(kSide, kSide);
  MakeHill(hill16, hill8);
  const TSunLightParams p = DiffuseOnly(315, 45, 100);
  TKQCustomBitmap fine(kSide, kSide), coarse(kSide, kSide);
  CastSunLight(hill16, fine, p, nullptr);
  CastSunLight(hill8, coarse, p, nullptr);
  const double f = MeanSecondDifference(fine), c = MeanSecondDifference(coarse);
  RecordProperty("second_difference_16bit", Format("%.3f", f));
  RecordProperty("second_difference_8bit", Format("%.3f", c));
  EXPECT_LT(f, 1.0) << "16-bit " << f << ", 8-bit " << c;
  // The ratio also guards against an empty pass: two flat results would both measure 0, and 0 > 0
  // fails.
  EXPECT_GT(c, 10 * f) << "16-bit " << f << ", 8-bit " << c;
}

TEST(SunLightHeights16, DiffuseShadingAgreesWithGdaldemOnTheSixteenBitGeoTiff) {
  if (!ToolWorks("command -v gdaldem") || !ToolWorks("gdal_translate --version"))
    GTEST_SKIP() << "gdaldem or gdal_translate missing (package gdal-bin)";
  TKQCustomBitmap hill16(kSide, kSide), hill8(kSide, kSide);
  MakeHill(hill16, hill8);
  TTestTempDir dir;
  // A PGM whose maximum is 65535 stores two bytes per sample, the high byte first, so the loop
  // below splits each height that way whatever the byte order of the machine.
  std::string pgm = Format("P5\n%d %d\n65535\n", kSide, kSide);
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) {
      const uint16_t h = hill16.HeightScanLine(y)[x];
      pgm += {char(h >> 8), char(h & 0xFF)};
    }
  TTestTempDir::WriteFile(dir.File("in.pgm"), pgm);
  const std::string tif = dir.File("in.tif");
  // The corners (0, 256) and (256, 0) make every pixel one unit wide with north up, so heights
  // scaled to HMax are in pixel widths for gdaldem too.
  ASSERT_TRUE(ToolWorks(Format("gdal_translate -q -ot UInt16 -of GTiff -a_ullr 0 %d %d 0 %s %s", kSide, kSide,
                               ShellQuote(dir.File("in.pgm")), ShellQuote(tif))));
  // Had the conversion fallen back to 8 bits, the comparison would no longer test 16-bit heights.
  ASSERT_NE(CaptureOutput("gdalinfo " + ShellQuote(tif)).find("Type=UInt16"), std::string::npos);
  struct {
    double Azimuth;
    float Angle, HMax;
  } const cases[] = {{315, 45, 100}, {0, 30, 40}, {90, 60, 255}, {200, 20, 10}, {123.4, 75, 60}};
  for (const auto& c : cases) {
    TKQCustomBitmap result(kSide, kSide);
    CastSunLight(hill16, result, DiffuseOnly(c.Azimuth, c.Angle, c.HMax), nullptr);
    // z = h / 65535 × HMax: T = floor(h × 256 / 257) stands for T / 65280 × HMax, the same to 1/65280
    int worst = 0;
    // A fatal failure inside the helper only returns from the helper. The wrapper ends the test as
    // well, so that worst is not judged while still at its initial 0.
    ASSERT_NO_FATAL_FAILURE(lightmaptest::HillshadeWorstDifference(dir, tif, c.Azimuth, c.Angle,
                                                                   double(c.HMax) / 65535.0, result, worst));
    EXPECT_LE(worst, 2) << "azimuth " << c.Azimuth << ", angle " << c.Angle << ", relief " << c.HMax;
  }
}

TEST(SunLightHeights16, LitInPlaceTheResultDropsTheHeights) {
  TKQCustomBitmap hill16(kSide, kSide), hill8(kSide, kSide), expected(kSide, kSide);
  MakeHill(hill16, hill8);
  TSunLightParams p;
  // The separate result must be made first, because the next call overwrites its own source. Both
  // calls use the default parameters, not the diffuse-only ones.
  CastSunLight(hill16, expected, p, nullptr);
  CastSunLight(hill16, hill16, p, nullptr);
  EXPECT_FALSE(hill16.HasHeights16());
  EXPECT_EQ(0, std::memcmp(hill16.Pixels(), expected.Pixels(), size_t(expected.Size())));
}

} // namespace
