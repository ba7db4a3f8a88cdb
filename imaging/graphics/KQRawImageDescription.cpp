/*
 * Keeps the fields that describe a raster layout in step with each other and announces changes
 * through NotifyChange. Pixel-format codes index a small table of storage sizes, from which the
 * setters take bits and bytes per pixel. InitLayout instead writes a layout for a given bit count,
 * inside the update bracket that Init opens. GetLineSize and GetRealBitCount derive their results
 * from the current fields and store nothing. Assign copies the fields and the palette, and
 * allocates before it touches anything.
 */
#include "KQRawImageDescription.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

namespace {

struct TPixelFormatSize {
  uint8_t Bits;
  uint8_t Bytes;
};

// Indexed by the pixel-format code, so the position of an entry matters; code 5 is a gap of size
// 0.
constexpr TPixelFormatSize kPixelFormatSizes[] = {
    {32, 4}, {1, 1}, {2, 1}, {4, 1}, {8, 1}, {0, 0}, {16, 2}, {24, 3}, {32, 4}, {48, 6}, {64, 8}, {96, 12}, {128, 16},
};

constexpr TPixelFormatSize PixelFormatSize(uint32_t code) {
  return code < std::size(kPixelFormatSizes) ? kPixelFormatSizes[code] : TPixelFormatSize{0, 0};
}

constexpr const char* kColorFormatNames[] = {
    "Mono", "Indexed", "GrayAlpha", "XRGB 1555", "RGBX 5551", "RGB 565", "BGR 565", "RGB",
    "BGR",  "RGBA",    "BGRA",      "ARGB",      "ABGR",      "XRGB",    "XBGR",
};
// Fifteen names for the codes 3 to 17: a code added to the enum needs its name at the matching
// place in the array.
static_assert(std::size(kColorFormatNames) == cfXBGR - cfMono + 1);

// The description never touches memory through its sizes, but a reader may pass any 32-bit
// dimensions: saturate instead of overflowing.
int64_t MulSat(int64_t a, int64_t b) {
  int64_t r;
  // True means the product overflowed. The signs of the factors then tell which limit it ran past:
  // a negative height times a huge row saturates at the minimum.
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

} // namespace

uint8_t KQPixelFormatBits(uint32_t pixelFormat) { return PixelFormatSize(pixelFormat).Bits; }
uint8_t KQPixelFormatBytes(uint32_t pixelFormat) { return PixelFormatSize(pixelFormat).Bytes; }

const char* KQColorFormatName(uint32_t colorFormat) {
  if (colorFormat < cfMono || colorFormat - cfMono >= std::size(kColorFormatNames)) return "";
  // cfRGBA is 12, which gives index 9, the entry "RGBA".
  return kColorFormatNames[colorFormat - cfMono];
}

TKQRawImageDescription::TKQRawImageDescription() = default;
TKQRawImageDescription::~TKQRawImageDescription() = default;

void TKQRawImageDescription::UpdateSize() {
  // Width × BitsPerPixel stays within 2^39: only the product with Height can overflow.
  const int64_t rowBytes = (int64_t(FWidth) * FBitsPerPixel + 7) / 8;
  // Rows count as whole bytes without the LineEnd padding: 10 pixels of 1 bit take (10 + 7) / 8 =
  // 2 bytes here, while GetLineSize gives 4 for dword rows.
  FSize = MulSat(FHeight, rowBytes);
}

void TKQRawImageDescription::SetWidth(int32_t width) {
  if (width == FWidth) return;
  FWidth = width;
  UpdateSize();
  NotifyChange(this);
}

void TKQRawImageDescription::SetHeight(int32_t height) {
  if (height == FHeight) return;
  FHeight = height;
  UpdateSize();
  NotifyChange(this);
}

void TKQRawImageDescription::SetPixelFormat(uint32_t pixelFormat) {
  if (pixelFormat == FPixelFormat) return;
  FPixelFormat = pixelFormat;
  FBitsPerPixel = KQPixelFormatBits(pixelFormat);
  FBytesPerPixel = KQPixelFormatBytes(pixelFormat);
  UpdateSize();
  NotifyChange(this);
}

void TKQRawImageDescription::SetFormat(uint32_t colorFormat, uint32_t pixelFormat) {
  if (colorFormat == 0) return;
  // Equal codes alone do not mean there is nothing to do: Init stores 0 bytes per pixel for 1, 2
  // and 4 bits where the table says 1, so the derived sizes are compared too.
  if (colorFormat == FColorFormat && pixelFormat == FPixelFormat && FBitsPerPixel == KQPixelFormatBits(pixelFormat) &&
      FBytesPerPixel == KQPixelFormatBytes(pixelFormat))
    return;
  FColorFormat = colorFormat;
  FPixelFormat = pixelFormat;
  FBitsPerPixel = KQPixelFormatBits(pixelFormat);
  FBytesPerPixel = KQPixelFormatBytes(pixelFormat);
  NotifyChange(this);
}

void TKQRawImageDescription::SetPaletteCount(int32_t count) {
  if (count < 0) count = 0;
  if (count == FPaletteCount) return;
  // Allocate first: a refusal keeps the palette as it was.
  KQBuffer<TKQColor> entries;
  if (count > 0) {
    entries = KQAllocBuffer<TKQColor>(uint64_t(count));
    std::fill_n(entries.get(), count, TKQColor::Create(0, 0, 0, 255));
  }
  // Spans taken from PaletteEntries() earlier refer to the old entries and must not be used after
  // this.
  FPaletteEntries = std::move(entries);
  FPaletteCount = count;
  NotifyChange(this);
}

void TKQRawImageDescription::Init(int32_t width, int32_t height, uint8_t bitCount) {
  // One notification for the whole layout, when the bracket closes.
  BeginUpdate();
  InitLayout(width, height, bitCount);
  EndUpdate();
}

void TKQRawImageDescription::InitLayout(int32_t width, int32_t height, uint8_t bitCount) {
  using C = TKQBitFieldChannel;
  FColorFormat = cfRGBA;
  // The Size these two setters compute still uses the old BitsPerPixel; it is provisional, as each
  // branch below stores its own.
  SetWidth(width);
  SetHeight(height);
  FReserved2 = 0;
  FHasAlpha = false;

  const int64_t area = int64_t(FWidth) * FHeight; // within 2^62; its multiples saturate
  // Significant and storage bits are passed separately because they can differ: 5-5-5 has 15
  // significant bits in 16 stored ones.
  const auto setStorage = [this](uint32_t pixelFormat, uint8_t significantBits, uint8_t bitsPerPixel,
                                 uint8_t bytesPerPixel) {
    FPixelFormat = pixelFormat;
    FBitCount = significantBits;
    FBitsPerPixel = bitsPerPixel;
    FBytesPerPixel = bytesPerPixel;
  };
  const auto setWide = [&](uint32_t pixelFormat, uint8_t bits, uint8_t bytes) {
    setStorage(pixelFormat, bits, bits, bytes);
    FLineEnd = bleDWordBoundary;
    FLineOrder = bloTopToBottom;
    FHasAlpha = true;
    FSize = MulSat(area, bytes);
  };

  if (bitCount == 1) {
    setStorage(1, 1, 1, 0);
    FLineEnd = bleWordBoundary;
    FLineOrder = bloTopToBottom;
    // All three colours read the same bit 0, so ConvertBitFields turns 1 into opaque white and 0
    // into opaque black.
    FBitFields = {12, C::FromSizeShift(1, 0), C::FromSizeShift(1, 0), C::FromSizeShift(1, 0), C::FromSizeShift(0, 0)};
    FSize = area / 8;
  } else if (bitCount == 2) {
    setStorage(2, 2, 2, 0);
    FSize = area / 4;
  } else if (bitCount == 4) {
    setStorage(3, 4, 4, 0);
    FSize = area / 2;
  } else if (bitCount >= 5 && bitCount <= 8) {
    setStorage(4, 8, 8, 1);
    FSize = area;
  } else if (bitCount >= 9 && bitCount <= 15) {
    // 5-5-5 with its spare bit (bit 0) as a 1-bit alpha.
    setStorage(6, 15, 16, 2);
    FLineEnd = bleWordBoundary;
    FLineOrder = bloTopToBottom;
    FBitFields = {16, C::FromSizeShift(5, 11), C::FromSizeShift(5, 6), C::FromSizeShift(5, 1), C::FromSizeShift(1, 0)};
    FSize = MulSat(area, 2);
  } else if (bitCount == 16) {
    // 5-6-5, no alpha.
    setStorage(6, 16, 16, 2);
    FLineEnd = bleWordBoundary;
    FLineOrder = bloTopToBottom;
    FBitFields = {12, C::FromSizeShift(5, 11), C::FromSizeShift(6, 5), C::FromSizeShift(5, 0), C::FromSizeShift(0, 0)};
    FSize = MulSat(area, 2);
  } else if (bitCount >= 17 && bitCount <= 24) {
    setStorage(7, 24, 24, 3);
    FLineEnd = bleDWordBoundary;
    FLineOrder = bloTopToBottom;
    FBitFields = {12, C::FromSizeShift(8, 16), C::FromSizeShift(8, 8), C::FromSizeShift(8, 0), C::FromSizeShift(0, 0)};
    FSize = MulSat(area, 3);
  } else if (bitCount == 48) {
    setWide(9, 48, 6);
  } else if (bitCount == 96) {
    setWide(11, 96, 12);
  } else if (bitCount == 128) {
    setWide(12, 128, 16);
  } else {
    setWide(8, 32, 4);
    FBitFields = {16, C::FromSizeShift(8, 16), C::FromSizeShift(8, 8), C::FromSizeShift(8, 0), C::FromSizeShift(8, 24)};
  }
}

int64_t TKQRawImageDescription::GetLineSize() const {
  int64_t bits = int64_t(FWidth) * FBitsPerPixel;
  int64_t boundary = 0;
  switch (FLineEnd) {
  case bleByteBoundary: boundary = 8; break;
  case bleWordBoundary: boundary = 16; break;
  case bleDWordBoundary: boundary = 32; break;
  case bleQWordBoundary: boundary = 64; break;
  case bleDQWordBoundary: boundary = 128; break;
  default: break;
  }
  // Rounds up to a multiple of the boundary: 10 pixels of 24 bits are 240 bits, which dword rows
  // pad to 256, or 32 bytes.
  if (boundary != 0) bits = (bits + boundary - 1) / boundary * boundary;
  return (bits + 7) / 8;
}

uint8_t TKQRawImageDescription::GetRealBitCount() const {
  if (FPixelFormat == 6) {
    // Init with 15 bits leaves fields of 5 + 5 + 5 + 1 = 16, so a copy made by Assign has BitCount
    // 16. The cap at 255 keeps the sum of four byte-sized fields from wrapping in the cast.
    const int sum = FBitFields.Red.Size + FBitFields.Green.Size + FBitFields.Blue.Size + FBitFields.Alpha.Size;
    return uint8_t(std::min(sum, 255));
  }
  if (FPixelFormat == 8) return FBitFields.Alpha.Size != 0 ? 32 : 24;
  return KQPixelFormatBits(FPixelFormat);
}

void TKQRawImageDescription::Assign(const TKQRawImageDescription& source) {
  // The only step that can fail comes first, so a refusal changes nothing.
  KQBuffer<TKQColor> entries;
  // The palette is copied before the old one is replaced, which also makes assigning a description
  // to itself work.
  if (source.FPaletteCount > 0) {
    entries = KQAllocBuffer<TKQColor>(uint64_t(source.FPaletteCount));
    std::copy_n(source.FPaletteEntries.get(), source.FPaletteCount, entries.get());
  }
  const uint8_t bitCount = source.GetRealBitCount();

  FWidth = source.FWidth;
  FHeight = source.FHeight;
  FSize = source.FSize;
  FFrameCount = source.FFrameCount;
  FColorFormat = source.FColorFormat;
  FPixelFormat = source.FPixelFormat;
  FBytesPerPixel = source.FBytesPerPixel;
  FBitCount = bitCount;
  FBitsPerPixel = source.FBitsPerPixel;
  FLineEnd = source.FLineEnd;
  FLineOrder = source.FLineOrder;
  FHasAlpha = source.FHasAlpha;
  FHasPalette = source.FHasPalette;
  FPaletteCount = source.FPaletteCount;
  FPaletteEntries = std::move(entries);
  FBitFields = source.FBitFields;
  FTransparentColor = source.FTransparentColor;
  FInterlaced = source.FInterlaced;
  FReserved1 = source.FReserved1;
  FReserved2 = source.FReserved2;
  NotifyChange(this);
}

void TKQRawImageDescription::Assign(const TPersistent& source) {
  // The pointer form of the cast gives null for other classes, which then go to the base class.
  if (const auto* description = dynamic_cast<const TKQRawImageDescription*>(&source)) {
    Assign(*description);
    return;
  }
  TKQUpdateAbleObject::Assign(source);
}
