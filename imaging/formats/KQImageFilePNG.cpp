#include "KQImageFilePNG.h"
#include "KQImageLimits.h"
#include "KQImageFilePNGWriter.h"
#include "KQParallel.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>

#include "kqimagestrconsts.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Format.h"

// ---------------------------------------------------------------------------------------------
// Chunks

const std::array<std::array<char, 4>, KQPNGChunkNameCount> KQPNGChunkNames{{
    {'I', 'H', 'D', 'R'}, {'c', 'H', 'R', 'M'}, {'g', 'A', 'M', 'A'}, {'s', 'B', 'I', 'T'}, {'P', 'L', 'T', 'E'},
    {'b', 'K', 'G', 'D'}, {'h', 'I', 'S', 'T'}, {'t', 'R', 'N', 'S'}, {'o', 'F', 'F', 's'}, {'p', 'H', 'Y', 's'},
    {'I', 'D', 'A', 'T'}, {'t', 'I', 'M', 'E'}, {'s', 'C', 'A', 'L'}, {'t', 'E', 'X', 't'}, {'z', 'T', 'X', 't'},
    {'I', 'E', 'N', 'D'}, {'w', 'E', 'N', 'D'}, {'I', 'd', 'N', 'D'}, {'s', 'R', 'G', 'B'}, {'i', 'C', 'C', 'P'},
    {'i', 'T', 'X', 't'}, {'s', 'P', 'L', 'T'}, {'M', 'H', 'D', 'R'}, {'M', 'E', 'N', 'D'}, {'J', 'H', 'D', 'R'},
    {'J', 'D', 'A', 'T'}, {'J', 'D', 'A', 'A'}, {'J', 'S', 'E', 'P'}, {'B', 'A', 'C', 'K'}, {'D', 'E', 'F', 'I'},
    {'T', 'E', 'R', 'M'}, {'a', 'c', 'T', 'L'}, {'f', 'c', 'T', 'L'}, {'f', 'd', 'A', 'T'}, {'U', 'n', 'k', 'n'},
}};

// The position in KQPNGChunkNames is used directly as the enum value, so both must keep the same
// order. The four bytes need no terminator and are compared with case, which is significant in
// chunk names.
TKQPNGChunkKind KQPNGFindChunkKind(const char* type) {
  // fdAT and Unkn are never matched: frame data of an animation is not ours to decode.
  for (int i = 0; i < ckfdAT; ++i)
    if (std::memcmp(KQPNGChunkNames[size_t(i)].data(), type, 4) == 0) return TKQPNGChunkKind(i);
  return ckUnkn;
}

// ---------------------------------------------------------------------------------------------
// Image header

TKQPNGHeader KQPNGParseHeader(const uint8_t* data) {
  // Needs 13 readable bytes, which ReadHeaderChunk ensures beforehand. PNG numbers are big-endian.
  // Nothing is judged here; the values are checked by the caller.
  TKQPNGHeader h;
  h.Width = LoadBE32(data);
  h.Height = LoadBE32(data + 4);
  h.BitDepth = data[8];
  h.ColorType = data[9];
  h.CompressionMethod = data[10];
  h.FilterMethod = data[11];
  h.InterlaceMethod = data[12];
  return h;
}

// Later code counts on this gate: the row converter sends any depth it does not list to its 8-bit
// routines. Indexed at 16 bits or RGB at 4 bits is refused, and so is an unknown colour type.
bool KQPNGIsBitDepthAllowed(uint8_t colorType, uint8_t bitDepth) {
  switch (colorType) {
  case pctGrey: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
  case pctIndexed: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
  case pctRGB:
  case pctGreyAlpha:
  case pctRGBA: return bitDepth == 8 || bitDepth == 16;
  default: return false;
  }
}

uint32_t KQPNGSamplesPerPixel(uint8_t colorType) {
  switch (colorType) {
  case pctGrey: return 1;
  case pctRGB: return 3;
  case pctIndexed: return 1;
  case pctGreyAlpha: return 2;
  case pctRGBA: return 4;
  default: return 0;
  }
}

// The largest accepted format, RGBA at 16 bits, gives 4 × 16 = 64, well within a byte.
uint8_t KQPNGBitsPerPixel(const TKQPNGHeader& header) {
  return uint8_t(KQPNGSamplesPerPixel(header.ColorType) * header.BitDepth);
}

// Filters refer to the same byte of the pixel to the left, this many bytes back. RGB at 16 bits
// gives 2 × 3 = 6; depths below 8 round up to 1, so the byte before is used. The minimum of 1
// keeps a byte from referring to itself.
uint32_t KQPNGFilterDistance(const TKQPNGHeader& header) {
  const uint32_t bytes = (uint32_t(header.BitDepth) + 7) / 8 * KQPNGSamplesPerPixel(header.ColorType);
  return std::max<uint32_t>(bytes, 1);
}

// Ten pixels of 1 bit take 2 bytes, so the row is 3 long with its filter byte; ten RGB pixels of 8
// bits take 31. Rounding before multiplying is exact because depths below 8 occur only with one
// sample per pixel.
uint64_t KQPNGRowLength(const TKQPNGHeader& header, uint64_t width) {
  // Filter byte + samples rounded up to whole bytes; width < 2^32 and depth <= 255 keep this far
  // below 2^64.
  return 1 + (width * header.BitDepth + 7) / 8 * KQPNGSamplesPerPixel(header.ColorType);
}

// ---------------------------------------------------------------------------------------------
// Row reconstruction

namespace {

// The arguments are int so that the differences can be negative. On a tie the order left, above,
// upper-left decides and must stay, since the encoder made the same choice. With a = 10, b = 20, c
// = 15 the distances are 5, 5 and 0, so c is taken.
inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);         // |p - a| with p = a + b - c
  const int pb = std::abs(a - c);         // |p - b|
  const int pc = std::abs(a + b - 2 * c); // |p - c|
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return pb <= pc ? uint8_t(b) : uint8_t(c);
}

// The distance as a constant lets the compiler keep the left pixel in registers.
template <uint32_t kDistance>
void UnfilterSub(uint8_t* row, size_t length, uint32_t distance) {
  // A kDistance of 0 stands for a distance known only at run time. The loop must run forwards,
  // because row[i - d] has to be reconstructed already. With d = 3, the stored bytes 10 20 30 1 2
  // 3 become 10 20 30 11 22 33.
  const uint32_t d = kDistance ? kDistance : distance;
  for (size_t i = d; i < length; ++i) row[i] = uint8_t(row[i] + row[i - d]);
}

template <uint32_t kDistance>
void UnfilterAverage(uint8_t* row, const uint8_t* prior, size_t length, uint32_t distance) {
  const uint32_t d = kDistance ? kDistance : distance;
  // The first pixel has no left neighbour, which counts as 0, so only half of the byte above is
  // added. The min keeps the loop inside a row shorter than one distance.
  const size_t first = std::min<size_t>(d, length);
  for (size_t i = 0; i < first; ++i) row[i] = uint8_t(row[i] + (prior[i] >> 1));
  // The sum is formed in more than 8 bits before halving: 200 and 100 give 150, where a byte sum
  // would have wrapped to 44 and given 22.
  for (size_t i = d; i < length; ++i) row[i] = uint8_t(row[i] + ((unsigned(row[i - d]) + prior[i]) >> 1));
}

