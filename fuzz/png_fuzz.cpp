// libFuzzer target of the PNG reader: any bytes, loaded from memory. The library's own
// exceptions are expected answers to bad files; anything else (a crash, a sanitizer report, a
// hang, memory without bound) is a finding.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFilePNG.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunReaderFuzz<TKQBitmapNetworkGraphicImage>(data, size);
}
