// The PCX reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFilePCX.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
