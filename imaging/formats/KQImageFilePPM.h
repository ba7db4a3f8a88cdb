#pragma once
// The Netpbm family: bitmaps (P1 text, P4 binary), grey maps (P2, P5, up to 16-bit samples), pixel
// maps (P3, P6, up to 16-bit samples), arbitrary maps (P7: black and white, grey and RGB, each with
// or without alpha) and float maps (PF colour, Pf grey, either byte order). Read only. Samples of
// more than 8 bits (maxima above 255, floats) also fill the bitmap's 16-bit height plane with the
// grey or red sample: h = round(v × 65535 / max), or round(x × 65535) for floats clamped to 0..1.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// What the samples of a P7 file stand for, from its TUPLTYPE line (or its depth when the line is
// missing).
enum TKQPAMTupleKind : uint8_t {
  ptkNone = 0,         // not an arbitrary map
  ptkBlackAndWhite = 1,
  ptkGrayscale = 2,
  ptkRGB = 3,
  ptkBlackAndWhiteAlpha = 4,
  ptkGrayscaleAlpha = 5,
  ptkRGBAlpha = 6,
};

class TKQBitmapPPMImage : public TKQImageFileFormatBase<TKQBitmapPPMImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapPPMImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  bool ValidateFormat() override;
  void ReadData() override;
  std::string GetImageInfo() override;
  // 16-bit heights beside samples above 8 bits and floats.
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;

  // The next header word: blanks (9, 10, 13, 32) and comments ("#" to the end of the line) are
  // skipped, the blank that ends the word is consumed. Empty at the end of the data.
  std::string ReadHeaderToken();
  // The next word as a decimal integer; anything else (an empty word at the end of the data, a
  // number beyond 32 bits) raises Exception "Lecture d'un nombre invalide : " and the word.
  int32_t ReadHeaderInteger();

  // What the header said (valid after ValidateFormat).
  char ImageType() const { return FImageType; }
  int32_t ImageWidth() const { return FWidth; }
  int32_t ImageHeight() const { return FHeight; }
  int32_t MaxValue() const { return FMaxValue; }
  int32_t BitsPerPixel() const { return FBitsPerPixel; }
  bool Binary() const { return FBinary; }
  bool BigEndian() const { return FBigEndian; }
  // P7 only.
  int32_t Depth() const { return FDepth; }
  const std::string& TupleType() const { return FTupleType; }
  TKQPAMTupleKind TupleKind() const { return FTupleKind; }

protected:
  bool ReadImageProperties() override;

private:
  void ReadBitmapHeader();
  void ReadArbitraryMapHeader();
  void ReadFloatMapHeader();
  void CheckDimensions() const;
  // Passes blanks and comments; `c` is the first other character. False at the end of the data.
  bool SkipBlanksAndComments(uint8_t& c);
  // Samples per pixel, bytes per sample and bytes per row of a binary raster.
  int32_t Channels() const;
  int32_t SampleBytes() const;
  int64_t RowBytes() const;

  void ReadTextRaster();
  // One P1 sample: a single "0" or "1" (other digits count as 1) after blanks and comments.
  bool ReadTextBit();
  void ReadBinaryRaster();
  // `scale` maps a raw sample to its byte (grey, pixel and arbitrary maps).
  void DecodeBinaryRow(const uint8_t* src, TKQColor* dst, const uint8_t* scale) const;
  // The 16-bit heights of the same row: the grey or red sample through `scale` (two-byte samples),
  // or the float sample.
  void DecodeBinaryHeights(const uint8_t* src, uint16_t* dst, const uint16_t* scale) const;

  char FImageType = 0;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  int32_t FMaxValue = 0;
  int32_t FBitsPerPixel = 0;
  bool FBinary = false;
  bool FBigEndian = false;
  int32_t FDepth = 0;
  std::string FTupleType;
  TKQPAMTupleKind FTupleKind = ptkNone;
  float FProgressStep = 0.0f;
};
