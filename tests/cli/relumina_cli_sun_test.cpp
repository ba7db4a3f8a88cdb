// relumina-cli light --model sun and relumina-cli sky, run as users run them: their options, their
// refusals, and pictures equal to what the library gives for the same heightmap.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>
#include <filesystem>
#include <string>

#include "CastLightRays.h"
#include "KQBitmap.h"
#include "SunHorizon.h"
#include "SunLight.h"
#include "ExternalTools.h"
#include "CliRun.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

namespace {

// Hills and a wall, saved as a 24-bit BMP.
std::string MakeHeightmap(const TTestTempDir& dir) {
  const int w = 48, h = 20;
  TKQBitmap map(w, h);
  // Red carries the hills (0..119) and the wall of 250 at x = 20; green and blue hold the column
  // and the row, so no two pixels have the same colour.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      map.SetPixel(x, y, TKQColor::Create(x == 20 ? 250 : uint8_t((x * 5 + y * 9) % 120), uint8_t(x), uint8_t(y), 255));
  // The description asks for 24 bits per pixel and has to be set before the save that uses it.
  map.ImageDescription().Init(w, h, 24);
  const std::string path = dir.File("hills.bmp");
  map.SaveToFile(path);
  return path;
}

TEST(ReluminaCliSun, OptionsOutsideTheirModelOrRangeAreUsageErrors) {
  TTestTempDir dir;
  const std::string in = ShellQuote(MakeHeightmap(dir)) + " -q";
  // Rows without --model run the edge model, which refuses the sun's options. The others probe the
  // limits: the azimuth stops short of 360, the elevation lies strictly between 0 and 90, and the
  // sky directions end at 1024. A sun size of 0.05 is refused although 0 itself is accepted
  // further down. --angle and --elevation exclude each other even when they agree, as 30 and 60
  // do.
  ExpectUsageErrors(dir, "light " + in, {
      {"--azimuth 90", "--azimuth"},
      {"--shading none", "--shading"},
      {"--no-cast-shadows", "--no-cast-shadows"},
      {"--model edge --azimuth 0", "--azimuth"},
      {"--model moon", "--model"},
      {"--model sun --azimuth 360", "--azimuth"},
      {"--model sun --azimuth -0.5", "--azimuth"},
      {"--model sun --azimuth north", "--azimuth"},
      {"--model sun --shading flat", "--shading"},
      {"--model sun --elevation 0", "--elevation"},
      {"--model sun --elevation 90", "--elevation"},
      {"--model sun --angle 30 --elevation 60", "--elevation"},
      {"--angle 30 --elevation 60", "--elevation"},
      {"--model sun --ray-height 300", "--ray-height"},
      {"--sun-size 1", "--sun-size"},
      {"--model edge --sky-light 102030", "--sky-light"},
      {"--sky-directions 4", "--sky-directions"},
      {"--wrap", "--wrap"},
      {"--model sun --sun-size 0.05", "--sun-size"},
      {"--model sun --sun-size 30.5", "--sun-size"},
      {"--model sun --sun-size -1", "--sun-size"},
      {"--model sun --sky-directions 0", "--sky-directions"},
      {"--model sun --sky-directions 1025", "--sky-directions"},
      {"--model sun --sky-light 12345", "--sky-light"},
  });
  // No row names an output, so a run that was wrongly accepted would have written this default
  // name.
  EXPECT_FALSE(std::filesystem::exists(dir.File("hills_lightmap.bmp")));
}

// Each set of options against the library with the parameters they stand for.
TEST(ReluminaCliSun, LightmapsEqualTheLibrarysSunModel) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir);
  // Builds a row's parameters: the callable alters a fresh set of defaults, so a row lists only
  // the fields its options change.
  const auto params = [](auto set) {
    TSunLightParams p; // the command line's defaults are the library's
    set(p);
    return p;
  };
  // The last row expects the plain defaults: with a sun size of 0 and a black sky light, the
  // number of sky directions must not change the picture.
  struct {
    std::string Args;
    TSunLightParams Params;
  } const cases[] = {
      {"--model sun", params([](TSunLightParams&) {})},
      {"--model sun --azimuth 100 --shading none", params([](TSunLightParams& p) {
         p.Azimuth = 100;
         p.Shading = TSunShading::None;
       })},
      {"--model sun --azimuth 270 --elevation 30 --shading diffuse --exp --light 102030 --shadow 10 --relief-height 90",
       params([](TSunLightParams& p) {
         p.Azimuth = 270;
         // --elevation 30 is stored as its complement, 90 − 30 = 60; --angle in the next row goes
         // into the field unchanged.
         p.Angle = 60;
         p.ExpMode = true;
         // The option's digits are hexadecimal, two per channel: 102030 is red 16, green 32, blue
         // 48.
         p.Light = TKQColor::Create(0x10, 0x20, 0x30);
         p.Shadow = 10;
         p.HMax = 90;
       })},
      {"--model sun --azimuth 12.5 --angle 80 --no-cast-shadows", params([](TSunLightParams& p) {
         p.Azimuth = 12.5;
         p.Angle = 80;
         p.CastShadows = false;
       })},
      {"--model sun --sun-size 2.5 --sky-light 406080 --sky-directions 7 --wrap --azimuth 200",
       params([](TSunLightParams& p) {
         p.SunSize = 2.5;
         p.SkyLight = TKQColor::Create(0x40, 0x60, 0x80);
         p.SkyDirections = 7;
         p.Wrap = true;
         p.Azimuth = 200;
       })},
      {"--model sun --sky-light 101010", params([](TSunLightParams& p) { p.SkyLight = TKQColor::Create(16, 16, 16); })},
      {"--model sun --sun-size 0 --sky-light 000000 --sky-directions 3", params([](TSunLightParams&) {})},
  };
  TKQBitmap source;
  source.LoadFromFile(in);
  for (const auto& c : cases) {
    const std::string out = dir.File("sun.bmp");
    const TCliRun r = RunCli(dir, "light '" + in + "' -o '" + out + "' -q " + c.Args);
    // Every case writes the same file, so a failed run must stop here instead of comparing the
    // picture of the case before.
    ASSERT_EQ(r.ExitCode, 0) << c.Args << "\n" << r.Err;
    TKQBitmap expected(source.Width(), source.Height());
    CastSunLight(source, expected, c.Params, nullptr);
    EXPECT_EQ(PixelsDifferentFrom(out, expected), 0) << c.Args;
  }
}

