#include "KQImageFileBMP.h"
#include "KQRowBlocks.h"
#include "KQImageLimits.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "KQParallel.h"
#include "KQSystem.h"
#include "kqimagestrconsts.h"
#include "platform/ByteOrder.h"
#include "platform/Format.h"
#include "platform/Math.h"

using namespace kqimagestrconsts;

namespace {

// Faults of damaged files the message table has no text for.
const char* const kHeaderEnded = "Fin prématurée du fichier dans l'en-tête";
const char* const kMasksEnded = "Fin prématurée du fichier dans les masques de couleur";
const char* const kPaletteEnded = "Fin prématurée du fichier dans la palette de couleurs";
const char* const kDataEnded = "Fin prématurée des données de l'image";
// The rows a large picture holds at once when threads share the decoding, in two blocks of half
// this, one read while the other is decoded: each block is one join of the threads, which costs
// a time slice whenever another program holds one of them (2 MiB blocks, read and decoded in
// turn, measured 15 % slower than 8 on a shared machine).
constexpr int64_t kParallelBlockBytes = int64_t(8) << 20;
const char* const kOffsetInHeader = "Position des données de l'image invalide : %d";
const char* const kPlanesNotOne = "Nombre de plans de l'image invalide : %d au lieu de 1";
const char* const kCompressionNotDecoded = "Compression %d non décodée à %d bits par pixel : aucun pixel lu";
const char* const kTooLargeToWrite = "Dimension de l'image trop grande pour le format BMP : %dx%d";

// The largest dimensions a header may declare: 4 bytes per pixel must stay within this.
constexpr int64_t kMaxPictureBytes = 4096000000;
// Palette indices are bytes; no depth can use more entries than this.
constexpr int64_t kMaxPaletteEntries = 256;


struct TKindInfo {
  uint32_t Size;
  TKQBMPHeaderKind Kind;
  const char* Version;
  const char* InfoName;
};
constexpr std::array<TKindInfo, 7> kKinds{{
    {12, bhkOS2V1, "OSx Bitmap 2.1", "OS2x Version 1"},
    {64, bhkOS2V2, "OSx Bitmap 2.2", "OS2x Version 2"},
    {40, bhkWindowsV1, "Windows Bitmap 1.0", "Windows Version 1"},
    {52, bhkWindowsV2, "Windows Bitmap 2.0", "Windows Version 2"},
    {56, bhkWindowsV3, "Windows Bitmap 3.0", "Windows Version 3"},
    {108, bhkWindowsV4, "Windows Bitmap 4.0", "Windows Version 4"},
    {124, bhkWindowsV5, "Windows Bitmap 5.0", "Windows Version 5"},
}};

const TKindInfo* KindOfSize(uint32_t size) {
  for (const auto& k : kKinds)
    if (k.Size == size) return &k;
  return nullptr;
}
const TKindInfo* KindInfo(TKQBMPHeaderKind kind) {
  for (const auto& k : kKinds)
    if (k.Kind == kind) return &k;
  return nullptr;
}

bool IsOS2(TKQBMPHeaderKind kind) { return kind == bhkOS2V1 || kind == bhkOS2V2; }

// Running alpha summary of the pixels written: their OR (0 while every alpha is 0) and AND (255
// while every alpha is 255).
struct TAlphaSummary {
  uint8_t Or = 0;
  uint8_t And = 255;
  void Add(TKQColor c) {
    Or |= c.Alpha;
    And &= c.Alpha;
  }
};

} // namespace

const TKQImageFileDescriptor& TKQBitmapBMPImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "BMP", .Desc = "Windows / OS2 Bitmap", .FileMask = "*.bmp;*.dib;*.rle", .Version = "",
      .Capabilities = capRead | capWrite,
      .Extensions = {{"bmp", "Windows OS2 Bitmap"}, {"dib", "Windows DIB Bitmap"}, {"rle", "Windows OS2 Bitmap"}}};
  return descriptor;
}

TKQBitmapBMPImage::~TKQBitmapBMPImage() = default;

// ================================================================ header

bool TKQBitmapBMPImage::ValidateFormat() {
  TKQCustomBufferedStream& s = *DataStream();
  uint8_t fh[14] = {};
  int64_t got = s.Read(fh, 14);
  if (got >= 2 && fh[0] == 'B' && fh[1] == 'A') {
    // An OS/2 bitmap array: the file header of its first bitmap follows the array header.
    s.Seek(14, soBeginning);
    std::memset(fh, 0, sizeof fh);
    got = s.Read(fh, 14);
  }
  const std::string signature(reinterpret_cast<const char*>(fh), size_t(std::min<int64_t>(got, 2)));
  static const char* const accepted[] = {"BM", "CI", "CP", "IC", "PT"};
  if (std::none_of(std::begin(accepted), std::end(accepted), [&](const char* a) { return signature == a; }))
    RaiseInvalidImageHeader(Format(rsbadsignature(), signature));
  if (got < 14) RaiseInvalidImageHeader(kHeaderEnded);
  FSignature[0] = char(fh[0]);
  FSignature[1] = char(fh[1]);
  FFileSize = LoadLE32(fh + 2);
  FReserved1 = LoadLE16(fh + 6);
  FReserved2 = LoadLE16(fh + 8);
  FPixelDataOffset = LoadLE32(fh + 10);
  uint8_t size[4];
  if (s.Read(size, 4) < 4) RaiseInvalidImageHeader(kHeaderEnded);
  FHeaderSize = LoadLE32(size);
  return ReadImageProperties();
}

