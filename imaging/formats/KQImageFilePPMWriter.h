#pragma once
// Netpbm writers, binary: grey maps (P5, 8-bit, or 16-bit from the 16-bit heights when asked) and
// pixel maps (P6, 8-bit RGB). A grey map of a colour picture takes round(0.299 R + 0.587 G +
// 0.114 B), netpbm's own weights; alpha is not kept. Write only.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

class TKQBitmapPPMWriter : public TKQImageFileFormatBase<TKQBitmapPPMWriter> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapPPMWriter() override;

  static const TKQImageFileDescriptor& Descriptor();

  // This class only writes.
  bool ValidateFormat() override { return false; }
  void WriteData() override;

protected:
  // P5 or P6.
  virtual bool Grey() const { return false; }
};

class TKQBitmapPGMWriter : public TKQImageFileFormatBase<TKQBitmapPGMWriter, TKQBitmapPPMWriter> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;

  static const TKQImageFileDescriptor& Descriptor();

  bool CanWriteHeights16() const override { return true; }

protected:
  bool Grey() const override { return true; }
};