// The sky command writes V as grey: 8-bit round(V × 255) by default (named IN_sky.bmp), 16-bit
// round(V × 65535) with --depth 16, on a repeating map with --wrap; it refuses what cannot be.
TEST(ReluminaCliSky, WritesTheSkyVisibility) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir);
  TKQBitmap source;
  source.LoadFromFile(in);
  // Output is a bare file name, looked up in the test's folder and also in the command's message.
  // The first row gives no options, so its 16 directions and relief of 40 are the defaults the
  // command must use.
  struct {
    std::string Args, Output;
    int32_t Directions;
    bool Wrap, Sixteen;
    double Relief;
  } const cases[] = {
      {"", "hills_sky.bmp", 16, false, false, 40},
      {"--sky-directions 5 --wrap --relief-height 90 -o '" + dir.File("sky.png") + "'", "sky.png", 5, true, false, 90},
      {"--depth 16 -o '" + dir.File("sky.pgm") + "' --sky-directions 64", "sky.pgm", 64, false, true, 40},
  };
  for (const auto& c : cases) {
    // Run without -q, because the line with the file name and the time is checked below.
    const TCliRun r = RunCli(dir, "sky '" + in + "' " + c.Args);
    ASSERT_EQ(r.ExitCode, 0) << c.Args << "\n" << r.Err;
    EXPECT_NE(r.Out.find(c.Output + "  Temps : "), std::string::npos) << c.Args << "\n" << r.Out;
    std::vector<double> v;
    // Fills v with one share per pixel, row after row, from the same heights the command read.
    ComputeSkyVisibility(THeightField(source), c.Relief, c.Directions, c.Wrap, v);
    TKQBitmap written;
    written.LoadFromFile(dir.File(c.Output));
    ASSERT_EQ(written.Width(), source.Width());
    // Checked before the pixels, since the loop reads the 16-bit heights only for the --depth 16
    // case.
    ASSERT_EQ(written.HasHeights16(), c.Sixteen) << c.Args;
    int differences = 0;
    for (int y = 0; y < source.Height(); ++y)
      for (int x = 0; x < source.Width(); ++x) {
        // Row-major index: with a width of 48, the pixel x = 3, y = 2 is entry 2 × 48 + 3 = 99.
        const double share = v[size_t(y) * size_t(source.Width()) + size_t(x)];
        // nearbyint follows the current rounding mode, by default to nearest with ties to even: a
        // share of 0.5 gives 127.5, hence 128.
        const uint8_t g = uint8_t(std::nearbyint(share * 255.0));
        // The comparison counts as 0 or 1, so a failure reports one total instead of up to 960
        // messages. The 16-bit file is compared at full depth, where a share of 0.5 is 32768.
        if (c.Sixteen) differences += written.HeightScanLine(y)[x] != uint16_t(std::nearbyint(share * 65535.0));
        else differences += written.GetPixel(x, y) != TKQColor::Create(g, g, g);
      }
    EXPECT_EQ(differences, 0) << c.Args;
  }
  // The first element spells out std::pair to fix the list's type; the others can then be bare
  // braces. --depth 16 is refused here with a .bmp output, while the .pgm above takes it, and
  // --azimuth is no option of sky.
  for (const auto& [args, mention] : {std::pair{"--depth 16", "--depth"}, {"--sky-directions 0", "--sky-directions"},
                                      {"--relief-height 0", "--relief-height"}, {"--azimuth 10", "--azimuth"}}) {
    const TCliRun r = RunCli(dir, "sky '" + in + "' -q -o '" + dir.File("refused.bmp") + "' " + args);
    EXPECT_EQ(r.ExitCode, 2) << args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(mention), std::string::npos) << args << "\n" << r.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("refused.bmp")));
}

