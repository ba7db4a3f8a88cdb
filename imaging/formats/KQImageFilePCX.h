#pragma once
// ZSoft Paintbrush PCX files: 1, 2 and 4 bits per pixel (packed or as bit planes), 8-bit indexed
// with a 256-colour palette or grey, and 24-bit and 32-bit pictures stored as 8-bit planes,
// uncompressed or run-length encoded. Read only.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// The 128-byte file header, as stored (little-endian fields).
struct TKQPCXHeader {
  uint8_t Manufacturer = 0; // 10 or 12
  uint8_t Version = 0;
  uint8_t Encoding = 0;     // 0 none, 1 run-length
  uint8_t BitsPerPixel = 0; // per plane
  uint16_t XMin = 0;
  uint16_t YMin = 0;
  uint16_t XMax = 0;
  uint16_t YMax = 0;
  uint16_t HRes = 0;
  uint16_t VRes = 0;
  uint8_t Palette16[48] = {}; // 16 red, green, blue triplets
  uint8_t Reserved = 0;
  uint8_t Planes = 0;
  uint16_t BytesPerLine = 0; // per plane
  uint16_t PaletteInfo = 0;  // 1 colour, 2 grey
  uint16_t HScreenSize = 0;
  uint16_t VScreenSize = 0;

  static constexpr int kSize = 128;
  static TKQPCXHeader Parse(const uint8_t (&bytes)[kSize]);
  // Version, encoding, bits, planes and palette interpretation are among the accepted values.
  bool IsAccepted() const;

  // |x max - x min + 1| and |y max - y min + 1|.
  int64_t Width() const;
  int64_t Height() const;
  // 4 for four bits in four planes and for one bit in three planes, else bits × planes.
  uint8_t BitCount() const;
  int64_t ScanLineSize() const { return int64_t(BytesPerLine) * Planes; }
};

class TKQBitmapPCXImage : public TKQImageFileFormatBase<TKQBitmapPCXImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapPCXImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // Raises EInvalidImageData "Format PCX Invalide" for anything but an accepted header.
  bool ValidateFormat() override;
  void ReadData() override;
  std::string GetImageInfo() override { return "na"; }
  // The decoded planes of every row, before they become pixels.
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;

  const TKQPCXHeader& Header() const { return FHeader; }

protected:
  bool ReadImageProperties() override;

private:
  // How the pixels of a scan line are laid out.
  enum TLayout : uint8_t {
    plUnsupported,
    plPacked1,  // 1 bit, most significant first
    plPacked2,  // 2-bit fields
    plPacked4,  // nibbles, high first
    plPlanar4,  // 3 or 4 planes of 1 bit
    plIndexed8, // one byte per pixel
    plRGB24,    // red, green, blue planes
    plRGBA32,   // red, green, blue, alpha planes
  };
  TLayout Layout() const;
  void ReadPalette();
  void DecodeRow(TLayout layout, const uint8_t* scanLine, TKQColor* out) const;

  TKQPCXHeader FHeader;
  int64_t FPaletteStart = -1; // where the 256-colour palette block begins, -1 without one
};
