// The sun with a size alone: the row walk (two running maxima settle the pixels that see all of the
// disc or none of it, the others march back for their horizon) gives the bytes of the horizons found
// for every pixel, on maps whose pixels sit at the disc's edges; and the horizon it marches for is the
// one the hull keeps, the farthest of equally steep rises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "LightMapHeights.h"
#include "LightMapTesting.h"
#include "SunHorizon.h"
#include "SunLight.h"
#include "platform/Format.h"

namespace {

using lightmaptest::TRandom;
using lightmaptest::TVectorRowsChoice;

// Turns the soft sun's row walk on or off until the scope ends.
class TRowWalkChoice {
public:
  explicit TRowWalkChoice(bool enabled) : FSaved(SoftSunRowWalk()) { SetSoftSunRowWalk(enabled); }
  ~TRowWalkChoice() { SetSoftSunRowWalk(FSaved); }
  TRowWalkChoice(const TRowWalkChoice&) = delete;
  TRowWalkChoice& operator=(const TRowWalkChoice&) = delete;

private:
  bool FSaved;
};

// Heights (16-bit, or their red levels alone) whose T climbs towards the light at the slope of a horizon of elevation theta
// (radians), in a saw of teeth `period` pixels long along the light (0: one ramp), with a little
// noise: most pixels see their horizon within a few rounding steps of theta.
void FillSunRamp(TKQCustomBitmap& bmp, const TSunLightParams& p, double theta, int32_t period, int32_t noise,
                 bool sixteen, TRandom& rnd) {
  if (sixteen) bmp.AllocateHeights16();
  const double a = p.Azimuth * std::numbers::pi / 180.0;
  const double perPixel = std::tan(theta) * 65280.0 / double(p.HMax); // T per pixel towards the light
  for (int32_t y = 0; y < bmp.Height(); ++y)
    for (int32_t x = 0; x < bmp.Width(); ++x) {
      double along = x * std::sin(a) - y * std::cos(a) + 200.0;
      if (period > 0) along = std::fmod(along, double(period));
      const double t = std::clamp(1000.0 + along * perPixel, 0.0, 65280.0);
      const int32_t h = std::clamp(int32_t(std::lround(t * 257.0 / 256.0)) + rnd.Int(-noise, noise), 0, 65535);
      if (sixteen) bmp.HeightScanLine(y)[x] = uint16_t(h);
      bmp.SetPixel(x, y, TKQColor::Create(uint8_t(h >> 8), rnd.Byte(), rnd.Byte(), rnd.Byte()));
    }
}

std::string Describe(const TSunLightParams& p) {
  return Format("azimuth %.12g, angle %g, relief %g, sun size %g, %s, %s", p.Azimuth, double(p.Angle), double(p.HMax),
                p.SunSize, p.ExpMode ? "exp" : "add", p.Shading == TSunShading::Diffuse ? "diffuse" : "no shading");
}

// Byte for byte the horizons' result, at the disc's lower edge, upper edge and centre, with a sun of
// 0.1, 2 and 30 degrees, lines along x, along y and diagonal, shaded or not, 8 and 16-bit heights, in
// place, with and without vector instructions.
TEST(SoftSun, RowWalkGivesTheBytesOfEveryPixelsHorizon) {
  const double azimuths[] = {0, 45, 90, 100, 135, 160, 200, 225, 250, 270, 315, 333.3};
  const double sunSizes[] = {0.1, 2, 30};
  // odd widths (vector loops with a scalar tail), a multiple of 8 and 16 (loops that end at the row's end,
  // no padding on the side walked last), lines of one pixel
  struct TSize {
    int32_t W, H;
  } const sizes[] = {{61, 47}, {29, 83}, {32, 21}, {1, 1}, {1, 30}, {30, 1}};
  TRandom rnd(24);
  int n = 0;
  for (const TSize size : sizes)
    for (const double azimuth : azimuths)
      for (const double sunSize : sunSizes)
        for (int edge = 0; edge < 5; ++edge, ++n) {
          TSunLightParams p;
          p.Azimuth = azimuth;
          p.SunSize = sunSize;
          p.Angle = float(rnd.Int(20, 70));
          p.HMax = float(rnd.Int(60, 250));
          p.Shadow = rnd.Byte();
          p.Light = TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte(), rnd.Byte());
          p.ExpMode = rnd.Int(0, 2) == 0;
          p.Shading = rnd.Int(0, 1) ? TSunShading::Diffuse : TSunShading::None;
          const double e = (90.0 - double(p.Angle)) * std::numbers::pi / 180.0;
          const double rho = sunSize / 2.0 * std::numbers::pi / 180.0;
          // 16-bit: lower edge, upper edge, centre; 8-bit noise; 8-bit lower edge
          const double theta[] = {e - rho, e + rho, e, 0, e - rho};
          TKQCustomBitmap source(size.W, size.H);
          if (edge != 3 && theta[edge] > 0 && theta[edge] < std::numbers::pi / 2) {
            FillSunRamp(source, p, theta[edge], rnd.Int(0, 1) ? 0 : rnd.Int(5, 40), rnd.Int(0, 3), edge < 3, rnd);
          } else {
            for (int32_t y = 0; y < size.H; ++y)
              for (int32_t x = 0; x < size.W; ++x) source.SetPixel(x, y, TKQColor::Create(rnd.Byte(), 0, 0));
          }
          TKQCustomBitmap want(size.W, size.H);
          {
            const TRowWalkChoice horizons(false);
            CastSunLight(source, want, p, nullptr);
          }
          for (const bool vector : {true, false}) {
            const TVectorRowsChoice choice(vector);
            TKQCustomBitmap got(size.W, size.H);
            got.Clear(TKQColor::Create(1, 2, 3, 4));
            if (rnd.Int(0, 3) == 0) {
              got.Assign(source);
              CastSunLight(got, got, p, nullptr);
              EXPECT_FALSE(got.HasHeights16());
            } else {
              CastSunLight(source, got, p, nullptr);
            }
            ASSERT_EQ(std::memcmp(got.Pixels(), want.Pixels(), size_t(size.W) * size_t(size.H) * 4), 0)
                << size.W << "x" << size.H << ", edge " << edge << ", " << Describe(p) << (vector ? "" : ", pixel by pixel");
          }
        }
}

