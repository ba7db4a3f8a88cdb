/*
 * Decodes the Netpbm formats into 32-bit pixels, and into a 16-bit height plane when samples are
 * floats or wider than a byte. ValidateFormat checks the signature, has one of three header
 * readers fill the F fields, and describes the image. ReadData relies on those fields and takes
 * the raster from where the stream then stands, so it must follow a successful ValidateFormat. It
 * compares the claimed size with the bytes left, allocates, and passes control to the text or the
 * binary reader. A foreign signature gives false, while malformed headers and short rasters raise.
 */
#include "KQImageFilePPM.h"
#include "KQImageLimits.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "kqimagestrconsts.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Math.h"

using namespace kqimagestrconsts;

namespace {

const char* const kInvalidNumber = "Lecture d'un nombre invalide : ";
const char* const kDataEnded = "Fin prématurée des données de l'image";
// ReadBinaryRaster takes this wording for two samples or more and the next one for exactly one;
// both expect the count as a long long.
const char* const kNonFiniteSamples = "%lld échantillons non finis ramenés à 0 ou 65535";
const char* const kOneNonFiniteSample = "%lld échantillon non fini ramené à 0 ou 65535";
const char* const kPamWidth = "Portable Arbitrary Map : En-tête \"WIDTH\" invalide";
const char* const kPamHeight = "Portable Arbitrary Map : En-tête \"HEIGHT\" invalide";
const char* const kPamDepth = "Portable Arbitrary Map : En-tête \"DEPTH\" invalide";
const char* const kPamMaxVal = "Portable Arbitrary Map : En-tête \"MAXVAL\" invalide";
const char* const kPamTupleType = "Portable Arbitrary Map : En-tête \"TUPLETYPE\" invalide";
const char* const kPamEndHeader = "Portable Arbitrary Map : En-tête \"ENDHDR\" invalide";
const char* const kPamUnknownTuple = "Portable Arbitrary Map : Type de tuple non supporté : %s";
const char* const kPamBadDepth = "Portable Arbitrary Map : Profondeur %d incompatible avec le type de tuple \"%s\"";
const char* const kPamDepthUnsupported = "Portable Arbitrary Map : Profondeur non supportée : %d";
const char* const kPamMaxValUnsupported = "Portable Arbitrary Map : Valeur maximale non supportée : %d";

// Netpbm's own limit for a sample; larger maxima cannot be stored in two bytes.
constexpr int32_t kMaxPamValue = 65535;
// A header word longer than this is no number nor keyword; only this much of it is kept (for the
// message), so a file of one endless word costs no memory.
constexpr size_t kMaxTokenLength = 256;

// Vertical tab and form feed are not in the set, so they become part of a word.
constexpr bool IsBlank(uint8_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// The next byte, or false at the end of the data.
inline bool NextByte(TKQCustomBufferedStream& s, uint8_t& c) {
  // The end is tested before the read, so `c` keeps its former value once the data has run out.
  if (s.EndOfStream()) return false;
  c = s.ReadByte();
  return true;
}

// Decimal integer of a whole word: an optional sign, then digits, within 32 bits.
bool ParseInt32(const std::string& token, int32_t& value) {
  // std::from_chars takes a leading minus but no plus, so one plus is passed by hand; a second one
  // is refused, as is a plus with nothing after it.
  const char* first = token.data();
  const char* last = first + token.size();
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return false;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Both tests are needed: "12a" parses as 12 but stops before the end of the word, and 2147483648
  // reaches the end but sets an out-of-range error.
  return ec == std::errc() && end == last;
}

// The scale factor of a float map: a decimal number with "." as separator; anything else is 0.
double ParseScale(const std::string& token) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (first != last && *first == '+') ++first;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // A failed parse and a true zero look alike to the caller, and ReadFloatMapHeader reads both as
  // little-endian.
  if (ec != std::errc() || end != last) return 0.0;
  return value;
}

// Depth serves twice: a typed header must declare exactly this DEPTH, and ChannelsOf hands it to
// the row decoders as samples per pixel.
struct TTupleInfo {
  const char* Name;
  TKQPAMTupleKind Kind;
  int32_t Depth;
};
// Black and white tuples are decoded like grey ones, one sample per byte through the scale table.
// With MAXVAL 1 a sample of 1 becomes 1 × 255 / 1 = 255, white, whereas a set bit in P1 or P4 is
// black.
constexpr TTupleInfo kTuples[] = {
    {"BLACKANDWHITE", ptkBlackAndWhite, 1},
    {"GRAYSCALE", ptkGrayscale, 1},
    {"RGB", ptkRGB, 3},
    {"BLACKANDWHITE_ALPHA", ptkBlackAndWhiteAlpha, 2},
    {"GRAYSCALE_ALPHA", ptkGrayscaleAlpha, 2},
    {"RGB_ALPHA", ptkRGBAlpha, 4},
};

int32_t ChannelsOf(TKQPAMTupleKind kind) {
  for (const auto& t : kTuples)
    if (t.Kind == kind) return t.Depth;
  // Only a kind outside the table, such as ptkNone, ends here. A P7 header that was accepted has
  // set a listed kind, which matters because ReadData divides by a row size built from this count.
  return 0;
}

// 255 × v div max for a sample already within 0..max.
inline uint8_t ScaleToByte(int64_t v, int64_t max) { return uint8_t(v * 255 / max); }

inline uint32_t LoadU32(const uint8_t* p, bool bigEndian) { return bigEndian ? LoadBE32(p) : LoadLE32(p); }

// A float sample as a byte: × 255 in single precision, rounded half to even, clamped; +Inf gives
// 255 like any large value, -Inf 0, NaN 0 (no level at all).
inline uint8_t FloatToByte(uint32_t bits) {
  const float f = std::bit_cast<float>(bits);
  if (std::isnan(f)) return 0;
  // The infinity test is made on the product, not on the sample, because a finite sample can
  // overflow here: 1e37 × 255 exceeds the float range and gives 255. In the ordinary case 0.5
  // gives 127.5, rounded to the even 128.
  const float v = f * 255.0f;
  return std::isinf(v) ? (v > 0 ? 255 : 0) : RoundClampByte(double(v));
}

// A float sample as a 16-bit height: clamped to 0..1, then round(x × 65535) in double (exact
// product), halves to even; +Inf gives 65535, -Inf 0, NaN 0, like their byte.
inline uint16_t FloatToHeight(uint32_t bits) {
  const float f = std::bit_cast<float>(bits);
  // NaN must leave before the clamp, which would pass it through to an integer cast with no
  // defined result. Infinities need no test, as the clamp turns them into 0 or 1.
  if (std::isnan(f)) return 0;
  const double x = std::clamp(double(f), 0.0, 1.0);
  return uint16_t(RoundHalfEven(x * 65535.0));
}

// The samples of a float row that are NaN or infinite (all exponent bits set).
inline uint64_t CountNonFinite(const uint8_t* src, int64_t samples, bool bigEndian) {
  // Sign and mantissa lie outside the mask, so -Inf (FF800000) counts as well as NaN. The count
  // feeds only the load message; the replacement values come from FloatToByte and FloatToHeight.
  uint64_t n = 0;
  for (int64_t i = 0; i < samples; ++i, src += 4) n += (LoadU32(src, bigEndian) & 0x7F800000u) == 0x7F800000u;
  return n;
}

// round(v × 65535 / max), halves up, for a sample within 0..max.
inline uint16_t ScaleToHeight(int64_t v, int64_t max) { return uint16_t((v * 65535 * 2 + max) / (2 * max)); }

// Samples of one or two bytes (most significant first), 1 to 4 channels: grey, grey and alpha,
// RGB, RGBA; each through the scale table.
template <int Bytes, int Channels>
void DecodeSamples(const uint8_t* src, TKQColor* dst, int64_t width, const uint8_t* scale) {
  // Each call moves `src` on by one sample, so the calls below must follow the order of the
  // samples in the file.
  const auto sample = [&src]() -> uint32_t {
    const uint32_t v = Bytes == 2 ? LoadBE16(src) : src[0];
    src += Bytes;
    return v;
  };
  for (int64_t x = 0; x < width; ++x) {
    if constexpr (Channels == 1) {
      const uint8_t g = scale[sample()];
      dst[x] = TKQColor{g, g, g, 255};
    } else if constexpr (Channels == 2) {
      const uint8_t g = scale[sample()];
      const uint8_t a = scale[sample()];
      dst[x] = TKQColor{g, g, g, a};
    } else {
      // The samples go into locals first because the braces below list blue before red: calling
      // sample() inside them would read the file's red into blue.
      const uint8_t r = scale[sample()];
      const uint8_t g = scale[sample()];
      const uint8_t b = scale[sample()];
      uint8_t a = 255;
      if constexpr (Channels == 4) a = scale[sample()];
      dst[x] = TKQColor{b, g, r, a};
    }
  }
}

// Turns the run-time channel count into a template argument once per row, so the pixel loop has no
// such branch. The default takes four channels for granted; the header checks keep the depth of an
// arbitrary map within 1 to 4.
template <int Bytes>
void DecodeSamplesOf(int channels, const uint8_t* src, TKQColor* dst, int64_t width, const uint8_t* scale) {
  switch (channels) {
  case 1: DecodeSamples<Bytes, 1>(src, dst, width, scale); break;
  case 2: DecodeSamples<Bytes, 2>(src, dst, width, scale); break;
  case 3: DecodeSamples<Bytes, 3>(src, dst, width, scale); break;
  default: DecodeSamples<Bytes, 4>(src, dst, width, scale); break;
  }
}

} // namespace