bool TKQBitmapBMPImage::ReadImageProperties() {
  TKQCustomBufferedStream& s = *DataStream();
  TKQDataFileFormatDesc& d = DataFormatDesc();
  TKQRawImageDescription& desc = ImageDescription();
  d.SetDesc("Microsoft / OSx Bitmap");

  const TKindInfo* kind = KindOfSize(FHeaderSize);
  if (!kind) RaiseInvalidImageHeader(Format(rsinvalidheadersize(), int64_t(FHeaderSize)));
  FHeaderKind = kind->Kind;
  uint8_t h[124] = {};
  const int64_t rest = int64_t(FHeaderSize) - 4;
  if (s.Read(h, rest) < rest) RaiseInvalidImageHeader(kHeaderEnded);
  d.SetVersion(kind->Version);
  FHeaderEnd = s.GetPosition();

  int64_t width, height;
  if (FHeaderKind == bhkOS2V1) {
    width = LoadLE16(h + 0);
    height = LoadLE16(h + 2);
    FPlanes = LoadLE16(h + 4);
    FBitsPerPixel = LoadLE16(h + 6);
    FCompression = kCompressionNone;
    FHeaderColorsUsed = 0;
  } else {
    width = int32_t(LoadLE32(h + 0));
    height = int32_t(LoadLE32(h + 4));
    FPlanes = LoadLE16(h + 8);
    FBitsPerPixel = LoadLE16(h + 10);
    FCompression = LoadLE32(h + 12);
    if (FHeaderKind == bhkOS2V2) FCompression &= 0xFFFF;
    FHeaderColorsUsed = LoadLE32(h + 28);
  }
  for (int i = 0; i < 4; ++i) FHeaderMasks[i] = 0;
  if (FHeaderKind >= bhkWindowsV2)
    for (int i = 0; i < 3; ++i) FHeaderMasks[i] = LoadLE32(h + 36 + 4 * i);
  if (FHeaderKind >= bhkWindowsV3) FHeaderMasks[3] = LoadLE32(h + 48);
  // Every writer stores one plane; another count is listed, the pixels read all the same.
  if (FPlanes != 1) AddLoadError(Format(kPlanesNotOne, int32_t(FPlanes)));
  FWidth = width < 0 ? -width : width;
  FHeight = height < 0 ? -height : height;
  FTopDown = height < 0;

  // 64-bit: a height of -2^31 has no 32-bit absolute value. The product width × height × 4 of two
  // values near 2^31 does not fit 64 bits either, so it is compared through a division.
  if (FWidth == 0 || FHeight == 0 || FWidth > kMaxPictureBytes / 4 / FHeight)
    RaiseInvalidImageData(Format(rsbadimagesize(), FWidth, FHeight));

  FGap = int64_t(FPixelDataOffset) >= FHeaderEnd ? int64_t(FPixelDataOffset) - FHeaderEnd : 0;
  if (FCompression > kCompressionAlphaBitFields) RaiseInvalidImageData(rscompressionmethodinvalid());
  if (FBitsPerPixel == 1 && FCompression == kCompressionBitFields)
    RaiseInvalidImageData(rshuffman1dcompressionnotsupported());
  if (FCompression == kCompressionPng) RaiseInvalidImageData(rspngcompressionnotsupported());
  if (FCompression == kCompressionJpeg && FHeaderKind != bhkOS2V2)
    RaiseInvalidImageData(rsjpgcompressionnotsupported());
  switch (FCompression) {
  case kCompressionNone: d.SetFormatCode(0); break;
  case kCompressionBitFields:
  case kCompressionAlphaBitFields: d.SetFormatCode(1); break;
  case kCompressionRle8:
  case kCompressionRle4: d.SetFormatCode(2); break;
  default: d.SetFormatCode(8); break;
  }

  desc.Init(int32_t(FWidth), int32_t(FHeight), uint8_t(FBitsPerPixel));
  if (FHeaderKind == bhkOS2V1)
    FColorsUsed = RoundHalfEven64(double(FGap) / 3.0);
  else if (FHeaderKind == bhkOS2V2)
    FColorsUsed = RoundHalfEven64(double(FGap) / 4.0);
  else
    FColorsUsed = FHeaderColorsUsed;
  FFileRowSize = (FWidth * FBitsPerPixel + 31) / 32 * 4;

  // Palette counts are kept to what a byte index can reach: a header announcing millions of
  // colours must not make the reader allocate (or read) them.
  const auto setPaletteCount = [&](int64_t count) {
    desc.SetPaletteCount(int32_t(std::clamp<int64_t>(count, 0, kMaxPaletteEntries)));
  };
  FUsePalette = false;
  setPaletteCount(0);
  const int64_t gapEntries = FGap / 4;
  switch (FBitsPerPixel) {
  case 1:
    if (FGap > 0 && gapEntries <= 2 && FColorsUsed == 0) FColorsUsed = 2;
    if (FColorsUsed > 0) {
      setPaletteCount(FColorsUsed);
      FUsePalette = true;
    }
    break;
  case 2:
    FUsePalette = true;
    setPaletteCount(4);
    if (FGap > 0 && gapEntries <= 4 && FColorsUsed == 0) FColorsUsed = gapEntries;
    if (FColorsUsed >= 2 && FColorsUsed <= 4) setPaletteCount(FColorsUsed);
    if (FColorsUsed > 4) {
      return RefuseFormat(Format(rstoomanycolorinpalette(), FColorsUsed, int32_t(4)));
    }
    break;
  case 4:
    FUsePalette = true;
    setPaletteCount(16);
    if (FGap > 0 && gapEntries <= 16 && FColorsUsed == 0) FColorsUsed = gapEntries;
    setPaletteCount(FColorsUsed > 16 ? 16 : FColorsUsed);
    if (FCompression != kCompressionNone && FCompression != kCompressionRle4)
      RaiseInvalidImageData(rscompressionmethodinvalid());
    break;
  case 8:
    FUsePalette = true;
    if (IsOS2(FHeaderKind)) {
      const int64_t p = FGap / 3;
      setPaletteCount(FColorsUsed == 0 ? p : FColorsUsed);
      if (FColorsUsed > p) {
        AddLoadError(Format(rsbmpbadheaderpalcount(), FColorsUsed, p));
        setPaletteCount(p);
      }
    } else {
      if (FGap > 0 && gapEntries <= 256 && FColorsUsed == 0) {
        AddLoadError(Format(rsbmpbadheaderpalcount(), int32_t(0), gapEntries));
        FColorsUsed = gapEntries;
      }
      if (FColorsUsed > 256) {
        AddLoadError(Format(rsbmpbadheaderpalcount(), FColorsUsed, int32_t(256)));
        setPaletteCount(256);
      } else {
        setPaletteCount(FColorsUsed);
      }
    }
    if (FCompression != kCompressionNone && FCompression != kCompressionRle8)
      RaiseInvalidImageData(rscompressionmethodinvalid());
    break;
  case 16:
  case 32:
    if (FColorsUsed > 0) {
      setPaletteCount(FColorsUsed);
      if (gapEntries > FColorsUsed) FGap -= 4 * FColorsUsed;
    }
    if (FCompression != kCompressionNone && FCompression != kCompressionBitFields)
      RaiseInvalidImageData(rscompressionmethodinvalid());
    ReadMasks();
    break;
  case 24:
    if (FColorsUsed > 0) setPaletteCount(FColorsUsed);
    if (FCompression != kCompressionNone && FCompression != kCompressionBitFields &&
        !(FCompression == kCompressionJpeg && FHeaderKind == bhkOS2V2))
      RaiseInvalidImageData(rscompressionmethodinvalid());
    break;
  default:
    RaiseInvalidImageData(Format(rsbitmapbitperpixelnotsupported(), int64_t(FBitsPerPixel)));
  }
  desc.SetHasPalette(FUsePalette);
  desc.SetLineOrder(FTopDown ? bloTopToBottom : bloBottomToTop);
  return true;
}

