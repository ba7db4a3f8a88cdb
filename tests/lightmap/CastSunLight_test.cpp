// The sun model: byte for byte what marching every pixel's ray gives, its symmetries, its parameter
// checks, and its slope shading against GDAL's hillshade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ExternalTools.h"
#include "LightMapTesting.h"
#include "SunLight.h"
#include "SunMarchOracle.h"
#include "TestTempDir.h"
#include "ThreadsGuard.h"
#include "platform/Format.h"

namespace {

using lightmaptest::TRandom;
using lightmaptest::TVectorRowsChoice;

// Only Red is height; the other channels are noise the model must ignore.
struct THeightmap {
  const char* Name;
  std::function<uint8_t(TRandom&, int32_t x, int32_t y)> Red;
};

const THeightmap kHeightmaps[] = {
    {"flat0", [](TRandom&, int32_t, int32_t) { return uint8_t(0); }},
    {"flat200", [](TRandom&, int32_t, int32_t) { return uint8_t(200); }},
    {"noise", [](TRandom& r, int32_t, int32_t) { return r.Byte(); }},
    {"lownoise", [](TRandom& r, int32_t, int32_t) { return uint8_t(r.Int(0, 3)); }},
    {"walls", [](TRandom& r, int32_t, int32_t) { return uint8_t(r.Int(0, 12) == 0 ? r.Int(128, 255) : r.Int(0, 8)); }},
    {"wallcross", [](TRandom&, int32_t x, int32_t y) { return uint8_t(x == 9 || y == 7 ? 255 : 0); }},
    {"rampx", [](TRandom&, int32_t x, int32_t) { return uint8_t(std::min(255, x * 9)); }},
    {"rampy", [](TRandom&, int32_t, int32_t y) { return uint8_t(std::min(255, 255 - y * 11)); }},
    {"rampdiag", [](TRandom&, int32_t x, int32_t y) { return uint8_t((x * 5 + y * 7) & 255); }},
    {"hills", [](TRandom&, int32_t x, int32_t y) {
       return uint8_t(128 + 100 * std::sin(x * 0.31) * std::cos(y * 0.23));
     }},
};

struct TSize {
  int32_t W, H;
};
// past one block of rows (16) and the ring of heights (32), in both directions
const TSize kSizes[] = {{23, 17}, {1, 1}, {1, 19}, {19, 1}, {2, 2}, {40, 3}, {37, 71}, {9, 100}, {100, 9}};

void FillHeightmap(TKQCustomBitmap& bmp, const THeightmap& map, TRandom& rnd) {
  for (int32_t y = 0; y < bmp.Height(); ++y)
    for (int32_t x = 0; x < bmp.Width(); ++x)
      bmp.SetPixel(x, y, TKQColor{rnd.Byte(), rnd.Byte(), map.Red(rnd, x, y), rnd.Byte()});
}

std::vector<double> TestAzimuths() {
  std::vector<double> a;
  for (int k = 0; k < 8; ++k) a.push_back(45.0 * k);
  for (double d : {45.0, 135.0, 225.0, 315.0}) {
    a.push_back(d - 1e-9);
    a.push_back(d + 1e-9);
  }
  a.push_back(1e-9);
  a.push_back(359.999999999);
  a.push_back(std::nextafter(360.0, 0.0));
  TRandom rnd(2024);
  for (int k = 0; k < 10; ++k) a.push_back(rnd.Real(0, 360));
  return a;
}

// First pixel where two results differ, or "" when they are equal.
std::string FirstDifference(const TKQCustomBitmap& got, const TKQCustomBitmap& want) {
  for (int32_t y = 0; y < want.Height(); ++y)
    for (int32_t x = 0; x < want.Width(); ++x) {
      const TKQColor g = got.GetPixel(x, y), w = want.GetPixel(x, y);
      if (g != w)
        return Format("(%d, %d): got %d/%d/%d/%d, want %d/%d/%d/%d", x, y, g.Red, g.Green, g.Blue, g.Alpha, w.Red,
                      w.Green, w.Blue, w.Alpha);
    }
  return "";
}

std::string Describe(const TSunLightParams& p) {
  return Format("azimuth %.12g, angle %g, relief %g, shadow %d, light %d/%d/%d/%d, %s, %s, %s, sun size %g", p.Azimuth,
                double(p.Angle), double(p.HMax), p.Shadow, p.Light.Red, p.Light.Green, p.Light.Blue,
                p.Light.Alpha, p.ExpMode ? "exp" : "add", p.Shading == TSunShading::Diffuse ? "diffuse" : "no shading",
                p.CastShadows ? "shadows" : "no shadows", p.SunSize);
}

// With and without vector instructions (where the processor has them). The result starts at a colour
// no lighting gives (alpha 4), so that a pixel left unwritten shows, also in the second run.
void ExpectSameAsMarch(const TKQCustomBitmap& source, const TSunLightParams& p, const std::string& what) {
  TKQCustomBitmap got(source.Width(), source.Height()), want(source.Width(), source.Height());
  sunmarch::CastSunLightByMarch(source, want, p);
  for (bool vector : {true, false}) {
    {
      TVectorRowsChoice choice(vector);
      got.Clear(TKQColor::Create(1, 2, 3, 4));
      CastSunLight(source, got, p, nullptr);
    }
    ASSERT_EQ(FirstDifference(got, want), "") << what << ", " << Describe(p) << (vector ? "" : ", pixel by pixel");
  }
}

// Every map, size and azimuth under every combination of blend rule, shading and shadows, at three
// slopes: short, default and long shadows.
TEST(CastSunLightVersusMarch, GeneratedMapsAtManyAzimuthsAndSettings) {
  struct TSlope {
    float Angle, HMax;
  } const slopes[] = {{10, 1}, {45, 40}, {80, 255}};
  const std::vector<double> azimuths = TestAzimuths();
  TRandom rnd(7);
  for (const TSize& size : kSizes)
    for (const THeightmap& map : kHeightmaps) {
      TKQCustomBitmap source(size.W, size.H);
      FillHeightmap(source, map, rnd);
      for (double azimuth : azimuths)
        for (int setting = 0; setting < 8; ++setting) {
          TSunLightParams p;
          p.Azimuth = azimuth;
          p.ExpMode = setting & 1;
          p.Shading = setting & 2 ? TSunShading::Diffuse : TSunShading::None;
          p.CastShadows = !(setting & 4);
          const TSlope& slope = slopes[rnd.Int(0, 2)];
          p.Angle = slope.Angle;
          p.HMax = slope.HMax;
          p.Shadow = rnd.Byte();
          p.Light = TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte(), rnd.Int(0, 3) == 0 ? rnd.Byte() : 255);
          if (rnd.Int(0, 2) == 0) p.Light.Green = p.Light.Red = p.Light.Blue; // grey lights too
          ExpectSameAsMarch(source, p, Format("%s %dx%d", map.Name, size.W, size.H));
        }
    }
}

