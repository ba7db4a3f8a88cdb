#include "KQImageFileTGA.h"

#include <algorithm>
#include <span>

#include "KQStreamClasses.h"
#include "platform/ByteOrder.h"
#include "platform/Format.h"

namespace {

// The file ended before the picture did: what was read is kept.
const char* const kDataEnded = "Fin prématurée des données de l'image";
const char* const kInterleaveBits =
    "Entrelacement des lignes non pris en charge (octet de description %d) : lignes lues dans l'ordre";
const char* const kNotDecoded = "Type d'image %d à %d bits par pixel non décodé : aucun pixel lu";


// The 5-bit fields of a 15- or 16-bit value are shifted up, not replicated (31 gives 248); the
// top bit is not alpha.
constexpr TKQColor Color555(uint16_t v) {
  return TKQColor::Create(uint8_t(((v >> 10) & 31) << 3), uint8_t(((v >> 5) & 31) << 3), uint8_t((v & 31) << 3));
}

// Bytes a stored value of `bits` takes.
constexpr int32_t BytesOfBits(uint32_t bits) { return int32_t((bits + 7) / 8); }

} // namespace

TKQTGAHeader TKQTGAHeader::Parse(const uint8_t (&b)[kSize]) {
  TKQTGAHeader h;
  h.IDLength = b[0];
  h.ColorMapType = b[1];
  h.ImageType = b[2];
  h.ColorMapFirstEntry = LoadLE16(b + 3);
  h.ColorMapLength = LoadLE16(b + 5);
  h.ColorMapEntrySize = b[7];
  h.XOrigin = LoadLE16(b + 8);
  h.YOrigin = LoadLE16(b + 10);
  h.Width = LoadLE16(b + 12);
  h.Height = LoadLE16(b + 14);
  h.PixelDepth = b[16];
  h.ImageDescriptor = b[17];
  return h;
}