const TKQImageFileDescriptor& TKQBitmapPPMImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "Portable PixMap", .Desc = "Netpbm format", .FileMask = "*.pbm; *.pgm; *.pnm; *.ppm; *.pam; *.pfm",
      .Version = "0.0",
      .Extensions = {{"pbm", "Portable BitMap image"}, {"pgm", "Portable GrayMap image"},
                     {"pnm", "Portable AnyMap image"}, {"ppm", "Portable PixMap image"},
                     {"pam", "Portable Arbitrary Map image"}, {"pfm", "Portable FloatMap image"}}};
  return descriptor;
}

TKQBitmapPPMImage::~TKQBitmapPPMImage() = default;

std::string TKQBitmapPPMImage::GetImageInfo() { return "na"; }

// ================================================================ header

bool TKQBitmapPPMImage::SkipBlanksAndComments(uint8_t& c) {
  TKQCustomBufferedStream& s = *DataStream();
  for (;;) {
    if (!NextByte(s, c)) return false;
    if (c == '#') {
      // Only a line feed ends a comment, not a carriage return. If the data ends inside one, the
      // next NextByte at the top of the loop reports it.
      while (NextByte(s, c) && c != 10) {
      }
      continue;
    }
    if (!IsBlank(c)) return true;
  }
}