// Slopes at the ends of what the parameters allow: rays so steep that nothing is in shadow (the step
// far beyond any height), and so flat that the step rounds to 0.
TEST(CastSunLightVersusMarch, ExtremeSlopes) {
  TRandom rnd(11);
  TKQCustomBitmap source(31, 29);
  FillHeightmap(source, kHeightmaps[2], rnd);
  struct {
    float Angle, HMax;
  } const slopes[] = {{1e-3f, 1e-3f}, {1e-30f, 1.0f}, {89.9999f, 1e6f}, {89.0f, 255.0f}, {1.0f, 1.0f}};
  for (const auto& s : slopes)
    for (double azimuth : {0.0, 30.0, 100.0, 200.0, 290.0}) {
      TSunLightParams p;
      p.Angle = s.Angle;
      p.HMax = s.HMax;
      p.Azimuth = azimuth;
      ExpectSameAsMarch(source, p, "noise 31x29");
    }
}

TEST(CastSunLightVersusMarch, SourceMayBeTheResult) {
  TRandom rnd(5);
  for (const THeightmap& map : {kHeightmaps[2], kHeightmaps[9]})
    for (double azimuth : {0.0, 60.0, 135.0, 200.0, 270.0, 333.0})
      for (bool diffuse : {false, true}) {
        TKQCustomBitmap source(27, 75);
        FillHeightmap(source, map, rnd);
        TSunLightParams p;
        p.Azimuth = azimuth;
        p.Shading = diffuse ? TSunShading::Diffuse : TSunShading::None;
        TKQCustomBitmap want(27, 75);
        sunmarch::CastSunLightByMarch(source, want, p);
        CastSunLight(source, source, p, nullptr);
        EXPECT_EQ(FirstDifference(source, want), "") << map.Name << ", " << Describe(p);
      }
}

