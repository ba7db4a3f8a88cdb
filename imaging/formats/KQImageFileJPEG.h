#pragma once
// JPEG/JFIF pictures: libjpeg decodes a memory copy of the whole file; this reader chooses the
// decompression parameters and turns each decoded row into TKQColor pixels. Baseline and
// progressive (multi-scan) files; greyscale, YCbCr/RGB and CMYK/YCCK colour spaces. A large
// multi-scan file's coefficients wait for its last scan in a temporary file (KQJpegCoefficients.h).
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// What the pixels of a file are made of, by its colour space. Colours are delivered by libjpeg
// directly as TKQColor rows; grey levels and CMYK go through a row buffer and the conversions
// below.
enum TKQJPEGRowLayout : uint8_t {
  jrlGrey = 0, // greyscale files
  jrlRGB = 1,  // YCbCr and RGB files
  jrlCMYK = 2, // CMYK and YCCK files (libjpeg delivers CMYK)
};

// One CMYK pixel as libjpeg delivers it: the grey part common to the first three bytes is taken
// out, but no more of it than leaves room for the fourth byte below 256; opaque.
constexpr TKQColor KQJPEGColorFromCMYK(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
  uint32_t m = c0 < c1 ? c0 : c1;
  if (c2 < m) m = c2;
  if (m + c3 > 255) m = 255 - uint32_t(c3);
  return TKQColor::Create(uint8_t(c0 - m), uint8_t(c1 - m), uint8_t(c2 - m), 255);
}

// Converts `width` grey levels of one decoded row into `out`: (v, v, v, 255).
void KQJPEGConvertGreyRow(const uint8_t* in, TKQColor* out, int32_t width);
// Converts `width` CMYK pixels (4 bytes each) of one decoded row into `out`.
void KQJPEGConvertCMYKRow(const uint8_t* in, TKQColor* out, int32_t width);

// The libjpeg decompressor with its managers (defined in KQImageFileJPEG.cpp).
struct TKQJPEGDecoder;
// Frees a decoder where its type is known (the source file), so that the reader's inline
// constructors need only this declaration.
struct TKQJPEGDecoderDelete {
  void operator()(TKQJPEGDecoder* decoder) const;
};

class TKQBitmapJPEGImage : public TKQImageFileFormatBase<TKQBitmapJPEGImage> {
public:
  // A multi-scan file with more scans than this is refused: every scan is a pass over the whole
  // picture, so a small file could otherwise keep the decoder busy for minutes.
  static constexpr int32_t MaxScanCount = 500;
  // Multi-scan pictures with more bytes of coefficients than this keep them in a temporary file.
  static constexpr uint64_t DefaultCoefficientFileThreshold = uint64_t(64) << 20;
  // What stays in memory of each component's coefficients then.
  static constexpr size_t DefaultCoefficientWindowBytes = size_t(2) << 20;

  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapJPEGImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // The start-of-image marker FF D8, then the header pass.
  bool ValidateFormat() override;
  // Decodes every row into the bitmap.
  void ReadData() override;
  // "Format de fichier : " and the format name, CR LF.
  std::string GetImageInfo() override;
  // The copy of the file libjpeg decodes from, and a multi-scan file's coefficients (or their
  // windows).
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;

  // -- reader settings, read when the decompression parameters are chosen
  bool BlockSmoothing() const { return FBlockSmoothing; }
  void SetBlockSmoothing(bool on) { FBlockSmoothing = on; }
  // When both are above 0, a larger picture is decoded at 1/2, 1/4 or 1/8 of its size.
  int32_t MaxScaleWidth() const { return FMaxScaleWidth; }
  int32_t MaxScaleHeight() const { return FMaxScaleHeight; }
  void SetMaxScaleSize(int32_t width, int32_t height) {
    FMaxScaleWidth = width;
    FMaxScaleHeight = height;
  }
  // The picture is decoded at 1 / 2^shift of its size; libjpeg scales down to 1/8 at most, so
  // the shift is kept within 0..3.
  int32_t ScaleShift() const { return FScaleShift; }
  void SetScaleShift(int32_t shift) { FScaleShift = shift < 0 ? 0 : shift > 3 ? 3 : shift; }
  // A multi-scan picture whose coefficients take more bytes than this keeps them in a temporary
  // file, with windows of about CoefficientWindowBytes of each component in memory
  // (KQJpegCoefficients.h).
  uint64_t CoefficientFileThreshold() const { return FCoefficientFileThreshold; }
  void SetCoefficientFileThreshold(uint64_t bytes) { FCoefficientFileThreshold = bytes; }
  size_t CoefficientWindowBytes() const { return FCoefficientWindowBytes; }
  void SetCoefficientWindowBytes(size_t bytes) { FCoefficientWindowBytes = bytes; }
  // 1 selects libjpeg's fast integer DCT; any other value keeps libjpeg's defaults.
  int32_t FastMode() const { return FFastMode; }
  void SetFastMode(int32_t mode) { FFastMode = mode; }
  // Not used when reading.
  uint8_t Quality() const { return FQuality; }

  // -- what the header pass found (valid after ValidateFormat)
  // The header's size; the output size once decoding has started.
  int32_t ImageWidth() const { return FImageWidth; }
  int32_t ImageHeight() const { return FImageHeight; }
  bool Greyscale() const { return FGreyscale; }
  bool MultiScan() const { return FMultiScan; }
  TKQJPEGRowLayout RowLayout() const { return FRowLayout; }

protected:
  bool ReadImageProperties() override;

private:
  void CopyToMemory();
  void CreateDecompressor();
  void ReadHeader();
  void ChooseDecompressionParameters();
  void StartDecompression();
  void OpenLoadingProgress();
  void ReadScans();
  // Reads the rows of the current output pass; false when libjpeg delivered no row.
  bool ReadRows();
  // Reads on to the end of the image once every row is out, for the damage libjpeg reports there.
  void FinishDecompression();
  void Release();
  // The header's picture keeps its coefficients in the temporary file.
  bool CoefficientsOnFile() const;
  // What the coefficients take in memory: all of them, or their windows.
  uint64_t CoefficientMemory() const;
  // Runs libjpeg calls so that a fatal error comes back here and leaves as our exception.
  template <typename Step>
  void Protected(Step&& step);
  [[noreturn]] void RaiseDecoderFailure();

  // settings
  bool FBlockSmoothing = false;
  int32_t FMaxScaleWidth = 0;
  int32_t FMaxScaleHeight = 0;
  int32_t FScaleShift = 0;
  int32_t FFastMode = 1;
  uint8_t FQuality = 75;
  uint64_t FCoefficientFileThreshold = DefaultCoefficientFileThreshold;
  size_t FCoefficientWindowBytes = DefaultCoefficientWindowBytes;

  // one load
  KQBuffer<uint8_t> FMemoryCopy;
  int64_t FMemoryCopySize = 0;
  std::unique_ptr<TKQJPEGDecoder, TKQJPEGDecoderDelete> FDecoder;
  int32_t FImageWidth = 0;
  int32_t FImageHeight = 0;
  bool FGreyscale = false;
  bool FMultiScan = false;
  // Every row of the last output pass is out and the pass is closed: the decompression may finish.
  bool FRowsComplete = false;
  TKQJPEGRowLayout FRowLayout = jrlRGB;
  // Grey and CMYK rows; colour ones are decoded into the bitmap's rows.
  KQBuffer<uint8_t> FRowBuffer;
  uint8_t* FRowPointers[1] = {nullptr};
  float FProgressStep = 0;
};