template <uint32_t kDistance>
void UnfilterPaeth(uint8_t* row, const uint8_t* prior, size_t length, uint32_t distance) {
  const uint32_t d = kDistance ? kDistance : distance;
  const size_t first = std::min<size_t>(d, length);
  // Left and upper-left count as 0 here, so the predictor is the byte above.
  for (size_t i = 0; i < first; ++i) row[i] = uint8_t(row[i] + prior[i]);
  // All three neighbours must be final values: the left one comes from this loop, the other two
  // from the finished row above.
  for (size_t i = d; i < length; ++i) row[i] = uint8_t(row[i] + PaethPredictor(row[i - d], prior[i], prior[i - d]));
}

template <uint32_t kDistance>
void UnfilterWithDistance(uint8_t filter, uint8_t* row, const uint8_t* prior, size_t length, uint32_t distance) {
  switch (filter) {
  case pftSub: UnfilterSub<kDistance>(row, length, distance); break;
  case pftUp:
    for (size_t i = 0; i < length; ++i) row[i] = uint8_t(row[i] + prior[i]);
    break;
  case pftAverage: UnfilterAverage<kDistance>(row, prior, length, distance); break;
  case pftPaeth: UnfilterPaeth<kDistance>(row, prior, length, distance); break;
  default: break; // None, and unknown filters: the row stays as stored
  }
}

} // namespace

// Works in place on the bytes behind the filter byte. `prior` must be the already reconstructed
// row above, or zeros for the first row. The listed distances are those of the accepted PNG
// formats, each with its own specialised loop; any other one takes the general version.
void KQPNGUnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* prior, size_t length, uint32_t distance) {
  switch (distance) {
  case 1: UnfilterWithDistance<1>(filter, row, prior, length, distance); break;
  case 2: UnfilterWithDistance<2>(filter, row, prior, length, distance); break;
  case 3: UnfilterWithDistance<3>(filter, row, prior, length, distance); break;
  case 4: UnfilterWithDistance<4>(filter, row, prior, length, distance); break;
  case 6: UnfilterWithDistance<6>(filter, row, prior, length, distance); break;
  case 8: UnfilterWithDistance<8>(filter, row, prior, length, distance); break;
  default: UnfilterWithDistance<0>(filter, row, prior, length, distance); break;
  }
}

// Each entry is row start, row step, column start, column step, in the order in which the passes
// are stored. On an 8 × 8 block they deliver 1, 1, 2, 4, 8, 16 and 32 pixels, together 64, so each
// pixel comes exactly once.
const std::array<TKQAdam7Pass, 7> KQAdam7Passes{{
    {0, 8, 0, 8},
    {0, 8, 4, 8},
    {4, 8, 0, 4},
    {0, 4, 2, 4},
    {2, 4, 0, 2},
    {0, 2, 1, 2},
    {1, 2, 0, 1},
}};

// Counts the columns from ColumnStart on, rounding up. For width 10, start 4 and step 8 this is 13
// / 8 = 1, column 4 only. A width of 3 never reaches column 4, giving 0.
uint64_t KQAdam7PassWidth(const TKQAdam7Pass& pass, uint64_t width) {
  if (pass.ColumnStart >= width) return 0;
  return (width + pass.ColumnStep - 1 - pass.ColumnStart) / pass.ColumnStep;
}

// ---------------------------------------------------------------------------------------------
// Pixel conversion

const std::array<TKQColor, 16> KQPNGFixed16Colors{{
    TKQColor::Create(0, 0, 0),       TKQColor::Create(128, 0, 0),     TKQColor::Create(0, 128, 0),
    TKQColor::Create(128, 128, 0),   TKQColor::Create(0, 0, 128),     TKQColor::Create(128, 0, 128),
    TKQColor::Create(0, 128, 128),   TKQColor::Create(96, 96, 96),    TKQColor::Create(192, 192, 192),
    TKQColor::Create(255, 0, 0),     TKQColor::Create(0, 255, 0),     TKQColor::Create(255, 255, 0),
    TKQColor::Create(0, 0, 255),     TKQColor::Create(255, 0, 255),   TKQColor::Create(0, 255, 255),
    TKQColor::Create(255, 255, 255),
}};

namespace {

constexpr TKQColor kOpaqueBlack = TKQColor::Create(0, 0, 0);
constexpr TKQColor kOpaqueWhite = TKQColor::Create(255, 255, 255);

// v × 255 / 65535 rounded to the nearest integer: v / 257 never falls on a half, so this is exact.
inline uint8_t Scale16(const uint8_t* p) {
  // Adding 128 before dividing by 257 does the rounding: 128 gives 0, 129 gives 1 and 65535 gives
  // 255.
  return uint8_t((LoadBE16(p) + 128u) / 257);
}

// memcpy permits any alignment, which is needed because three-byte pixels start at arbitrary
// addresses.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The value carries alpha in its highest byte and blue in its lowest; on a little-endian machine
// this lies in memory as blue, green, red, alpha, the order of TKQColor.
inline void Store(TKQColor* dst, uint32_t bgra) { std::memcpy(static_cast<void*>(dst), &bgra, 4); }

// The destination step is 1 for a whole row; the Adam7 passes write every k-th pixel.
template <bool kStepped>
struct Dest {
  TKQColor* p;
  ptrdiff_t step;
  // Without kStepped the multiplier is the constant 1 and the step field is ignored, so the
  // whole-row versions keep a plain sequential loop.
  TKQColor* At(uint64_t x) const { return p + ptrdiff_t(x) * (kStepped ? step : 1); }
};

// Packed samples of 1, 2 or 4 bits, most significant first, looked up in the 256-entry table.
template <uint32_t kDepth, bool kStepped>
void ConvertPacked(TKQPNGRowConverter& self, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  // For 2-bit samples a byte holds four, and the shifts 6, 4, 2, 0 take them from the top:
  // 11100100 gives 3, 2, 1, 0.
  constexpr uint32_t perByte = 8 / kDepth;
  constexpr uint32_t mask = (1u << kDepth) - 1;
  const TKQColor* table = self.Table().data();
  const uint32_t valid = self.ValidIndexCount();
  const Dest<kStepped> d{dst, step};
  uint64_t x = 0;
  for (; x < count; ++src) {
    const uint32_t byte = *src;
    // The last byte of a row may be partly padding; limiting n to the pixels still due keeps
    // padding bits from being written as pixels.
    const uint64_t n = std::min<uint64_t>(perByte, count - x);
    for (uint32_t k = 0; k < n; ++k, ++x) {
      const uint32_t v = byte >> (8 - kDepth * (k + 1)) & mask;
      if (v >= valid) [[unlikely]]
        self.NoteBadIndex(uint8_t(v));
      *d.At(x) = table[v];
    }
  }
}

template <bool kStepped>
void ConvertIndexed8(TKQPNGRowConverter& self, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  // The table has 256 entries and v is one byte, so the lookup stays in range even for an index
  // beyond the palette. Such an index is noted and its pixel still gets the table's colour.
  const TKQColor* table = self.Table().data();
  const uint32_t valid = self.ValidIndexCount();
  const Dest<kStepped> d{dst, step};
  for (uint64_t x = 0; x < count; ++x) {
    const uint32_t v = src[x];
    if (v >= valid) [[unlikely]]
      self.NoteBadIndex(uint8_t(v));
    *d.At(x) = table[v];
  }
}

template <bool kStepped>
void ConvertGrey8(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  // Multiplying by 0x010101 copies the grey level into blue, green and red: 0x80 becomes 0x808080,
  // and the OR makes it opaque.
  for (uint64_t x = 0; x < count; ++x) Store(d.At(x), 0xFF000000u | uint32_t(src[x]) * 0x010101u);
}

template <bool kStepped>
void ConvertGrey16(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  for (uint64_t x = 0; x < count; ++x, src += 2) Store(d.At(x), 0xFF000000u | uint32_t(Scale16(src)) * 0x010101u);
}

template <bool kStepped>
void ConvertGreyAlpha8(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  // Each pixel is a grey byte followed by an alpha byte; alpha moves to the top and grey fills the
  // three colour bytes.
  for (uint64_t x = 0; x < count; ++x, src += 2) Store(d.At(x), uint32_t(src[1]) << 24 | uint32_t(src[0]) * 0x010101u);
}

template <bool kStepped>
void ConvertGreyAlpha16(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  for (uint64_t x = 0; x < count; ++x, src += 4)
    Store(d.At(x), uint32_t(Scale16(src + 2)) << 24 | uint32_t(Scale16(src)) * 0x010101u);
}

template <bool kStepped>
void ConvertRGB8(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  // Four bytes R G B x read at once (the row buffer has slack past its end); swapped they give
  // x B G R, which shifted down is the pixel's B G R in memory order.
  for (uint64_t x = 0; x < count; ++x, src += 3)
    Store(d.At(x), 0xFF000000u | __builtin_bswap32(Load32(src)) >> 8);
}

template <bool kStepped>
void ConvertRGB16(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  for (uint64_t x = 0; x < count; ++x, src += 6)
    *d.At(x) = TKQColor::Create(Scale16(src), Scale16(src + 2), Scale16(src + 4), 255);
}

template <bool kStepped>
void ConvertRGBA8(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  // R G B A in the file, B G R A in memory: exchange the first and third byte.
  for (uint64_t x = 0; x < count; ++x, src += 4) {
    // On a little-endian load red is the lowest byte. Alpha and green stay where they are while
    // red and blue trade places: 0x44332211 becomes 0x44112233.
    const uint32_t v = Load32(src);
    Store(d.At(x), (v & 0xFF00FF00u) | (v & 0xFFu) << 16 | (v >> 16 & 0xFFu));
  }
}

template <bool kStepped>
void ConvertRGBA16(TKQPNGRowConverter&, const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  const Dest<kStepped> d{dst, step};
  for (uint64_t x = 0; x < count; ++x, src += 8)
    *d.At(x) = TKQColor::Create(Scale16(src), Scale16(src + 2), Scale16(src + 4), Scale16(src + 6));
}

} // namespace