std::string TKQBitmapPPMImage::ReadHeaderToken() {
  TKQCustomBufferedStream& s = *DataStream();
  std::string token;
  uint8_t c = 0;
  if (!SkipBlanksAndComments(c)) return token;
  // `c` already holds the word's first character. Exactly one blank is consumed after the word,
  // which leaves the stream on the first raster byte after the last header word; skipping more
  // could swallow binary samples whose value is 10 or 32.
  do {
    // Characters past the limit are read but not kept, so the next word still starts in the right
    // place.
    if (token.size() < kMaxTokenLength) token.push_back(char(c));
  } while (NextByte(s, c) && !IsBlank(c));
  return token;
}

int32_t TKQBitmapPPMImage::ReadHeaderInteger() {
  const std::string token = ReadHeaderToken();
  int32_t value = 0;
  if (!ParseInt32(token, value)) throw Exception(kInvalidNumber + token);
  return value;
}

bool TKQBitmapPPMImage::ValidateFormat() {
  TKQCustomBufferedStream& s = *DataStream();
  // The third byte must be a blank, so "P6" directly followed by a digit or "#" is refused. It is
  // consumed here, and the header words follow it.
  uint8_t p = 0, type = 0, blank = 0;
  if (!NextByte(s, p) || !NextByte(s, type) || !NextByte(s, blank)) return false;
  const bool knownType = (type >= '1' && type <= '7') || type == 'F' || type == 'f';
  if (p != 'P' || !knownType || !IsBlank(blank)) return false;
  // Holds the character, not the number, and must be set before ReadImageProperties, which chooses
  // the header reader by it.
  FImageType = char(type);
  return ReadImageProperties();
}

