// The XPM reader on arbitrary bytes: both forms, colour definitions, comments and pixel rows.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileXPM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapXPMImage::ClassType(), data, size);
  if (!reader) return 0;
  const auto& xpm = static_cast<const TKQBitmapXPMImage&>(*reader);
  // A decoded picture has the announced size and a definition for every announced colour; the
  // undefined keys are named a bounded number of times.
  if (xpm.Width() != xpm.ImageWidth() || xpm.Height() != xpm.ImageHeight()) __builtin_trap();
  if (xpm.ColorTable().Count() != xpm.ColorCount()) __builtin_trap();
  if (xpm.LoadErrorCount() > 100) __builtin_trap();
  return 0;
}