void TKQBitmapBMPImage::ReadMasks() {
  TKQBitFields& bf = ImageDescription().BitFields();
  uint32_t m[4] = {bf.Red.Mask, bf.Green.Mask, bf.Blue.Mask, bf.Alpha.Mask};
  const auto readFromStream = [&](int count) {
    uint8_t b[16];
    if (DataStream()->Read(b, 4 * count) < 4 * count) RaiseInvalidImageHeader(kMasksEnded);
    for (int i = 0; i < count; ++i) m[i] = LoadLE32(b + 4 * i);
  };
  const bool v4OrV5 = FHeaderKind == bhkWindowsV4 || FHeaderKind == bhkWindowsV5;
  if (FCompression == kCompressionNone) {
    if (FBitsPerPixel == 16) {
      m[0] = 0x7C00;
      m[1] = 0x03E0;
      m[2] = 0x001F;
      m[3] = 0x8000;
    }
    // 32 bits: the description's own layout, alpha in the fourth byte.
  } else if (FHeaderKind == bhkWindowsV1 || v4OrV5) {
    if (FGap == 12) {
      readFromStream(3);
      // A 108- or 124-byte header carries the alpha mask itself; the three masks after it
      // only repeat the colour ones.
      m[3] = v4OrV5 ? FHeaderMasks[3] : 0;
    } else if (FGap == 16) {
      readFromStream(4);
    } else if (FGap == 0 && v4OrV5) {
      for (int i = 0; i < 4; ++i) m[i] = FHeaderMasks[i];
    } else if (FGap == 0 && FBitsPerPixel == 16) {
      m[0] = 0x7C00;
      m[1] = 0x03E0;
      m[2] = 0x001F;
    }
  } else {
    for (int i = 0; i < 3; ++i) m[i] = FHeaderMasks[i];
    m[3] = FHeaderKind >= bhkWindowsV3 ? FHeaderMasks[3] : 0;
  }
  if (m[3] & (m[0] | m[1] | m[2])) m[3] = 0;
  bf.Red = TKQBitFieldChannel::FromMask(m[0]);
  bf.Green = TKQBitFieldChannel::FromMask(m[1]);
  bf.Blue = TKQBitFieldChannel::FromMask(m[2]);
  bf.Alpha = TKQBitFieldChannel::FromMask(m[3]);
  bf.BitFieldsSize = m[3] ? 16 : 12;
}

