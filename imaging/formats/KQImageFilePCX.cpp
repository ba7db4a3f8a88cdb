/*
 * Checks a PCX header, then decodes the pixel data in one go and turns its complete scan lines
 * into TKQColor pixels. The header parsed by ValidateFormat drives everything after it, so
 * ValidateFormat must have succeeded before ReadData runs. ReadData picks a layout, bounds its
 * buffer by what the file can hold, and loads the palette before the pixels. A 256-colour palette
 * lies at the end of the file, so the stream jumps there and back. Its start is kept to detect
 * pixel data that runs into it.
 */
#include "KQImageFilePCX.h"
#include "KQImageLimits.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "KQBitmapCompression.h"
#include "KQStreamClasses.h"
#include "platform/ByteOrder.h"

namespace {

const char* const kInvalidFormat = "Format PCX Invalide";
// Raised for a file shorter than the palette block, for a wrong marker byte, and for pixel data
// that reaches into the block.
const char* const kBadPaletteMarker = "Erreur lors du chargement de la palette.\r\nMarqueur Palette PCX invalide";
const char* const kBitsNotSupported = "Format de bits non supporté";
const char* const kLoadingImage = "Chargement de l'image";
// The file ended before the picture did: the complete rows are kept.
const char* const kDataEnded = "Fin prématurée des données de l'image";

// The 256-colour palette: a marker byte, then 256 red, green, blue triplets, at the end of the
// file.
constexpr uint8_t kPaletteMarker = 12;
// 769 bytes.
constexpr int64_t kPaletteBlockSize = 1 + 256 * 3;


// Callers name T themselves: deduced, the uint8_t field and the int literals of the list would
// disagree on it.
template <typename T>
bool OneOf(T v, std::initializer_list<T> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

} // namespace

// ================================================================ header

TKQPCXHeader TKQPCXHeader::Parse(const uint8_t (&b)[kSize]) {
  // Fields are picked out by offset instead of copying the struct, so its padding and the host's
  // byte order don't matter. Bytes 74 to 127 are not kept.
  TKQPCXHeader h;
  h.Manufacturer = b[0];
  h.Version = b[1];
  h.Encoding = b[2];
  h.BitsPerPixel = b[3];
  h.XMin = LoadLE16(b + 4);
  h.YMin = LoadLE16(b + 6);
  h.XMax = LoadLE16(b + 8);
  h.YMax = LoadLE16(b + 10);
  h.HRes = LoadLE16(b + 12);
  h.VRes = LoadLE16(b + 14);
  std::memcpy(h.Palette16, b + 16, 48);
  h.Reserved = b[64];
  h.Planes = b[65];
  h.BytesPerLine = LoadLE16(b + 66);
  h.PaletteInfo = LoadLE16(b + 68);
  h.HScreenSize = LoadLE16(b + 70);
  h.VScreenSize = LoadLE16(b + 72);
  return h;
}

bool TKQPCXHeader::IsAccepted() const {
  // Each field is tested on its own. A combination without a layout, such as 2 bits in 3 planes,
  // passes here and is refused by ReadData.
  return OneOf<uint8_t>(Manufacturer, {10, 12}) && OneOf<uint8_t>(Version, {0, 2, 3, 4, 5}) && Encoding <= 1 &&
         OneOf<uint8_t>(BitsPerPixel, {1, 2, 4, 8}) && OneOf<uint8_t>(Planes, {1, 3, 4}) && PaletteInfo < 3;
}

int64_t TKQPCXHeader::Width() const {
  // Computed in 64 bits and at most 65536: 0 to 639 gives 640, and x min 10 with x max 4 gives -5,
  // returned as 5.
  const int64_t w = int64_t(XMax) - XMin + 1;
  return w < 0 ? -w : w;
}

int64_t TKQPCXHeader::Height() const {
  const int64_t h = int64_t(YMax) - YMin + 1;
  return h < 0 ? -h : h;
}

uint8_t TKQPCXHeader::BitCount() const {
  // One bit in three planes is described as 4 bits instead of 3, though its indices only reach 7.
  // Four bits in four planes also gives 4, not 16, but Layout refuses that combination.
  if ((BitsPerPixel == 4 && Planes == 4) || (BitsPerPixel == 1 && Planes == 3)) return 4;
  return uint8_t(BitsPerPixel * Planes);
}

// ================================================================ reader

const TKQImageFileDescriptor& TKQBitmapPCXImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "ZSoft PCX", .Desc = "ZSoft Paint Brush image", .FileMask = "*.pcx; *.pcc; *.scr", .Version = "0.0",
      .Extensions = {{"pcx", "ZSoft Paintbrush PCX Image"}, {"pcc", "ZSoft Paintbrush PCX Image"},
                     {"scr", "ZSoft Paintbrush PCX Image"}}};
  return descriptor;
}

