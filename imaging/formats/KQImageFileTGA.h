#pragma once
// Truevision TGA files: colour-mapped, true-colour and grey-scale pictures, uncompressed or
// run-length encoded, at 8, 15, 16, 24 and 32 bits per pixel, bottom-up or top-down, left to right
// or right to left. Read only; the footer and the extension area are not needed.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// The 18-byte file header, as stored (little-endian fields).
struct TKQTGAHeader {
  uint8_t IDLength = 0;
  uint8_t ColorMapType = 0; // 0 none, 1 present
  uint8_t ImageType = 0;    // 0 none, 1 mapped, 2 true colour, 3 grey; 9, 10, 11 run-length forms
  uint16_t ColorMapFirstEntry = 0;
  uint16_t ColorMapLength = 0;
  uint8_t ColorMapEntrySize = 0; // bits
  uint16_t XOrigin = 0;
  uint16_t YOrigin = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint8_t PixelDepth = 0;      // bits
  uint8_t ImageDescriptor = 0; // bits 0-3 alpha bits, 4 right to left, 5 top to bottom

  static constexpr int kSize = 18;
  static TKQTGAHeader Parse(const uint8_t (&bytes)[kSize]);
  // The image type, colour-map type, entry size and depth are among the ones this reader knows.
  bool IsValid() const;
  bool IsRunLength() const { return ImageType >= 9; }
  bool IsGrey() const { return ImageType == 3 || ImageType == 11; }
  bool IsColorMapped() const { return ImageType == 1 || ImageType == 9; }
  bool IsTrueColor() const { return ImageType == 2 || ImageType == 10; }
};

class TKQBitmapTGAImage : public TKQImageFileFormatBase<TKQBitmapTGAImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapTGAImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // False, without an error, for a header this reader does not know or a picture without size.
  bool ValidateFormat() override;
  void ReadData() override;
  // "Format de fichier : " and the format name, then CR LF.
  std::string GetImageInfo() override;

  const TKQTGAHeader& Header() const { return FHeader; }
  bool TopToBottom() const { return FTopToBottom; }
  bool RightToLeft() const { return FRightToLeft; }
  uint8_t AlphaBitCount() const { return FAlphaBitCount; }

protected:
  bool ReadImageProperties() override;

private:
  class TPixelDecoder;

  void ReadColorMap(TPixelDecoder& decoder);
  void DecodeUncompressed(TPixelDecoder& decoder);
  void DecodeRunLength(TPixelDecoder& decoder);
  void ApplyAlpha(const TPixelDecoder& decoder);

  TKQTGAHeader FHeader;
  bool FTopToBottom = false;
  bool FRightToLeft = false;
  uint8_t FAlphaBitCount = 0;
};
