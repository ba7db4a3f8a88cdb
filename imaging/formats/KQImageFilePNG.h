#pragma once
// Portable Network Graphics reader (and, through KQImageFilePNGWriter, writer). The chunks are
// read in two passes (header, then data); the data of every IDAT chunk is gathered in memory and
// inflated row by row straight into two row buffers, which are unfiltered in place and converted
// into the bitmap's rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "KQColor.h"
#include "KQCustomBitmap.h"
#include "KQImageFileIO.h"
#include "KQSystem.h"

// ---------------------------------------------------------------------------------------------
// Chunks

// The chunk-name table, in its order. Lookups compare with the first 33 names only, so a chunk
// named fdAT is an unknown one; ckUnkn is the kind of every chunk no name matches.
enum TKQPNGChunkKind : uint8_t {
  ckIHDR, ckcHRM, ckgAMA, cksBIT, ckPLTE, ckbKGD, ckhIST, cktRNS, ckoFFs, ckpHYs, ckIDAT, cktIME,
  cksCAL, cktEXt, ckzTXt, ckIEND, ckwEND, ckIdND, cksRGB, ckiCCP, ckiTXt, cksPLT, ckMHDR, ckMEND,
  ckJHDR, ckJDAT, ckJDAA, ckJSEP, ckBACK, ckDEFI, ckTERM, ckacTL, ckfcTL, ckfdAT, ckUnkn,
};

constexpr int KQPNGChunkNameCount = 35;
extern const std::array<std::array<char, 4>, KQPNGChunkNameCount> KQPNGChunkNames;

// Byte-for-byte, case-sensitive.
TKQPNGChunkKind KQPNGFindChunkKind(const char* type);

// IEND, wEND and IdND all end a pass.
constexpr bool KQPNGChunkEndsPass(TKQPNGChunkKind kind) {
  return kind == ckIEND || kind == ckwEND || kind == ckIdND;
}

// ---------------------------------------------------------------------------------------------
// Image header

enum TKQPNGFileKind : uint8_t { pfkPNG, pfkMNG, pfkJNG };