TKQBitmapPCXImage::~TKQBitmapPCXImage() = default;

bool TKQBitmapPCXImage::ValidateFormat() {
  TKQCustomBufferedStream& s = *DataStream();
  uint8_t bytes[TKQPCXHeader::kSize] = {};
  // The first byte is read alone, so a file of another kind is turned away before the format name
  // is set. The method returns true or raises.
  if (s.Read(bytes, 1) == 1 && (bytes[0] == 10 || bytes[0] == 12)) {
    DataFormatDesc().SetName("Format PCX");
    if (s.Read(bytes + 1, TKQPCXHeader::kSize - 1) == TKQPCXHeader::kSize - 1) {
      FHeader = TKQPCXHeader::Parse(bytes);
      if (FHeader.IsAccepted()) return ReadImageProperties();
    }
  }
  RaiseInvalidImageData(kInvalidFormat);
}

bool TKQBitmapPCXImage::ReadImageProperties() {
  // The line length is checked per plane, in bits: 100 pixels of 1 bit need 13 bytes (104 bits),
  // and 12 bytes (96 bits) are refused. DecodeRow relies on this to stay inside each plane.
  const int64_t w = FHeader.Width();
  const int64_t h = FHeader.Height();
  // A picture of no width (x max one below x min), or wider than its scan lines hold, cannot be
  // decoded without reading past its lines.
  if (w == 0 || h == 0 || int64_t(FHeader.BytesPerLine) * 8 < w * FHeader.BitsPerPixel)
    RaiseInvalidImageData(kInvalidFormat);
  ImageDescription().Init(int32_t(w), int32_t(h), FHeader.BitCount());
  DataFormatDesc().SetVersion(std::to_string(FHeader.Version));
  DataFormatDesc().SetFormatCode(FHeader.Encoding == 1 ? 2 : 0);
  return true;
}

TKQBitmapPCXImage::TLayout TKQBitmapPCXImage::Layout() const {
  const uint8_t bits = FHeader.BitsPerPixel;
  const uint8_t planes = FHeader.Planes;
  if (planes == 1) {
    switch (bits) {
    case 1: return plPacked1;
    case 2: return plPacked2;
    case 4: return plPacked4;
    case 8: return plIndexed8;
    default: return plUnsupported;
    }
  }
  // IsAccepted leaves only 3 or 4 planes at this point.
  if (bits == 1) return plPlanar4;
  if (bits == 8) return planes == 3 ? plRGB24 : plRGBA32;
  // 2 bits in 3 or 4 planes, 4 bits in 3 or 4 planes: no known writer, no agreed meaning.
  return plUnsupported;
}