// A picture beyond the caches (32 MiB and more) is written with streaming stores from aligned
// columns on: the same bytes as pixel by pixel (whose agreement with the march is tested above).
TEST(CastSunLightVersusMarch, LargePicturesGiveTheSameBytes) {
  if (!LightMapVectorRows()) GTEST_SKIP() << "no vector instructions on this processor";
  const int32_t w = 2901, h = 2900; // 33.65 MB; rows of an odd width start at every alignment
  TKQCustomBitmap source(w, h);
  for (int32_t y = 0; y < h; ++y) {
    TKQColor* row = source.GetScanLine(y);
    for (int32_t x = 0; x < w; ++x)
      row[x] = TKQColor::Create(uint8_t(128 + 90 * std::sin(x * 0.02) * std::cos(y * 0.03) + (x * 7 + y * 3) % 17), 0, 0);
  }
  TKQCustomBitmap fast(w, h), slow(w, h);
  struct {
    double Azimuth;
    TSunShading Shading;
    TKQColor Light;
    bool ExpMode;
    double SunSize = 0;
  } const cases[] = {{315.0, TSunShading::Diffuse, TKQColor::Create(79, 79, 79), false},
                     {0.0, TSunShading::None, TKQColor::Create(79, 79, 79), false},
                     {135.0, TSunShading::Diffuse, TKQColor::Create(255, 200, 120, 90), false},
                     {100.0, TSunShading::Diffuse, TKQColor::Create(30, 250, 160, 200), true},
                     // the sun with a size, lines along x: coloured from the edges' bits, or shaded
                     {100.0, TSunShading::None, TKQColor::Create(79, 79, 79), false, 2},
                     {100.0, TSunShading::Diffuse, TKQColor::Create(30, 250, 160, 200), true, 2},
                     // lines along y: shaded, or coloured from the source's row
                     {200.0, TSunShading::Diffuse, TKQColor::Create(255, 200, 120, 90), false, 3},
                     {0.0, TSunShading::None, TKQColor::Create(79, 79, 79), false, 2}};
  for (const auto& c : cases) {
    TSunLightParams p;
    p.Azimuth = c.Azimuth;
    p.Shading = c.Shading;
    p.Light = c.Light;
    p.ExpMode = c.ExpMode;
    p.SunSize = c.SunSize;
    // both start at a colour no lighting gives: a pixel left unwritten cannot pass on the last case's
    fast.Clear(TKQColor::Create(1, 2, 3, 4));
    slow.Clear(TKQColor::Create(5, 6, 7, 8));
    CastSunLight(source, fast, p, nullptr);
    {
      TVectorRowsChoice choice(false);
      CastSunLight(source, slow, p, nullptr);
    }
    EXPECT_EQ(std::memcmp(fast.Pixels(), slow.Pixels(), size_t(w) * size_t(h) * 4), 0) << Describe(p);
    // in bands of rows on four threads, streamed too
    const TThreadsGuard lent(3, 0);
    fast.Clear(TKQColor::Create(1, 2, 3, 4));
    CastSunLight(source, fast, p, nullptr);
    EXPECT_EQ(std::memcmp(fast.Pixels(), slow.Pixels(), size_t(w) * size_t(h) * 4), 0) << Describe(p) << ", 4 threads";
  }
}

