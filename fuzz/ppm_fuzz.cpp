// The Netpbm reader on arbitrary bytes: every type, text and binary, with the header checks.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFilePPM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapPPMImage::ClassType(), data, size);
  if (!reader) return 0;
  const auto& ppm = static_cast<const TKQBitmapPPMImage&>(*reader);
  // A decoded picture has exactly the size its header announced.
  if (ppm.Width() != ppm.ImageWidth() || ppm.Height() != ppm.ImageHeight()) __builtin_trap();
  return 0;
}
