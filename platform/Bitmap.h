#pragma once
// The platform's bitmap: a picture of its own (it copies the pixels it is made from) that can
// write itself as a Windows BMP file. Pixels are 32-bit, bytes blue, green, red, alpha, top row first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TStream;

// How a block of raw pixels is laid out. The platform takes one layout: 32 bits per pixel and depth
// 32, 8-bit red, green, blue, alpha at bits 16, 8, 0 and 24, least significant bit and byte
// first, rows top to bottom padded to 32 bits, no mask.
struct TRawImage {
  int32_t Width = 0;
  int32_t Height = 0;
  uint32_t BitsPerPixel = 32;
  uint32_t Depth = 32;
  uint8_t RedPrec = 8, GreenPrec = 8, BluePrec = 8, AlphaPrec = 8;
  uint8_t RedShift = 16, GreenShift = 8, BlueShift = 0, AlphaShift = 24;
  bool BitOrderLsbFirst = true;
  bool ByteOrderLsbFirst = true;
  bool TopToBottom = true;
  uint32_t LineEndBits = 32;
  uint32_t MaskBitsPerPixel = 0;  // 0: no mask
  const uint8_t* Data = nullptr;
  uint64_t DataSize = 0;

  // The 32-bit blue, green, red, alpha layout of width × height pixels at data.
  static TRawImage BGRA32TopDown(int32_t width, int32_t height, const void* data, uint64_t dataSize);
};

// A pixel block owned by the platform, made from a raw image.
struct TBitmapHandleData {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Bits;  // rows top-down, Width × 4 bytes each
};
using TBitmapHandle = std::shared_ptr<const TBitmapHandleData>;

// Copies the raw image's pixels into a new bitmap handle, and a mask handle when the description
// has a mask and skipMask is false (none otherwise). Returns false, with both handles empty, for
// a layout the platform does not take, a size of 0 or less, too little data, or too little memory
// (the copy plus 8192 bytes not below the available physical memory, or above the ceiling).
bool RawImage_CreateBitmaps(const TRawImage& raw, TBitmapHandle& bitmap, TBitmapHandle& mask, bool skipMask);

// An optional limit, in bytes, on the pixels of one bitmap handle (0: none, the default).
void SetBitmapHandleCeiling(uint64_t bytes);
uint64_t BitmapHandleCeiling();

class TBitmap {
public:
  TBitmap() = default;

  // Takes the picture (shared, never changed afterwards); an empty handle empties the bitmap.
  void SetHandle(TBitmapHandle handle) { FHandle = std::move(handle); }
  void SetMaskHandle(TBitmapHandle mask) { FMask = std::move(mask); }
  const TBitmapHandle& Handle() const { return FHandle; }
  const TBitmapHandle& MaskHandle() const { return FMask; }

  bool Empty() const { return !FHandle || FHandle->Width <= 0 || FHandle->Height <= 0; }
  int32_t Width() const { return FHandle ? FHandle->Width : 0; }
  int32_t Height() const { return FHandle ? FHandle->Height : 0; }
  // Row y, Width × 4 bytes; the caller guarantees 0 <= y < Height.
  const uint8_t* ScanLine(int32_t y) const;
  // Blue + green × 2^8 + red × 2^16 + alpha × 2^24; the caller guarantees the position is inside.
  uint32_t Pixel(int32_t x, int32_t y) const;

  // A Windows BMP: 24 bits per pixel with the plain 40-byte header when every pixel is opaque,
  // otherwise 32 bits with a version 4 header whose bit-field masks keep alpha. Rows bottom-up.
  // Raises Exception for an empty bitmap or one too large for the format's 32-bit file size.
  void SaveToStream(TStream& stream) const;
  // Through a temporary file beside the target, renamed over it once complete: a failure leaves
  // an existing file as it was (EStreamError or Exception with the reason).
  void SaveToFile(const std::string& fileName) const;

private:
  TBitmapHandle FHandle;
  TBitmapHandle FMask;
};
