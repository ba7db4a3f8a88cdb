// The JPEG reader on arbitrary bytes. A file it accepts is decoded a second time with other
// reader settings (chosen by the file's size), so the scaled, block-smoothing and accurate-DCT
// paths are fuzzed too, and for half the sizes the coefficients of a multi-scan file go through
// the temporary file with windows of the fewest rows.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileJPEG.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!FuzzLoad(TKQBitmapJPEGImage::ClassType(), data, size)) return 0;
  TKQBitmapJPEGImage reader;
  reader.SetBlockSmoothing((size & 1) != 0);
  reader.SetScaleShift(int32_t((size >> 1) & 3));
  reader.SetFastMode((size & 8) != 0 ? 0 : 1);
  if ((size & 16) != 0) {
    reader.SetCoefficientFileThreshold(0);
    reader.SetCoefficientWindowBytes(1);
  }
  TMemoryStream stream(data, int64_t(size));
  try {
    reader.LoadFromStream(stream);
  } catch (const Exception&) {
    // The library's refusals are expected; crashes, sanitizer reports and hangs are findings.
  }
  return 0;
}
