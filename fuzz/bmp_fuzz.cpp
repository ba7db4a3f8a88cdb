// The BMP reader on arbitrary bytes; what it accepts also goes through the writer and back.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileBMP.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapBMPImage::ClassType(), data, size);
  if (!reader) return 0;
  // Small pictures only: the round trip is there to reach the writer, not to spend time.
  if (int64_t(reader->Width()) * reader->Height() > kFuzzRoundTripPixels) return 0;
  TKQBitmapBMPImage writer;
  writer.Assign(*reader);
  writer.SetWriteHeader(size & 1 ? bwhV4Masks : bwhInfo40);
  TMemoryStream out;
  try {
    writer.SaveToStream(out);
  } catch (const Exception&) {
    return 0;
  }
  TKQBitmapBMPImage back;
  TMemoryStream in(out.Memory(), out.Size());
  back.LoadFromStream(in); // our own files must load; an exception here is a finding
  if (back.Width() != reader->Width() || back.Height() != reader->Height()) __builtin_trap();
  // A decoded picture never has alpha 0 everywhere, so a 32-bit file reads back identically; a
  // 24-bit one keeps the colours and reads back opaque.
  const bool rgbOnly = writer.WriteHeader() == bwhInfo40 && writer.ImageDescription().BitsPerPixel() == 24;
  for (int32_t y = 0; y < back.Height(); ++y)
    for (int32_t x = 0; x < back.Width(); ++x) {
      TKQColor expected = reader->GetScanLine(y)[x];
      if (rgbOnly) expected.Alpha = 255;
      if (back.GetScanLine(y)[x] != expected) __builtin_trap();
    }
  return 0;
}
