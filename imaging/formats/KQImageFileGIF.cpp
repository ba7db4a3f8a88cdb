#include "KQImageFileGIF.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KQBitmapLayerList.h"
#include "KQImageLimits.h"
#include "kqimagestrconsts.h"
#include "platform/Ascii.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Format.h"

using namespace kqimagestrconsts;

// ================================================================ LZW decoder

namespace {

constexpr uint32_t kTableSize = 4096;     // codes are at most 12 bits wide
constexpr uint32_t kNoPrevious = 4096;    // after a clear code: no string to extend yet
constexpr uint64_t kCopySlack = 16;       // a fast string copy may write this far past its end

// The next code at bit `bitPos`: eight bytes at a time, except in the last eight bytes of the input.
inline uint32_t PeekCode(const uint8_t* input, uint64_t inputSize, uint64_t bitPos, uint32_t mask) {
  const uint64_t byte = bitPos >> 3;
  uint64_t word = 0;
  if (byte + 8 <= inputSize) {
    word = LoadLE64(input + byte);
  } else if (byte < inputSize) {
    word = LoadLE(input + byte, size_t(inputSize - byte));
  }
  return uint32_t(word >> (bitPos & 7)) & mask;
}

// Copies n bytes of earlier output from `src` to `dst` (dst >= src + n, so the bytes read are
// never ones this copy writes). Needs kCopySlack bytes of room after dst + n: it moves 16 bytes at
// a time, through registers, and may leave garbage past dst + n that later strings overwrite.
inline void CopyStringFast(uint8_t* out, uint64_t src, uint64_t dst, uint32_t n) {
  uint8_t chunk[16];
  uint32_t i = 0;
  do {
    std::memcpy(chunk, out + src + i, 16);
    std::memcpy(out + dst + i, chunk, 16);
    i += 16;
  } while (i < n);
}

inline void CopyStringBytes(uint8_t* out, uint64_t src, uint64_t dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[dst + i] = out[src + i];
}

} // namespace

