#pragma once
// Portable Network Graphics writer (zlib): 8-bit grey when every pixel is grey and opaque, 8-bit
// RGB when every pixel is opaque, 8-bit RGBA otherwise; 16-bit grey from the 16-bit heights when
// asked. Rows are filtered one by one with the filter whose bytes sum smallest (as signed values),
// deflated at the level asked (6 by default) and written as IDAT chunks of up to 1 MiB. No
// interlacing, no ancillary chunks. Write only.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// How the writer stores a picture.
enum TKQPNGWriteKind : uint8_t { pwkGrey8, pwkRGB8, pwkRGBA8, pwkGrey16 };

// The kind the picture gets: grey 16 when heights are asked, else the smallest 8-bit kind that
// keeps every pixel.
TKQPNGWriteKind KQPNGWriteKindOf(const TKQCustomBitmap& picture, bool heights16);

class TKQBitmapPNGWriter : public TKQCustomImageFileIO {
public:
  TKQBitmapPNGWriter(TPersistent* owner, int32_t width, int32_t height);
  TKQBitmapPNGWriter(int32_t width, int32_t height) : TKQBitmapPNGWriter(nullptr, width, height) {}
  TKQBitmapPNGWriter() : TKQBitmapPNGWriter(nullptr, 0, 0) {}
  ~TKQBitmapPNGWriter() override;

  static const TKQImageFileIOClass& ClassType();

  // This class only writes.
  bool ValidateFormat() override { return false; }
  void WriteData() override;
  TKQDataFileCapabilities Capabilities() const override { return capWrite; }
  bool CanWriteHeights16() const override { return true; }
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;
};