// 16-bit heights, when the source carries them, are the heights; the result no longer carries them.
TEST(CastSunLightVersusMarch, SixteenBitHeights) {
  TRandom rnd(16);
  for (double azimuth : {0.0, 45.0, 100.0, 200.0, 270.0, 315.0})
    for (bool diffuse : {false, true}) {
      TKQCustomBitmap source(29, 19);
      FillHeightmap(source, kHeightmaps[2], rnd);
      source.AllocateHeights16();
      for (int32_t y = 0; y < 19; ++y)
        for (int32_t x = 0; x < 29; ++x)
          source.HeightScanLine(y)[x] = uint16_t(rnd.Int(0, 3) == 0 ? rnd.Int(0, 65535) : 30000 + rnd.Int(0, 300));
      TSunLightParams p;
      p.Azimuth = azimuth;
      p.Shading = diffuse ? TSunShading::Diffuse : TSunShading::None;
      ExpectSameAsMarch(source, p, "16-bit noise 29x19");
      TKQCustomBitmap want(29, 19);
      sunmarch::CastSunLightByMarch(source, want, p);
      CastSunLight(source, source, p, nullptr);
      EXPECT_FALSE(source.HasHeights16());
      EXPECT_EQ(FirstDifference(source, want), "") << "in place, " << Describe(p);
    }
}

// Hand-checked pixels: a wall of 255 at 45° and relief 40 (Step 1632) shadows the next 39 pixels, as
// 39 × 1632 < 65280 <= 40 × 1632; flat ground facing a light 45° up gets cos 45° of it.
TEST(CastSunLight, WallShadowLengthAndFlatShading) {
  TKQCustomBitmap source(60, 1);
  source.Clear(TKQColor::Create(0, 0, 0));
  source.SetPixel(5, 0, TKQColor::Create(255, 0, 0));
  TKQCustomBitmap result(60, 1);
  TSunLightParams p;
  p.Azimuth = 270;
  p.Shading = TSunShading::None;
  CastSunLight(source, result, p, nullptr);
  for (int32_t x = 0; x < 60; ++x) {
    const uint8_t want = x >= 6 && x <= 44 ? 127 : 206;
    EXPECT_EQ(result.GetPixel(x, 0), TKQColor::Create(want, want, want, 255)) << x;
  }
  // from the right, the wall shadows the columns 0..4 on its left
  p.Azimuth = 90;
  CastSunLight(source, result, p, nullptr);
  for (int32_t x = 0; x < 60; ++x) EXPECT_EQ(result.GetPixel(x, 0).Red, x < 5 ? 127 : 206) << x;

  TKQCustomBitmap flat(4, 4);
  flat.Clear(TKQColor::Create(100, 0, 0));
  TKQCustomBitmap lit(4, 4);
  TSunLightParams d; // diffuse by default: round(79 × cos 45°) = 56 added to 127
  CastSunLight(flat, lit, d, nullptr);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(lit.GetPixel(x, y), TKQColor::Create(183, 183, 183, 255));
  d.ExpMode = true; // 127 + ((56 − 127) >> 2) = 127 − 18 = 109
  CastSunLight(flat, lit, d, nullptr);
  EXPECT_EQ(lit.GetPixel(2, 1), TKQColor::Create(109, 109, 109, 255));
}