TKQGIFLZWOutcome DecodeGIFLZW(const uint8_t* input, int64_t inputSize, uint8_t* output, int64_t outputSize,
                              int32_t minCodeSize) {
  TKQGIFLZWOutcome r;
  if (inputSize <= 0 && outputSize <= 0) {
    r.Result = lzwInvalidBufferSize;
    return r;
  }
  if (inputSize <= 0) {
    r.Result = lzwInvalidInputBufferSize;
    return r;
  }
  if (outputSize <= 0) {
    r.Result = lzwInvalidOutputBufferSize;
    return r;
  }

  const uint32_t rootBits = uint32_t(std::clamp(minCodeSize, 2, 8));
  const uint32_t clearCode = 1u << rootBits;
  const uint32_t endCode = clearCode + 1;

  // Every string of the table was written to the output once already (the previous string
  // followed by the first byte of the next one), so an entry is just where that copy starts and
  // how long it is: decoding a code is one copy from earlier output, with no stack to unwind.
  // Roots (codes below the clear code) are their own single byte and need no entry.
  uint64_t entryPos[kTableSize];
  uint16_t entryLen[kTableSize];

  uint32_t codeSize = rootBits + 1;
  uint32_t codeMask = (1u << codeSize) - 1;
  uint32_t nextFree = clearCode + 2;
  // A stream that does not begin with a clear code starts in the same state as after one.
  uint32_t previous = kNoPrevious;
  uint64_t prevPos = 0;
  uint32_t prevLen = 0;

  const uint64_t inSize = uint64_t(inputSize);
  const uint64_t outSize = uint64_t(outputSize);
  const uint64_t totalBits = inSize * 8;
  uint64_t bitPos = 0;
  uint64_t p = 0;

  // A code is taken as soon as the bits it needs are there.
  while (p < outSize && bitPos + codeSize <= totalBits) {
    const uint32_t code = PeekCode(input, inSize, bitPos, codeMask);
    bitPos += codeSize;

    if (code == endCode) break;
    if (code == clearCode || code > nextFree || (code == nextFree && previous == kNoPrevious)) {
      // A code that names no string yet cannot be decoded; it restarts the table like a clear.
      if (code != clearCode) ++r.InvalidCodes;
      codeSize = rootBits + 1;
      codeMask = (1u << codeSize) - 1;
      nextFree = clearCode + 2;
      previous = kNoPrevious;
      continue;
    }

    const uint64_t left = outSize - p;
    uint32_t n;
    if (code < clearCode) {
      n = 1;
      output[p] = uint8_t(code);
    } else if (code < nextFree) {
      n = entryLen[code];
      const uint64_t src = entryPos[code];
      if (n > left) {
        CopyStringBytes(output, src, p, left);
        p += left;
        r.Result = lzwOutputTooSmall;
        break;
      }
      if (p + n + kCopySlack <= outSize)
        CopyStringFast(output, src, p, n);
      else
        CopyStringBytes(output, src, p, n);
    } else {
      // The code being defined by this very step: the previous string and its own first byte.
      n = prevLen + 1;
      if (n > left) {
        CopyStringBytes(output, prevPos, p, std::min<uint64_t>(prevLen, left));
        p += left;
        r.Result = lzwOutputTooSmall;
        break;
      }
      if (p + n + kCopySlack <= outSize)
        CopyStringFast(output, prevPos, p, prevLen);
      else
        CopyStringBytes(output, prevPos, p, prevLen);
      output[p + prevLen] = output[prevPos];
    }

    if (previous != kNoPrevious && nextFree < kTableSize) {
      // The new entry is the previous string plus this one's first byte, which follows it.
      entryPos[nextFree] = prevPos;
      entryLen[nextFree] = uint16_t(prevLen + 1);
      if (nextFree == codeMask && codeSize < 12) {
        ++codeSize;
        codeMask = (1u << codeSize) - 1;
      }
      ++nextFree; // at 4096 the table is full until the next clear code
    }
    previous = code;
    prevPos = p;
    prevLen = n;
    p += n;
  }

  r.Written = int64_t(p);
  return r;
}

// ================================================================ index to colour

TKQGIFRowConverter::TKQGIFRowConverter(const TKQColorList& palette, bool localTable, bool interlaced,
                                       bool transparent, uint8_t transparentIndex, TKQColor fill)
    : FTransparent(transparent), FTransparentIndex(transparentIndex), FFill(fill) {
  const int32_t count = std::clamp(palette.Count(), 0, 256);
  FPaletteCount = uint32_t(count);
  TKQColor outside = clrTransparent;
  if (interlaced && count > 0) {
    if (localTable)
      FKeepPrevious = count < 256;
    else
      outside = palette.Data()[count - 1];
  }
  for (int32_t i = 0; i < 256; ++i) FTable[size_t(i)] = i < count ? palette.Data()[i] : outside;
  // The stateful path applies transparency per pixel; the table path has it built in.
  if (transparent && !FKeepPrevious) FTable[transparentIndex].Alpha = 0;
}

void TKQGIFRowConverter::Convert(const uint8_t* indices, int32_t count, int32_t width, TKQColor* row) {
  count = std::clamp(count, 0, width);
  if (!FKeepPrevious) {
    const TKQColor* table = FTable.data();
    for (int32_t x = 0; x < count; ++x) row[x] = table[indices[x]];
  } else {
    for (int32_t x = 0; x < count; ++x) {
      const uint8_t i = indices[x];
      TKQColor c = i < FPaletteCount ? FTable[i] : FPrevious;
      FPrevious = c;
      if (FTransparent && i == FTransparentIndex) c.Alpha = 0;
      row[x] = c;
    }
  }
  for (int32_t x = count; x < width; ++x) row[x] = FFill;
}

// ================================================================ reader