TKQPNGRowConverter::TKQPNGRowConverter(const TKQPNGHeader& header, std::span<const TKQColor> palette) {
  // Every entry starts as opaque black, so an index for which nothing is set below shows black
  // rather than stray memory.
  FTable.fill(kOpaqueBlack);
  const uint8_t depth = header.BitDepth;
  // Both function pointers are set together, so Convert finds the same pixel format whether it
  // writes a whole row or an interlaced pass.
  const auto pick = [this](TConvertRow contiguous, TConvertRow stepped) {
    FContiguous = contiguous;
    FStepped = stepped;
  };
  const auto pickPacked = [&pick](uint8_t bits) {
    switch (bits) {
    case 1: pick(ConvertPacked<1, false>, ConvertPacked<1, true>); break;
    case 2: pick(ConvertPacked<2, false>, ConvertPacked<2, true>); break;
    case 4: pick(ConvertPacked<4, false>, ConvertPacked<4, true>); break;
    default: pick(ConvertIndexed8<false>, ConvertIndexed8<true>); break;
    }
  };

  switch (header.ColorType) {
  case pctGrey:
    switch (depth) {
    case 1:
      // Entry 0 keeps the black from the fill; only white has to be set.
      FTable[1] = kOpaqueWhite;
      pickPacked(1);
      break;
    case 2: {
      static constexpr uint8_t levels[4] = {0, 96, 192, 255};
      for (uint32_t v = 0; v < 4; ++v) FTable[v] = TKQColor::Create(levels[v], levels[v], levels[v]);
      pickPacked(2);
      break;
    }
    case 4:
      // (v × 255) shr 4: 15 gives 239.
      for (uint32_t v = 0; v < 16; ++v) {
        const uint8_t g = uint8_t(v * 255 >> 4);
        FTable[v] = TKQColor::Create(g, g, g);
      }
      pickPacked(4);
      break;
    case 16: pick(ConvertGrey16<false>, ConvertGrey16<true>); break;
    default: pick(ConvertGrey8<false>, ConvertGrey8<true>); break;
    }
    break;
  case pctIndexed: {
    // ReadPalette keeps more than 256 entries if a file has them, so the copy is capped at the
    // table's size.
    const size_t n = std::min<size_t>(palette.size(), 256);
    for (size_t i = 0; i < n; ++i) FTable[i] = palette[i];
    switch (depth) {
    case 1:
      // Without a palette, 1-bit pixels are shown in black and white, and the flag makes
      // ConvertRow report the fault for each row.
      if (palette.empty()) {
        FMissingPalette = true;
        FTable[1] = kOpaqueWhite;
      } else if (palette.size() == 1) {
        // A single palette colour serves index 0; index 1 falls back to white.
        FTable[1] = kOpaqueWhite;
      }
      break;
    case 4:
      // A short 4-bit palette is completed from the fixed colours: with 10 entries, indexes 10 to
      // 15 take the fixed colours of the same positions. With 16 or more entries the loop does
      // nothing.
      for (size_t i = n; i < 16; ++i) FTable[i] = KQPNGFixed16Colors[i];
      break;
    // Depths 2 and 8 have no substitute colours, so any index from n upwards counts as bad and is
    // reported.
    default: FValidIndexCount = uint32_t(n); break;
    }
    pickPacked(depth);
    break;
  }
  case pctGreyAlpha:
    if (depth == 16) pick(ConvertGreyAlpha16<false>, ConvertGreyAlpha16<true>);
    else pick(ConvertGreyAlpha8<false>, ConvertGreyAlpha8<true>);
    break;
  case pctRGBA:
    if (depth == 16) pick(ConvertRGBA16<false>, ConvertRGBA16<true>);
    else pick(ConvertRGBA8<false>, ConvertRGBA8<true>);
    break;
  default:
    if (depth == 16) pick(ConvertRGB16<false>, ConvertRGB16<true>);
    else pick(ConvertRGB8<false>, ConvertRGB8<true>);
    break;
  }
}

// `dst` must already point at the first pixel to write; `step` is the distance in pixels from one
// to the next.
void TKQPNGRowConverter::Convert(const uint8_t* src, TKQColor* dst, uint64_t count, ptrdiff_t step) {
  if (step == 1) FContiguous(*this, src, dst, count, 1);
  else FStepped(*this, src, dst, count, step);
}

