#pragma once
// RAW heightmaps as terrain tools export them: headerless unsigned 16-bit samples, top row first,
// little-endian by default. Without a given layout the picture must be square, its side the square
// root of half the file size. The samples fill the bitmap's 16-bit height plane; the 8-bit picture
// is grey, round(h / 257) (the rounding 16-bit PNG samples get), so h = v × 257 gives back v.
// Read only.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// How the samples of a RAW file are laid out. Width and Height 0: a square picture.
struct TKQRAWLayout {
  int32_t Width = 0;
  int32_t Height = 0;
  bool BigEndian = false;
};

// The layout new RAW readers start with (the command line sets it once, before any load).
TKQRAWLayout DefaultRAWLayout();
void SetDefaultRAWLayout(const TKQRAWLayout& layout);

class TKQBitmapRAWImage : public TKQImageFileFormatBase<TKQBitmapRAWImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapRAWImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // The file size against the layout (there is no signature); a size that fits no picture raises
  // EInvalidImageData with the reason.
  bool ValidateFormat() override;
  void ReadData() override;
  std::string GetImageInfo() override;
  // The 16-bit heights beside the picture.
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;

  const TKQRAWLayout& Layout() const { return FLayout; }
  void SetLayout(const TKQRAWLayout& layout) { FLayout = layout; }
  // What the size gave (valid after ValidateFormat).
  int32_t ImageWidth() const { return FWidth; }
  int32_t ImageHeight() const { return FHeight; }

protected:
  bool ReadImageProperties() override;

private:
  TKQRAWLayout FLayout = DefaultRAWLayout();
  int32_t FWidth = 0;
  int32_t FHeight = 0;
};