bool TKQBitmapPPMImage::ReadImageProperties() {
  // Not every header reader sets these four, so they are cleared first; a kind left from an
  // earlier header would otherwise decide HasAlpha below.
  FTupleKind = ptkNone;
  FTupleType.clear();
  FDepth = 0;
  FBigEndian = false;
  switch (FImageType) {
  case '7': ReadArbitraryMapHeader(); break;
  case 'F':
  case 'f': ReadFloatMapHeader(); break;
  default: ReadBitmapHeader(); break;
  }
  FBinary = (FImageType >= '4' && FImageType <= '7') || FImageType == 'F' || FImageType == 'f';

  switch (FBitsPerPixel) {
  case 1:
  case 8:
  case 16:
  case 24:
  case 32:
  case 48:
  case 96: break;
  // An arbitrary map gives 1 to 4 channels of 8 or 16 bits; of those products only 4 × 16 = 64 is
  // missing from the list above, and it passes here.
  default:
    // An arbitrary map's depth follows its tuple type, checked with its header.
    if (FImageType != '7') return false;
  }
  TKQRawImageDescription& desc = ImageDescription();
  desc.Init(FWidth, FHeight, uint8_t(FBitsPerPixel));
  // The description presents grey maps as indexed with an identity ramp (entry 100 is grey 100),
  // while the decoders write full colour pixels directly.
  if (FImageType == '2' || FImageType == '5') {
    desc.SetPaletteCount(256);
    auto ramp = desc.PaletteEntries();
    for (int i = 0; i < 256; ++i) ramp[size_t(i)] = TKQColor{uint8_t(i), uint8_t(i), uint8_t(i), 255};
    desc.SetHasPalette(true);
  }
  desc.SetHasAlpha(FTupleKind == ptkBlackAndWhiteAlpha || FTupleKind == ptkGrayscaleAlpha ||
                   FTupleKind == ptkRGBAlpha);
  TKQDataFileFormatDesc& d = DataFormatDesc();
  d.SetVersion((FImageType == 'F' || FImageType == 'f') ? "8" : std::string(1, FImageType));
  d.SetFormatCode(0);
  return true;
}

void TKQBitmapPPMImage::CheckDimensions() const {
  // The maximum is checked along with the size because ScaleToByte and ScaleToHeight divide by it.
  // Width and height of at least 1 likewise keep the row size, a divisor in ReadData, above zero.
  if (FWidth < 1 || FHeight < 1 || FMaxValue < 1) RaiseInvalidImageData(Format(rsbadimagesize(), FWidth, FHeight));
}

