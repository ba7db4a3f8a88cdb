// The PNG reader on arbitrary bytes. A decoded picture is also checked against what its header
// promised, so a reader that silently changes the size is a finding too.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFilePNG.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapNetworkGraphicImage::ClassType(), data, size);
  if (!reader) return 0;
  const auto& png = dynamic_cast<const TKQBitmapNetworkGraphicImage&>(*reader);
  if (png.Width() != int64_t(png.Header().Width) || png.Height() != int64_t(png.Header().Height)) __builtin_trap();
  return 0;
}
