#pragma once
// The description of a pixel format: size, storage bits, row padding and order, palette, per-channel
// bit fields, transparency and interlacing. Every bitmap owns one for its own 32-bit pixels; each
// image reader fills its own with the layout of the file it decodes and unpacks packed pixels with
// ConvertBitFields.
#include <cstdint>
#include <span>

#include "KQClasses.h"
#include "KQColor.h"
#include "KQSystem.h"

enum TKQBitmapLineOrder : uint8_t {
  bloTopToBottom = 0,
  bloBottomToTop = 1,
};

// The boundary a row of the described data is padded to: none, 8, 16, 32, 64 or 128 bits.
enum TKQBitmapLineEnd : uint8_t {
  bleNoBoundary = 0,
  bleByteBoundary = 1,
  bleWordBoundary = 2,
  bleDWordBoundary = 3,
  bleQWordBoundary = 4,
  bleDQWordBoundary = 5,
};

// Storage bits and bytes per pixel of a pixel format code; codes outside the table have size 0.
//   0: 32/4   1: 1/1   2: 2/1   3: 4/1   4: 8/1   6: 16/2   7: 24/3   8: 32/4
//   9: 48/6   10: 64/8   11: 96/12   12: 128/16
uint8_t KQPixelFormatBits(uint32_t pixelFormat);
uint8_t KQPixelFormatBytes(uint32_t pixelFormat);

// Colour-format codes (ColorFormat); 0 to 2 have no name.
enum TKQColorFormat : uint32_t {
  cfMono = 3,
  cfIndexed = 4,
  cfGrayAlpha = 5,
  cfXRGB1555 = 6,
  cfRGBX5551 = 7,
  cfRGB565 = 8,
  cfBGR565 = 9,
  cfRGB = 10,
  cfBGR = 11,
  cfRGBA = 12,
  cfBGRA = 13,
  cfARGB = 14,
  cfABGR = 15,
  cfXRGB = 16,
  cfXBGR = 17,
};

// Name of a colour-format code ("Mono" for cfMono ... "XBGR" for cfXBGR); "" for codes without one.
const char* KQColorFormatName(uint32_t colorFormat);

// (all 32 bits set, shifted right by 32 - size) shifted left by shift; 0 for size 0. A size above
// 32 counts as 32, a shift of 32 or more pushes every bit out (mask 0).
constexpr uint32_t KQBitFieldMask(uint32_t size, uint32_t shift) {
  if (size == 0 || shift >= 32) return 0;
  const uint32_t bits = size >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (32 - size);
  return bits << shift;
}

// Widens a channel value of `size` bits to 8 bits by repeating its bits from the top: 10110
// becomes 10110101, a single 1 becomes 255; wider values keep their top 8 bits. Bits of the value
// above `size` are ignored. Size 0 gives 0.
constexpr uint8_t KQExpandBits(uint32_t value, uint32_t size) {
  if (size == 0) return 0;
  if (size >= 32) return uint8_t(value >> 24);
  value &= 0xFFFFFFFFu >> (32 - size);
  if (size >= 8) return uint8_t(value >> (size - 8));
  uint32_t result = 0;
  int32_t pos = 8 - int32_t(size); // where the next copy's lowest bit lands
  for (; pos >= 0; pos -= int32_t(size)) result |= value << pos;
  if (pos > -int32_t(size)) result |= value >> -pos; // the last copy, cut to the bits left
  return uint8_t(result);
}

// One channel of a packed pixel: value = (pixel and Mask) shr Shift, Size significant bits.
struct TKQBitFieldChannel {
  uint32_t Mask;
  uint32_t Shift;
  uint8_t Size;

  // The mask derived from size and shift (KQBitFieldMask).
  static constexpr TKQBitFieldChannel FromSizeShift(uint8_t size, uint32_t shift) {
    return TKQBitFieldChannel{KQBitFieldMask(size, shift), shift, size};
  }
  // As files give them: the shift is the position of the lowest set bit (0 for an empty mask),
  // the size the number of consecutive set bits from there.
  static constexpr TKQBitFieldChannel FromMask(uint32_t mask) {
    uint32_t shift = 0;
    if (mask != 0)
      while (!(mask >> shift & 1u)) ++shift;
    uint8_t size = 0;
    while (shift + size < 32 && (mask >> (shift + size) & 1u)) ++size;
    return TKQBitFieldChannel{mask, shift, size};
  }

