// The PCX reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFilePCX.h"

namespace {

// Large pictures take the same paths as small ones, only slower: the fuzzer spends its time on
// small ones. The refusal of pictures too large to allocate has its own unit tests.
constexpr uint64_t kMaxPixels = 1u << 20;

bool DeclaresLargePicture(const uint8_t* data, size_t size) {
  if (size < 12) return false;
  const auto extent = [&](size_t lo, size_t hi) {
    const int64_t d = int64_t(data[hi] | data[hi + 1] << 8) - int64_t(data[lo] | data[lo + 1] << 8) + 1;
    return uint64_t(d < 0 ? -d : d);
  };
  return extent(4, 8) * extent(6, 10) > kMaxPixels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (DeclaresLargePicture(data, size)) return 0;
  const auto reader = FuzzLoad(TKQBitmapPCXImage::ClassType(), data, size);
  if (!reader) return 0;
  // Below 32 bits every decoded pixel comes from an opaque palette or colour planes; the rows the
  // data did not reach stay cleared.
  if (reader->ImageDescription().BitCount() != 32)
    for (int32_t y = 0; y < reader->Height(); ++y)
      for (int32_t x = 0; x < reader->Width(); ++x) {
        const uint8_t a = reader->GetScanLine(y)[x].Alpha;
        if (a != 255 && a != 0) __builtin_trap();
      }
  return 0;
}