// Hands over what was collected and resets both list and counter, so the next row starts from
// zero. The returned count can exceed the list's length.
uint64_t TKQPNGRowConverter::TakeBadIndices(std::vector<uint8_t>& list) {
  list.swap(FBadIndices);
  FBadIndices.clear();
  const uint64_t count = FBadIndexCount;
  FBadIndexCount = 0;
  return count;
}

// ---------------------------------------------------------------------------------------------
// Decompression

struct TKQZLibInflater::TState {
  // The zeroed structure makes zlib use its default allocator. Open records that inflateInit
  // succeeded, since only then may inflateEnd be called.
  z_stream Stream{};
  bool Open = false;
};

TKQZLibInflater::TKQZLibInflater(TSource source) : FState(std::make_unique<TState>()), FSource(std::move(source)) {
  const int rc = inflateInit(&FState->Stream);
  if (rc == Z_OK) FState->Open = true;
  else FErrorText = FState->Stream.msg ? FState->Stream.msg : zError(rc);
}

TKQZLibInflater::TKQZLibInflater(std::span<const uint8_t> compressed)
    : TKQZLibInflater([compressed, used = uint64_t(0)]() mutable {
        // zlib counts in 32 bits: pieces of at most UINT_MAX bytes.
        const uint64_t piece = std::min<uint64_t>(compressed.size() - used, UINT_MAX);
        used += piece;
        return compressed.subspan(size_t(used - piece), size_t(piece));
      }) {}

TKQZLibInflater::~TKQZLibInflater() {
  if (FState->Open) inflateEnd(&FState->Stream);
}

TKQZLibInflater::TResult TKQZLibInflater::Read(uint8_t* dst, uint64_t count) {
  if (!FState->Open) return irError;
  z_stream& zs = FState->Stream;
  uint64_t remaining = count;
  while (remaining > 0) {
    if (FEnded) return irStreamEnd;
    // zlib counts in 32 bits: fill in pieces of at most UINT_MAX bytes.
    if (zs.avail_in == 0 && !FSourceDone) {
      const std::span<const uint8_t> piece = FSource();
      if (piece.empty()) FSourceDone = true;
      zs.next_in = const_cast<Bytef*>(piece.data());
      zs.avail_in = uInt(piece.size());
    }
    const uInt room = uInt(std::min<uint64_t>(remaining, UINT_MAX));
    zs.next_out = dst;
    zs.avail_out = room;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const uint64_t produced = room - zs.avail_out;
    dst += produced;
    remaining -= produced;
    FDelivered += produced;
    switch (rc) {
    case Z_OK: break;
    case Z_STREAM_END: FEnded = true; break;
    case Z_BUF_ERROR:
      // No progress was possible: with room to write, that means the input ran out mid-stream.
      if (zs.avail_in == 0 && FSourceDone) {
        FErrorText = "unexpected end of file";
        return irError;
      }
      break;
    default:
      FErrorText = zs.msg ? zs.msg : zError(rc);
      return irError;
    }
  }
  return irComplete;
}

// ---------------------------------------------------------------------------------------------
// Image data decoding

namespace {
// Room past the end of a row for the 4-byte loads of the converters.
constexpr uint64_t kRowSlack = 8;
} // namespace

TKQPNGImageDecoder::TKQPNGImageDecoder(const TKQPNGHeader& header, std::span<const TKQColor> palette,
                                       std::function<void(int32_t)> onBadIndex)
    : FHeader(header), FConverter(header, palette), FOnBadIndex(std::move(onBadIndex)),
      FDistance(KQPNGFilterDistance(header)), FRowLength(KQPNGRowLength(header, header.Width)) {
  // Both buffers are sized for a full-width row. The rows of interlaced passes are no longer than
  // that, so the same two serve all seven passes.
  FCurrent = KQAllocBuffer<uint8_t>(FRowLength + kRowSlack);
  FPrior = KQAllocBuffer<uint8_t>(FRowLength + kRowSlack);
}

bool TKQPNGImageDecoder::InflateRow(TKQZLibInflater& inflater, uint8_t* row, uint64_t rowLength, TResult& result) {
  switch (inflater.Read(row, rowLength)) {
  case TKQZLibInflater::irComplete: return true;
  case TKQZLibInflater::irStreamEnd: result.Incomplete = true; return false;
  default:
    result.Failed = true;
    result.ErrorText = inflater.ErrorText();
    return false;
  }
}

void TKQPNGImageDecoder::ReconstructRow(uint8_t* row, const uint8_t* prior, uint64_t rowLength,
                                        TResult& result) const {
  if (row[0] > pftPaeth) [[unlikely]] {
    if (result.BadFilterCount++ == 0) {
      result.FirstBadFilter = row[0];
      result.FirstBadFilterRow = result.RowsDecoded;
    }
  }
  KQPNGUnfilterRow(row[0], row + 1, prior + 1, size_t(rowLength - 1), FDistance);
}

// Every bad index is counted, but only the first MaxReportedBadIndices reach the callback, so a
// badly damaged picture does not flood the error list.
void TKQPNGImageDecoder::ReportBadIndex(int32_t index, TResult& result) {
  ++result.BadIndexCount;
  if (result.BadIndexReported < MaxReportedBadIndices) {
    ++result.BadIndexReported;
    if (FOnBadIndex) FOnBadIndex(index);
  }
}

void TKQPNGImageDecoder::ConvertRow(const uint8_t* row, uint64_t width, TKQColor* dst, uint16_t* heights,
                                    ptrdiff_t step, TResult& result) {
  const uint8_t* samples = row + 1;
  if (heights) {
    // The first sample of each pixel (grey or red), most significant byte first.
    const uint32_t pixelBytes = FDistance;
    const uint8_t* p = samples;
    for (uint64_t x = 0; x < width; ++x, p += pixelBytes, heights += step) *heights = LoadBE16(p);
  }
  if (FConverter.MissingPalette()) ReportBadIndex(samples[0] >> 7, result);
  FConverter.Convert(samples, dst, width, step);
  if (FConverter.HasBadIndices()) [[unlikely]] {
    // The converter keeps a bounded list; what it only counted is counted here too.
    std::vector<uint8_t> list;
    const uint64_t count = FConverter.TakeBadIndices(list);
    for (uint8_t index : list) ReportBadIndex(index, result);
    result.BadIndexCount += count - list.size();
  }
  ++result.RowsDecoded;
}

void TKQPNGImageDecoder::ConvertImageRow(uint8_t* row, const uint8_t* prior, uint32_t y, TKQCustomBitmap& bitmap,
                                         TResult& result) {
  ReconstructRow(row, prior, FRowLength, result);
  uint16_t* heights = bitmap.HasHeights16() ? bitmap.HeightScanLine(int32_t(y)) : nullptr;
  ConvertRow(row, FHeader.Width, bitmap.GetScanLine(int32_t(y)), heights, 1, result);
}

void TKQPNGImageDecoder::DecodeNonInterlaced(TKQZLibInflater& inflater, TKQCustomBitmap& bitmap, TResult& result) {
  result.RowsTotal = FHeader.Height;
  if (DecodeNonInterlacedPipelined(inflater, bitmap, result)) return;
  std::memset(FPrior.get(), 0, FRowLength);
  for (uint32_t y = 0; y < FHeader.Height; ++y) {
    if (!InflateRow(inflater, FCurrent.get(), FRowLength, result)) return;
    ConvertImageRow(FCurrent.get(), FPrior.get(), y, bitmap, result);
    std::swap(FCurrent, FPrior);
  }
}