  constexpr bool operator==(const TKQBitFieldChannel&) const = default;
};

struct TKQBitFields {
  // 12 when the three colour masks are meaningful, 16 when the alpha mask is as well.
  uint8_t BitFieldsSize;
  TKQBitFieldChannel Red;
  TKQBitFieldChannel Green;
  TKQBitFieldChannel Blue;
  TKQBitFieldChannel Alpha;

  constexpr bool operator==(const TKQBitFields&) const = default;
};

// An update-able object: every change made through its operations notifies once (OnNotifyChange,
// then the owner), Init and Assign included; changes made through the references PaletteEntries()
// and BitFields() hand out are announced by whoever makes them (NotifyChange).
class TKQRawImageDescription : public TKQUpdateAbleObject {
public:
  // A 1 × 1 description of 32 bits per pixel, dword rows, top to bottom, no palette, no alpha.
  // Until Init, the bit fields keep red in bits 0..7 and blue in 16..23; Init with 32 bits
  // states the TKQColor layout (blue 0..7, green 8..15, red 16..23, alpha 24..31).
  TKQRawImageDescription();
  ~TKQRawImageDescription() override;

  TKQRawImageDescription(const TKQRawImageDescription&) = delete;
  TKQRawImageDescription& operator=(const TKQRawImageDescription&) = delete;

  // Sets the whole layout for a bit count (taken as an unsigned byte): 1, 2, 4, 5..8 (8 bits),
  // 9..15 (5-5-5 with a 1-bit alpha in bit 0), 16 (5-6-5), 17..24 (8-8-8), 48, 96, 128; any other
  // value, 32 included, gives the 32-bit TKQColor layout with alpha. ColorFormat becomes cfRGBA.
  // Arguments are not checked.
  void Init(int32_t width, int32_t height, uint8_t bitCount);

  // Copies every field and the palette; BitCount becomes the source's GetRealBitCount. Raises
  // "Out of Memory" (and leaves this description unchanged) when the palette cannot be allocated.
  void Assign(const TKQRawImageDescription& source);
  // Another description as above; other sources go to the platform protocol.
  void Assign(const TPersistent& source) override;

  // Bytes per row of the described data: Width × BitsPerPixel bits padded to LineEnd, in bytes.
  int64_t GetLineSize() const;
  // Significant bits: the four bit-field sizes for pixel format 6, 32 or 24 (alpha size non-zero
  // or not) for pixel format 8, the table's bits for any other format.
  uint8_t GetRealBitCount() const;

  // Unpacks a raw pixel value through BitFields. A colour channel of size 0 gives 0; alpha of
  // size 0 gives 255.
  TKQColor ConvertBitFields(uint32_t value) const {
    const auto channel = [value](const TKQBitFieldChannel& c) -> uint8_t {
      const uint32_t v = c.Shift >= 32 ? 0 : (value & c.Mask) >> c.Shift;
      return KQExpandBits(v, c.Size);
    };
    return TKQColor{channel(FBitFields.Blue), channel(FBitFields.Green), channel(FBitFields.Red),
                    FBitFields.Alpha.Size == 0 ? uint8_t(255) : channel(FBitFields.Alpha)};
  }

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  // When the value changes: stores it and sets Size = Height × ((Width × BitsPerPixel + 7) div 8).
  void SetWidth(int32_t width);
  void SetHeight(int32_t height);

  // Bytes of pixel data; 64-bit, saturated at the int64 limits for absurd sizes.
  int64_t Size() const { return FSize; }

  int32_t FrameCount() const { return FFrameCount; }
  void SetFrameCount(int32_t count) { Set(FFrameCount, count); }

  // Colour-format code (KQColorFormatName).
  uint32_t ColorFormat() const { return FColorFormat; }
  void SetColorFormat(uint32_t colorFormat) { Set(FColorFormat, colorFormat); }