void TKQBitmapPPMImage::ReadBitmapHeader() {
  FWidth = ReadHeaderInteger();
  FHeight = ReadHeaderInteger();
  const bool bitmap = FImageType == '1' || FImageType == '4';
  // Bitmaps have no maximum in their header; asking for one would eat the start of the raster.
  FMaxValue = bitmap ? 1 : ReadHeaderInteger();
  CheckDimensions();
  switch (FImageType) {
  case '1':
  case '4': FBitsPerPixel = 1; break;
  // Stays 8 for maxima above 255 too; ReadData looks at FMaxValue, not at this width, to decide on
  // heights.
  case '2': FBitsPerPixel = 8; break;
  case '5': FBitsPerPixel = FMaxValue > 255 ? 16 : 8; break;
  case '3': FBitsPerPixel = 24; break;
  default: FBitsPerPixel = FMaxValue > 255 ? 48 : 24; break; // 6
  }
}

void TKQBitmapPPMImage::ReadArbitraryMapHeader() {
  // The keywords are accepted in this order only and in capitals.
  if (ReadHeaderToken() != "WIDTH") RaiseInvalidImageData(kPamWidth);
  FWidth = ReadHeaderInteger();
  if (ReadHeaderToken() != "HEIGHT") RaiseInvalidImageData(kPamHeight);
  FHeight = ReadHeaderInteger();
  if (ReadHeaderToken() != "DEPTH") RaiseInvalidImageData(kPamDepth);
  FDepth = ReadHeaderInteger();
  if (ReadHeaderToken() != "MAXVAL") RaiseInvalidImageData(kPamMaxVal);
  FMaxValue = ReadHeaderInteger();
  // The tuple type line is optional: the depth alone then says what the samples are.
  std::string token = ReadHeaderToken();
  bool typed = false;
  if (token == "TUPLTYPE") {
    FTupleType = ReadHeaderToken();
    typed = true;
    token = ReadHeaderToken();
  } else if (token.rfind("TUPL", 0) == 0) {
    // A misspelt tuple type line; any other word here stands where ENDHDR belongs.
    RaiseInvalidImageData(kPamTupleType);
  }
  if (token != "ENDHDR") RaiseInvalidImageData(kPamEndHeader);
  CheckDimensions();

  if (typed) {
    const TTupleInfo* info = nullptr;
    for (const auto& t : kTuples)
      if (FTupleType == t.Name) info = &t;
    // The next line dereferences `info`, so this relies on RaiseInvalidImageData not returning.
    if (!info) RaiseInvalidImageData(Format(kPamUnknownTuple, FTupleType));
    if (FDepth != info->Depth) RaiseInvalidImageData(Format(kPamBadDepth, FDepth, FTupleType));
    FTupleKind = info->Kind;
  } else {
    static constexpr TKQPAMTupleKind byDepth[] = {ptkGrayscale, ptkGrayscaleAlpha, ptkRGB, ptkRGBAlpha};
    // Must come before the table lookup: a depth of 0 would index entry -1. An untyped depth of 2
    // takes entry 1, grey with alpha.
    if (FDepth < 1 || FDepth > 4) RaiseInvalidImageData(Format(kPamDepthUnsupported, FDepth));
    FTupleKind = byDepth[FDepth - 1];
  }
  // Keeps every legal sample within two bytes, the widest integer sample that SampleBytes knows.
  if (FMaxValue > kMaxPamValue) RaiseInvalidImageData(Format(kPamMaxValUnsupported, FMaxValue));
  FBitsPerPixel = FDepth * (FMaxValue > 255 ? 16 : 8);
}

void TKQBitmapPPMImage::ReadFloatMapHeader() {
  FWidth = ReadHeaderInteger();
  FHeight = ReadHeaderInteger();
  FMaxValue = 1; // no maximum: a scale factor instead
  CheckDimensions();
  // Only the sign of the scale matters: positive means big-endian samples.
  FBigEndian = ParseScale(ReadHeaderToken()) > 0.0;
  FBitsPerPixel = FImageType == 'F' ? 96 : 32;
}

// ================================================================ pixels