namespace {
// The inflated rows handed from the inflating thread to the converting one: a few batches of
// rows of about this many bytes each, whatever the picture's size.
constexpr uint64_t kBatchBytes = uint64_t(1) << 18;
constexpr int kBatches = 4;
} // namespace

bool TKQPNGImageDecoder::DecodeNonInterlacedPipelined(TKQZLibInflater& inflater, TKQCustomBitmap& bitmap,
                                                      TResult& result) {
  const TKQThreadLoan loan(uint64_t(FHeader.Width) * FHeader.Height, TKQLoopKind::MemoryBound, 1);
  if (loan.Helpers() == 0 || FHeader.Height < 2) return false;
  const uint64_t stride = FRowLength + kRowSlack;
  const uint32_t batchRows = uint32_t(std::clamp<uint64_t>(kBatchBytes / stride, 1, FHeader.Height));
  KQBuffer<uint8_t> rows = KQAllocBuffer<uint8_t>(uint64_t(kBatches) * batchRows * stride);
  uint32_t filled[kBatches] = {}; // rows inflated in each slot's batch
  std::memset(FPrior.get(), 0, FRowLength);
  TResult stream; // the stream's end or damage: the inflating stage's own
  const auto slot = [&](int64_t batch) { return rows.get() + uint64_t(batch % kBatches) * batchRows * stride; };
  // The inflating stays on this thread (its source reads the file and lists the chunks' problems);
  // undoing the filters and converting, in row order, on the borrowed one.
  KQRunTwoStages(
      loan, (int64_t(FHeader.Height) + batchRows - 1) / batchRows, kBatches, TKQCallerStage::First,
      [&](int64_t batch) {
        const uint64_t y0 = uint64_t(batch) * batchRows;
        const uint32_t n = uint32_t(std::min<uint64_t>(batchRows, FHeader.Height - y0));
        uint8_t* at = slot(batch);
        uint32_t done = 0;
        while (done < n && InflateRow(inflater, at + done * stride, FRowLength, stream)) ++done;
        filled[batch % kBatches] = done;
        return done == n;
      },
      [&](int64_t batch) {
        uint8_t* row = slot(batch);
        const uint8_t* prior = FPrior.get();
        const uint64_t y0 = uint64_t(batch) * batchRows;
        for (uint32_t i = 0; i < filled[batch % kBatches]; ++i, row += stride) {
          ConvertImageRow(row, prior, uint32_t(y0 + i), bitmap, result);
          prior = row;
        }
        if (prior != FPrior.get()) std::memcpy(FPrior.get(), prior, FRowLength);
      });
  result.Failed = stream.Failed;
  result.ErrorText = stream.ErrorText;
  result.Incomplete = stream.Incomplete;
  return true;
}

void TKQPNGImageDecoder::DecodeAdam7(TKQZLibInflater& inflater, TKQCustomBitmap& bitmap, TResult& result) {
  for (const TKQAdam7Pass& pass : KQAdam7Passes)
    if (KQAdam7PassWidth(pass, FHeader.Width) > 0 && pass.RowStart < FHeader.Height)
      result.RowsTotal += (FHeader.Height - pass.RowStart + pass.RowStep - 1) / pass.RowStep;
  for (const TKQAdam7Pass& pass : KQAdam7Passes) {
    const uint64_t passWidth = KQAdam7PassWidth(pass, FHeader.Width);
    if (passWidth == 0) continue;
    const uint64_t rowLength = KQPNGRowLength(FHeader, passWidth);
    std::memset(FPrior.get(), 0, rowLength);
    for (uint64_t y = pass.RowStart; y < FHeader.Height; y += pass.RowStep) {
      if (!InflateRow(inflater, FCurrent.get(), rowLength, result)) return;
      ReconstructRow(FCurrent.get(), FPrior.get(), rowLength, result);
      uint16_t* heights = bitmap.HasHeights16() ? bitmap.HeightScanLine(int32_t(y)) + pass.ColumnStart : nullptr;
      ConvertRow(FCurrent.get(), passWidth, bitmap.GetScanLine(int32_t(y)) + pass.ColumnStart, heights,
                 pass.ColumnStep, result);
      std::swap(FCurrent, FPrior);
    }
  }
}

TKQPNGImageDecoder::TResult TKQPNGImageDecoder::Decode(std::span<const uint8_t> compressed, TKQCustomBitmap& bitmap) {
  TResult result;
  TKQZLibInflater inflater(compressed);
  // Any interlace value other than 1 is decoded as plain rows.
  if (FHeader.InterlaceMethod == 1) DecodeAdam7(inflater, bitmap, result);
  else DecodeNonInterlaced(inflater, bitmap, result);
  return result;
}

TKQPNGImageDecoder::TResult TKQPNGImageDecoder::Decode(const TKQZLibInflater::TSource& source, TKQCustomBitmap& bitmap) {
  TResult result;
  TKQZLibInflater inflater(source);
  if (FHeader.InterlaceMethod == 1) DecodeAdam7(inflater, bitmap, result);
  else DecodeNonInterlaced(inflater, bitmap, result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The reader

namespace {

const char* const kInvalidHeader = "Fichier PNG en-tête non valide";
const char* const kUnsupportedColorType = "Fichier PNG Format de couleur non supporté.";
const char* const kUnsupportedCompression = "Fichier PNG Format de compression non supporté.";
const char* const kBadChunkLength = "Erreur de lecture : Taille des donnée du chunk = %s incorrecte";
const char* const kTooManyColors = "Too Many Colors";
// Faults the format's own texts do not cover.
const char* const kShortHeader = "Fichier PNG en-tête trop court : %d octets au lieu de 13";
const char* const kUnsupportedBitDepth = "Fichier PNG profondeur de couleur non supportée : %d bits pour le format de couleur %d";
const char* const kIncompleteData = "Fichier PNG données de l'image incomplètes : %d lignes décodées sur %d";
const char* const kMoreBadIndices = "Fichier PNG : %d autres index de palette de couleur invalides";
const char* const kNotDecoded = "Fichier %s non supporté : seules les images PNG sont décodées";
const char* const kBadChunkCRC = "Fichier PNG : somme de contrôle (CRC) incorrecte pour le chunk %s";
const char* const kCutChunkCRC = "Fichier PNG : fichier tronqué dans la somme de contrôle (CRC) du chunk %s";
const char* const kUnknownFilterMethod = "Fichier PNG : méthode de filtrage %d inconnue, lue comme la méthode 0";
const char* const kUnknownInterlaceMethod =
    "Fichier PNG : méthode d'entrelacement %d inconnue, lue comme sans entrelacement";
const char* const kBadFilterType =
    "Fichier PNG : type de filtre %d invalide à la ligne %d des données, %d lignes gardées telles quelles";

// A chunk length above this is refused whatever is left of the file.
constexpr uint32_t kMaxChunkLength = 2147483647;

} // namespace

const TKQImageFileDescriptor& TKQBitmapNetworkGraphicImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "PNG", .Desc = "Portable NetWork Graphic image", .FileMask = "*.png; *.apng; *.mng; *.jng",
      .Version = "1.x", .FormatCode = 5, .Capabilities = capRead | capWrite,
      .Extensions = {{"PNG", "Portable Network Graphic image"}}};
  return descriptor;
}

