// relumina-cli normals, run as users run it: the library's normal map for the options given, its
// default name, and its usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CliRun.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "NormalMap.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

namespace {

// Hills and a wall, saved as a 24-bit BMP.
std::string MakeHeightmap(const TTestTempDir& dir) {
  const int w = 31, h = 17;
  TKQBitmap map(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) map.SetPixel(x, y, TKQColor::Create(x == 9 ? 250 : uint8_t((x * 9 + y * y * 3) % 200), 0, 0, 255));
  map.ImageDescription().Init(w, h, 24);
  const std::string bmp = dir.File("hills.bmp");
  map.SaveToFile(bmp);
  return bmp;
}

TEST(ReluminaCliNormals, WritesTheLibrarysNormalMap) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir);
  TKQBitmap source;
  source.LoadFromFile(in);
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
    TKQBitmap expected(source.Width(), source.Height()), written;
    GenerateNormalMap(source, expected, c.Params, nullptr);
    written.LoadFromFile(c.Output);
    ASSERT_EQ(written.Width(), source.Width());
    ASSERT_EQ(written.Height(), source.Height());
    int differences = 0;
    for (int y = 0; y < source.Height(); ++y)
      for (int x = 0; x < source.Width(); ++x) differences += written.GetPixel(x, y) != expected.GetPixel(x, y);
    EXPECT_EQ(differences, 0);
  }
}

TEST(ReluminaCliNormals, OptionsThatDoNotFitAreUsageErrors) {
  TTestTempDir dir;
  const std::string in = ShellQuote(MakeHeightmap(dir));
  struct {
    std::string Args, Mention;
  } const cases[] = {
      {"--normals-y sideways", "--normals-y : 'sideways' n'est ni up ni down"},
      {"--relief-height 0", "--relief-height"},
      {in + " -o " + ShellQuote(dir.File("x.bmp")), "-o"},
      {"--shadow 3", "--shadow"},
  };
  for (const auto& c : cases) {
    const TCliRun r = RunCli(dir, "normals -q " + in + " " + c.Args);
    EXPECT_EQ(r.ExitCode, 2) << c.Args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.Mention), std::string::npos) << c.Args << "\n" << r.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("hills_normals.bmp")));
}

} // namespace

#endif