bool TKQTGAHeader::IsValid() const {
  const bool type = ImageType <= 3 || (ImageType >= 9 && ImageType <= 11);
  const bool mapType = ColorMapType <= 1;
  const auto oneOf = [](uint8_t v, std::initializer_list<uint8_t> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  return type && mapType && oneOf(ColorMapEntrySize, {0, 15, 16, 24, 32}) && oneOf(PixelDepth, {8, 15, 16, 24, 32});
}

// ================================================================ pixel values

// Turns stored pixel values into colours, the same way for the uncompressed and the run-length
// forms: what a value means depends on the image type and the depth only.
class TKQBitmapTGAImage::TPixelDecoder {
public:
  enum TKind : uint8_t {
    pkNone,    // no decoder for this type and depth: pixels are left as they are
    pkIndex,   // colour-map index of 1 to 4 bytes
    pkColor15, // 5-5-5 in 16 bits
    pkColor24, // blue, green, red
    pkColor32, // blue, green, red, alpha
    pkGrey8,
    pkGrey16, // grey byte, then an alpha byte that is passed over
  };

  explicit TPixelDecoder(const TKQTGAHeader& h) : FBytes(BytesOfBits(h.PixelDepth)) {
    if (h.IsColorMapped())
      FKind = pkIndex;
    else if (h.IsGrey())
      FKind = h.PixelDepth == 8 ? pkGrey8 : h.PixelDepth == 16 ? pkGrey16 : pkNone;
    else if (h.IsTrueColor())
      FKind = h.PixelDepth == 15 || h.PixelDepth == 16 ? pkColor15
              : h.PixelDepth == 24                     ? pkColor24
              : h.PixelDepth == 32                     ? pkColor32
                                                       : pkNone;
  }

  TKind Kind() const { return FKind; }
  // Bytes of one stored value (1 to 4).
  int32_t Bytes() const { return FBytes; }

  // Value v selects entry v - first; any other value leaves its pixel unchanged.
  void SetMap(std::span<const TKQColor> map, uint32_t first) {
    FMap = map;
    FFirst = first;
  }

  // The alpha of every 32-bit colour decoded, OR-ed (0 while all are 0) and AND-ed (255 while all
  // are 255).
  bool AllAlphaZero() const { return FAlphaOr == 0; }
  bool AllOpaque() const { return FAlphaAnd == 255; }
  // Pixels the data did not reach stay cleared (alpha 0): the picture is not opaque everywhere
  // unless the final alpha step makes it so.
  void NoteClearedPixels() { FAlphaAnd = 0; }

  // One value; false when it leaves the pixel unchanged.
  bool Decode(const uint8_t* p, TKQColor& c) {
    switch (FKind) {
    case pkIndex: {
      const TKQColor* entry = Entry(p);
      if (!entry) return false;
      c = *entry;
      return true;
    }
    case pkColor15: c = Color555(LoadLE16(p)); return true;
    case pkColor24: c = TKQColor{p[0], p[1], p[2], 255}; return true;
    case pkColor32:
      c = TKQColor{p[0], p[1], p[2], p[3]};
      FAlphaOr |= p[3];
      FAlphaAnd &= p[3];
      return true;
    case pkGrey8:
    case pkGrey16: c = TKQColor{p[0], p[0], p[0], 255}; return true;
    case pkNone: break;
    }
    return false;
  }

  // `count` values from `src` to dst, dst[step], dst[2 × step] and so on.
  void Convert(const uint8_t* src, int64_t count, TKQColor* dst, ptrdiff_t step) {
    switch (FKind) {
    case pkIndex:
      for (int64_t i = 0; i < count; ++i, src += FBytes, dst += step)
        if (const TKQColor* entry = Entry(src)) *dst = *entry;
      break;
    case pkColor15:
      for (int64_t i = 0; i < count; ++i, src += 2, dst += step) *dst = Color555(LoadLE16(src));
      break;
    case pkColor24:
      for (int64_t i = 0; i < count; ++i, src += 3, dst += step) *dst = TKQColor{src[0], src[1], src[2], 255};
      break;
    case pkColor32: {
      uint8_t alphaOr = FAlphaOr, alphaAnd = FAlphaAnd;
      for (int64_t i = 0; i < count; ++i, src += 4, dst += step) {
        *dst = TKQColor{src[0], src[1], src[2], src[3]};
        alphaOr |= src[3];
        alphaAnd &= src[3];
      }
      FAlphaOr = alphaOr;
      FAlphaAnd = alphaAnd;
      break;
    }
    case pkGrey8:
    case pkGrey16:
      for (int64_t i = 0; i < count; ++i, src += FBytes, dst += step) *dst = TKQColor{src[0], src[0], src[0], 255};
      break;
    case pkNone: break;
    }
  }

private:
  const TKQColor* Entry(const uint8_t* p) const {
    const uint32_t v = uint32_t(LoadLE(p, size_t(FBytes)));
    // Unsigned: a value below the first entry wraps far past the map's end.
    const uint32_t i = v - FFirst;
    return i < FMap.size() ? &FMap[i] : nullptr;
  }

  TKind FKind = pkNone;
  int32_t FBytes;
  std::span<const TKQColor> FMap;
  uint32_t FFirst = 0;
  uint8_t FAlphaOr = 0;
  uint8_t FAlphaAnd = 255;
};

// ================================================================ reader

const TKQImageFileDescriptor& TKQBitmapTGAImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "TARGA", .Desc = "Targa TrueVision image", .FileMask = "*.tga;*.icb;*.vda;*.vst", .Version = "1.0",
      .Extensions = {{"tga", "TARGA True Vision image"}, {"vst", "TARGA ATVista image"}, {"icb", "TARGA ICB image"},
                     {"vda", "TARGA VDA/D image"}}};
  return descriptor;
}

TKQBitmapTGAImage::~TKQBitmapTGAImage() = default;

std::string TKQBitmapTGAImage::GetImageInfo() { return "Format de fichier : " + DataFormatDesc().Name() + "\r\n"; }

// ---------------------------------------------------------------- header

bool TKQBitmapTGAImage::ValidateFormat() {
  uint8_t bytes[TKQTGAHeader::kSize] = {};
  if (DataStream()->Read(bytes, TKQTGAHeader::kSize) < TKQTGAHeader::kSize) return false;
  FHeader = TKQTGAHeader::Parse(bytes);
  // A picture without width or height has nothing to decode either.
  if (!FHeader.IsValid() || FHeader.Width == 0 || FHeader.Height == 0) return false;
  return ReadImageProperties();
}

