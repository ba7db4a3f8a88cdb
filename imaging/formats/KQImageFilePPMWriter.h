#pragma once
// Netpbm writers, binary: grey maps (P5, 8-bit, or 16-bit from the 16-bit heights when asked) and
// pixel maps (P6, 8-bit RGB). A grey map of a colour picture takes round(0.299 R + 0.587 G +
// 0.114 B), netpbm's own weights; alpha is not kept. Write only.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

class TKQBitmapPPMWriter : public TKQCustomImageFileIO {
public:
  TKQBitmapPPMWriter(TPersistent* owner, int32_t width, int32_t height);
  TKQBitmapPPMWriter(int32_t width, int32_t height) : TKQBitmapPPMWriter(nullptr, width, height) {}
  TKQBitmapPPMWriter() : TKQBitmapPPMWriter(nullptr, 0, 0) {}
  ~TKQBitmapPPMWriter() override;

  static const TKQImageFileIOClass& ClassType();

  // This class only writes.
  bool ValidateFormat() override { return false; }
  void WriteData() override;
  TKQDataFileCapabilities Capabilities() const override { return capWrite; }
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;

protected:
  // P5 or P6.
  virtual bool Grey() const { return false; }
};

class TKQBitmapPGMWriter : public TKQBitmapPPMWriter {
public:
  TKQBitmapPGMWriter(TPersistent* owner, int32_t width, int32_t height);
  TKQBitmapPGMWriter(int32_t width, int32_t height) : TKQBitmapPGMWriter(nullptr, width, height) {}
  TKQBitmapPGMWriter() : TKQBitmapPGMWriter(nullptr, 0, 0) {}

  static const TKQImageFileIOClass& ClassType();

  bool CanWriteHeights16() const override { return true; }
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;

protected:
  bool Grey() const override { return true; }
};