TKQBitmapNetworkGraphicImage::~TKQBitmapNetworkGraphicImage() = default;

std::string TKQBitmapNetworkGraphicImage::GetImageInfo() { return "na"; }

// ================================================================ chunk framing

bool TKQBitmapNetworkGraphicImage::ReadChunkHeader() {
  // On success the length, type and kind describe the current chunk and the stream stands at its
  // data. The caller must then consume the data and the 4 CRC bytes, or the next call would take
  // its header from the middle of a chunk.
  TKQCustomBufferedStream& s = *DataStream();
  // A file that ends before IEND simply ends the pass.
  uint8_t header[8];
  if (s.StreamSize() - s.GetPosition() < 8 || s.Read(header, 8) != 8) return false;
  FChunkLength = LoadBE32(header);
  std::memcpy(FChunkType, header + 4, 4);
  FChunkKind = KQPNGFindChunkKind(FChunkType);
  return true;
}

std::string TKQBitmapNetworkGraphicImage::PrintableChunkType() const {
  // The type goes into messages; bytes that are not printable ASCII are shown as '?'.
  std::string type(FChunkType, 4);
  // Bytes of 0x80 and above are caught whether char is signed or not: they are either negative or
  // greater than 0x7E.
  for (char& c : type)
    if (c < 0x20 || c > 0x7E) c = '?';
  return type;
}

void TKQBitmapNetworkGraphicImage::RaiseBadChunkLength() const {
  RaiseDamagedImageData(Format(kBadChunkLength, PrintableChunkType()));
}

uint32_t TKQBitmapNetworkGraphicImage::ChunkCRC(const uint8_t* data, uint32_t length) const {
  // A PNG CRC covers the type and the data but not the length. The empty case is kept apart
  // because zlib's crc32 returns its start value for a null buffer, which would discard the part
  // computed from the type.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(FChunkType), 4);
  return uint32_t(length > 0 ? crc32(crc, data, uInt(length)) : crc);
}

void TKQBitmapNetworkGraphicImage::CompareChunkCRC(uint32_t computed) {
  uint8_t stored[4];
  // A file cut inside the CRC has nothing to compare: the cut is reported (nothing else may tell
  // that the data before it is damaged), and the next chunk header ends the pass.
  if (DataStream()->Read(stored, 4) != 4) {
    AddLoadError(Format(kCutChunkCRC, PrintableChunkType()));
    return;
  }
  // The data is used all the same; the damage is reported, once per chunk.
  if (LoadBE32(stored) != computed) AddLoadError(Format(kBadChunkCRC, PrintableChunkType()));
}

void TKQBitmapNetworkGraphicImage::SkipChunkCRC() {
  TKQCustomBufferedStream& s = *DataStream();
  // A file cut inside the CRC has fewer than 4 bytes left, so only those are skipped.
  s.SkipBytes(std::min<int64_t>(4, s.StreamSize() - s.GetPosition()));
}

void TKQBitmapNetworkGraphicImage::ReadChunkData(bool checkCRC) {
  TKQCustomBufferedStream& s = *DataStream();
  // Comparing the length with the bytes left before allocating means that a false length cannot
  // demand a huge buffer.
  if (FChunkLength > kMaxChunkLength || int64_t(FChunkLength) > s.StreamSize() - s.GetPosition())
    RaiseBadChunkLength();
  // The previous chunk's data goes first, so two chunks are not held at once. A chunk of length 0
  // leaves the pointer null.
  FChunkData.reset();
  if (FChunkLength > 0) {
    FChunkData = KQAllocBuffer<uint8_t>(FChunkLength);
    if (s.Read(FChunkData.get(), FChunkLength) != int64_t(FChunkLength)) RaiseBadChunkLength();
  }
  if (checkCRC) CompareChunkCRC(ChunkCRC(FChunkData.get(), FChunkLength));
  else SkipChunkCRC();
}

void TKQBitmapNetworkGraphicImage::SkipChunk(bool checkCRC) {
  TKQCustomBufferedStream& s = *DataStream();
  const int64_t left = s.StreamSize() - s.GetPosition();
  // Past the end of the data the pass ends at the end of the data; a cut chunk has no CRC.
  if (!checkCRC || int64_t(FChunkLength) + 4 > left) {
    // The sum is formed in 64 bits; a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits. A
    // length beyond the data moves to the end of the file, where the next ReadChunkHeader returns
    // false.
    s.SkipBytes(std::min<int64_t>(int64_t(FChunkLength) + 4, left));
    return;
  }
  // Starts from the CRC of the type alone and extends it piece by piece, so a skipped chunk of any
  // size needs just 4096 bytes of memory.
  uint32_t crc = ChunkCRC(nullptr, 0);
  uint8_t piece[4096];
  for (uint32_t rest = FChunkLength; rest > 0;) {
    const uint32_t n = std::min<uint32_t>(rest, sizeof piece);
    if (s.Read(piece, n) != int64_t(n)) return;
    crc = uint32_t(crc32(crc, piece, n));
    rest -= n;
  }
  CompareChunkCRC(crc);
}

// ================================================================ header pass

bool TKQBitmapNetworkGraphicImage::ValidateFormat() {
  uint8_t signature[8] = {};
  if (DataStream()->Read(signature, 8) != 8) return false;
  // The kind is remembered because MNG and JNG files are recognised here but refused in ReadData.
  if (std::memcmp(signature, KQPNGSignature.data(), 8) == 0) FFileKind = pfkPNG;
  else if (std::memcmp(signature, KQMNGSignature.data(), 8) == 0) FFileKind = pfkMNG;
  else if (std::memcmp(signature, KQJNGSignature.data(), 8) == 0) FFileKind = pfkJNG;
  else return false;
  return ReadImageProperties();
}

bool TKQBitmapNetworkGraphicImage::ReadImageProperties() {
  TKQCustomBufferedStream& s = *DataStream();
  const bool haveChunk = ReadChunkHeader();
  if (FFileKind == pfkPNG) {
    if (!haveChunk || FChunkKind != ckIHDR) {
      return RefuseFormat(kInvalidHeader);
    }
    if (!ReadHeaderChunk()) return false;
    DescribeImage();
    const int64_t afterHeader = s.GetPosition();
    bool imageData = false;
    FLateColourChunks = false;
    while (ReadChunkHeader() && !KQPNGChunkEndsPass(FChunkKind)) {
      imageData = imageData || FChunkKind == ckIDAT;
      if (imageData && (FChunkKind == ckPLTE || FChunkKind == cktRNS || FChunkKind == ckbKGD)) FLateColourChunks = true;
      switch (FChunkKind) {
      case ckcHRM:
      case ckgAMA:
      case cksRGB:
      case ckiCCP:
      case cktEXt:
        // Read, not applied to the image. CRCs are compared in the data pass, which meets every
        // chunk after the header once.
        ReadChunkData(false);
        break;
      default: SkipChunk(false); break;
      }
    }
    FChunkData.reset();
    s.Seek(afterHeader, soBeginning);
  }
  DataFormatDesc().SetVersion("-");
  DataFormatDesc().SetFormatCode(0);
  return true;
}