bool TKQBitmapTGAImage::ReadImageProperties() {
  TKQRawImageDescription& desc = ImageDescription();
  desc.Init(FHeader.Width, FHeader.Height, FHeader.PixelDepth);
  desc.SetLineEnd(bleNoBoundary);
  FTopToBottom = (FHeader.ImageDescriptor & 0x20) != 0;
  FRightToLeft = (FHeader.ImageDescriptor & 0x10) != 0;
  desc.SetLineOrder(FTopToBottom ? bloTopToBottom : bloBottomToTop);
  FAlphaBitCount = FHeader.ImageDescriptor & 15;
  // Bits 6 and 7 asked for interleaved rows, which no current writer makes.
  if (FHeader.ImageDescriptor & 0xC0) AddLoadError(Format(kInterleaveBits, FHeader.ImageDescriptor));
  if (FAlphaBitCount == 8) desc.SetHasAlpha(true);
  DataFormatDesc().SetFormatCode(FHeader.IsRunLength() ? 2 : 0);
  return true;
}

// ---------------------------------------------------------------- data

void TKQBitmapTGAImage::ReadData() {
  TKQCustomBufferedStream& s = *DataStream();
  TPixelDecoder decoder(FHeader);
  if (FHeader.IDLength != 0) s.SkipBytes(FHeader.IDLength);
  ReadColorMap(decoder);

  // Type 0 holds no pixels at all. A run packet is a header byte and one value for at most 128
  // pixels.
  const uint64_t bytes = BytesLeft();
  const uint64_t valueBytes = uint64_t(decoder.Bytes());
  TKQPictureRequest request{FHeader.Width, FHeader.Height};
  request.NoPixelData = FHeader.ImageType == 0;
  request.DataPixels = FHeader.IsRunLength() ? KQDataBound::Runs(bytes, 1 + valueBytes, 128)
                                             : KQDataBound::Rows(bytes, uint64_t(FHeader.Width) * valueBytes, FHeader.Width);
  AllocatePicture(*this, request);
  ResetProgress(Width(), Height());
  OpenProgressSection(0, "");
  if (decoder.Kind() != TPixelDecoder::pkNone) {
    if (FHeader.IsRunLength())
      DecodeRunLength(decoder);
    else
      DecodeUncompressed(decoder);
  } else if (FHeader.ImageType != 0) {
    AddLoadError(Format(kNotDecoded, FHeader.ImageType, FHeader.PixelDepth));
  }
  ApplyAlpha(decoder);
  CloseProgressSection(false);
}

void TKQBitmapTGAImage::ReadColorMap(TPixelDecoder& decoder) {
  TKQCustomBufferedStream& s = *DataStream();
  TKQRawImageDescription& desc = ImageDescription();
  const int32_t entryBytes = BytesOfBits(FHeader.ColorMapEntrySize);
  const int64_t mapBytes = int64_t(FHeader.ColorMapLength) * entryBytes;

  if (FHeader.IsGrey()) {
    desc.SetPaletteCount(256);
    std::span<TKQColor> ramp = desc.PaletteEntries();
    for (int32_t i = 0; i < 256; ++i) ramp[size_t(i)] = TKQColor::Create(uint8_t(i), uint8_t(i), uint8_t(i));
    // A map in a grey picture is not used, but the pixels start after it.
    if (FHeader.ColorMapType == 1) s.SkipBytes(mapBytes);
    return;
  }
  if (FHeader.ColorMapType != 1) return;

  desc.SetPaletteCount(FHeader.ColorMapLength);
  std::span<TKQColor> map = desc.PaletteEntries();
  // Only what the file holds; missing entries stay opaque black.
  const int64_t available = std::clamp<int64_t>(s.StreamSize() - s.GetPosition(), 0, mapBytes);
  KQBuffer<uint8_t> raw = KQAllocBuffer<uint8_t>(uint64_t(std::max<int64_t>(available, 1)));
  s.Read(raw.get(), available);
  const int64_t complete = entryBytes == 0 ? 0 : available / entryBytes;
  const uint8_t* p = raw.get();
  for (int64_t i = 0; i < complete; ++i, p += entryBytes) {
    TKQColor& c = map[size_t(i)];
    switch (FHeader.ColorMapEntrySize) {
    case 15:
    case 16: c = Color555(LoadLE16(p)); break;
    case 24: c = TKQColor{p[0], p[1], p[2], 255}; break;
    case 32:
      c = TKQColor{p[0], p[1], p[2], FAlphaBitCount == 8 ? uint8_t(p[3] >= 128 ? 255 : 0) : p[3]};
      break;
    default: break;
    }
  }
  if (available < mapBytes) s.SkipBytes(mapBytes - available);
  decoder.SetMap(map, FHeader.ColorMapFirstEntry);
}