int32_t TKQBitmapPPMImage::Channels() const {
  // Meant for binary rasters: P3 falls to the default although it has three samples, but its
  // reader never asks. P4 gets 1 as well, and RowBytes settles it before calling here.
  switch (FImageType) {
  case '6':
  case 'F': return 3;
  case '7': return ChannelsOf(FTupleKind);
  default: return 1;
  }
}

int32_t TKQBitmapPPMImage::SampleBytes() const {
  // Floats are tested first because their FMaxValue is 1, which would give one byte.
  if (FImageType == 'F' || FImageType == 'f') return 4;
  return FMaxValue > 255 ? 2 : 1;
}

int64_t TKQBitmapPPMImage::RowBytes() const {
  // Bitmap rows are padded to a whole byte: a width of 10 takes (10 + 7) / 8 = 2 bytes. The
  // widening comes before the addition so that a huge width cannot overflow.
  if (FImageType == '4') return (int64_t(FWidth) + 7) / 8;
  return int64_t(FWidth) * Channels() * SampleBytes();
}

void TKQBitmapPPMImage::ReadData() {
  const int64_t pixels = int64_t(FWidth) * FHeight;
  const int64_t available = int64_t(BytesLeft());
  // A raster the rest of the file cannot hold is refused before the picture is allocated. Text
  // samples take at least one character each, and all but P1's a separator too.
  uint64_t dataPixels;
  if (FBinary) {
    // Dividing avoids the product of height and row size, which can exceed 64 bits for extreme
    // headers. With 100 bytes left and rows of 30, three rows fit and a height of 4 is refused.
    if (FHeight > available / RowBytes()) RaiseDamagedImageData(kDataEnded);
    dataPixels = KQDataBound::Rows(uint64_t(available), uint64_t(RowBytes()), uint64_t(FWidth));
  } else {
    const int64_t perPixel = FImageType == '1' ? 1 : FImageType == '2' ? 2 : 6;
    // The last sample needs no separator, hence the extra one: "1 2 3" has 5 bytes, and (5 + 1) /
    // 2 = 3 grey pixels.
    const int64_t least = FImageType == '1' ? available : available + 1;
    if (pixels > least / perPixel) RaiseDamagedImageData(kDataEnded);
    dataPixels = uint64_t(least / perPixel);
  }
  // Samples above 8 bits also give the heights at full precision (the grey or red sample).
  const bool floats = FImageType == 'F' || FImageType == 'f';
  const bool heights = floats || (FMaxValue > 255 && FImageType != '1' && FImageType != '4');
  AllocatePicture(FWidth, FHeight, dataPixels, heights ? uint64_t(pixels) * sizeof(uint16_t) : 0);
  // The raster readers ask HasHeights16 whether to fill the plane, so any earlier one is dropped
  // before this picture's need is applied.
  DropHeights16();
  if (heights) AllocateHeights16();
  ResetProgress(FWidth, FHeight);
  OpenProgressSection(0, "");
  OpenProgressSection(100, rsloadingbitmapdata());
  // Each row is worth an equal share of 100; both raster readers step once per row.
  FProgressStep = float(100.0 / double(FHeight));

  if (FBinary)
    ReadBinaryRaster();
  else
    ReadTextRaster();

  CloseProgressSection(false);
  CloseProgressSection(true);
}

bool TKQBitmapPPMImage::ReadTextBit() {
  // Takes one character rather than a word, because P1 samples may stand without blanks: "0110" is
  // four pixels.
  uint8_t c = 0;
  if (!SkipBlanksAndComments(c)) RaiseDamagedImageData(kDataEnded);
  if (c < '0' || c > '9') throw Exception(kInvalidNumber + std::string(1, char(c)));
  return c != '0';
}

