// relumina-cli normals, run as users run it: the library's normal map for the options given, its
// default name, and its usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "CliRun.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "NormalMap.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

namespace {

// Hills and a wall.
std::string MakeHeightmap(const TTestTempDir& dir) {
  // Outside the wall the heights wrap at 200, so column 9 at 250 stands at least 51 above its
  // neighbours; at x = 30, y = 16 the sum 270 + 768 = 1038 gives 38.
  return SaveHeightmapBmp(dir, "hills.bmp", 31, 17,
                          [](int32_t x, int32_t y) { return x == 9 ? 250 : uint8_t((x * 9 + y * y * 3) % 200); });
}

TEST(ReluminaCliNormals, WritesTheLibrarysNormalMap) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir);
  // The expected map is computed from the file read back, so that the library and the command
  // start from the same pixels.
  TKQBitmap source;
  source.LoadFromFile(in);
  // Output is the full path where the file must appear: without -o it is the input's name with
  // _normals, beside the input, and with --output-dir the same name in that folder, with the
  // extension that --format gives.
  struct {
    std::string Args, Output;
    TNormalMapParams Params;
  } const cases[] = {
      {"", dir.File("hills_normals.bmp"), {}},
      {"-o " + ShellQuote(dir.File("n.png")) + " --relief-height 120 --normals-y down", dir.File("n.png"),
       {.HMax = 120, .Y = TNormalsY::Down}},
      {"--output-dir " + ShellQuote(dir.File("out")) + " --format png --normals-y up --threads 2",
       dir.File("out/hills_normals.png"), {.HMax = 40, .Y = TNormalsY::Up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    const TCliRun r = RunCli(dir, "normals -q " + ShellQuote(in) + " " + c.Args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TKQBitmap expected(source.Width(), source.Height());
    GenerateNormalMap(source, expected, c.Params, nullptr);
    EXPECT_EQ(PixelsDifferentFrom(c.Output, expected), 0);
  }
}

// A terrain raster's heights in true units give the relief, as for light; --relief-height still wins.
TEST(ReluminaCliNormals, HeightsInTrueUnitsGiveTheRelief) {
  TTestTempDir dir;
  const std::string dem = ShellQuote(std::string(RELUMINA_SOURCE_DIR) + "/samples/dem.tif");
  // The options begin with a space because they are appended straight after the quoted path.
  const std::pair<const char*, const char*> runs[] = {{"", "own.bmp"}, {" --relief-height 40", "forty.bmp"},
                                                      {" --relief-height 300", "given.bmp"}};
  for (const auto& [args, name] : runs)
    ASSERT_EQ(RunCli(dir, "normals -q " + dem + args + " -o " + ShellQuote(dir.File(name))).ExitCode, 0) << args;
  TKQBitmap forty, given;
  forty.LoadFromFile(dir.File("forty.bmp"));
  given.LoadFromFile(dir.File("given.bmp"));
  // the map's own relief is neither the default 40 nor the 300 given
  EXPECT_GT(PixelsDifferentFrom(dir.File("own.bmp"), forty), 0);
  EXPECT_GT(PixelsDifferentFrom(dir.File("own.bmp"), given), 0);
  // If --relief-height were ignored for this raster, both files would hold the same relief and
  // this count would be 0.
  EXPECT_GT(PixelsDifferentFrom(dir.File("forty.bmp"), given), 0);
}

TEST(ReluminaCliNormals, OptionsThatDoNotFitAreUsageErrors) {
  TTestTempDir dir;
  const std::string in = ShellQuote(MakeHeightmap(dir));
  // The row that repeats the input gives two pictures and a single -o, which cannot name both
  // results.
  ExpectUsageErrors(dir, "normals -q " + in,
                    {{"--normals-y sideways", "--normals-y : 'sideways' n'est ni up ni down"},
                     {"--relief-height 0", "--relief-height"},
                     {in + " -o " + ShellQuote(dir.File("x.bmp")), "-o"},
                     {"--shadow 3", "--shadow"}});
  // A refused command must not leave a map under the default name.
  EXPECT_FALSE(std::filesystem::exists(dir.File("hills_normals.bmp")));
}

} // namespace

#endif