bool TKQBitmapNetworkGraphicImage::ReadHeaderChunk() {
  ReadChunkData();
  if (FChunkLength < KQPNGHeaderSize) RaiseInvalidImageData(Format(kShortHeader, FChunkLength));
  FHeader = KQPNGParseHeader(FChunkData.get());
  if (!KQPNGIsColorTypeKnown(FHeader.ColorType)) {
    return RefuseFormat(kUnsupportedColorType);
  }
  if (FHeader.CompressionMethod != 0) {
    return RefuseFormat(kUnsupportedCompression);
  }
  CheckHeader();
  // Only filter method 0 and interlace methods 0 and 1 exist; other values are read as 0 and
  // listed, so the rows still show what they hold.
  if (FHeader.FilterMethod != 0) AddLoadError(Format(kUnknownFilterMethod, FHeader.FilterMethod));
  if (FHeader.InterlaceMethod > 1) AddLoadError(Format(kUnknownInterlaceMethod, FHeader.InterlaceMethod));
  FBitsPerPixel = KQPNGBitsPerPixel(FHeader);
  return true;
}

void TKQBitmapNetworkGraphicImage::CheckHeader() const {
  if (!KQPNGIsBitDepthAllowed(FHeader.ColorType, FHeader.BitDepth))
    RaiseInvalidImageData(Format(kUnsupportedBitDepth, FHeader.BitDepth, FHeader.ColorType));
  const auto refuseSize = [this] {
    RaiseInvalidImageData(Format(kqimagestrconsts::rsbadimagesize(), int64_t(FHeader.Width), int64_t(FHeader.Height)));
  };
  // Width and height are cast to int32_t from here on, so anything above INT32_MAX would turn
  // negative.
  if (FHeader.Width == 0 || FHeader.Height == 0 || FHeader.Width > INT32_MAX || FHeader.Height > INT32_MAX)
    refuseSize();
}

void TKQBitmapNetworkGraphicImage::DescribeImage() {
  TKQRawImageDescription& desc = ImageDescription();
  desc.Init(int32_t(FHeader.Width), int32_t(FHeader.Height), FBitsPerPixel);
  desc.SetInterlaced(FHeader.InterlaceMethod == 1);
  switch (FHeader.ColorType) {
  // Only 1-bit grey counts as monochrome; deeper grey pictures are described as RGB, which matches
  // the equal colour bytes their pixels receive.
  case pctGrey: desc.SetColorFormat(FHeader.BitDepth == 1 ? cfMono : cfRGB); break;
  case pctRGB: desc.SetColorFormat(cfRGB); break;
  case pctIndexed: desc.SetColorFormat(cfIndexed); break;
  case pctGreyAlpha: desc.SetColorFormat(cfGrayAlpha); break;
  default: desc.SetColorFormat(cfRGBA); break;
  }
}

void TKQBitmapNetworkGraphicImage::WriteData() { KQWritePNG(*this, *DataStream(), WriteOptions()); }

// ================================================================ data pass

void TKQBitmapNetworkGraphicImage::ReadData() {
  if (FFileKind != pfkPNG) RaiseInvalidImageData(Format(kNotDecoded, FFileKind == pfkMNG ? "MNG" : "JNG"));
  // The chunk buffer and the gatherer go when the pass ends, also when it raises.
  struct TRelease {
    TKQBitmapNetworkGraphicImage& Self;
    ~TRelease() { Self.ReleaseBuffers(); }
  } release{*this};

  FPaletteSeen = false;
  FImageDataSize = 0;
  const bool sameSize = Width() == int32_t(FHeader.Width) && Height() == int32_t(FHeader.Height);
  // The picture, the two row buffers and the batches of rows. Whatever follows can be image data,
  // expanding at most as much as deflate allows.
  const uint64_t rowLength = KQPNGRowLength(FHeader, FHeader.Width);
  const bool heights = FHeader.BitDepth == 16 && FHeader.ColorType != pctIndexed;
  AllocatePicture(int32_t(FHeader.Width), int32_t(FHeader.Height),
                  KQDataBound::Zlib(BytesLeft(), rowLength - 1, FHeader.Width), DecodingBytes());
  // 16-bit samples also give the heights at full precision (the grey or red sample).
  DropHeights16();
  if (heights) AllocateHeights16();
  // Rows the data does not reach stay cleared. New buffers come cleared (a large one faulted in
  // on the spare threads); a picture of the same size, kept, is cleared here, on the spare threads
  // when large.
  if (sameSize && !ClearOnSpareThreads()) Clear(clrTransparent);

  // Palette indices out of range are listed after the chunks' own problems, as the rows come.
  std::vector<int32_t> badIndices;
  const auto decoder = [&] {
    std::span<const TKQColor> palette;
    if (FPaletteSeen) palette = ImageDescription().PaletteEntries();
    return TKQPNGImageDecoder(FHeader, palette, [&badIndices](int32_t index) { badIndices.push_back(index); });
  };
  FPassEnded = false;
  std::optional<TKQPNGImageDecoder::TResult> decoded;
  while (NextPassChunk()) {
    if (FChunkKind != ckIDAT) ReadPassChunk();
    else if (FLateColourChunks) GatherImageData();
    else if (decoded) SkipChunk(); // image data past the end of the image's stream
    else {
      TKQPNGImageDecoder d = decoder();
      decoded = DecodeStreamedImageData(d);
    }
  }
  if (!decoded) {
    // Gathered, or no image data at all (which the inflater finds cut short).
    TKQPNGImageDecoder d = decoder();
    decoded = DecodeGatheredImageData(d);
  }
  ReportDecoding(*decoded, badIndices);
}

bool TKQBitmapNetworkGraphicImage::NextPassChunk() {
  if (!FPassEnded && (!ReadChunkHeader() || KQPNGChunkEndsPass(FChunkKind))) FPassEnded = true;
  return !FPassEnded;
}

void TKQBitmapNetworkGraphicImage::ReadPassChunk() {
  switch (FChunkKind) {
  case ckPLTE: ReadPalette(); break;
  case cktRNS: ReadTransparency(); break;
  case ckbKGD: ReadBackground(); break;
  default: SkipChunk(); break;
  }
}

namespace {
// The piece of compressed data the inflater is given at a time.
constexpr uint32_t kImagePieceSize = 1 << 18;
} // namespace

TKQPNGImageDecoder::TResult TKQBitmapNetworkGraphicImage::DecodeStreamedImageData(TKQPNGImageDecoder& decoder) {
  FImagePiece = KQAllocBuffer<uint8_t>(kImagePieceSize);
  StartImageChunk();
  const TKQPNGImageDecoder::TResult r = decoder.Decode([this] { return NextImagePiece(); }, *this);
  // The rest of the chunk the stream ended in, so that its CRC is compared as every chunk's is.
  while (FImageChunkLeft > 0) ReadImagePiece();
  return r;
}

