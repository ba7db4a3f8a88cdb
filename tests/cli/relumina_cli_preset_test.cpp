// relumina-cli light --preset: each preset lights as the settings it stands for, the options given
// beside it change its values, and names or options that do not fit are usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CliRun.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "LightMap.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

namespace {

// Ridges and a wall.
std::string MakeHeightmap(const TTestTempDir& dir) {
  // The modulo keeps the slopes in 0..149, so the wall of 240 at x = 14 rises at least 91 above
  // them and can cast a shadow.
  return SaveHeightmapBmp(dir, "ridges.bmp", 36, 18,
                          [](int32_t x, int32_t y) { return x == 14 ? 240 : uint8_t((x * 7 + y * 11) % 150); });
}

// The settings each preset stands for, as the presets are described to users.
LightMapSettings Hillshade() {
  LightMapSettings s;
  s.Model = TLightModel::Sun;
  // Shadow and Light exist once per model; both copies are set so that the preset's values still
  // hold when --model switches to the other one.
  s.Edge.Shadow = s.Sun.Shadow = 0;
  s.Edge.Light = s.Sun.Light = TKQColor::Create(255, 255, 255, 255);
  s.Sun.Shading = TSunShading::Diffuse;
  s.Sun.CastShadows = false;
  return s;
}

LightMapSettings SunAndSky() {
  LightMapSettings s;
  s.Model = TLightModel::Sun;
  s.Edge.Shadow = s.Sun.Shadow = 0;
  s.Edge.Light = s.Sun.Light = TKQColor::Create(192, 192, 192, 255);
  s.Sun.CastShadows = true;
  s.Sun.SunSize = 1.5;
  s.Sun.SkyLight = TKQColor::Create(80, 80, 80, 255);
  return s;
}

// Takes the settings by value and hands that copy to the callable by reference, so a row names
// only what its options alter and keeps the rest of the preset.
template <class F>
LightMapSettings Changed(LightMapSettings s, F change) {
  change(s);
  return s;
}

TEST(ReluminaCliPreset, PresetsAndTheirOverridesLightAsTheirSettings) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir);
  struct {
    std::string Args;
    LightMapSettings Settings;
  } const cases[] = {
      {"--preset lightmap", LightMapSettings{}},
      {"--preset hillshade", Hillshade()},
      {"--preset soleil-et-ciel", SunAndSky()},
      {"--preset hillshade --shadow 20 --azimuth 90 --cast-shadows --relief-height 120",
       Changed(Hillshade(),
               [](LightMapSettings& s) {
                 // Options shared by both models go into Edge and Sun alike; the azimuth and the
                 // cast shadows are set in Sun alone.
                 s.Edge.Shadow = s.Sun.Shadow = 20;
                 s.Sun.Azimuth = 90;
                 s.Sun.CastShadows = true;
                 s.Edge.HMax = s.Sun.HMax = 120;
               })},
      {"--preset soleil-et-ciel --light 806040 --elevation 30 --shading none --exp",
       Changed(SunAndSky(),
               [](LightMapSettings& s) {
                 s.Edge.Light = s.Sun.Light = TKQColor::Create(0x80, 0x60, 0x40, 255);
                 // The option gives the height above the horizon, while Angle is measured from the
                 // vertical: 90 − 30 = 60.
                 s.Edge.Angle = s.Sun.Angle = 60;
                 s.Sun.Shading = TSunShading::None;
                 s.Edge.ExpMode = s.Sun.ExpMode = true;
               })},
      // The preset's shadow and light stay when the model changes.
      {"--preset hillshade --model edge --ray-height 250",
       Changed(Hillshade(),
               [](LightMapSettings& s) {
                 s.Model = TLightModel::Edge;
                 s.Edge.RayMaxHeight = 250;
               })},
  };
  TKQBitmap source;
  source.LoadFromFile(in);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    // Each run overwrites the same file; the exit code is asserted before the comparison so that a
    // failed run is not judged on the previous picture.
    const std::string out = dir.File("lit.bmp");
    const TCliRun r = RunCli(dir, "light " + ShellQuote(in) + " -o " + ShellQuote(out) + " -q " + c.Args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TKQBitmap expected(source.Width(), source.Height());
    GenerateLightMap(source, expected, c.Settings, nullptr);
    EXPECT_EQ(PixelsDifferentFrom(out, expected), 0);
  }
}

TEST(ReluminaCliPreset, NamesAndOptionsThatDoNotFitAreUsageErrors) {
  TTestTempDir dir;
  // Names are matched with their case, hence Hillshade is refused. The ray height belongs to the
  // edge model and hillshade is a sun preset; lightmap with --azimuth is the reverse case. Without
  // a preset or --model the edge model applies, so --cast-shadows does not fit, and the two
  // opposite switches cannot be given together.
  ExpectUsageErrors(dir, "light -q " + ShellQuote(MakeHeightmap(dir)),
                    {{"--preset lune", "« lune » n'est pas un préréglage (lightmap, hillshade, soleil-et-ciel)"},
                     {"--preset Hillshade", "--preset"},
                     {"--preset hillshade --ray-height 300", "--ray-height"},
                     {"--preset lightmap --azimuth 90", "--azimuth"},
                     {"--cast-shadows", "--cast-shadows"},
                     {"--preset hillshade --cast-shadows --no-cast-shadows", "--no-cast-shadows"}});
  EXPECT_FALSE(std::filesystem::exists(dir.File("ridges_lightmap.bmp")));
}

} // namespace

#endif