// The march's pixels in doubt take the hull's horizon: the steepest rise, and of equally steep ones
// the farthest (its tangent is then the same double). Few height levels make many ties.
TEST(SoftSun, HorizonIsTheFarthestOfTheSteepestRises) {
  TRandom rnd(7);
  for (const double azimuth : {0.0, 90.0, 100.0, 200.0, 315.0, 243.7}) {
    TKQCustomBitmap source(23, 19);
    for (int32_t y = 0; y < source.Height(); ++y)
      for (int32_t x = 0; x < source.Width(); ++x) source.SetPixel(x, y, TKQColor::Create(uint8_t(rnd.Int(0, 3) * 20), 0, 0));
    const THeightField field(source);
    std::vector<THorizonRise> rises;
    ComputeHorizonRises(field, azimuth, false, rises);
    const THorizonLines lines(azimuth);
    const int32_t w = field.Width(), h = field.Height();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // the ray from (x, y): major j + k × S on the line c = i − off(j)
        const int64_t j = lines.MajorX ? x : y, c = (lines.MajorX ? y : x) - lines.Off(j);
        int64_t bestRise = 0, bestRun = 1;
        for (int64_t k = 1;; ++k) {
          const int64_t jj = j + k * lines.S, ii = c + lines.Off(jj);
          const int64_t qx = lines.MajorX ? jj : ii, qy = lines.MajorX ? ii : jj;
          if (qx < 0 || qx >= w || qy < 0 || qy >= h) break;
          const int64_t rise = int64_t(field.At(int32_t(qx), int32_t(qy))) - field.At(x, y);
          if (rise > 0 && rise * bestRun >= bestRise * k) {
            bestRise = rise;
            bestRun = k;
          }
        }
        const THorizonRise r = rises[size_t(y) * size_t(w) + size_t(x)];
        if (bestRise == 0) {
          ASSERT_LE(r.Rise, 0) << "azimuth " << azimuth << " at (" << x << ", " << y << ")";
        } else {
          ASSERT_EQ(r.Rise, bestRise) << "azimuth " << azimuth << " at (" << x << ", " << y << ")";
          ASSERT_EQ(r.Run, bestRun) << "azimuth " << azimuth << " at (" << x << ", " << y << ")";
        }
      }
  }
}

} // namespace
