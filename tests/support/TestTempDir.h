/*
 * Makes a uniquely named directory on construction and deletes it on destruction, with static
 * helpers that read and write whole files as raw bytes.
 */
#pragma once
// A fresh folder for one test, removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

class TTestTempDir {
public:
  TTestTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relumina-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TTestTempDir() {
    std::error_code ec;
    // Without owner rights on the folder, remove_all could not empty it; errors go to ec because a
    // destructor must not throw.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TTestTempDir(const TTestTempDir&) = delete;
  TTestTempDir& operator=(const TTestTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string File(std::string_view name) const { return (FPath / std::string(name)).string(); }

  static void WriteFile(const std::string& name, std::string_view bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  static std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // A file that cannot be opened gives an empty string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

private:
  std::filesystem::path FPath;
};