// ================================================================ pixels

void TKQBitmapBMPImage::ReadPalette() {
  TKQRawImageDescription& desc = ImageDescription();
  const int32_t count = desc.PaletteCount();
  const int entrySize = FHeaderKind == bhkOS2V1 ? 3 : 4;
  uint8_t raw[kMaxPaletteEntries * 4];
  const int64_t got = DataStream()->Read(raw, int64_t(count) * entrySize);
  const int64_t complete = got / entrySize;
  auto entries = desc.PaletteEntries();
  for (int64_t i = 0; i < complete; ++i) {
    const uint8_t* p = raw + i * entrySize;
    entries[size_t(i)] = TKQColor{p[0], p[1], p[2], IsOS2(FHeaderKind) ? uint8_t(255) : p[3]};
  }
  // Entries the file does not hold stay opaque black.
  if (complete < count) AddLoadError(kPaletteEnded);
}

uint64_t TKQBitmapBMPImage::DataPixels() const {
  const TKQCustomBufferedStream& s = *DataStream();
  // An offset inside the headers is read as "right after the palette" (ReadData).
  const int64_t start = int64_t(FPixelDataOffset) < FHeaderEnd ? s.GetPosition() : int64_t(FPixelDataOffset);
  const uint64_t bytes = uint64_t(std::max<int64_t>(s.StreamSize() - start, 0));
  // A run of two bytes paints at most 255 pixels; pixels a move passes over are not produced.
  if ((FCompression == kCompressionRle8 && FBitsPerPixel == 8) || (FCompression == kCompressionRle4 && FBitsPerPixel == 4))
    return KQDataBound::Runs(bytes, 2, 255);
  return KQDataBound::Rows(bytes, uint64_t(FFileRowSize), uint64_t(FWidth));
}

int32_t TKQBitmapBMPImage::TargetRow(int64_t r) const {
  if (r < 0 || r >= FHeight) return -1;
  return FTopDown ? int32_t(r) : int32_t(FHeight - 1 - r);
}