void TKQBitmapPPMImage::ReadTextRaster() {
  const int64_t max = FMaxValue;
  // A sample as a byte; out-of-range samples are taken as the nearest bound.
  // `height` receives the sample at 16 bits.
  const auto sample = [this, max](uint16_t* height = nullptr) -> uint8_t {
    const std::string token = ReadHeaderToken();
    if (token.empty()) RaiseDamagedImageData(kDataEnded);
    int32_t v = 0;
    if (!ParseInt32(token, v)) throw Exception(kInvalidNumber + token);
    // Clamping first keeps both results in range. With a maximum of 100, 150 becomes 100 and gives
    // byte 255; 50 gives byte 127 (cut from 127.5) and height 32768 (rounded up from 32767.5).
    const int64_t clamped = std::clamp<int64_t>(v, 0, max);
    if (height) *height = ScaleToHeight(clamped, max);
    return ScaleToByte(clamped, max);
  };
  uint16_t unused = 0;
  const TKQColor white = TKQColor::Create(255, 255, 255, 255);
  const TKQColor black = TKQColor::Create(0, 0, 0, 255);
  for (int32_t y = 0; y < FHeight; ++y) {
    TKQColor* dst = GetScanLine(y);
    uint16_t* heights = HasHeights16() ? HeightScanLine(y) : nullptr;
    // Without a height plane the 16-bit value goes to a throwaway variable, so the loops below
    // need no second form.
    const auto heightAt = [&](int32_t x) { return heights ? heights + x : &unused; };
    switch (FImageType) {
    case '1':
      for (int32_t x = 0; x < FWidth; ++x) dst[x] = ReadTextBit() ? black : white;
      break;
    case '2':
      for (int32_t x = 0; x < FWidth; ++x) {
        const uint8_t g = sample(heightAt(x));
        dst[x] = TKQColor{g, g, g, 255};
      }
      break;
    default: // 3
      for (int32_t x = 0; x < FWidth; ++x) {
        // Only red passes a height pointer. The three reads stay separate statements because the
        // text lists red first and the pixel lists blue first.
        const uint8_t r = sample(heightAt(x));
        const uint8_t g = sample();
        const uint8_t b = sample();
        dst[x] = TKQColor{b, g, r, 255};
      }
      break;
    }
    StepProgress(FProgressStep, 0, 1, false);
  }
}

void TKQBitmapPPMImage::ReadBinaryRaster() {
  TKQCustomBufferedStream& s = *DataStream();
  const bool floats = FImageType == 'F' || FImageType == 'f';
  const int64_t rowBytes = RowBytes();
  std::vector<uint8_t> scale;
  std::vector<uint16_t> heightScale;
  if (!floats && FImageType != '4') {
    // Every possible sample value to its byte (and its height), once.
    const int32_t entries = SampleBytes() == 2 ? 65536 : 256;
    // The table covers every value a sample's bytes can hold, not just 0 to FMaxValue, so a sample
    // above the maximum stays inside it and gets the maximum's entry. With a maximum of 1023,
    // sample 512 maps to byte 127 and height 32800.
    scale.resize(size_t(entries));
    for (int32_t v = 0; v < entries; ++v) scale[size_t(v)] = ScaleToByte(std::min(v, FMaxValue), FMaxValue);
    if (HasHeights16()) {
      heightScale.resize(size_t(entries));
      for (int32_t v = 0; v < entries; ++v)
        heightScale[size_t(v)] = ScaleToHeight(std::min(v, FMaxValue), FMaxValue);
    }
  }
  KQBuffer<uint8_t> row = KQAllocBuffer<uint8_t>(uint64_t(rowBytes));
  uint64_t nonFinite = 0;
  for (int32_t r = 0; r < FHeight; ++r) {
    // ReadData has compared the sizes already, but a read may still come up short, and a partly
    // filled buffer must not be decoded.
    if (s.Read(row.get(), rowBytes) < rowBytes) RaiseDamagedImageData(kDataEnded);
    if (floats) nonFinite += CountNonFinite(row.get(), rowBytes / 4, FBigEndian);
    // A float map stores its bottom row first.
    const int32_t y = floats ? FHeight - 1 - r : r;
    // `scale` is empty for P4 and floats, whose branches in DecodeBinaryRow do not touch it.
    // Pixels and heights use the same `y`, so a flipped float map keeps both planes aligned: of 3
    // rows, the first read goes to row 2.
    DecodeBinaryRow(row.get(), GetScanLine(y), scale.data());
    if (HasHeights16()) DecodeBinaryHeights(row.get(), HeightScanLine(y), heightScale.data());
    StepProgress(FProgressStep, 0, 1, false);
  }
  // The picture is kept, with one message for the whole raster. Samples are counted, not pixels,
  // so a colour pixel of three NaNs adds 3.
  if (nonFinite > 0)
    AddLoadError(Format(nonFinite == 1 ? kOneNonFiniteSample : kNonFiniteSamples, (long long)nonFinite));
}

