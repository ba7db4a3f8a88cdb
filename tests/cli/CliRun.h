#pragma once
// Running relumina-cli as users run it, through the shell: its exit code and what it printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "KQBitmap.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

using TCliRun = TCommandRun;

// `args` as given to the shell (quoting is the caller's); `env` goes before the command
// ("VAR=value", "taskset -c 0"). Standard input is empty; the outputs go through files in `dir`.
inline TCliRun RunCli(const TTestTempDir& dir, const std::string& args, const std::string& env = "") {
  return RunCapturing(dir, env + " '" RELUMINA_CLI "' " + args);
}

// A heightmap whose red level is red(x, y) (green and blue 0), saved as the 24-bit BMP `name` in `dir`;
// returns its path.
inline std::string SaveHeightmapBmp(const TTestTempDir& dir, const std::string& name, int32_t w, int32_t h,
                                    const std::function<uint8_t(int32_t x, int32_t y)>& red) {
  TKQBitmap map(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) map.SetPixel(x, y, TKQColor::Create(red(x, y), 0, 0, 255));
  map.ImageDescription().Init(w, h, 24);
  const std::string path = dir.File(name);
  map.SaveToFile(path);
  return path;
}

// How many pixels of the picture in `file` differ from those of `expected`; every pixel of either
// when their sizes differ.
inline int64_t PixelsDifferentFrom(const std::string& file, const TKQCustomBitmap& expected) {
  TKQBitmap written;
  written.LoadFromFile(file);
  if (written.Width() != expected.Width() || written.Height() != expected.Height())
    return std::max(int64_t(written.Width()) * written.Height(), int64_t(expected.Width()) * expected.Height());
  int64_t differences = 0;
  for (int32_t y = 0; y < expected.Height(); ++y)
    for (int32_t x = 0; x < expected.Width(); ++x) differences += written.GetPixel(x, y) != expected.GetPixel(x, y);
  return differences;
}

struct TUsageErrorCase {
  std::string Args, Mention;
};

// `command` followed by each case's arguments is a usage error (exit 2) whose message holds Mention.
inline void ExpectUsageErrors(const TTestTempDir& dir, const std::string& command,
                              const std::vector<TUsageErrorCase>& cases) {
  for (const TUsageErrorCase& c : cases) {
    const TCliRun r = RunCli(dir, command + " " + c.Args);
    EXPECT_EQ(r.ExitCode, 2) << c.Args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.Mention), std::string::npos) << c.Args << "\n" << r.Err;
  }
}

#endif
