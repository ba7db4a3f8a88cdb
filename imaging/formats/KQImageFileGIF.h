#pragma once
// GIF 87a and 89a: the reader for still and animated pictures. Every frame is decoded by the
// unit's own LZW decoder into a frame bitmap kept in the bitmap's Layers, with its position,
// delay and disposal; the first frame is then drawn onto the reader's own pixels.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KQColor.h"
#include "KQColorList.h"
#include "KQImageFileIO.h"

// What the animation does with a frame's area before the next frame.
enum TKQGIFDisposalFlag : uint8_t {
  dmNone = 0,
  dmKeep = 1,
  dmErase = 2,
  dmRestore = 3,
};

// ================================================================ LZW decoder

// Results of DecodeGIFLZW; the numbers are those the reader's messages are chosen by.
enum TKQGIFLZWResult : int32_t {
  lzwOk = 0,
  // The data hold more pixels than the frame: a string did not fit in what was left of the output.
  lzwOutputTooSmall = 2,
  // (4 would be a string past a decoding stack: this decoder has none, every string is one copy.)
  lzwInvalidBufferSize = 5,       // no input and no output
  lzwInvalidInputBufferSize = 6,  // no input
  lzwInvalidOutputBufferSize = 7, // no output
};

struct TKQGIFLZWOutcome {
  TKQGIFLZWResult Result = lzwOk;
  // Index bytes written from the start of the output.
  int64_t Written = 0;
  // Codes that named no string yet (above the next free code, or equal to it with no previous
  // string); each was taken as a clear code.
  int64_t InvalidCodes = 0;
};

// Decodes the GIF variant of LZW (codes packed least significant bit first, variable width from
// minCodeSize + 1 up to 12 bits) from `input` into `output`. minCodeSize is brought into 2..8.
// Decoding stops at the end code, when the input or the output is used up, or when a string does
// not fit (lzwOutputTooSmall, the output then holding what fitted). Bytes of the output past
// Written keep their value. No allocation; the tables live on the stack.
TKQGIFLZWOutcome DecodeGIFLZW(const uint8_t* input, int64_t inputSize, uint8_t* output, int64_t outputSize,
                              int32_t minCodeSize);

// ================================================================ index to colour

// Rows of a frame in the order the data holds them: top to bottom, or the four interlaced passes
// (from row 0 by 8, from 4 by 8, from 2 by 4, from 1 by 2). f(row, step) is called once per row;
// `step` is the pass's row step (1 when not interlaced).
template <typename F>
void ForEachGIFRow(int32_t height, bool interlaced, F&& f) {
  if (!interlaced) {
    for (int32_t y = 0; y < height; ++y) f(y, 1);
    return;
  }
  static constexpr int32_t kStart[4] = {0, 4, 2, 1};
  static constexpr int32_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t y = kStart[pass]; y < height; y += kStep[pass]) f(y, kStep[pass]);
}

// Turns rows of palette indices into colours.
//   index below the palette's size: that entry;
//   index not below it: transparent black in a frame stored top to bottom; in an interlaced
//   frame the previous pixel's colour (transparent black before the first) when the palette is
//   the frame's own table, else the palette's last entry.
// With the transparent flag, a pixel whose index is the transparent index gets alpha 0.
class TKQGIFRowConverter {
public:
  // `palette` holds at least one colour; `fill` is the colour of pixels the data did not reach.
  TKQGIFRowConverter(const TKQColorList& palette, bool localTable, bool interlaced, bool transparent,
                     uint8_t transparentIndex, TKQColor fill);

  // Converts the first `count` indices (0..width) of one data row into `row`, in data order;
  // the rest of the row's `width` pixels get the fill colour.
  void Convert(const uint8_t* indices, int32_t count, int32_t width, TKQColor* row);

private:
  std::array<TKQColor, 256> FTable{};
  // Indices past the palette take the previous pixel's colour.
  bool FKeepPrevious = false;
  uint32_t FPaletteCount = 0;
  bool FTransparent = false;
  uint8_t FTransparentIndex = 0;
  TKQColor FPrevious = clrTransparent;
  TKQColor FFill = clrTransparent;
};

// ================================================================ reader

class TKQBitmapGIFImage : public TKQImageFileFormatBase<TKQBitmapGIFImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapGIFImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // Signature "GIF" (any case) and version 87a or 89a, then the logical screen.
  bool ValidateFormat() override;
  // Palettes, extensions and frames until the trailer; every frame becomes a layer item and the
  // first one is drawn onto this bitmap's pixels at its own position.
  void ReadData() override;
  // "Format de fichier : GIF" and a line break.
  std::string GetImageInfo() override;
  // Every frame (a walk over the file's blocks, no pixel decoded) and the largest frame's indices
  // and data beside them.
  uint64_t LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const override;

  // The logical screen (valid after ValidateFormat).
  int32_t ScreenWidth() const { return FScreenWidth; }
  int32_t ScreenHeight() const { return FScreenHeight; }
  bool HasGlobalColorTable() const { return FGlobalTable; }
  uint8_t BackgroundIndex() const { return FBackgroundIndex; }

protected:
  bool ReadImageProperties() override;

private:
  struct TFrame {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    bool LocalTable = false;
    bool Interlaced = false;
  };

  void ReadColorTable(std::unique_ptr<TKQColorList>& palette, uint8_t sizeCode, const std::string& text);
  void ReadFrame();
  void ReadExtensions();
  void ReadPlainText();
  void ReadGraphicControl();
  void ReadComment();
  void ReadApplication();
  // Sub-blocks up to the size-0 one or the end of the data; each one's bytes as a line, then an
  // empty line.
  void ReadSubBlockLines(std::vector<std::string>& lines);
  void SkipSubBlocks();
  // Bytes the data sub-blocks from the cursor hold (the part of each present in the file).
  int64_t MeasureSubBlocks();
  void ReadSubBlocks(uint8_t* data, int64_t size);
  // Index rows into the item's bitmap; false (frame abandoned) when no palette is available.
  bool ConvertIndices(TKQBitmapLayerItem& item, const uint8_t* indices, int64_t written, float rowStep);
  void SetFrameDescription(TKQBitmapLayerItem& item);
  static void MarkFailed(TKQBitmapLayerItem& item);

  int32_t FScreenWidth = 0;
  int32_t FScreenHeight = 0;
  uint8_t FScreenFlags = 0;
  uint8_t FBackgroundIndex = 0;
  bool FGlobalTable = false;

  std::unique_ptr<TKQColorList> FGlobalPalette;
  std::unique_ptr<TKQColorList> FLocalPalette;
  TFrame FFrame;

  // Graphic control: stays in force until the next graphic control extension.
  bool FTransparent = false;
  uint8_t FTransparentIndex = 0;
  uint8_t FDisposalCode = 0;
  uint16_t FDelay = 0;

  int32_t FFrameNumber = 0;
  TKQBitmapLayerItem* FFirstLayer = nullptr;
  // Pixels of all the layer bitmaps, against the pixel limit.
  uint64_t FLayerPixels = 0;
  // A frame went past the limit: it and the ones after it are not decoded.
  bool FFramesDropped = false;
  bool FImageMet = false; // an image descriptor has been read
};
