#include "KQImageProbe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <zlib.h>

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

// A header may claim the largest picture its fields hold: the memory a load of it needs saturates,
// it never wraps round to a small figure that would let the load start.
TEST(ImageProbe, MemoryNeedOfTheLargestHeadersSaturates) {
  TTestTempDir dir;
  const auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return be32(uint32_t(data.size())) + body + be32(crc);
  };
  const std::string ihdr = be32(0x7FFFFFFF) + be32(0x7FFFFFFF) + std::string{char(16), char(2), 0, 0, 0};
  TTestTempDir::WriteFile(dir.File("huge.png"), "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IEND", ""));
  TTestTempDir::WriteFile(dir.File("huge.ppm"), "P6\n2147483647 2147483647\n65535\n");
  for (const char* n : {"huge.png", "huge.ppm"}) {
    const TKQImageHeader h = ProbeImageFile(dir.File(n));
    EXPECT_EQ(h.Width, 0x7FFFFFFF) << n;
    EXPECT_EQ(h.MemoryNeed, UINT64_MAX) << n;
  }
}

} // namespace