namespace {

const char* const kLoadingLocalPalette = "Chargement de la palette Locale";
const char* const kFramesDropped = "Image #%d et suivantes ignorées : %s";
const char* const kFrameDataEnded = "Image #%d : les données s'arrêtent après %lld pixels sur %lld";
const char* const kNoImage = "aucune image avant la fin du fichier";

constexpr uint8_t kTrailer = 0x3B;    // ';'
constexpr uint8_t kImage = 0x2C;      // ','
constexpr uint8_t kExtension = 0x21;  // '!'
constexpr uint8_t kPlainText = 0x01;
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint8_t kComment = 0xFE;
constexpr uint8_t kApplication = 0xFF;

} // namespace

const TKQImageFileDescriptor& TKQBitmapGIFImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "GIF", .Desc = "Graphic Interchange Format", .FileMask = "*.gif", .Version = "---", .FormatCode = 4,
      .Extensions = {{"gif", "Graphics Interchange Format"}}};
  return descriptor;
}

TKQBitmapGIFImage::~TKQBitmapGIFImage() = default;

std::string TKQBitmapGIFImage::GetImageInfo() { return "Format de fichier : " + DataFormatDesc().Name() + "\r\n"; }

// ---------------------------------------------------------------- header

bool TKQBitmapGIFImage::ValidateFormat() {
  TKQCustomBufferedStream& s = *DataStream();
  char header[6] = {};
  const int64_t got = s.Read(header, 6);
  std::string signature(header, size_t(std::clamp<int64_t>(got, 0, 3)));
  for (char& c : signature) c = AsciiUpperChar(c);
  if (signature != "GIF") throw Exception(Format(rsbadsignature(), signature));
  const std::string version(header + 3, size_t(std::clamp<int64_t>(got - 3, 0, 3)));
  if (version != "87a" && version != "89a") throw Exception(rsunknownversion());
  DataFormatDesc().SetVersion(version);
  return ReadImageProperties();
}

bool TKQBitmapGIFImage::ReadImageProperties() {
  uint8_t screen[7] = {};
  DataStream()->Read(screen, 7);
  const int32_t width = LoadLE16(screen);
  const int32_t height = LoadLE16(screen + 2);
  if (width < 1 || height < 1) RaiseInvalidImageHeader(Format(rsbadimagesize(), width, height));
  FScreenWidth = width;
  FScreenHeight = height;
  FScreenFlags = screen[4];
  FGlobalTable = (screen[4] & 0x80) != 0;
  FBackgroundIndex = screen[5];
  ImageDescription().Init(width, height, 8);
  return true;
}

// ---------------------------------------------------------------- data

void TKQBitmapGIFImage::ReadData() {
  TKQCustomBufferedStream& s = *DataStream();
  // The screen is only as large as the frames the rest of the file could cover.
  AllocatePicture(FScreenWidth, FScreenHeight, KQDataBound::Lzw(BytesLeft()));
  Layers().Clear();
  ResetProgress(Width(), Height());
  OpenProgressSection(0, "");
  Layers().SetBackgroundColor(clrTransparent);

  if (FGlobalTable) {
    ReadColorTable(FGlobalPalette, FScreenFlags & 7, rsloadingpalette());
    if (FBackgroundIndex < FGlobalPalette->Count())
      Layers().SetBackgroundColor(FGlobalPalette->GetColor(FBackgroundIndex));
  }

  FFrame = TFrame{0, 0, FScreenWidth, FScreenHeight, false, false};
  FTransparent = false;
  FFirstLayer = Layers().AddNew();
  FFrameNumber = 0;
  FLayerPixels = uint64_t(FFirstLayer->Bitmap().Width()) * uint64_t(FFirstLayer->Bitmap().Height());
  FFramesDropped = false;
  FImageMet = false;

  // The end of the data counts as the trailer.
  bool done = false;
  while (!done && !s.EndOfStream()) {
    const uint8_t block = s.ReadByte();
    switch (block) {
    case kTrailer:
      done = true;
      break;
    case 0:
      // Padding: up to and including the next non-zero byte.
      while (!s.EndOfStream() && s.ReadByte() == 0) {
      }
      break;
    case kImage:
      ReadFrame();
      break;
    case kExtension:
      ReadExtensions();
      break;
    default:
      // An unknown block: up to and including the next zero byte.
      while (!s.EndOfStream() && s.ReadByte() != 0) {
      }
      break;
    }
  }

  // A file cut before its first image (in the screen descriptor, the palette or the extensions)
  // still gives the blank screen, but says so.
  if (!FImageMet) AddLoadError(kNoImage);
  ReportLoadErrors();
  ImageDescription().SetFrameCount(Layers().Count());
  CloseProgressSection(false);
  FGlobalPalette.reset();
  FLocalPalette.reset();
  // The first frame at its own place on the screen; what lies outside the screen is clipped.
  const TKQBitmapLayerItem& first = *Layers().GetItem(0);
  PutImage(first.Bitmap(), 0, 0, first.Bitmap().Width(), first.Bitmap().Height(), first.Left(), first.Top(), 0, 0,
           255, 0, 2, 5);
}