// From the left, the model is the row rule: pixel x of a row is in shadow iff some pixel k columns to
// its left has T > T(x) + k × Step.
TEST(CastSunLight, Azimuth270IsTheRowRuleWithStep) {
  TRandom rnd(3);
  for (const THeightmap& map : kHeightmaps)
    for (const auto& [angle, HMax] : {std::pair{45.0f, 40.0f}, {30.0f, 100.0f}, {89.0f, 255.0f}, {1.0f, 1.0f}}) {
      TKQCustomBitmap source(53, 7), result(53, 7);
      FillHeightmap(source, map, rnd);
      TSunLightParams p;
      p.Azimuth = 270;
      p.Angle = angle;
      p.HMax = HMax;
      p.Shading = TSunShading::None;
      p.Shadow = 20;
      p.Light = TKQColor::Create(100, 150, 200);
      CastSunLight(source, result, p, nullptr);
      const int64_t step = LightMapStep(angle, HMax);
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 53; ++x) {
          bool shadow = false;
          for (int32_t q = 0; q < x; ++q)
            shadow |= int64_t(source.GetPixel(q, y).Red) * 256 > int64_t(source.GetPixel(x, y).Red) * 256 + (x - q) * step;
          const TKQColor want = shadow ? TKQColor::Create(20, 20, 20) : TKQColor::Create(120, 170, 220);
          ASSERT_EQ(result.GetPixel(x, y), want) << map.Name << " angle " << angle << " at " << x << "," << y;
        }
    }
}

// Turning or mirroring the heightmap and the light together turns or mirrors the lightmap.
TEST(CastSunLight, RotationsAndMirrorsFollowTheAzimuth) {
  using TMap = std::function<void(int32_t w, int32_t h, int32_t x, int32_t y, int32_t& nx, int32_t& ny)>;
  struct TTransform {
    const char* Name;
    bool Swaps;                    // width and height exchanged
    TMap Where;                    // where pixel (x, y) goes
    std::function<double(double)> Azimuth;
  } const transforms[] = {
      {"quarter turn clockwise", true, [](int32_t, int32_t h, int32_t x, int32_t y, int32_t& nx, int32_t& ny) { nx = h - 1 - y; ny = x; },
       [](double a) { return std::fmod(a + 90, 360); }},
      {"half turn", false, [](int32_t w, int32_t h, int32_t x, int32_t y, int32_t& nx, int32_t& ny) { nx = w - 1 - x; ny = h - 1 - y; },
       [](double a) { return std::fmod(a + 180, 360); }},
      {"quarter turn anticlockwise", true, [](int32_t w, int32_t, int32_t x, int32_t y, int32_t& nx, int32_t& ny) { nx = y; ny = w - 1 - x; },
       [](double a) { return std::fmod(a + 270, 360); }},
      {"left-right mirror", false, [](int32_t w, int32_t, int32_t x, int32_t y, int32_t& nx, int32_t& ny) { nx = w - 1 - x; ny = y; },
       [](double a) { return std::fmod(360 - a, 360); }},
      {"top-bottom mirror", false, [](int32_t, int32_t h, int32_t x, int32_t y, int32_t& nx, int32_t& ny) { nx = x; ny = h - 1 - y; },
       [](double a) { return std::fmod(540 - a, 360); }},
  };
  TRandom rnd(99);
  for (const THeightmap& map : {kHeightmaps[2], kHeightmaps[4], kHeightmaps[9]})
    for (const TTransform& t : transforms)
      for (double azimuth : {0.0, 90.0, 180.0, 270.0})
        for (bool diffuse : {false, true}) {
          const int32_t w = 33, h = 20;
          TKQCustomBitmap source(w, h), turned(t.Swaps ? h : w, t.Swaps ? w : h);
          FillHeightmap(source, map, rnd);
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
              int32_t nx, ny;
              t.Where(w, h, x, y, nx, ny);
              turned.SetPixel(nx, ny, source.GetPixel(x, y));
            }
          TSunLightParams p;
          p.Shading = diffuse ? TSunShading::Diffuse : TSunShading::None;
          p.Angle = 70;
          p.Azimuth = azimuth;
          TKQCustomBitmap lit(w, h), litTurned(turned.Width(), turned.Height());
          CastSunLight(source, lit, p, nullptr);
          p.Azimuth = t.Azimuth(azimuth);
          CastSunLight(turned, litTurned, p, nullptr);
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
              int32_t nx, ny;
              t.Where(w, h, x, y, nx, ny);
              ASSERT_EQ(litTurned.GetPixel(nx, ny), lit.GetPixel(x, y))
                  << map.Name << ", " << t.Name << ", azimuth " << azimuth << (diffuse ? " diffuse" : "") << " at " << x << "," << y;
            }
        }
}

