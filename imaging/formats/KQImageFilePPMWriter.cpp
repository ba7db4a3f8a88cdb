/*
 * Writes a bitmap as a binary Netpbm file: a short text header, then the rows from y = 0 on,
 * without padding. WriteData serves both classes and asks the virtual Grey() whether to emit grey
 * samples or RGB triples. Each row is converted in one reused buffer and written whole.
 */
#include "KQImageFilePPMWriter.h"

#include <string>

#include "platform/ByteOrder.h"
#include "platform/Format.h"

TKQBitmapPPMWriter::TKQBitmapPPMWriter(TPersistent* owner, int32_t width, int32_t height)
    : TKQCustomImageFileIO(owner, width, height) {
  TKQDataFileFormatDesc& d = DataFormatDesc();
  d.SetName("Portable PixMap");
  d.SetDesc("Netpbm format");
  d.SetFileMask("*.pgm; *.ppm");
  d.SetVersion("6");
  d.SetFormatCode(0);
}

TKQBitmapPPMWriter::~TKQBitmapPPMWriter() = default;

const TKQImageFileIOClass& TKQBitmapPPMWriter::ClassType() {
  static const TKQImageFileIOClass type =
      TKQImageFileIOClass::Make<TKQBitmapPPMWriter>(TKQCustomImageFileIO::ClassType());
  return type;
}

std::unique_ptr<TKQCustomDataFile> TKQBitmapPPMWriter::CreateSibling(TPersistent* owner) const {
  // Only the exact class is built here; a subclass without its own override would otherwise get a
  // sibling of the wrong type.
  if (typeid(*this) != typeid(TKQBitmapPPMWriter)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQBitmapPPMWriter>(owner, 0, 0);
}

TKQBitmapPGMWriter::TKQBitmapPGMWriter(TPersistent* owner, int32_t width, int32_t height)
    : TKQBitmapPPMWriter(owner, width, height) {
  // Runs after the base constructor, so it replaces the "6" set there.
  DataFormatDesc().SetVersion("5");
}

const TKQImageFileIOClass& TKQBitmapPGMWriter::ClassType() {
  static const TKQImageFileIOClass type = TKQImageFileIOClass::Make<TKQBitmapPGMWriter>(TKQBitmapPPMWriter::ClassType());
  return type;
}

std::unique_ptr<TKQCustomDataFile> TKQBitmapPGMWriter::CreateSibling(TPersistent* owner) const {
  if (typeid(*this) != typeid(TKQBitmapPGMWriter)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQBitmapPGMWriter>(owner, 0, 0);
}

void TKQBitmapPPMWriter::WriteData() {
  TKQCustomBufferedStream& s = *DataStream();
  const bool heights = Grey() && WriteOptions().Heights16;
  // A 4x2 colour picture gives "P6", "4 2" and "255", each ended by one newline; the samples
  // follow at once.
  const std::string header =
      Format("P%d\n%d %d\n%d\n", Grey() ? 5 : 6, Width(), Height(), heights ? 65535 : 255);
  s.Write(header.data(), int64_t(header.size()));
  const int64_t w = Width();
  const int64_t rowBytes = w * (Grey() ? (heights ? 2 : 1) : 3);
  KQBuffer<uint8_t> row = KQAllocBuffer<uint8_t>(uint64_t(rowBytes));
  for (int32_t y = 0; y < Height(); ++y) {
    const TKQColor* src = GetScanLine(y);
    uint8_t* p = row.get();
    if (heights) {
      const uint16_t* h = HasHeights16() ? HeightScanLine(y) : nullptr;
      for (int64_t x = 0; x < w; ++x, p += 2) {
        const uint16_t v = h ? h[x] : uint16_t(src[x].Red * 257u); // an 8-bit picture's heights are Red × 257
        // Netpbm stores two-byte samples high byte first, whatever the machine's own order.
        StoreBE16(p, v);
      }
    } else if (Grey()) {
      for (int64_t x = 0; x < w; ++x) {
        // Adding 500 rounds to nearest: pure red 255 gives (76245 + 500) / 1000 = 76, and white
        // gives 255, so the result fits a byte.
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
    s.Write(row.get(), rowBytes);
  }
}