void TKQBitmapPCXImage::ReadData() {
  TKQCustomBufferedStream& s = *DataStream();
  const TLayout layout = Layout();
  if (layout == plUnsupported) RaiseInvalidImageData(kBitsNotSupported);

  const int32_t w = int32_t(FHeader.Width());
  const int32_t h = int32_t(FHeader.Height());
  // At least 1, since ReadImageProperties refuses lines too short for a non-zero width; the
  // division into rows below depends on it.
  const int64_t lineSize = FHeader.ScanLineSize();
  // A run of two bytes repeats one byte at most 63 times; stored rows are taken as they are. The
  // row buffer never holds more than the data can fill.
  const uint64_t bytes = BytesLeft();
  const uint64_t decodable = FHeader.Encoding == 1 ? KQDataBound::Runs(bytes, 2, 63) : bytes;
  // A small file whose header claims a huge picture gets a buffer sized by its data, not by the
  // header.
  const uint64_t dataSize = std::min(uint64_t(lineSize) * uint64_t(h), decodable);
  AllocatePicture(w, h, KQDataBound::Rows(decodable, uint64_t(lineSize), uint64_t(w)), dataSize);
  ResetProgress(Width(), Height());
  OpenProgressSection(0, "");
  OpenProgressSection(100, kLoadingImage);
  // The height is not 0 here. For 200 rows each step is 0.5, so a complete picture ends at 100.
  const float step = 100.0f / float(Height());
  TKQDataEncoderRLE_PCX decoder(*this);
  // ReadPalette sets this only when it reads a block from the file; a value left from an earlier
  // load would set off the overlap check below.
  FPaletteStart = -1;
  ReadPalette();

  // With no data left the size is 0, and one byte is still allocated.
  KQBuffer<uint8_t> data = KQAllocBuffer<uint8_t>(std::max<uint64_t>(dataSize, 1));
  const int64_t got = FHeader.Encoding == 1 ? decoder.Decode(data.get(), int64_t(dataSize))
                                            : s.Read(data.get(), int64_t(dataSize));
  // Only complete rows are decoded; the others stay cleared.
  const int64_t rows = std::min<int64_t>(got / lineSize, h);
  // With 300-byte lines, 1000 bytes give 3 rows and the last 100 bytes are dropped. A buffer cut
  // down to the data's bound ends up here too.
  if (got < int64_t(lineSize) * h) AddLoadError(kDataEnded);
  // Pixel data that runs on past where the palette block should begin: the file was cut after its
  // pixels, and the marker found is a byte of them, not a palette.
  if (FPaletteStart >= 0 && got == int64_t(lineSize) * h && s.GetPosition() > FPaletteStart)
    RaiseInvalidImageData(kBadPaletteMarker);
  for (int32_t y = 0; y < rows; ++y) {
    DecodeRow(layout, data.get() + int64_t(y) * lineSize, GetScanLine(y));
    StepProgress(step, 0, 1, false);
  }
  CloseProgressSection(false);
  CloseProgressSection(true);
}

void TKQBitmapPCXImage::ReadPalette() {
  TKQCustomBufferedStream& s = *DataStream();
  TKQRawImageDescription& desc = ImageDescription();
  switch (desc.PixelFormat()) {
  case 1: {
    // The header's own palette is ignored for this format: index 0 is black and 1 is white.
    desc.SetPaletteCount(2);
    desc.PaletteEntries()[0] = TKQColor::Create(0, 0, 0);
    desc.PaletteEntries()[1] = TKQColor::Create(255, 255, 255);
    break;
  }
  case 2:
  case 3: {
    desc.SetPaletteCount(16);
    // Version 3 files store 6-bit components.
    const int scale = FHeader.Version == 3 ? 4 : 1;
    // With a scale of 4 the largest 6-bit value, 63, becomes 252.
    const uint8_t* p = FHeader.Palette16;
    // Sixteen entries of 3 bytes use up the 48 bytes of Palette16 exactly; a larger palette count
    // would read past it.
    for (TKQColor& c : desc.PaletteEntries()) {
      c = TKQColor::Create(uint8_t(p[0] * scale), uint8_t(p[1] * scale), uint8_t(p[2] * scale));
      p += 3;
    }
    break;
  }
  case 4: {
    desc.SetPaletteCount(256);
    std::span<TKQColor> pal = desc.PaletteEntries();
    // The grey ramp needs no block in the file, so FPaletteStart stays -1 and pixel data may run
    // to the file's end.
    if (FHeader.PaletteInfo == 2) {
      for (int32_t i = 0; i < 256; ++i) pal[size_t(i)] = TKQColor::Create(uint8_t(i), uint8_t(i), uint8_t(i));
      break;
    }
    // In a 10000-byte file the block starts at 9231.
    const int64_t at = s.StreamSize() - kPaletteBlockSize;
    if (at < 0) RaiseInvalidImageData(kBadPaletteMarker);
    FPaletteStart = at;
    const int64_t position = s.GetPosition();
    s.Seek(at, soBeginning);
    uint8_t block[kPaletteBlockSize];
    if (s.Read(block, kPaletteBlockSize) != kPaletteBlockSize || block[0] != kPaletteMarker)
      RaiseInvalidImageData(kBadPaletteMarker);
    for (int32_t i = 0; i < 256; ++i) {
      const uint8_t* rgb = block + 1 + 3 * i;
      pal[size_t(i)] = TKQColor::Create(rgb[0], rgb[1], rgb[2]);
    }
    // ReadData reads the pixels next and expects the stream where it was before the jump.
    s.Seek(position, soBeginning);
    break;
  }
  default: break;
  }
}