void TKQBitmapNetworkGraphicImage::StartImageChunk() {
  TKQCustomBufferedStream& s = *DataStream();
  if (FChunkLength > kMaxChunkLength || int64_t(FChunkLength) > s.StreamSize() - s.GetPosition())
    RaiseBadChunkLength();
  FImageChunkLeft = FChunkLength;
  FImageChunkCRC = ChunkCRC(nullptr, 0);
  if (FChunkLength == 0) CompareChunkCRC(FImageChunkCRC);
}

std::span<const uint8_t> TKQBitmapNetworkGraphicImage::ReadImagePiece() {
  const uint32_t n = std::min(FImageChunkLeft, kImagePieceSize);
  if (DataStream()->Read(FImagePiece.get(), n) != int64_t(n)) RaiseBadChunkLength();
  FImageChunkCRC = uint32_t(crc32(FImageChunkCRC, FImagePiece.get(), n));
  FImageChunkLeft -= n;
  if (FImageChunkLeft == 0) CompareChunkCRC(FImageChunkCRC);
  return {FImagePiece.get(), n};
}

std::span<const uint8_t> TKQBitmapNetworkGraphicImage::NextImagePiece() {
  while (FImageChunkLeft == 0) {
    if (!NextPassChunk()) return {};
    if (FChunkKind == ckIDAT) StartImageChunk();
    else ReadPassChunk();
  }
  return ReadImagePiece();
}

bool TKQBitmapNetworkGraphicImage::ClearOnSpareThreads() {
  const TKQThreadLoan loan(uint64_t(FHeader.Width) * FHeader.Height);
  if (loan.Helpers() == 0) return false;
  loan.For(int64_t(FHeader.Height), [this](int64_t, int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y)
      std::memset(static_cast<void*>(GetScanLine(int32_t(y))), 0, size_t(FHeader.Width) * sizeof(TKQColor));
  });
  return true;
}

void TKQBitmapNetworkGraphicImage::ReleaseBuffers() {
  FChunkData.reset();
  FImagePiece.reset();
  FImageChunkLeft = 0;
  FImageData.reset();
  FImageDataSize = 0;
  FImageDataCapacity = 0;
}

void TKQBitmapNetworkGraphicImage::ReadPalette() {
  ReadChunkData();
  // Bytes after the last whole entry are ignored.
  const int32_t n = int32_t(FChunkLength / 3);
  TKQRawImageDescription& desc = ImageDescription();
  desc.SetHasPalette(true);
  desc.SetPaletteCount(n);
  // Surplus entries are reported but kept; the converter later uses the first 256.
  if (n > 256) AddLoadError(kTooManyColors);
  std::span<TKQColor> entries = desc.PaletteEntries();
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* p = FChunkData.get() + size_t(i) * 3;
    entries[size_t(i)] = TKQColor::Create(p[0], p[1], p[2], 255);
  }
  FPaletteSeen = true;
}

void TKQBitmapNetworkGraphicImage::ReadTransparency() {
  TKQRawImageDescription& desc = ImageDescription();
  switch (FHeader.ColorType) {
  case pctGrey:
  case pctRGB:
    // The transparent grey or colour is read, not applied: no pixel changes.
    ReadChunkData();
    desc.SetHasAlpha(true);
    break;
  case pctIndexed:
    // Without a palette there are no entries to take the alpha values, so the chunk is skipped.
    if (!FPaletteSeen) {
      SkipChunk();
      break;
    }
    ReadChunkData();
    desc.SetHasAlpha(true);
    {
      // Entries past the chunk's length stay opaque; bytes past the palette are ignored.
      std::span<TKQColor> entries = desc.PaletteEntries();
      const size_t n = std::min<size_t>(FChunkLength, entries.size());
      for (size_t i = 0; i < n; ++i) entries[i].Alpha = FChunkData[i];
    }
    break;
  default: SkipChunk(); break;
  }
}

void TKQBitmapNetworkGraphicImage::ReadBackground() {
  // Read when a palette has been seen, never applied to the image.
  if (FPaletteSeen) ReadChunkData();
  else SkipChunk();
}

void TKQBitmapNetworkGraphicImage::GatherImageData() {
  TKQCustomBufferedStream& s = *DataStream();
  const int64_t left = s.StreamSize() - s.GetPosition();
  if (FChunkLength > kMaxChunkLength || int64_t(FChunkLength) > left) RaiseBadChunkLength();
  if (!FImageData) {
    // What is left of the file holds every IDAT chunk still to come: one allocation, no growth.
    FImageDataCapacity = uint64_t(left);
    FImageData = KQAllocBuffer<uint8_t>(FImageDataCapacity);
  }
  // Compares the running total with the allocation, so joined chunks cannot write past the buffer
  // even if each one passed the check above.
  if (FImageDataSize + FChunkLength > FImageDataCapacity) RaiseBadChunkLength();
  if (FChunkLength > 0 && s.Read(FImageData.get() + FImageDataSize, FChunkLength) != int64_t(FChunkLength))
    RaiseBadChunkLength();
  CompareChunkCRC(ChunkCRC(FImageData.get() + FImageDataSize, FChunkLength));
  // Advanced only after the CRC has been computed, since the old size is the offset of this
  // chunk's data.
  FImageDataSize += FChunkLength;
}

TKQPNGImageDecoder::TResult TKQBitmapNetworkGraphicImage::DecodeGatheredImageData(TKQPNGImageDecoder& decoder) {
  return decoder.Decode(std::span<const uint8_t>(FImageData.get(), size_t(FImageDataSize)), *this);
}

void TKQBitmapNetworkGraphicImage::ReportDecoding(const TKQPNGImageDecoder::TResult& r,
                                                  const std::vector<int32_t>& badIndices) {
  for (const int32_t index : badIndices) AddLoadError(Format(kqimagestrconsts::rsbitmapbadpaletteindex(), index));
  // zlib's own text: the stream ends early ("unexpected end of file") or is damaged.
  if (r.Failed) RaiseDamagedImageData(r.ErrorText);
  if (r.BadIndexCount > r.BadIndexReported) AddLoadError(Format(kMoreBadIndices, r.BadIndexCount - r.BadIndexReported));
  if (r.BadFilterCount > 0)
    AddLoadError(Format(kBadFilterType, r.FirstBadFilter, r.FirstBadFilterRow, r.BadFilterCount));
  if (r.Incomplete) AddLoadError(Format(kIncompleteData, r.RowsDecoded, r.RowsTotal));
}

// What decoding holds beside the picture: the 16-bit heights, the two row buffers and the batches
// of rows between the inflating and the converting thread.
uint64_t TKQBitmapNetworkGraphicImage::DecodingBytes() const {
  const uint64_t rowLength = KQPNGRowLength(FHeader, FHeader.Width);
  uint64_t bytes = KQAddSat(2 * (rowLength + 64), kBatches * (kBatchBytes + rowLength + kRowSlack));
  if (FHeader.BitDepth == 16 && FHeader.ColorType != pctIndexed)
    bytes = KQAddSat(bytes, KQMulSat(uint64_t(FHeader.Width) * FHeader.Height, sizeof(uint16_t)));
  return bytes;
}

uint64_t TKQBitmapNetworkGraphicImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  const uint64_t need = KQAddSat(TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize), DecodingBytes());
  return KQAddSat(need, FLateColourChunks ? fileSize : std::min<uint64_t>(fileSize, kImagePieceSize));
}