  // Pixel-format code (KQPixelFormatBits).
  uint32_t PixelFormat() const { return FPixelFormat; }
  // When the code changes: stores it, takes BitsPerPixel and BytesPerPixel from the table and
  // recomputes Size as SetWidth does.
  void SetPixelFormat(uint32_t pixelFormat);
  // Ignored when colorFormat is 0; otherwise stores both codes and takes BitsPerPixel and
  // BytesPerPixel from the table. Size is left as it is.
  void SetFormat(uint32_t colorFormat, uint32_t pixelFormat);

  // 0 for formats of fewer than 8 bits.
  uint8_t BytesPerPixel() const { return FBytesPerPixel; }
  // Significant bits per pixel (15 for 5-5-5 stored in 16 bits).
  uint8_t BitCount() const { return FBitCount; }
  void SetBitCount(uint8_t bitCount) { Set(FBitCount, bitCount); }
  // Storage bits per pixel.
  uint8_t BitsPerPixel() const { return FBitsPerPixel; }

  TKQBitmapLineEnd LineEnd() const { return FLineEnd; }
  void SetLineEnd(TKQBitmapLineEnd lineEnd) { Set(FLineEnd, lineEnd); }
  TKQBitmapLineOrder LineOrder() const { return FLineOrder; }
  void SetLineOrder(TKQBitmapLineOrder lineOrder) { Set(FLineOrder, lineOrder); }

  // Transparency: an alpha channel or a transparent colour.
  bool HasAlpha() const { return FHasAlpha; }
  void SetHasAlpha(bool on) { Set(FHasAlpha, on); }
  bool HasPalette() const { return FHasPalette; }
  void SetHasPalette(bool on) { Set(FHasPalette, on); }

  int32_t PaletteCount() const { return FPaletteCount; }
  // When count differs from PaletteCount: PaletteCount entries of opaque black (a negative count
  // counts as 0). Raises "Out of Memory" and keeps the old palette when the allocation is refused.
  void SetPaletteCount(int32_t count);
  // PaletteCount entries; index them only below PaletteCount.
  std::span<TKQColor> PaletteEntries() { return {FPaletteEntries.get(), size_t(FPaletteCount)}; }
  std::span<const TKQColor> PaletteEntries() const { return {FPaletteEntries.get(), size_t(FPaletteCount)}; }

  TKQBitFields& BitFields() { return FBitFields; }
  const TKQBitFields& BitFields() const { return FBitFields; }

  // The colour that counts as transparent in one drawing mode.
  TKQColor TransparentColor() const { return FTransparentColor; }
  void SetTransparentColor(TKQColor color) { Set(FTransparentColor, color); }

  // The file stored its rows interlaced.
  bool Interlaced() const { return FInterlaced; }
  void SetInterlaced(bool on) { Set(FInterlaced, on); }

private:
  void UpdateSize();
  void InitLayout(int32_t width, int32_t height, uint8_t bitCount);
  // Stores a new value and notifies; the same value changes nothing.
  template <typename T>
  void Set(T& field, T value) {
    if (field == value) return;
    field = value;
    NotifyChange(this);
  }

  int32_t FWidth = 1;
  int32_t FHeight = 1;
  int64_t FSize = 4;
  int32_t FFrameCount = 0;
  uint32_t FColorFormat = 0;
  uint32_t FPixelFormat = 8;
  uint8_t FBytesPerPixel = 4;
  uint8_t FBitCount = 32;
  uint8_t FBitsPerPixel = 32;
  TKQBitmapLineEnd FLineEnd = bleDWordBoundary;
  TKQBitmapLineOrder FLineOrder = bloTopToBottom;
  bool FHasAlpha = false;
  bool FHasPalette = false;
  int32_t FPaletteCount = 0;
  KQBuffer<TKQColor> FPaletteEntries;
  TKQBitFields FBitFields{16, TKQBitFieldChannel::FromSizeShift(8, 0), TKQBitFieldChannel::FromSizeShift(8, 8),
                          TKQBitFieldChannel::FromSizeShift(8, 16), TKQBitFieldChannel::FromSizeShift(8, 24)};
  TKQColor FTransparentColor = clrTransparent;
  bool FInterlaced = false;
  // Kept and copied, never interpreted.
  uint32_t FReserved1 = 0;
  uint32_t FReserved2 = 0;
};