void TKQBitmapGIFImage::ReadColorTable(std::unique_ptr<TKQColorList>& palette, uint8_t sizeCode,
                                       const std::string& text) {
  TKQCustomBufferedStream& s = *DataStream();
  const int32_t count = 2 << (sizeCode & 7);
  if (!palette)
    palette = std::make_unique<TKQColorList>();
  else
    palette->Clear();
  palette->Reserve(count);
  OpenProgressSection(100, text);
  const float share = 100.0f / float(count);
  for (int32_t i = 0; i < count; ++i) {
    uint8_t rgb[3] = {};
    s.Read(rgb, 3);
    palette->Add(TKQColor::Create(rgb[0], rgb[1], rgb[2]));
    StepProgress(float(i) * share, 0, 1, false);
  }
  CloseProgressSection(false);
}

// ---------------------------------------------------------------- frames

void TKQBitmapGIFImage::ReadFrame() {
  TKQCustomBufferedStream& s = *DataStream();
  FImageMet = true;
  uint8_t d[9] = {};
  s.Read(d, 9);
  int32_t width = LoadLE16(d + 4);
  int32_t height = LoadLE16(d + 6);
  if (width == 0 || height == 0) {
    width = FScreenWidth;
    height = FScreenHeight;
  }
  // Never larger than the screen (the frame's offset is not taken into account).
  width = std::min(width, FScreenWidth);
  height = std::min(height, FScreenHeight);
  FFrame = TFrame{LoadLE16(d), LoadLE16(d + 2), width, height, (d[8] & 0x80) != 0, (d[8] & 0x40) != 0};
  if (FFrame.LocalTable) ReadColorTable(FLocalPalette, d[8] & 7, kLoadingLocalPalette);

  const int32_t minCodeSize = std::clamp<int32_t>(s.ReadByte(), 2, 8);
  const int64_t dataStart = s.GetPosition();
  const int64_t inputSize = MeasureSubBlocks();
  // Once frames have been dropped for the limit the rest are passed over too.
  if (FFramesDropped) return;
  uint64_t oldPixels = 0;
  if (FFrameNumber < Layers().Count()) {
    const TKQCustomBitmap& old = Layers().GetItem(FFrameNumber)->Bitmap();
    oldPixels = uint64_t(old.Width()) * uint64_t(old.Height());
  }
  // All the layers count against the pixel limit together; a frame above 16 Mpx needs LZW data
  // that can cover it.
  TKQPictureRequest request{uint64_t(width), uint64_t(height), KQDataBound::Lzw(uint64_t(inputSize))};
  request.HeldPixels = FLayerPixels - std::min(FLayerPixels, oldPixels);
  const std::string refusal = PictureRequestRefusal(request);
  if (!refusal.empty()) {
    // The first frame is the picture: without it the file cannot load.
    if (FFrameNumber == 0) RaiseInvalidImageData(refusal);
    AddLoadError(Format(kFramesDropped, FFrameNumber, refusal));
    FFramesDropped = true;
    return;
  }

  const float rowStep = 100.0f / float(height);
  OpenProgressSection(100, Format(rsdecompressframedata(), FFrameNumber));

  if (FFrameNumber > 0 && Layers().Count() - 1 < FFrameNumber) Layers().AddNew();
  TKQBitmapLayerItem& item = *Layers().GetItem(FFrameNumber);
  if (FDisposalCode <= dmRestore) item.SetDisposal(FDisposalCode);
  // An item taken over from a frame that failed starts clean.
  item.SetFailed(false);
  item.SetLeft(FFrame.Left);
  item.SetTop(FFrame.Top);
  item.SetDelay(FDelay == 0 ? 100 : int32_t(FDelay) * 10);

  // Buffers are zero-filled lazily by the system, so a request is measured against memory that
  // the earlier ones have not taken yet: the whole load (screen, other layers, this frame's
  // indices and data) is checked at once.
  const uint64_t held = uint64_t(Width()) * uint64_t(Height()) * 4 + Layers().StorageBytes();
  request.HeldBytes = held - std::min(held, oldPixels * 4);
  request.ExtraBytes = uint64_t(width) * uint64_t(height) + uint64_t(inputSize);
  AllocatePicture(item.Bitmap(), request);
  FLayerPixels = FLayerPixels - std::min(FLayerPixels, oldPixels) + uint64_t(width) * uint64_t(height);
  KQBuffer<uint8_t> input = KQAllocBuffer<uint8_t>(uint64_t(inputSize));
  s.Seek(dataStart, soBeginning);
  ReadSubBlocks(input.get(), inputSize);
  if (inputSize == 0) {
    // A frame without image data. The decoder is never given an empty output: a frame has at
    // least one pixel.
    AddLoadError(Format(rsgifinvalidinputbuffersize(), FFrameNumber));
    MarkFailed(item);
    CloseProgressSection(false);
    return;
  }
  const int64_t outputSize = int64_t(width) * height;
  KQBuffer<uint8_t> output = KQAllocBuffer<uint8_t>(uint64_t(outputSize));

  const TKQGIFLZWOutcome r = DecodeGIFLZW(input.get(), inputSize, output.get(), outputSize, minCodeSize);
  // One message per frame, however many bad codes it held (they all say the same).
  if (r.InvalidCodes > 0) AddLoadError(Format(rslzwinvalidinput(), FFrameNumber));
  // With both buffers non-empty the decoder either fits the data or runs out of output.
  if (r.Result == lzwOutputTooSmall) {
    AddLoadError(Format(rslzwoutputbuffertoosmall(), FFrameNumber));
    // The frame is dropped and its number given to the next one (never below the first).
    FFrameNumber = std::max(FFrameNumber - 1, 0);
  } else if (ConvertIndices(item, output.get(), r.Written, rowStep)) {
    SetFrameDescription(item);
    // Data that stops before the frame is full leaves the rest in the background colour.
    if (r.Written < outputSize) AddLoadError(Format(kFrameDataEnded, FFrameNumber, r.Written, outputSize));
    if (r.InvalidCodes > 0 || r.Written < outputSize) MarkFailed(item);
    ++FFrameNumber;
  } else {
    MarkFailed(item);
  }
  CloseProgressSection(false);
}

