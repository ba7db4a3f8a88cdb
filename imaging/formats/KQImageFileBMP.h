#pragma once
// Windows and OS/2 device-independent bitmaps: the reader for every header from the 12-byte OS/2
// one to the 124-byte Windows one (and OS/2 bitmap arrays), at 1, 2, 4, 8, 16, 24 and 32 bits,
// uncompressed, run-length encoded (8 and 4 bits) or with bit-field masks; and the library's only
// writer, for 24-bit and 32-bit files.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// Header kinds, selected by the size of the info header.
enum TKQBMPHeaderKind : uint8_t {
  bhkUnknown = 0,
  bhkOS2V1 = 1,      // 12 bytes
  bhkOS2V2 = 2,      // 64 bytes
  bhkWindowsV1 = 3,  // 40 bytes
  bhkWindowsV2 = 4,  // 52 bytes: RGB masks
  bhkWindowsV3 = 5,  // 56 bytes: RGBA masks
  bhkWindowsV4 = 6,  // 108 bytes
  bhkWindowsV5 = 7,  // 124 bytes
};

// The info header a written file gets: the basic 40-byte one (the default), or the 108-byte one
// with the four bit-field masks, which keeps alpha in readers that ignore the fourth byte of a
// plain 32-bit file.
enum TKQBMPWriteHeader : uint8_t {
  bwhInfo40 = 0,
  bwhV4Masks = 1,
};

class TKQBitmapBMPImage : public TKQImageFileFormatBase<TKQBitmapBMPImage> {
public:
  // The info header's compression codes.
  static constexpr uint32_t kCompressionNone = 0;
  static constexpr uint32_t kCompressionRle8 = 1;
  static constexpr uint32_t kCompressionRle4 = 2;
  static constexpr uint32_t kCompressionBitFields = 3;
  static constexpr uint32_t kCompressionJpeg = 4;
  static constexpr uint32_t kCompressionPng = 5;
  static constexpr uint32_t kCompressionAlphaBitFields = 6;

  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapBMPImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  bool ValidateFormat() override;
  void ReadData() override;
  void WriteData() override;
  std::string GetImageInfo() override;
  // Run-length data is read whole before it is expanded.
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;

  // What the header said (valid after ValidateFormat).
  TKQBMPHeaderKind HeaderKind() const { return FHeaderKind; }
  uint32_t HeaderSize() const { return FHeaderSize; }
  int64_t HeaderEnd() const { return FHeaderEnd; }
  uint32_t PixelDataOffset() const { return FPixelDataOffset; }
  int64_t ImageWidth() const { return FWidth; }
  int64_t ImageHeight() const { return FHeight; }
  bool TopDown() const { return FTopDown; }
  uint32_t BitsPerPixel() const { return FBitsPerPixel; }
  uint32_t Compression() const { return FCompression; }
  // Bytes between the header and the pixel data (masks and palette), 0 when the offset lies
  // inside the header.
  int64_t Gap() const { return FGap; }
  int64_t ColorsUsed() const { return FColorsUsed; }
  int64_t FileRowSize() const { return FFileRowSize; }
  bool UsesPalette() const { return FUsePalette; }

  // The header the writer uses (bwhInfo40 unless changed).
  TKQBMPWriteHeader WriteHeader() const { return FWriteHeader; }
  void SetWriteHeader(TKQBMPWriteHeader header) { FWriteHeader = header; }

protected:
  bool ReadImageProperties() override;

private:
  void ReadMasks();
  void ReadPalette();
  void DecodeUncompressed();
  // Run-length data (compression 1 with 8 bits, 2 with 4 bits per pixel).
  void DecodeRle(uint32_t bitsPerPixel);
  // The most pixels the bytes from the pixel data offset on can make.
  uint64_t DataPixels() const;
  // The bitmap row that file row r goes to, or -1 past the picture.
  int32_t TargetRow(int64_t r) const;

  // file header
  char FSignature[2] = {0, 0};
  uint32_t FFileSize = 0;
  uint16_t FReserved1 = 0;
  uint16_t FReserved2 = 0;
  uint32_t FPixelDataOffset = 0;
  // info header
  TKQBMPHeaderKind FHeaderKind = bhkUnknown;
  uint32_t FHeaderSize = 0;
  int64_t FHeaderEnd = 0;
  int64_t FWidth = 0;
  int64_t FHeight = 0;
  bool FTopDown = false;
  uint32_t FBitsPerPixel = 0;
  uint32_t FPlanes = 1;
  uint32_t FCompression = 0;
  uint32_t FHeaderColorsUsed = 0;
  uint32_t FHeaderMasks[4] = {0, 0, 0, 0};
  // derived
  int64_t FGap = 0;
  int64_t FColorsUsed = 0;
  int64_t FFileRowSize = 0;
  bool FUsePalette = false;
  // decoding
  bool FAllAlphaZero = true;
  bool FAllOpaque = true;
  float FProgressStep = 0.0f;

  TKQBMPWriteHeader FWriteHeader = bwhInfo40;
};