// Without --model the edge model runs as before, --elevation standing for 90 − --angle.
TEST(ReluminaCliSun, EdgeModelStaysTheDefault) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir);
  TKQBitmap source;
  source.LoadFromFile(in);
  // Both rows must match the single call below: 90 − 45 = 45 is also the default angle.
  for (const std::string& args : {std::string(""), std::string("--model edge --elevation 45")}) {
    const std::string out = dir.File("edge.bmp");
    ASSERT_EQ(RunCli(dir, "light '" + in + "' -o '" + out + "' -q " + args).ExitCode, 0) << args;
    TKQBitmap expected(source.Width(), source.Height());
    // In order: shadow 127, angle 45, ray height 400, relief height 40, light colour, exponential
    // mode off. These are the command's defaults written out, so a changed default fails here.
    CastLightRays(source, expected, 127, 45, 400, 40, TKQColor::Create(79, 79, 79), false, nullptr);
    EXPECT_EQ(PixelsDifferentFrom(out, expected), 0) << args;
  }
}

// Every option of every command names the kind of value it takes.
TEST(ReluminaCliSun, HelpNamesTheValuesOfEveryOption) {
  TTestTempDir dir;
  // The empty name asks for the help of the program itself.
  for (const char* command : {"", "light", "sky", "convert", "info"}) {
    const TCliRun r = RunCli(dir, std::string(command) + " --help");
    ASSERT_EQ(r.ExitCode, 0) << command;
    // TEXT and INT are generic type labels; finding one means that an option was added without its
    // own value name. The search is for the bare capitals, so a help text containing them inside a
    // longer word fails too.
    EXPECT_EQ(r.Out.find("TEXT"), std::string::npos) << command << "\n" << r.Out;
    EXPECT_EQ(r.Out.find("INT"), std::string::npos) << command << "\n" << r.Out;
  }
  const std::string help = RunCli(dir, "light --help").Out;
  for (const char* name : {"--azimuth DEG", "--elevation DEG", "--angle DEG", "--shadow 0..255", "--light RRGGBB",
                           "--model edge|sun", "--shading none|diffuse", "--no-cast-shadows", "--output-dir DOSSIER",
                           "--output FICHIER", "--jobs N", "IN FICHIER"})
    EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
}

} // namespace

#endif
