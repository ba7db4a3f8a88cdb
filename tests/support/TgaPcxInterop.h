#pragma once
// Runs tests/imaging/formats/tga_pcx_interop.py, which writes TGA and PCX files with ImageMagick,
// Pillow or netpbm together with the pixels their own decoders read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "platform/ByteOrder.h"

namespace tgapcx_fixture {

// The decoder's picture: red, green, blue, alpha bytes per pixel, top row first.
struct TDecodedPicture {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Rgba;
};

// 0: files written; 77: a tool is missing; anything else: the script failed.
inline int WriteInteropFiles(const TTestTempDir& dir, const std::vector<std::string>& cases) {
  std::string cmd = std::string("/usr/bin/python3 ") + RELUMINA_SOURCE_DIR +
                    "/tests/imaging/formats/tga_pcx_interop.py '" + dir.Path().string() + "'";
  for (const std::string& c : cases) cmd += " '" + c + "'";
  cmd += " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline TDecodedPicture ReadDecodedPicture(const std::string& fileName) {
  const std::string bytes = TTestTempDir::ReadFile(fileName);
  TDecodedPicture p;
  if (bytes.size() < 8) return p;
  const auto u32 = [&](size_t at) { return int32_t(LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + at)); };
  p.Width = u32(0);
  p.Height = u32(4);
  p.Rgba.assign(bytes.begin() + 8, bytes.end());
  return p;
}

} // namespace tgapcx_fixture
