// The TGA reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileTGA.h"

namespace {

// Large pictures take the same paths as small ones, only slower (a header of 18 bytes can ask
// for 64 million pixels, and each of them is visited): the fuzzer spends its time on small ones.
// The refusal of pictures too large to allocate has its own unit tests.
constexpr uint64_t kMaxPixels = 1u << 20;

bool DeclaresLargePicture(const uint8_t* data, size_t size) {
  if (size < 16) return false;
  const uint64_t w = uint64_t(data[12] | data[13] << 8);
  const uint64_t h = uint64_t(data[14] | data[15] << 8);
  return w * h > kMaxPixels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (DeclaresLargePicture(data, size)) return 0;
  const auto reader = FuzzLoad(TKQBitmapTGAImage::ClassType(), data, size);
  if (!reader) return 0;
  // The final alpha step: a picture said to have no alpha is opaque everywhere.
  if (!reader->ImageDescription().HasAlpha())
    for (int32_t y = 0; y < reader->Height(); ++y)
      for (int32_t x = 0; x < reader->Width(); ++x)
        if (reader->GetScanLine(y)[x].Alpha != 255) __builtin_trap();
  return 0;
}
