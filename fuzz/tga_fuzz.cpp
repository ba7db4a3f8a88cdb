// The TGA reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileTGA.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapTGAImage::ClassType(), data, size);
  if (!reader) return 0;
  // The final alpha step: a picture said to have no alpha is opaque everywhere.
  if (!reader->ImageDescription().HasAlpha())
    for (int32_t y = 0; y < reader->Height(); ++y)
      for (int32_t x = 0; x < reader->Width(); ++x)
        if (reader->GetScanLine(y)[x].Alpha != 255) __builtin_trap();
  return 0;
}