int64_t TKQBitmapGIFImage::MeasureSubBlocks() {
  TKQCustomBufferedStream& s = *DataStream();
  int64_t total = 0;
  while (!s.EndOfStream()) {
    const int64_t size = s.ReadByte();
    if (size == 0) break;
    const int64_t present = std::clamp<int64_t>(s.StreamSize() - s.GetPosition(), 0, size);
    total += present;
    s.SkipBytes(present);
    if (present < size) break;
  }
  return total;
}

void TKQBitmapGIFImage::ReadSubBlocks(uint8_t* data, int64_t size) {
  TKQCustomBufferedStream& s = *DataStream();
  int64_t done = 0;
  while (!s.EndOfStream()) {
    const int64_t blockSize = s.ReadByte();
    if (blockSize == 0) break;
    const int64_t want = std::min(blockSize, size - done);
    const int64_t got = want > 0 ? s.Read(data + done, want) : 0;
    done += got;
    if (got < blockSize) break;
  }
}

bool TKQBitmapGIFImage::ConvertIndices(TKQBitmapLayerItem& item, const uint8_t* indices, int64_t written,
                                       float rowStep) {
  TKQCustomBitmap& frame = item.Bitmap();
  const TKQColorList* palette = nullptr;
  if (FFrame.LocalTable)
    palette = FLocalPalette.get();
  else if (FGlobalTable)
    palette = FGlobalPalette.get();
  else
    palette = FLocalPalette.get(); // the table of an earlier frame
  if (!palette || palette->Count() == 0) {
    frame.Clear(Layers().BackgroundColor());
    AddLoadError(rsemptycolormap());
    return false;
  }

  // Pixels the data did not reach keep the colour the frame is cleared to.
  TKQGIFRowConverter converter(*palette, FFrame.LocalTable, FFrame.Interlaced, FTransparent, FTransparentIndex,
                               Layers().BackgroundColor());
  const int32_t width = frame.Width();
  int64_t dataRow = 0;
  ForEachGIFRow(frame.Height(), FFrame.Interlaced, [&](int32_t y, int32_t step) {
    const int64_t start = dataRow * width;
    const int64_t count = std::clamp<int64_t>(written - start, 0, width);
    converter.Convert(indices + start, int32_t(count), width, frame.GetScanLine(y));
    ++dataRow;
    StepProgress(rowStep * float(step), 0, 1, false);
  });
  return true;
}

