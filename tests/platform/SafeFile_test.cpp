#include "platform/SafeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "TestTempDir.h"
#include "platform/Exception.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& name) {
  struct stat st{};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 07777;
}

size_t EntryCount(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(SafeFile, NewFileTakesTheUmask) {
  TTestTempDir dir;
  const std::string name = dir.File("new.bmp");
  const mode_t old = ::umask(027);
  SafeWriteFile(name, [](TStream& s) { s.WriteBuffer("abc", 3); });
  ::umask(old);
  EXPECT_EQ(TTestTempDir::ReadFile(name), "abc");
  EXPECT_EQ(ModeOf(name), mode_t(0640));
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(SafeFile, ReplacingKeepsPermissionsAndFollowsLinks) {
  TTestTempDir dir;
  fs::create_directory(dir.Path() / "real");
  const std::string target = dir.File("real/h.bmp");
  const std::string link = dir.File("h.bmp");
  TTestTempDir::WriteFile(target, "old contents");
  ::chmod(target.c_str(), 0604);
  fs::create_symlink("real/h.bmp", link);  // relative to the link's folder

  TSafeFileStream s(link);
  EXPECT_EQ(s.RealTarget(), dir.File("real/h.bmp"));
  EXPECT_EQ(fs::path(s.TemporaryName()).parent_path(), dir.Path() / "real");
  s.WriteBuffer("new", 3);
  s.Commit();

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(TTestTempDir::ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), mode_t(0604));
  EXPECT_EQ(EntryCount(dir.Path() / "real"), 1u);
}

TEST(SafeFile, FailureBeforeCommitKeepsTheOldFile) {
  TTestTempDir dir;
  const std::string name = dir.File("keep.bmp");
  TTestTempDir::WriteFile(name, "precious");
  EXPECT_THROW(SafeWriteFile(name,
                             [](TStream& s) {
                               s.WriteBuffer("partial", 7);
                               throw std::runtime_error("encoder failed");
                             }),
               std::runtime_error);
  EXPECT_EQ(TTestTempDir::ReadFile(name), "precious");
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(SafeFile, RefusalsNameTheFile) {
  TTestTempDir dir;
  const std::string readOnly = dir.File("ro.bmp");
  TTestTempDir::WriteFile(readOnly, "x");
  ::chmod(readOnly.c_str(), 0444);
  fs::create_symlink("loop2", dir.File("loop1"));
  fs::create_symlink("loop1", dir.File("loop2"));
  const std::string names[] = {dir.File("missing/a.bmp"), dir.Path().string(), dir.File("loop1"), ""};
  std::vector<std::string> all(std::begin(names), std::end(names));
  if (::geteuid() != 0) all.push_back(readOnly);  // root may write anything
  for (const std::string& n : all) {
    try {
      TSafeFileStream s(n);
      ADD_FAILURE() << n;
    } catch (const EStreamError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + n + "\""), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(TTestTempDir::ReadFile(readOnly), "x");
}

} // namespace
