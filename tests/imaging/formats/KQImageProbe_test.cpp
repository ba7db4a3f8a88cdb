#include "KQImageProbe.h"

#include <gtest/gtest.h>

#include <string>

#include "ExternalTools.h"
#include "KQImageFileIO.h"
#include "TestTempDir.h"

namespace {

// Files of every format ImageMagick writes and we read, cut right after their first bytes: the
// probe must answer the size from the header alone, without the pixels it never decodes.
TEST(ImageProbe, SizeFromTheHeaderOfEachFormat) {
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTestTempDir dir;
  struct Case {
    const char* ext;
    size_t keep; // bytes kept: header and little else
  } cases[] = {{"bmp", 200}, {"png", 40}, {"jpg", 0}, {"gif", 20}, {"tga", 20}, {"pcx", 130},
               {"ppm", 20}, {"pgm", 20}, {"xpm", 0}};
  for (const Case& c : cases) {
    const std::string name = dir.File(std::string("p.") + c.ext);
    ASSERT_TRUE(ToolWorks("convert -size 1037x523 gradient:red-blue " + ShellQuote(name))) << c.ext;
    const std::string whole = TTestTempDir::ReadFile(name);
    if (c.keep) TTestTempDir::WriteFile(name, whole.substr(0, c.keep));
    TKQImageHeader h;
    try {
      h = ProbeImageFile(name);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.ext << ": " << e.what();
      continue;
    }
    EXPECT_EQ(h.Width, 1037) << c.ext;
    EXPECT_EQ(h.Height, 523) << c.ext;
    EXPECT_GT(h.BitCount, 0) << c.ext;
    EXPECT_EQ(h.FileSize, int64_t(c.keep ? c.keep : whole.size())) << c.ext;
  }
}

TEST(ImageProbe, RefusalsAreTheLoadsOwn) {
  TTestTempDir dir;
  TTestTempDir::WriteFile(dir.File("text.bmp"), "this is not a bitmap");
  TTestTempDir::WriteFile(dir.File("a.xyz"), "whatever");
  for (const char* n : {"text.bmp", "a.xyz", "missing.png"}) EXPECT_ANY_THROW(ProbeImageFile(dir.File(n))) << n;
}

} // namespace