void TKQBitmapTGAImage::DecodeUncompressed(TPixelDecoder& decoder) {
  TKQCustomBufferedStream& s = *DataStream();
  const int32_t w = Width();
  // A 15-bit value takes two bytes like a 16-bit one, so a row is counted in whole values.
  const int64_t rowBytes = int64_t(w) * decoder.Bytes();
  KQBuffer<uint8_t> row = KQAllocBuffer<uint8_t>(uint64_t(rowBytes));
  const float step = 100.0f / float(Height());
  for (int32_t r = 0; r <= MaxHeight(); ++r) {
    const int64_t got = s.Read(row.get(), rowBytes);
    TKQColor* line = GetScanLine(FTopToBottom ? r : MaxHeight() - r);
    const int64_t pixels = got / decoder.Bytes();
    if (FRightToLeft)
      decoder.Convert(row.get(), pixels, line + MaxWidth(), -1);
    else
      decoder.Convert(row.get(), pixels, line, 1);
    if (got < rowBytes) {
      decoder.NoteClearedPixels();
      AddLoadError(kDataEnded);
      return;
    }
    StepProgress(step, 0, 1, false);
  }
}

void TKQBitmapTGAImage::DecodeRunLength(TPixelDecoder& decoder) {
  TKQCustomBufferedStream& s = *DataStream();
  const int32_t bytes = decoder.Bytes();
  const int64_t total = int64_t(Width()) * Height();
  TKQColor* out = Pixels();
  // Counted once: every packet is checked against what is left before it is read.
  int64_t left = std::max<int64_t>(s.StreamSize() - s.GetPosition(), 0);
  uint8_t packet[128 * 4];
  int64_t done = 0;
  int64_t unreported = 0;
  const float percentPerPixel = 100.0f / float(total);
  bool ended = false;
  while (done < total) {
    if (left < 1) {
      ended = true;
      break;
    }
    const uint8_t h = s.ReadByte();
    --left;
    const int64_t n = (h & 127) + 1;
    int64_t produced;
    if (h & 0x80) {
      if (left < bytes) {
        ended = true;
        break;
      }
      s.Read(packet, bytes);
      left -= bytes;
      // Pixels past the end of the picture are dropped.
      produced = std::min(n, total - done);
      TKQColor c;
      if (decoder.Decode(packet, c)) std::fill_n(out + done, produced, c);
    } else {
      const int64_t available = std::min(n, left / bytes);
      s.Read(packet, available * bytes);
      left -= available * bytes;
      produced = std::min(available, total - done);
      decoder.Convert(packet, produced, out + done, 1);
      ended = available < n && done + produced < total;
    }
    done += produced;
    // Progress once per row's worth of pixels, not per packet.
    unreported += produced;
    if (unreported >= Width()) {
      StepProgress(float(unreported) * percentPerPixel, 0, 1, false);
      unreported = 0;
    }
    if (ended) break;
  }
  if (unreported > 0) StepProgress(float(unreported) * percentPerPixel, 0, 1, false);
  if (ended) {
    decoder.NoteClearedPixels();
    AddLoadError(kDataEnded);
  }
  if (!FTopToBottom) FlipY();
  if (FRightToLeft) FlipX();
}

void TKQBitmapTGAImage::ApplyAlpha(const TPixelDecoder& decoder) {
  TKQRawImageDescription& desc = ImageDescription();
  if (decoder.AllAlphaZero()) {
    // No alpha channel worth the name (or none at all): the picture is opaque.
    for (int32_t y = 0; y <= MaxHeight(); ++y) {
      TKQColor* line = GetScanLine(y);
      for (int32_t x = 0; x < Width(); ++x) line[x].Alpha = 255;
    }
    desc.SetHasAlpha(false);
  } else {
    desc.SetHasAlpha(!decoder.AllOpaque());
  }
}