constexpr std::array<uint8_t, 8> KQPNGSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<uint8_t, 8> KQMNGSignature{0x89, 0x4D, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<uint8_t, 8> KQJNGSignature{0x89, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

constexpr uint8_t pctGrey = 0;
constexpr uint8_t pctRGB = 2;
constexpr uint8_t pctIndexed = 3;
constexpr uint8_t pctGreyAlpha = 4;
constexpr uint8_t pctRGBA = 6;

constexpr uint32_t KQPNGHeaderSize = 13;

struct TKQPNGHeader {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t BitDepth = 0;
  uint8_t ColorType = 0;
  uint8_t CompressionMethod = 0;
  uint8_t FilterMethod = 0;
  uint8_t InterlaceMethod = 0;
};

// The 13 bytes of IHDR data; Width and Height are stored big-endian.
TKQPNGHeader KQPNGParseHeader(const uint8_t* data);

constexpr bool KQPNGIsColorTypeKnown(uint8_t colorType) {
  return colorType == pctGrey || colorType == pctRGB || colorType == pctIndexed || colorType == pctGreyAlpha ||
         colorType == pctRGBA;
}
// The depths the PNG standard allows for each colour type.
bool KQPNGIsBitDepthAllowed(uint8_t colorType, uint8_t bitDepth);
// 1 grey, 3 RGB, 1 indexed, 2 grey+alpha, 4 RGBA (0 for an unknown type).
uint32_t KQPNGSamplesPerPixel(uint8_t colorType);
// Samples per pixel × bit depth.
uint8_t KQPNGBitsPerPixel(const TKQPNGHeader& header);
// The filter distance: bytes of one complete pixel, at least 1.
uint32_t KQPNGFilterDistance(const TKQPNGHeader& header);
// 1 filter byte + ((width × depth + 7) div 8) × samples; 64-bit, no overflow for any 32-bit width.
uint64_t KQPNGRowLength(const TKQPNGHeader& header, uint64_t width);

// ---------------------------------------------------------------------------------------------
// Row reconstruction

constexpr uint8_t pftNone = 0;
constexpr uint8_t pftSub = 1;
constexpr uint8_t pftUp = 2;
constexpr uint8_t pftAverage = 3;
constexpr uint8_t pftPaeth = 4;

// Reverses one of the five filters, in place, on the `length` bytes of `row` (the bytes after the
// filter byte); `prior` holds the reconstructed bytes of the row above (zeros for the first row of
// an image or a pass). Any other filter byte leaves the row as stored.
void KQPNGUnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prior, size_t length, uint32_t distance);

// The seven Adam7 passes.
struct TKQAdam7Pass {
  uint8_t RowStart;
  uint8_t RowStep;
  uint8_t ColumnStart;
  uint8_t ColumnStep;
};
extern const std::array<TKQAdam7Pass, 7> KQAdam7Passes;

// Pixels of a pass row: 0 when the pass's first column is not below the width.
uint64_t KQAdam7PassWidth(const TKQAdam7Pass& pass, uint64_t width);

// ---------------------------------------------------------------------------------------------
// Pixel conversion

// The colours of 4-bit indices outside the palette.
extern const std::array<TKQColor, 16> KQPNGFixed16Colors;

// Turns the packed samples of one reconstructed row into TKQColor pixels. Set up once per image;
// each row is then one call through a plain function pointer, with no per-pixel dispatch.
class TKQPNGRowConverter {
public:
  // Most palette-index messages one image adds; the rest are only counted (BadIndexCount).
  static constexpr size_t MaxReportedBadIndices = 100;

  // `palette` is what PLTE gave, with the alpha of tRNS; empty when no palette was seen.
  TKQPNGRowConverter(const TKQPNGHeader& header, std::span<const TKQColor> palette);

  // Converts `count` pixels from `src` into dst[0], dst[step], dst[2 × step] ... `src` must be
  // readable for 4 bytes past the row's last sample byte (the row buffers carry that slack).
  void Convert(const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step);

  // A 1-bit indexed image without a palette: the reader adds one message per row for it.
  bool MissingPalette() const { return FMissingPalette; }

  // Moves the palette indices at or above the palette size met in 2- and 8-bit indexed rows since
  // the last call into `list` (in order, at most MaxReportedBadIndices of them kept) and answers
  // how many were met.
  uint64_t TakeBadIndices(std::vector<uint8_t>& list);

  // The 256 colours of packed and indexed samples (grey levels, or the palette padded with opaque
  // black, or with the fixed table for 4-bit indices).
  const std::array<TKQColor, 256>& Table() const { return FTable; }

  // Samples at or above this are palette indices outside the palette (256: none is).
  uint32_t ValidIndexCount() const { return FValidIndexCount; }

  bool HasBadIndices() const { return FBadIndexCount > 0; }
  void NoteBadIndex(uint8_t index) {
    if (FBadIndices.size() < MaxReportedBadIndices) FBadIndices.push_back(index);
    ++FBadIndexCount;
  }

  using TConvertRow = void (*)(TKQPNGRowConverter& self, const uint8_t* src, TKQColor* dst, uint64_t count,
                               ptrdiff_t step);

private:
  std::array<TKQColor, 256> FTable{};
  uint32_t FValidIndexCount = 256;
  bool FMissingPalette = false;
  TConvertRow FContiguous = nullptr;
  TConvertRow FStepped = nullptr;
  std::vector<uint8_t> FBadIndices;
  uint64_t FBadIndexCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Decompression

// zlib's inflate (the zlib wrapper, RFC 1950) over bytes in memory, delivering the decompressed
// bytes on request straight into the caller's buffer.
class TKQZLibInflater {
public:
  enum TResult : uint8_t {
    irComplete,  // every byte asked for was delivered
    irStreamEnd, // the stream ended first; Delivered() tells how many came
    irError,     // corrupt or truncated data, or no memory; ErrorText() has zlib's text
  };

  // The compressed bytes as pieces a source hands out when asked: an empty piece ends them. The
  // source may raise; the exception leaves Read as it is.
  using TSource = std::function<std::span<const uint8_t>()>;
  explicit TKQZLibInflater(TSource source);
  explicit TKQZLibInflater(std::span<const uint8_t> compressed);
  ~TKQZLibInflater();
  TKQZLibInflater(const TKQZLibInflater&) = delete;
  TKQZLibInflater& operator=(const TKQZLibInflater&) = delete;

  TResult Read(uint8_t* dst, uint64_t count);
  uint64_t Delivered() const { return FDelivered; }
  const std::string& ErrorText() const { return FErrorText; }

private:
  struct TState;
  std::unique_ptr<TState> FState;
  TSource FSource;
  bool FSourceDone = false;
  uint64_t FDelivered = 0;
  bool FEnded = false;
  std::string FErrorText;
};

// ---------------------------------------------------------------------------------------------
// Image data decoding

// Decodes the gathered image data into a bitmap already sized Width × Height: the rows, top row
// first, or the seven Adam7 passes. Rows the data does not reach are left as they are. When the
// bitmap carries a height plane, 16-bit images fill it too.
class TKQPNGImageDecoder {
public:
  // Most palette-index reports one image makes; the rest are only counted.
  static constexpr uint64_t MaxReportedBadIndices = TKQPNGRowConverter::MaxReportedBadIndices;

  struct TResult {
    bool Failed = false;        // corrupt or truncated compressed data
    std::string ErrorText;      // zlib's text when Failed
    bool Incomplete = false;    // the stream ended before the last row
    uint64_t RowsDecoded = 0;   // rows of the image (or of all passes) reconstructed
    uint64_t RowsTotal = 0;
    uint64_t BadIndexCount = 0; // palette-index problems met, reported or not
    uint64_t BadIndexReported = 0;
    uint64_t BadFilterCount = 0; // rows whose filter byte is none of the five filters (kept as stored)
    uint8_t FirstBadFilter = 0;
    uint64_t FirstBadFilterRow = 0; // its row in the order of the data (0 first, passes one after another)
  };

  // `onBadIndex` receives, as rows are converted, each palette index outside the palette of a 2-
  // or 8-bit indexed image, and for a 1-bit indexed image without a palette the first index of
  // each row; at most MaxReportedBadIndices calls.
  TKQPNGImageDecoder(const TKQPNGHeader& header, std::span<const TKQColor> palette,
                     std::function<void(int32_t index)> onBadIndex);

  TResult Decode(std::span<const uint8_t> compressed, TKQCustomBitmap& bitmap);
  // The compressed data as the inflater asks for it, piece by piece.
  TResult Decode(const TKQZLibInflater::TSource& source, TKQCustomBitmap& bitmap);

private:
  // The next rowLength bytes of the stream (a filter byte and the row's filtered bytes) into row.
  static bool InflateRow(TKQZLibInflater& inflater, uint8_t* row, uint64_t rowLength, TResult& result);
  // Undoes the row's filter against the row before it (already reconstructed, zeros for the first).
  void ReconstructRow(uint8_t* row, const uint8_t* prior, uint64_t rowLength, TResult& result) const;
  // `heights` (null when the bitmap carries none) receives the 16-bit grey or red samples.
  void ConvertRow(const uint8_t* row, uint64_t width, TKQColor* dst, uint16_t* heights, ptrdiff_t step,
                  TResult& result);
  void ReportBadIndex(int32_t index, TResult& result);
  void DecodeNonInterlaced(TKQZLibInflater& inflater, TKQCustomBitmap& bitmap, TResult& result);
  // The same rows with the inflating on this thread and the rows' reconstruction and conversion
  // on a borrowed one, through a few batches of rows; false (nothing done) without a thread.
  bool DecodeNonInterlacedPipelined(TKQZLibInflater& inflater, TKQCustomBitmap& bitmap, TResult& result);
  void ConvertImageRow(uint8_t* row, const uint8_t* prior, uint32_t y, TKQCustomBitmap& bitmap, TResult& result);
  void DecodeAdam7(TKQZLibInflater& inflater, TKQCustomBitmap& bitmap, TResult& result);

  TKQPNGHeader FHeader;
  TKQPNGRowConverter FConverter;
  std::function<void(int32_t)> FOnBadIndex;
  uint32_t FDistance;
  uint64_t FRowLength;
  KQBuffer<uint8_t> FCurrent;
  KQBuffer<uint8_t> FPrior;
};

// ---------------------------------------------------------------------------------------------
// The reader

class TKQBitmapNetworkGraphicImage : public TKQImageFileFormatBase<TKQBitmapNetworkGraphicImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapNetworkGraphicImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // The PNG, MNG or JNG signature, then the header pass; any other 8 bytes answer false.
  bool ValidateFormat() override;
  // The data pass: palette, transparency and image data, then the rows. MNG and JNG files are
  // refused here: nothing of theirs is decoded.
  void ReadData() override;
  // Writes the picture as PNG (KQImageFilePNGWriter: 8-bit grey, RGB or RGBA, or the 16-bit
  // heights as grey when the write options ask).
  void WriteData() override;
  bool CanWriteHeights16() const override { return true; }
  // "na"
  std::string GetImageInfo() override;
  // 16-bit heights, the piece and row buffers; all the image data when it is gathered.
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;
  // What decoding holds beside the picture (the batch budget counts it too).
  uint64_t DecodingBytes() const;

  // What the file said (valid after ValidateFormat).
  TKQPNGFileKind FileKind() const { return FFileKind; }
  const TKQPNGHeader& Header() const { return FHeader; }
  uint8_t BitsPerPixel() const { return FBitsPerPixel; }

protected:
  // The header pass: IHDR first, its checks, the description, then the ancillary chunks up to
  // IEND; the stream is left just after IHDR.
  bool ReadImageProperties() override;

private:
  // False when fewer than a chunk header's 8 bytes are left.
  bool ReadChunkHeader();
  // Into FChunkData, refused before anything is allocated when the length is past the data.
  // The chunk's data into FChunkData, or past it; checkCRC compares its CRC (a load error when
  // it differs), otherwise the CRC is skipped.
  void ReadChunkData(bool checkCRC = true);
  void SkipChunk(bool checkCRC = true);
  std::string PrintableChunkType() const;
  [[noreturn]] void RaiseBadChunkLength() const;
  // The CRC of the current chunk's type followed by `data`.
  uint32_t ChunkCRC(const uint8_t* data, uint32_t length) const;
  // Reads the CRC that follows the chunk's data; a mismatch with `computed` is one load error.
  void CompareChunkCRC(uint32_t computed);
  void SkipChunkCRC();

  bool ReadHeaderChunk();
  void CheckHeader() const;
  void DescribeImage();

  void ReadPalette();      // PLTE
  void ReadTransparency(); // tRNS
  void ReadBackground();   // bKGD
  // The next chunk of the data pass; false at its end (which stays its end).
  bool NextPassChunk();
  // PLTE, tRNS, bKGD read; any other chunk skipped, its CRC compared.
  void ReadPassChunk();
  // The image data read as the inflater needs it, from the IDAT chunk just met on through the
  // chunks that follow (each met in file order, as the pass meets them), through the file's
  // window and one piece buffer.
  TKQPNGImageDecoder::TResult DecodeStreamedImageData(TKQPNGImageDecoder& decoder);
  void StartImageChunk();
  std::span<const uint8_t> ReadImagePiece();
  std::span<const uint8_t> NextImagePiece();
  // A file whose PLTE, tRNS or bKGD comes after image data gathers all of it before decoding,
  // so that those chunks still apply to every row.
  void GatherImageData();  // IDAT
  TKQPNGImageDecoder::TResult DecodeGatheredImageData(TKQPNGImageDecoder& decoder);
  void ReportDecoding(const TKQPNGImageDecoder::TResult& r, const std::vector<int32_t>& badIndices);
  void ReleaseBuffers();
  // Clears the kept picture on spare threads when it is large enough to borrow some. False when
  // no thread was lent and nothing was done.
  bool ClearOnSpareThreads();

  TKQPNGFileKind FFileKind = pfkPNG;
  TKQPNGHeader FHeader;
  uint8_t FBitsPerPixel = 0;
  // the current chunk
  uint32_t FChunkLength = 0;
  char FChunkType[4] = {0, 0, 0, 0};
  TKQPNGChunkKind FChunkKind = ckUnkn;
  KQBuffer<uint8_t> FChunkData;
  bool FPaletteSeen = false;
  // the IDAT gatherer: every IDAT chunk's data in file order
  KQBuffer<uint8_t> FImageData;
  uint64_t FImageDataSize = 0;
  uint64_t FImageDataCapacity = 0;
  // Set by the header pass: a PLTE, tRNS or bKGD chunk follows image data.
  bool FLateColourChunks = false;
  // the streamed image data: what is left of the current IDAT chunk, its CRC so far
  bool FPassEnded = false;
  uint32_t FImageChunkLeft = 0;
  uint32_t FImageChunkCRC = 0;
  KQBuffer<uint8_t> FImagePiece;
};