TEST(CastSunLight, RefusesBadParametersBeforeTouchingTheResult) {
  struct TCase {
    const char* Name;
    std::function<void(TSunLightParams&)> Set;
    const char* Mention;
    int32_t ResultWidth = 8;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const TCase cases[] = {
      {"azimuth 360", [](TSunLightParams& p) { p.Azimuth = 360; }, "Azimut"},
      {"azimuth below 0", [](TSunLightParams& p) { p.Azimuth = -1e-12; }, "Azimut"},
      {"azimuth NaN", [&](TSunLightParams& p) { p.Azimuth = nan; }, "Azimut"},
      {"azimuth infinite", [&](TSunLightParams& p) { p.Azimuth = inf; }, "Azimut"},
      {"angle 0", [](TSunLightParams& p) { p.Angle = 0; }, "Angle"},
      {"angle 90", [](TSunLightParams& p) { p.Angle = 90; }, "Angle"},
      {"angle NaN", [&](TSunLightParams& p) { p.Angle = float(nan); }, "Angle"},
      {"relief 0", [](TSunLightParams& p) { p.HMax = 0; }, "Hauteur du relief"},
      {"relief negative", [](TSunLightParams& p) { p.HMax = -3; }, "Hauteur du relief"},
      {"relief infinite", [&](TSunLightParams& p) { p.HMax = float(inf); }, "Hauteur du relief"},
      {"sizes differ", [](TSunLightParams&) {}, "même taille", 9},
      {"sun size below 0.1", [](TSunLightParams& p) { p.SunSize = 0.099; }, "Taille du soleil"},
      {"sun size negative", [](TSunLightParams& p) { p.SunSize = -1; }, "Taille du soleil"},
      {"sun size above 30", [](TSunLightParams& p) { p.SunSize = 30.001; }, "Taille du soleil"},
      {"sun size NaN", [&](TSunLightParams& p) { p.SunSize = nan; }, "Taille du soleil"},
      {"no sky direction", [](TSunLightParams& p) { p.SkyDirections = 0; }, "directions du ciel"},
      {"1025 sky directions", [](TSunLightParams& p) { p.SkyDirections = 1025; }, "directions du ciel"},
  };
  TKQCustomBitmap source(8, 6);
  for (const TCase& c : cases) {
    TSunLightParams p;
    c.Set(p);
    TKQCustomBitmap result(c.ResultWidth, 6);
    result.Clear(TKQColor::Create(1, 2, 3, 4));
    try {
      CastSunLight(source, result, p, nullptr);
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const ELightMapError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Mention), std::string::npos) << c.Name << ": " << e.what();
    }
    EXPECT_EQ(result.GetPixel(3, 3), TKQColor::Create(1, 2, 3, 4)) << c.Name;
  }
}

class TRecordingProgress : public TLightMapProgress {
public:
  std::vector<int32_t> Positions;
  int32_t RaiseAt = -1;
  void SetPosition(int32_t row) override {
    if (row == RaiseAt) throw std::runtime_error("stop");
    Positions.push_back(row);
  }
};