void TKQBitmapPPMImage::DecodeBinaryHeights(const uint8_t* src, uint16_t* dst, const uint16_t* scale) const {
  const int64_t width = FWidth;
  if (FImageType == 'F' || FImageType == 'f') {
    // A colour pixel is three 4-byte floats, and only the first, red, gives the height.
    const int64_t stride = FImageType == 'F' ? 12 : 4;
    for (int64_t x = 0; x < width; ++x, src += stride) dst[x] = FloatToHeight(LoadU32(src, FBigEndian));
    return;
  }
  // Two-byte samples, most significant first: the first of each pixel.
  const int64_t stride = int64_t(Channels()) * 2;
  // Indexing by two bytes is valid because ReadData allocates heights for integer maps only when
  // the maximum exceeds 255. For RGB with alpha the stride is 4 × 2 = 8 bytes.
  for (int64_t x = 0; x < width; ++x, src += stride) dst[x] = scale[LoadBE16(src)];
}

void TKQBitmapPPMImage::DecodeBinaryRow(const uint8_t* src, TKQColor* dst, const uint8_t* scale) const {
  const int64_t width = FWidth;
  switch (FImageType) {
  case '4': {
    const TKQColor white = TKQColor::Create(255, 255, 255, 255);
    const TKQColor black = TKQColor::Create(0, 0, 0, 255);
    // Eight pixels share a byte: pixel 10 lies in byte 10 >> 3 = 1.
    for (int64_t x = 0; x < width; ++x) dst[x] = ExtractPixel1Bit(src[x >> 3], uint32_t(x)) ? black : white;
    break;
  }
  case 'F':
    for (int64_t x = 0; x < width; ++x, src += 12) {
      // The file stores red, green, blue at offsets 0, 4 and 8, while the pixel takes blue first,
      // hence the descending offsets.
      dst[x] = TKQColor{FloatToByte(LoadU32(src + 8, FBigEndian)), FloatToByte(LoadU32(src + 4, FBigEndian)),
                        FloatToByte(LoadU32(src, FBigEndian)), 255};
    }
    break;
  case 'f':
    for (int64_t x = 0; x < width; ++x, src += 4) {
      const uint8_t g = FloatToByte(LoadU32(src, FBigEndian));
      dst[x] = TKQColor{g, g, g, 255};
    }
    break;
  default:
    if (SampleBytes() == 2)
      DecodeSamplesOf<2>(Channels(), src, dst, width, scale);
    else
      DecodeSamplesOf<1>(Channels(), src, dst, width, scale);
    break;
  }
}

uint64_t TKQBitmapPPMImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  const uint64_t need = TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize);
  const bool floats = FImageType == 'F' || FImageType == 'f';
  // Must stay the same condition as in ReadData, or the estimate would miss or invent the two
  // bytes per pixel of the height plane. It depends on the header fields; before a header is read
  // they are 0 and the base estimate is returned as is.
  const bool heights = floats || (FMaxValue > 255 && FImageType != '1' && FImageType != '4');
  return heights ? KQAddSat(need, KQMulSat(uint64_t(FWidth) * uint64_t(FHeight), sizeof(uint16_t))) : need;
}