void TKQBitmapGIFImage::SetFrameDescription(TKQBitmapLayerItem& item) {
  TKQRawImageDescription& desc = item.Bitmap().ImageDescription();
  desc.SetInterlaced(FFrame.Interlaced);
  desc.SetHasAlpha(FTransparent);
  if (!FTransparent) return;
  // An index past the palette is common in real files: the colour then stays transparent black.
  TKQColor colour = clrTransparent;
  if (FGlobalTable)
    colour = FGlobalPalette->GetColorOr(FTransparentIndex, clrTransparent);
  else if (FFrame.LocalTable)
    colour = FLocalPalette->GetColorOr(FTransparentIndex, clrTransparent);
  desc.SetTransparentColor(colour);
}

void TKQBitmapGIFImage::MarkFailed(TKQBitmapLayerItem& item) {
  item.SetFailed(true);
  item.SetDelay(1);
}

// ---------------------------------------------------------------- extensions

void TKQBitmapGIFImage::ReadExtensions() {
  TKQCustomBufferedStream& s = *DataStream();
  // The block loop has just read the introducer of the first extension.
  bool introduced = true;
  while (!s.EndOfStream()) {
    const uint8_t label = s.ReadByte();
    if (label == kExtension) {
      introduced = true;
      continue;
    }
    if (label == 0) continue;
    if (label == kImage || label == kTrailer) {
      // Both belong to the block loop.
      s.StepBack(1);
      return;
    }
    switch (label) {
    case kPlainText:
      ReadPlainText();
      break;
    case kGraphicControl:
      ReadGraphicControl();
      break;
    case kComment:
      ReadComment();
      break;
    case kApplication:
      ReadApplication();
      break;
    default:
      // An extension of a kind not read here: its sub-blocks are passed over. A stray byte
      // between extensions is passed over alone.
      if (introduced) SkipSubBlocks();
      break;
    }
    introduced = false;
  }
}

void TKQBitmapGIFImage::ReadPlainText() {
  TKQCustomBufferedStream& s = *DataStream();
  s.ReadByte(); // block size
  uint8_t header[12];
  s.Read(header, 12);
  ReadSubBlockLines(FFirstLayer->Comments());
}

void TKQBitmapGIFImage::ReadGraphicControl() {
  TKQCustomBufferedStream& s = *DataStream();
  s.ReadByte(); // block size
  uint8_t d[4] = {};
  s.Read(d, 4);
  FDisposalCode = uint8_t((d[0] >> 2) & 7);
  FTransparent = (d[0] & 1) != 0;
  FDelay = LoadLE16(d + 1);
  FTransparentIndex = d[3];
  s.ReadByte(); // terminator
}