// One report per row, counting up whatever the direction the rows are walked in; a report that raises
// leaves the rows not lit yet at the shadow grey. The sun with a size alone walks the rows the same way.
TEST(CastSunLight, ReportsEveryRowAndStopsCleanly) {
  TRandom rnd(8);
  TKQCustomBitmap source(15, 12);
  FillHeightmap(source, kHeightmaps[2], rnd);
  for (const double sunSize : {0.0, 2.0})
    for (double azimuth : {0.0, 100.0, 180.0, 300.0}) {
      TSunLightParams p;
      p.Azimuth = azimuth;
      p.SunSize = sunSize;
      TKQCustomBitmap full(15, 12), part(15, 12);
      TRecordingProgress all;
      CastSunLight(source, full, p, &all);
      ASSERT_EQ(all.Positions.size(), 12u);
      for (int32_t n = 0; n < 12; ++n) EXPECT_EQ(all.Positions[size_t(n)], n);

      TRecordingProgress stop;
      stop.RaiseAt = 5;
      EXPECT_THROW(CastSunLight(source, part, p, &stop), std::runtime_error);
      // rows walked from the top for light from above, from the bottom for light from below
      const bool fromTop = std::cos(azimuth * std::numbers::pi / 180) > 0;
      int32_t litRows = 0, greyRows = 0;
      for (int32_t y = 0; y < 12; ++y) {
        bool same = true, grey = true;
        for (int32_t x = 0; x < 15; ++x) {
          same &= part.GetPixel(x, y) == full.GetPixel(x, y);
          grey &= part.GetPixel(x, y) == TKQColor::Create(127, 127, 127);
        }
        const bool early = fromTop ? y < 5 : y >= 7;
        if (early) litRows += same;
        else greyRows += grey;
      }
      EXPECT_EQ(litRows, 5) << azimuth << ", sun size " << sunSize;
      EXPECT_EQ(greyRows, 7) << azimuth << ", sun size " << sunSize;
    }
}

// A picture shared out among 2 or 7 threads in bands of rows (lines along y or along x, or no cast
// shadows) is the march's byte for byte, in place too; every row is still reported once, in order,
// and a report that raises leaves every row at the shadow grey or lit as in one pass. The wide
// picture's lines along x cross several bands; a high sun's short shadows reach back fewer rows
// than a band holds.
TEST(CastSunLight, SameBytesOnAnyNumberOfThreads) {
  struct TCase {
    double Azimuth;
    bool Shadows, Shading, Exp;
  } const cases[] = {{0, true, true, false},    {10, true, false, false},  {160, true, true, true},
                     {200, true, false, true},  {315, true, true, false},  {45, true, false, false},
                     {135, true, true, false},  {100, false, true, false}, {270, false, false, false},
                     {333.3, true, true, false}, {100, true, true, false},  {250, true, false, true},
                     {50, true, true, true},     {290, true, false, false}, {270, true, true, false},
                     {120, true, true, false}};
  const TSize sizes[] = {{23, 130}, {64, 64}, {9, 200}, {200, 70}};
  TRandom rnd(31);
  for (const TSize& size : sizes) {
    TKQCustomBitmap source(size.W, size.H);
    FillHeightmap(source, kHeightmaps[rnd.Int(2, 9)], rnd);
    for (const TCase& c : cases)
      for (const float angle : {70.0f, 20.0f}) {
        TSunLightParams p;
        p.Azimuth = c.Azimuth;
        p.CastShadows = c.Shadows;
        p.Shading = c.Shading ? TSunShading::Diffuse : TSunShading::None;
        p.ExpMode = c.Exp;
        p.Angle = angle;
        p.HMax = 30;
        TKQCustomBitmap want(size.W, size.H);
        sunmarch::CastSunLightByMarch(source, want, p);
        for (const unsigned threads : {2u, 7u}) {
          const TThreadsGuard lent(threads - 1, 0);
          TKQCustomBitmap got(size.W, size.H);
          got.Assign(source);
          TRecordingProgress all;
          CastSunLight(got, got, p, &all);
          ASSERT_EQ(FirstDifference(got, want), "") << size.W << "x" << size.H << ", " << Describe(p) << ", " << threads
                                                    << " threads";
          ASSERT_EQ(all.Positions.size(), size_t(size.H));
          for (int32_t n = 0; n < size.H; ++n) ASSERT_EQ(all.Positions[size_t(n)], n);
          TRecordingProgress stop;
          stop.RaiseAt = size.H / 3;
          got.Clear(TKQColor::Create(1, 2, 3, 4));
          EXPECT_THROW(CastSunLight(source, got, p, &stop), std::runtime_error);
          const TKQColor grey = TKQColor::Create(p.Shadow, p.Shadow, p.Shadow);
          for (int32_t y = 0; y < size.H; ++y)
            for (int32_t x = 0; x < size.W; ++x)
              ASSERT_TRUE(got.GetPixel(x, y) == grey || got.GetPixel(x, y) == want.GetPixel(x, y))
                  << Describe(p) << ", " << threads << " threads, stopped, at (" << x << ", " << y << ")";
        }
      }
  }
}