// Expects a complete line of BytesPerLine bytes for each plane, and the palette already loaded for
// the indexed layouts.
void TKQBitmapPCXImage::DecodeRow(TLayout layout, const uint8_t* line, TKQColor* out) const {
  const int32_t w = Width();
  const TKQColor* pal = ImageDescription().PaletteEntries().data();
  const int64_t bpl = FHeader.BytesPerLine;
  switch (layout) {
  case plPacked1:
    // The shift finds the byte and x selects the field within it: pixel 10 is in byte 1 at 1 bit,
    // byte 2 at 2 bits and byte 5 at 4 bits.
    for (int32_t x = 0; x < w; ++x) out[x] = pal[ExtractPixel1Bit(line[x >> 3], uint32_t(x))];
    break;
  case plPacked2:
    for (int32_t x = 0; x < w; ++x) out[x] = pal[ExtractPixel2Bit(line[x >> 2], uint32_t(x))];
    break;
  case plPacked4:
    for (int32_t x = 0; x < w; ++x) out[x] = pal[ExtractPixel4Bit(line[x >> 1], uint32_t(x))];
    break;
  case plPlanar4: {
    const int planes = FHeader.Planes;
    for (int32_t x = 0; x < w; ++x) {
      uint32_t index = 0;
      // Plane 0 gives the lowest bit of the index: bits 1, 0, 1 in planes 0 to 2 make index 5.
      for (int p = 0; p < planes; ++p) index |= uint32_t(ExtractPixel1Bit(line[p * bpl + (x >> 3)], uint32_t(x))) << p;
      out[x] = pal[index];
    }
    break;
  }
  case plIndexed8:
    for (int32_t x = 0; x < w; ++x) out[x] = pal[line[x]];
    break;
  case plRGB24: {
    const uint8_t* r = line;
    const uint8_t* g = line + bpl;
    const uint8_t* b = line + 2 * bpl;
    // The planes come as red, green, blue, while TKQColor is initialised blue first.
    for (int32_t x = 0; x < w; ++x) out[x] = TKQColor{b[x], g[x], r[x], 255};
    break;
  }
  case plRGBA32: {
    const uint8_t* r = line;
    const uint8_t* g = line + bpl;
    const uint8_t* b = line + 2 * bpl;
    const uint8_t* a = line + 3 * bpl;
    for (int32_t x = 0; x < w; ++x) out[x] = TKQColor{b[x], g[x], r[x], a[x]};
    break;
  }
  case plUnsupported: break;
  }
}

uint64_t TKQBitmapPCXImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  // Counts the full size the header claims, although ReadData may allocate less. Before a header
  // is parsed the line size is 0 and nothing is added.
  return KQAddSat(TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize),
                  uint64_t(std::max<int64_t>(FHeader.ScanLineSize(), 0)) * uint64_t(std::max<int64_t>(FHeader.Height(), 0)));
}