void TKQBitmapBMPImage::ReadData() {
  TKQCustomBufferedStream& s = *DataStream();
  TKQRawImageDescription& desc = ImageDescription();
  FAllAlphaZero = true;
  FAllOpaque = true;
  // A new size comes zero-filled (transparent black); only a kept size needs clearing.
  const bool sameSize = Width() == FWidth && Height() == FHeight;
  TKQPictureRequest request{uint64_t(FWidth), uint64_t(FHeight), DataPixels()};
  // Pixels said to start past the end of the file: there are none.
  request.NoPixelData = int64_t(FPixelDataOffset) >= FHeaderEnd && int64_t(FPixelDataOffset) > s.StreamSize();
  {
    // Uncompressed rows are decoded by all the borrowed threads at once, which fault the new
    // picture's pages in themselves while this thread reads.
    const bool uncompressed = FCompression != kCompressionRle8 && FCompression != kCompressionRle4 &&
                              FCompression != kCompressionJpeg;
    std::optional<TKQNoFaultIn> faultInByDecoders;
    if (uncompressed) faultInByDecoders.emplace();
    AllocatePicture(*this, request);
  }
  if (sameSize) Clear(clrTransparent);
  ResetProgress(int32_t(FWidth), int32_t(FHeight));
  OpenProgressSection(0, "");
  OpenProgressSection(100, rsloadingbitmapdata());
  FProgressStep = float(100.0 / double(FHeight));

  if (FUsePalette || desc.PaletteCount() > 0) ReadPalette();

  if (int64_t(FPixelDataOffset) < FHeaderEnd) {
    // An offset inside the headers cannot be where the pixels are: take them from right after
    // the palette, where every writer puts them.
    AddLoadError(Format(kOffsetInHeader, int64_t(FPixelDataOffset)));
  } else if (s.GetPosition() != int64_t(FPixelDataOffset)) {
    s.Seek(FPixelDataOffset, soBeginning);
  }

  switch (FBitsPerPixel) {
  case 4:
    if (FCompression == kCompressionRle4)
      DecodeRle(4);
    else
      DecodeUncompressed();
    break;
  case 8:
    if (FCompression == kCompressionRle8)
      DecodeRle(8);
    else
      DecodeUncompressed();
    break;
  case 1:
  case 2:
    if (FCompression == kCompressionNone) DecodeUncompressed();
    else AddLoadError(Format(kCompressionNotDecoded, int64_t(FCompression), int64_t(FBitsPerPixel)));
    break;
  case 24:
    if (FCompression != kCompressionJpeg) DecodeUncompressed();
    else AddLoadError(Format(kCompressionNotDecoded, int64_t(FCompression), int64_t(FBitsPerPixel)));
    break;
  default: DecodeUncompressed(); break;
  }

  if (FAllAlphaZero) {
    const int64_t n = int64_t(Width()) * Height();
    TKQColor* p = Pixels();
    for (int64_t i = 0; i < n; ++i) p[i].Alpha = 255;
    desc.SetHasAlpha(false);
  } else {
    desc.SetHasAlpha(!FAllOpaque);
  }
  CloseProgressSection(false);
  CloseProgressSection(true);
}

namespace {

// One uncompressed row of `pixels` pixels (those whose bits the file holds) into `dst`.
template <uint32_t Bpp>
void DecodeRow(const uint8_t* src, int64_t pixels, TKQColor* dst, const TKQRawImageDescription& desc,
               const TKQColor* palette, int32_t paletteCount, TAlphaSummary& alpha, bool* badIndex,
               std::vector<uint8_t>& badOrder) {
  if constexpr (Bpp == 1) {
    const TKQColor c0 = paletteCount >= 1 ? palette[0] : TKQColor::Create(0, 0, 0);
    const TKQColor c1 = paletteCount >= 2 ? palette[1] : TKQColor::Create(255, 255, 255);
    for (int64_t x = 0; x < pixels; ++x) {
      const TKQColor c = TKQCustomImageFileIO::ExtractPixel1Bit(src[x >> 3], uint32_t(x)) ? c1 : c0;
      dst[x] = c;
      alpha.Add(c);
    }
  } else if constexpr (Bpp == 2 || Bpp == 4) {
    for (int64_t x = 0; x < pixels; ++x) {
      const uint8_t i = Bpp == 2 ? TKQCustomImageFileIO::ExtractPixel2Bit(src[x >> 2], uint32_t(x))
                                 : TKQCustomImageFileIO::ExtractPixel4Bit(src[x >> 1], uint32_t(x));
      if (i < paletteCount) {
        dst[x] = palette[i];
        alpha.Add(palette[i]);
      }
    }
  } else if constexpr (Bpp == 8) {
    for (int64_t x = 0; x < pixels; ++x) {
      const uint8_t i = src[x];
      if (i < paletteCount) {
        dst[x] = palette[i];
        alpha.Add(palette[i]);
      } else if (!badIndex[i]) {
        badIndex[i] = true;
        badOrder.push_back(i);
      }
    }
  } else if constexpr (Bpp == 16) {
    for (int64_t x = 0; x < pixels; ++x) {
      const TKQColor c = desc.ConvertBitFields(LoadLE16(src + 2 * x));
      dst[x] = c;
      alpha.Add(c);
    }
  } else if constexpr (Bpp == 24) {
    // Four bytes a pixel are taken at once (the fourth is the next pixel's), but the last.
    for (int64_t x = 0; x + 1 < pixels; ++x) {
      TKQColor c;
      std::memcpy(&c, src + 3 * x, 4);
      c.Alpha = 255;
      dst[x] = c;
    }
    if (pixels > 0) {
      const uint8_t* p = src + 3 * (pixels - 1);
      dst[pixels - 1] = TKQColor{p[0], p[1], p[2], 255};
      alpha.Add(TKQColor{0, 0, 0, 255});
    }
  } else {
    for (int64_t x = 0; x < pixels; ++x) {
      const TKQColor c = desc.ConvertBitFields(LoadLE32(src + 4 * x));
      dst[x] = c;
      alpha.Add(c);
    }
  }
}

} // namespace

