/*
 * Writes a picture as a binary grey map (P5) or pixel map (P6): a short text header, then rows
 * packed without padding. Grey() picks the format, and 16-bit samples are written only for grey
 * with Heights16 set. KQWriteRowBlocks asks a callback for the rows, each built from its scan line
 * alone. Alpha is dropped.
 */
#include "KQImageFilePPMWriter.h"
#include "KQRowBlocks.h"

#include <string>

#include "platform/ByteOrder.h"
#include "platform/Format.h"

const TKQImageFileDescriptor& TKQBitmapPPMWriter::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "Portable PixMap", .Desc = "Netpbm format", .FileMask = "*.pgm; *.ppm", .Version = "6",
      .Capabilities = capWrite,
      .Extensions = {{"ppm", "Portable PixMap image"}}};
  return descriptor;
}

TKQBitmapPPMWriter::~TKQBitmapPPMWriter() = default;

const TKQImageFileDescriptor& TKQBitmapPGMWriter::Descriptor() {
  // The pixel maps' writer, for grey maps.
  const TKQImageFileDescriptor& ppm = TKQBitmapPPMWriter::Descriptor();
  static const TKQImageFileDescriptor descriptor{
      .Name = ppm.Name, .Desc = ppm.Desc, .FileMask = ppm.FileMask, .Version = "5", .Capabilities = ppm.Capabilities,
      .Extensions = {{"pgm", "Portable GrayMap image"}}};
  return descriptor;
}

void TKQBitmapPPMWriter::WriteData() {
  TKQCustomBufferedStream& s = *DataStream();
  const bool heights = Grey() && WriteOptions().Heights16;
  const std::string header =
      Format("P%d\n%d %d\n%d\n", Grey() ? 5 : 6, Width(), Height(), heights ? 65535 : 255);
  s.Write(header.data(), int64_t(header.size()));
  const int64_t w = Width();
  const int64_t rowBytes = w * (Grey() ? (heights ? 2 : 1) : 3);
  // The callback must fill exactly `rowBytes` at `p` for row `y`, so the three branches have to
  // match the sizes computed above: 2, 1 or 3 bytes per pixel.
  KQWriteRowBlocks(s, uint64_t(w) * uint64_t(Height()), Height(), rowBytes, [&](int64_t y, uint8_t* p) {
    const TKQColor* src = GetScanLine(int32_t(y));
    if (heights) {
      const uint16_t* h = HasHeights16() ? HeightScanLine(int32_t(y)) : nullptr;
      for (int64_t x = 0; x < w; ++x, p += 2) {
        const uint16_t v = h ? h[x] : uint16_t(src[x].Red * 257u); // an 8-bit picture's heights are Red × 257
        StoreBE16(p, v);
      }
    } else if (Grey()) {
      for (int64_t x = 0; x < w; ++x) {
        // Adding 500 before the division rounds to nearest: pure red gives (299 × 255 + 500) /
        // 1000 = 76.
        const TKQColor c = src[x];
        // grey pixels stay as they are: the weights sum to 1000
        p[x] = uint8_t((299u * c.Red + 587u * c.Green + 114u * c.Blue + 500u) / 1000u);
      }
    } else {
      for (int64_t x = 0; x < w; ++x, p += 3) {
        p[0] = src[x].Red;
        p[1] = src[x].Green;
        p[2] = src[x].Blue;
      }
    }
  });
}
