// The RAW heightmap reader on arbitrary bytes: square sizes, odd sizes and sizes of no square.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileRAW.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapRAWImage::ClassType(), data, size);
  if (!reader) return 0;
  // A decoded picture is square, carries its heights, and its grey is round(h / 257).
  if (reader->Width() != reader->Height() || !reader->HasHeights16()) __builtin_trap();
  const uint16_t h = reader->HeightScanLine(0)[0];
  if (reader->GetScanLine(0)[0].Red != uint8_t((h + 128u) / 257u)) __builtin_trap();
  return 0;
}