void TKQBitmapBMPImage::DecodeUncompressed() {
  TKQCustomBufferedStream& s = *DataStream();
  const TKQRawImageDescription& desc = ImageDescription();
  const int64_t available = int64_t(BytesLeft());
  // A large picture with threads to spare reads blocks of rows, two in turn: while the borrowed
  // threads expand one block's rows in bands (the first writes into the new pixels, which the
  // system must clear, dominate), this thread reads the next. Alone, it reads a row at a time.
  // Both read and decode the same rows in the same order.
  const TKQThreadLoan loan(uint64_t(FWidth) * uint64_t(FHeight));
  const int64_t blockRows = loan.Helpers() ? std::max<int64_t>(1, kParallelBlockBytes / 2 / FFileRowSize) : 1;
  // Never more than the file holds, however wide the header says the rows are.
  const int64_t bufferSize = std::max<int64_t>(std::min(blockRows * FFileRowSize, available), 1);
  KQBuffer<uint8_t> blocks[2] = {KQAllocBuffer<uint8_t>(uint64_t(bufferSize)),
                                 KQAllocBuffer<uint8_t>(loan.Helpers() ? uint64_t(bufferSize) : 0)};
  const TKQColor* palette = desc.PaletteEntries().data();
  const int32_t paletteCount = desc.PaletteCount();
  // What the rows tell besides their pixels, per band, merged in band order: the bad palette
  // indices keep the order in which a row-by-row reading first meets them.
  struct TBand {
    TAlphaSummary Alpha;
    bool BadIndex[256] = {};
    std::vector<uint8_t> BadOrder;
  };
  TAlphaSummary alpha;
  bool badIndex[256] = {};
  std::vector<uint8_t> badOrder;
  int64_t left = available;
  bool truncated = false;
  // One block's read: its first row, the rows that start inside what was asked for (a short
  // read leaves the last ones short) and the bytes got; no rows once the data is spent.
  struct TBlock {
    int64_t First = 0, Reached = 0, Got = 0;
    bool Short = false;
  };
  const auto read = [&](int64_t r, uint8_t* into) {
    TBlock b{r, 0, 0, true};
    if (left <= 0) return b;
    const int64_t rows = std::min(blockRows, FHeight - r);
    const int64_t want = std::min(rows * FFileRowSize, left);
    b.Got = s.Read(into, want);
    left -= want;
    b.Reached = std::min(rows, (want + FFileRowSize - 1) / FFileRowSize);
    // Rows past the data, or short of it: the picture ended early.
    b.Short = b.Reached < rows || b.Got < b.Reached * FFileRowSize;
    return b;
  };
  const auto decodeRows = [&](const TBlock& k, const uint8_t* block, int64_t begin, int64_t end, TBand& b) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t rowGot = std::clamp<int64_t>(k.Got - i * FFileRowSize, 0, FFileRowSize);
      const uint8_t* src = block + i * FFileRowSize;
      const int64_t pixels = std::min<int64_t>(FWidth, rowGot * 8 / FBitsPerPixel);
      TKQColor* dst = GetScanLine(TargetRow(k.First + i));
      switch (FBitsPerPixel) {
      case 1: DecodeRow<1>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      case 2: DecodeRow<2>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      case 4: DecodeRow<4>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      case 8: DecodeRow<8>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      case 16: DecodeRow<16>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      case 24: DecodeRow<24>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      default: DecodeRow<32>(src, pixels, dst, desc, palette, paletteCount, b.Alpha, b.BadIndex, b.BadOrder); break;
      }
    }
  };
  TBlock current = FHeight > 0 ? read(0, blocks[0].get()) : TBlock{};
  for (int64_t n = 0; FHeight > 0; ++n) {
    if (current.Reached == 0) {
      truncated = true;
      break;
    }
    const uint8_t* block = blocks[loan.Helpers() ? n % 2 : 0].get();
    const int64_t nextRow = current.First + blockRows;
    TBlock next;
    std::vector<TBand> bands;
    if (!loan.Helpers()) {
      bands.resize(1);
      decodeRows(current, block, 0, current.Reached, bands[0]);
      if (nextRow < FHeight) next = read(nextRow, blocks[0].get());
    } else {
      // Band 0, this thread's, reads the next block into the other buffer; the others decode.
      const int64_t decoders = loan.Helpers();
      bands.resize(size_t(decoders));
      loan.For(decoders + 1, [&](int64_t band, int64_t, int64_t) {
        if (band == 0) {
          if (nextRow < FHeight) next = read(nextRow, blocks[(n + 1) % 2].get());
          return;
        }
        decodeRows(current, block, current.Reached * (band - 1) / decoders, current.Reached * band / decoders,
                   bands[size_t(band - 1)]);
      });
    }
    if (current.Short) truncated = true;
    for (const TBand& b : bands) {
      alpha.Or |= b.Alpha.Or;
      alpha.And &= b.Alpha.And;
      for (uint8_t i : b.BadOrder)
        if (!badIndex[i]) {
          badIndex[i] = true;
          badOrder.push_back(i);
        }
    }
    // Progress on this thread, one step per row, as a row-by-row reading reports it.
    for (int64_t i = 0; i < current.Reached; ++i) StepProgress(FProgressStep, 0, 1, false);
    if (nextRow >= FHeight) break;
    current = next;
  }
  for (uint8_t i : badOrder) AddLoadError(Format(rsbitmapbadpaletteindex(), int32_t(i)));
  if (truncated) AddLoadError(kDataEnded);
  if (alpha.Or != 0) FAllAlphaZero = false;
  if ((FBitsPerPixel == 16 || FBitsPerPixel == 32) && alpha.And != 255) FAllOpaque = false;
}