void TKQBitmapGIFImage::ReadComment() { ReadSubBlockLines(FFirstLayer->Comments()); }

void TKQBitmapGIFImage::ReadApplication() {
  TKQCustomBufferedStream& s = *DataStream();
  s.ReadByte(); // block size, 11 for an identifier and an authentication code
  uint8_t identifier[11] = {};
  s.Read(identifier, 11);
  // The looping data of NETSCAPE2.0 and every other application's data are not interpreted.
  SkipSubBlocks();
}

void TKQBitmapGIFImage::ReadSubBlockLines(std::vector<std::string>& lines) {
  TKQCustomBufferedStream& s = *DataStream();
  while (!s.EndOfStream()) {
    const uint8_t size = s.ReadByte();
    if (size == 0) break;
    char text[256];
    const int64_t got = s.Read(text, size);
    lines.emplace_back(text, size_t(got));
  }
  lines.emplace_back();
}

void TKQBitmapGIFImage::SkipSubBlocks() {
  TKQCustomBufferedStream& s = *DataStream();
  while (!s.EndOfStream()) {
    const int64_t size = s.ReadByte();
    if (size == 0) break;
    const int64_t present = std::clamp<int64_t>(s.StreamSize() - s.GetPosition(), 0, size);
    s.SkipBytes(present);
  }
}

uint64_t TKQBitmapGIFImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  uint64_t need = TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(fileName.c_str(), "rb"), &std::fclose);
  if (!file) return need;
  std::FILE* f = file.get();
  const auto skipSubBlocks = [f] {
    uint64_t total = 0;
    for (int size; (size = std::fgetc(f)) > 0;) {
      if (std::fseek(f, size, SEEK_CUR) != 0) break;
      total += uint64_t(size);
    }
    return total;
  };
  // Past the signature, the screen and its colour table, as the reader reads them.
  if (std::fseek(f, 13 + (FGlobalTable ? 3 * (2 << (FScreenFlags & 7)) : 0), SEEK_SET) != 0) return need;
  const uint64_t limit = GetMaxPicturePixels();
  uint64_t layerPixels = 0, largestFrame = 0;
  for (int block; (block = std::fgetc(f)) != EOF && block != kTrailer;) {
    if (block == kImage) {
      uint8_t d[9] = {};
      if (std::fread(d, 1, 9, f) != 9) break;
      uint64_t width = LoadLE16(d + 4), height = LoadLE16(d + 6);
      if (width == 0 || height == 0) {
        width = uint64_t(FScreenWidth);
        height = uint64_t(FScreenHeight);
      }
      const uint64_t pixels = std::min<uint64_t>(width, uint64_t(FScreenWidth)) * std::min<uint64_t>(height, uint64_t(FScreenHeight));
      if ((d[8] & 0x80) != 0 && std::fseek(f, 3 * (2 << (d[8] & 7)), SEEK_CUR) != 0) break;
      if (std::fgetc(f) == EOF) break; // the LZW code size
      const uint64_t data = skipSubBlocks();
      // Frames past the pixel limit are dropped, not held.
      if (limit != 0 && layerPixels + pixels > limit) break;
      layerPixels += pixels;
      largestFrame = std::max(largestFrame, pixels + data);
    } else if (block == kExtension) {
      if (std::fgetc(f) == EOF) break; // the label
      skipSubBlocks();
    } else {
      // Padding up to and including the next non-zero byte, an unknown block up to and including
      // the next zero byte, as the reader passes them.
      for (int c; (c = std::fgetc(f)) != EOF && (c == 0) == (block == 0);) {
      }
    }
  }
  // Each frame is a layer of 4 bytes a pixel beside the screen; one frame's indices and LZW data
  // are held while it is decoded.
  return KQAddSat(KQAddSat(need, KQMulSat(layerPixels, 4)), largestFrame);
}
