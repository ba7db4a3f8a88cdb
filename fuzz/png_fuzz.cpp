// The PNG reader on arbitrary bytes. A decoded picture is also checked against what its header
// promised, so a reader that silently changes the size is a finding too; small ones also go through
// the PNG writer and back, pixels and 16-bit heights unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzHarness.h"
#include "KQImageFilePNG.h"
#include "KQImageFilePNGWriter.h"
#include "platform/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapNetworkGraphicImage::ClassType(), data, size);
  if (!reader) return 0;
  const auto& png = dynamic_cast<const TKQBitmapNetworkGraphicImage&>(*reader);
  if (png.Width() != int64_t(png.Header().Width) || png.Height() != int64_t(png.Header().Height)) __builtin_trap();
  if (int64_t(png.Width()) * png.Height() > kFuzzRoundTripPixels) return 0;

  TMemoryStream out;
  {
    TKQBufferedStream stream(out, 1 << 16);
    TKQImageWriteOptions options;
    options.CompressionLevel = int32_t(size % 10);
    options.Heights16 = png.HasHeights16() && (size & 1);
    KQWritePNG(png, stream, options);
    stream.Flush();
  }
  TKQBitmapNetworkGraphicImage back;
  TMemoryStream in(out.Memory(), out.Size());
  back.LoadFromStream(in); // our own files must load; an exception here is a finding
  if (back.Width() != png.Width() || back.Height() != png.Height() || back.LoadErrorCount() != 0) __builtin_trap();
  const bool heights = png.HasHeights16() && (size & 1);
  for (int32_t y = 0; y < back.Height(); ++y) {
    if (heights) {
      if (!back.HasHeights16() ||
          std::memcmp(back.HeightScanLine(y), png.HeightScanLine(y), size_t(png.Width()) * 2) != 0)
        __builtin_trap();
    } else if (std::memcmp(back.GetScanLine(y), png.GetScanLine(y), size_t(png.Width()) * 4) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