// ---------------------------------------------------------------- run-length data

namespace {

// The compressed bytes, read in one go, with a cursor.
struct TRleInput {
  KQBuffer<uint8_t> Data;
  int64_t Length = 0;
  int64_t Pos = 0;
  bool Take(uint8_t& b) {
    if (Pos >= Length) return false;
    b = Data[size_t(Pos++)];
    return true;
  }
};

TRleInput ReadRest(TKQCustomBufferedStream& s) {
  TRleInput in;
  const int64_t available = std::max<int64_t>(0, s.StreamSize() - s.GetPosition());
  in.Data = KQAllocBuffer<uint8_t>(uint64_t(std::max<int64_t>(available, 1)));
  in.Length = s.Read(in.Data.get(), available);
  return in;
}

} // namespace

void TKQBitmapBMPImage::DecodeRle(uint32_t bitsPerPixel) {
  // Both depths share the codes and one set of rules: a pixel outside the picture or with an
  // index past the palette is dropped (the "corrompues" error), and data that ends inside a
  // code or a run keeps what was decoded and adds the premature-end error. Data that ends
  // between two codes without an end-of-bitmap code ends the picture too, and adds the
  // premature-end error unless it had reached the end of the last row.
  const bool nibbles = bitsPerPixel == 4;
  const TKQRawImageDescription& desc = ImageDescription();
  const TKQColor* palette = desc.PaletteEntries().data();
  const int32_t paletteCount = desc.PaletteCount();
  TRleInput in = ReadRest(*DataStream());
  bool premature = false, corrupt = false;
  TAlphaSummary alpha;
  int64_t r = 0, x = 0;
  int32_t y = TargetRow(r);
  // Pixel i of an absolute run: byte i, or nibble i (high nibble first).
  const auto indexOf = [nibbles](const uint8_t* bytes, int64_t i) -> uint8_t {
    if (!nibbles) return bytes[i];
    const uint8_t b = bytes[i >> 1];
    return (i & 1) ? uint8_t(b & 15) : uint8_t(b >> 4);
  };
  // `count` pixels from column x on; x always advances by count.
  const auto write = [&](int64_t count, const auto& index) {
    const int64_t inside = y < 0 ? 0 : std::clamp<int64_t>(FWidth - x, 0, count);
    if (inside < count) corrupt = true;
    TKQColor* dst = inside > 0 ? GetScanLine(y) + x : nullptr;
    for (int64_t i = 0; i < inside; ++i) {
      const uint8_t k = index(i);
      if (k < paletteCount) {
        dst[i] = palette[k];
        alpha.Add(palette[k]);
      } else {
        corrupt = true;
      }
    }
    x += count;
  };
  for (;;) {
    uint8_t count = 0, value = 0;
    if (!in.Take(count)) {
      if (r < FHeight - 1 || (r == FHeight - 1 && x < FWidth)) premature = true;
      break;
    }
    if (!in.Take(value)) {
      premature = true;
      break;
    }
    if (count > 0) { // an encoded run: `value` repeated (for 4 bits, its two nibbles in turn)
      const uint8_t high = nibbles ? uint8_t(value >> 4) : value, low = nibbles ? uint8_t(value & 15) : value;
      write(count, [&](int64_t i) { return (i & 1) ? low : high; });
      continue;
    }
    if (value == 0) { // end of line
      ++r;
      StepProgress(FProgressStep, 0, 1, false);
      y = TargetRow(r);
      x = 0;
    } else if (value == 1) { // end of bitmap
      break;
    } else if (value == 2) { // delta
      uint8_t dx, dy;
      if (!in.Take(dx) || !in.Take(dy)) {
        premature = true;
        break;
      }
      x += dx;
      r += dy;
      y = TargetRow(r);
    } else { // an absolute run of `value` pixels, its bytes padded to a 16-bit boundary
      const int64_t bytes = nibbles ? (value + 1) / 2 : value;
      const int64_t held = std::min<int64_t>(bytes, in.Length - in.Pos);
      const uint8_t* src = in.Data.get() + in.Pos;
      write(nibbles ? std::min<int64_t>(value, held * 2) : held, [&](int64_t i) { return indexOf(src, i); });
      in.Pos += held;
      uint8_t pad;
      if (held < bytes || ((bytes & 1) && !in.Take(pad))) {
        premature = true;
        break;
      }
    }
  }
  if (premature) AddLoadError(nibbles ? rsbmprle4bitinvalidinputbuffersize() : rsbmprle8bitinvalidinputbuffersize());
  if (corrupt) AddLoadError(nibbles ? rsbmprle4bitdatacorrupted() : rsbmprle8bitdatacorrupted());
  if (alpha.Or != 0) FAllAlphaZero = false;
}