// Lines along x carry a shadow across a whole band: a wall one pixel wide on the light's side (the
// right, at azimuth 100) in every row, under a low sun, shadows pixels two bands further on through
// the line that enters each band exactly where the line before it entered the band before (the one
// line per band whose shadow no pixel of its own band casts).
TEST(CastSunLight, ShadowsCrossWholeBandsAlongX) {
  TKQCustomBitmap source(300, 64);
  for (int32_t y = 0; y < source.Height(); ++y)
    for (int32_t x = 0; x < source.Width(); ++x) source.SetPixel(x, y, TKQColor::Create(x == 299 ? 255 : 0, 0, 0));
  TSunLightParams p;
  p.Azimuth = 100;
  p.Angle = 80;
  p.HMax = 30;
  p.Shading = TSunShading::None;
  TKQCustomBitmap want(source.Width(), source.Height()), got(source.Width(), source.Height());
  sunmarch::CastSunLightByMarch(source, want, p);
  const TThreadsGuard lent(3, 0); // four bands of sixteen rows
  CastSunLight(source, got, p, nullptr);
  EXPECT_EQ(FirstDifference(got, want), "");
}

// GDAL's hillshade (Horn's gradient, same azimuth and altitude, z factor HMax / 255) on a north-up
// GeoTIFF of the red levels; it maps to 1..255, we to 0..255 with white light on black.
TEST(CastSunLight, DiffuseShadingAgreesWithGdaldemHillshade) {
  if (!ToolWorks("command -v gdaldem") || !ToolWorks("gdal_translate --version"))
    GTEST_SKIP() << "gdaldem or gdal_translate missing (package gdal-bin)";
  TTestTempDir dir;
  const int32_t w = 64, h = 48;
  TKQCustomBitmap source(w, h);
  std::string pgm = Format("P5\n%d %d\n255\n", w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const double v = 128 + 60 * std::sin(x * 0.21 + 0.3 * y) + 40 * std::cos(y * 0.17 - 0.05 * x * x / 10) +
                       ((x * 7 + y * 13) % 11);
      const uint8_t red = uint8_t(std::clamp(v, 0.0, 255.0));
      source.SetPixel(x, y, TKQColor::Create(red, 0, 0));
      pgm += char(red);
    }
  TTestTempDir::WriteFile(dir.File("in.pgm"), pgm);
  const std::string tif = dir.File("in.tif");
  ASSERT_TRUE(ToolWorks(Format("gdal_translate -q -of GTiff -a_ullr 0 %d %d 0 %s %s", h, w,
                               ShellQuote(dir.File("in.pgm")), ShellQuote(tif))));
  struct {
    double Azimuth;
    float Angle, HMax;
  } const cases[] = {{315, 45, 40}, {0, 30, 100}, {90, 60, 255}, {200, 20, 10}, {123.4, 75, 60}};
  for (const auto& c : cases) {
    TSunLightParams p;
    p.Azimuth = c.Azimuth;
    p.Angle = c.Angle;
    p.HMax = c.HMax;
    p.Shadow = 0;
    p.Light = TKQColor::Create(255, 255, 255);
    p.CastShadows = false;
    TKQCustomBitmap result(w, h);
    CastSunLight(source, result, p, nullptr);
    int worst = 0;
    ASSERT_NO_FATAL_FAILURE(lightmaptest::HillshadeWorstDifference(dir, tif, c.Azimuth, c.Angle,
                                                                   double(c.HMax) / 255.0, result, worst));
    EXPECT_LE(worst, 2) << "azimuth " << c.Azimuth << ", angle " << c.Angle << ", relief " << c.HMax;
  }
}

} // namespace