// ================================================================ writer

void TKQBitmapBMPImage::WriteData() {
  TKQCustomBufferedStream& s = *DataStream();
  const TKQRawImageDescription& desc = ImageDescription();
  const bool v4 = FWriteHeader == bwhV4Masks;
  // Only 24 and 32 bits have a pixel encoding here: any other depth is written as 32 bits.
  uint32_t bpp = desc.BitsPerPixel() == 24 ? 24 : 32;
  if (v4) bpp = 32;
  const int64_t w = Width(), h = Height();
  const int64_t rowSize = (w * bpp + 31) / 32 * 4;
  const uint32_t compression =
      (v4 || (bpp == 32 && DataFormatDesc().FormatCode() == 1)) ? kCompressionBitFields : kCompressionNone;
  const uint32_t headerSize = v4 ? 108 : 40;
  const uint32_t maskBytes = (!v4 && compression == kCompressionBitFields) ? 16 : 0;
  const uint32_t offset = 14 + headerSize + maskBytes;
  const int64_t imageSize = rowSize * h;
  if (imageSize + offset > int64_t(UINT32_MAX))
    throw EKQBitmapException(Format(kTooLargeToWrite, w, h));
  static constexpr uint32_t kMasks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

  s.WriteByte('B');
  s.WriteByte('M');
  s.WriteUInt32(uint32_t(offset + imageSize));
  s.WriteWord(0);
  s.WriteWord(0);
  s.WriteUInt32(offset);
  s.WriteUInt32(headerSize);
  s.WriteInt32(int32_t(w));
  s.WriteInt32(int32_t(h));
  s.WriteWord(1);
  s.WriteWord(uint16_t(bpp));
  s.WriteUInt32(compression);
  s.WriteUInt32(uint32_t(imageSize));
  s.WriteUInt32(100);
  s.WriteUInt32(100);
  s.WriteUInt32(0);
  s.WriteUInt32(0);
  if (v4) {
    for (uint32_t m : kMasks) s.WriteUInt32(m);
    s.WriteUInt32(0x73524742); // colour space "sRGB"
    for (int i = 0; i < 12; ++i) s.WriteUInt32(0); // end points and gamma, unused with sRGB
  } else if (maskBytes) {
    for (uint32_t m : kMasks) s.WriteUInt32(m);
  }

  // The file rows go bottom-up: file row i is bitmap row MaxHeight - i.
  KQWriteRowBlocks(s, uint64_t(w) * uint64_t(h), h, rowSize, [&](int64_t i, uint8_t* p) {
    const TKQColor* src = GetScanLine(int32_t(h - 1 - i));
    if (bpp == 24) {
      // Each pixel's four bytes are stored, the fourth (alpha) overwritten by the next pixel's
      // blue, but the last pixel's, which must not reach the row's padding.
      const int64_t last = w - 1; // a local: the stores cannot change it
      for (int64_t x = 0; x < last; ++x, p += 3) std::memcpy(p, &src[x], 4);
      p[0] = src[last].Blue;
      p[1] = src[last].Green;
      p[2] = src[last].Red;
    } else {
      std::memcpy(p, src, size_t(w) * 4); // TKQColor is blue, green, red, alpha in memory
    }
  });
}

std::string TKQBitmapBMPImage::GetImageInfo() {
  const TKindInfo* kind = KindInfo(FHeaderKind);
  std::string encoding;
  switch (DataFormatDesc().FormatCode()) {
  case 0: encoding = "Aucun"; break;
  case 1: encoding = "BitFields"; break;
  case 2: encoding = "RLE"; break;
  default: encoding = "Non supporté"; break;
  }
  return "Format de fichier : " + DataFormatDesc().Name() + "\r\n" + "Version : " +
         (kind ? kind->InfoName : "Version Inconnue") + "\r\n" + "Encodage : " + encoding;
}

uint64_t TKQBitmapBMPImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  const uint64_t need = TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize);
  return FCompression == kCompressionRle8 || FCompression == kCompressionRle4 ? KQAddSat(need, fileSize) : need;
}
