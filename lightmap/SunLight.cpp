#include "SunLight.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define SUNLIGHT_AVX2 1
#include <immintrin.h>
#endif

#include "LightMapBlend.h"
#include "KQParallel.h"
#include "LightMapHeights.h"
#include "SunHorizon.h"
#include "platform/Format.h"
#include "platform/Math.h"

namespace {

// Heights never exceed 65280, so a StepLine above it shadows nothing, like any larger one: capping it
// here keeps every running value within 32 bits without changing a single pixel.
constexpr double kStepLineCap = 1 << 20;
// From this size on the result is written with streaming stores (beyond the caches of most machines).
constexpr int64_t kStreamBytes = int64_t(32) << 20;

// The light's direction, its lines across the picture and the ray slope along them.
struct TSunGeometry {
  bool MajorX;      // lines advance along x (one pixel per column), else along y
  int32_t S;        // +1 or −1: the major direction towards the light
  int64_t G;        // minor displacement per +1 of the major coordinate, 1/65536 pixel
  int32_t StepLine; // ray descent per step along a line, capped at kStepLineCap
  double Lx, Ly, Lz; // unit vector towards the light

  TSunGeometry(const TSunLightParams& p) {
    const double a = p.Azimuth * std::numbers::pi / 180.0;
    const double lx = std::sin(a), ly = -std::cos(a);
    MajorX = std::fabs(lx) >= std::fabs(ly);
    const double major = MajorX ? lx : ly, minor = MajorX ? ly : lx;
    S = major > 0 ? 1 : -1;
    G = RoundHalfEven64(minor / std::fabs(major) * S * 65536.0);
    // A diagonal line is the same pixels, visited in the same order, whichever axis it is said to
    // advance along: along y, a row's lines are contiguous and every pixel costs one maximum in
    // memory order (S becomes the step in y, which is S × sign(G) in x; G stays).
    if (MajorX && (G == 65536 || G == -65536)) {
      MajorX = false;
      S = G > 0 ? S : -S;
    }
    const double g = double(G) / 65536.0;
    const double stepLine = LightMapSlope(p.Angle, p.HMax) * std::sqrt(1.0 + g * g);
    StepLine = stepLine < kStepLineCap ? int32_t(RoundHalfEven64(stepLine)) : int32_t(kStepLineCap);
    const double radians = double(LightMapRadians(p.Angle));
    const double sinA = std::sin(radians);
    Lx = lx * sinA;
    Ly = ly * sinA;
    Lz = std::cos(radians);
  }
  // The minor offset of line 0 at major coordinate j.
  int32_t Off(int64_t j) const { return int32_t((j * G + 32768) >> 16); }
};

// The lines across a picture and the order its rows and columns are walked in, from the light's side.
struct TSunWalk {
  int32_t Width, MajorCount, MinorCount;
  std::vector<int32_t> Off; // off() of every major coordinate, counted in the whole map
  int32_t LowOff, HighOff;  // their range
  // Rows from the light's side: along the major axis when it is y; along the minor one when it is x
  // (the light lies towards lower rows when its minor displacement s × G is negative).
  bool RowsDown;
  int32_t FirstRow, RowStep;
  // Columns within a row from the light's side (it only matters when lines advance along x).
  bool ColumnsRight;
  // Rows of heights and masks padded to whole tiles of eight columns (and eight more), on the side
  // walked last.
  int32_t Tiles;
  size_t Stride;

  TSunWalk(const TSunGeometry& g, const TSunLightParams& p, int32_t width, int32_t height)
      : Width(width), MajorCount(g.MajorX ? width : height), MinorCount(g.MajorX ? height : width),
        Off(static_cast<size_t>(MajorCount)), RowsDown(g.MajorX ? g.S * g.G <= 0 : g.S < 0),
        FirstRow(RowsDown ? 0 : height - 1), RowStep(RowsDown ? 1 : -1), ColumnsRight(!g.MajorX || g.S < 0),
        Tiles(int32_t((int64_t(width) + 7) / 8)), Stride(size_t(Tiles) * 8 + 8) {
    const int64_t origin = g.MajorX ? p.OriginX : p.OriginY;
    for (int32_t j = 0; j < MajorCount; ++j) Off[size_t(j)] = g.Off(origin + j);
    const auto [minOff, maxOff] = std::minmax_element(Off.begin(), Off.end());
    LowOff = *minOff;
    HighOff = *maxOff;
  }
  int32_t RowOf(int32_t n) const { return FirstRow + n * RowStep; }
  // the lines' count, each with a running state at HighOff − off + its minor coordinate
  size_t Lines() const { return size_t(MinorCount) + size_t(HighOff - LowOff); }
  // Lines along x in blocks: per padded column (a row's columns from Offset on), −1 where the line
  // comes from the row walked before, else 0.
  std::vector<int32_t> Moves(int32_t offset) const {
    std::vector<int32_t> moves(Stride, 0);
    for (int32_t x = 0; x < Width; ++x) {
      const int32_t prev = ColumnsRight ? x - 1 : x + 1;
      if (prev >= 0 && prev < Width && Off[size_t(prev)] != Off[size_t(x)]) moves[size_t(x + offset)] = -1;
    }
    return moves;
  }
};

// The walked rows just before and just after the band n0 .. n1 − 1 (where the picture has them), by
// LoadRow(n, padded row).
template <typename LoadRow>
void LoadBandBorders(int32_t n0, int32_t n1, int32_t height, size_t stride, const LoadRow& loadRow,
                     std::vector<int32_t>& before, std::vector<int32_t>& after) {
  if (n0 > 0) {
    before.assign(stride, 0);
    loadRow(n0 - 1, before.data());
  }
  if (n1 < height) {
    after.assign(stride, 0);
    loadRow(n1, after.data());
  }
}

// LightBand(b) for every band on the loan's threads; the result carries no 16-bit heights afterwards,
// also when one of them raises.
template <typename LightBand>
void LightEveryBand(const TKQThreadLoan& loan, int64_t bands, const LightBand& lightBand, TKQCustomBitmap& result) {
  try {
    loan.For(bands, [&](int64_t, int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) lightBand(b);
    });
  } catch (...) {
    result.DropHeights16();
    throw;
  }
  result.DropHeights16();
}

// What the output of a row needs besides its heights and its shadows. The shading is computed in
// 32-bit float: ample for a byte, and eight pixels per vector instruction.
struct TShading {
  uint32_t Shadow, Lit; // colours as 32-bit values
  float Scale;          // Horn's 1/8 and the height scale: HMax / (8 × 65280)
  float Lx, Ly, Lz;
  float LightBlue, LightGreen, LightRed;
  int32_t ShadowGrey;
  uint32_t Alpha; // of a lit pixel, in place
  bool ExpMode;
};

// Round half to even of 0 <= v < 2^22 without a library call: adding 2^23 leaves no fraction bits,
// and the processor rounds the sum to nearest even.
inline float RoundHalfEvenSmall(float v) {
  constexpr float kShift = 8388608.0f; // 2^23
  return (v + kShift) - kShift;
}

inline int32_t BlendLevel(int32_t shadow, int32_t light, bool expMode) {
  return expMode ? shadow + ((light - shadow) >> 2) : std::min(255, shadow + light);
}

// f = max(0, n · ℓ) of pixel x of a row, its neighbours in columns l and r.
inline float ShadeFactorAt(const int32_t* up, const int32_t* mid, const int32_t* down, int32_t l, int32_t x,
                           int32_t r, const TShading& k) {
  const int32_t sx = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
  const int32_t sy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
  const float gx = float(sx) * k.Scale, gy = float(sy) * k.Scale;
  const float d = ((k.Lz - gx * k.Lx) - gy * k.Ly) / std::sqrt((1.0f + gx * gx) + gy * gy);
  return d > 0.0f ? d : 0.0f;
}

// f = max(0, n · ℓ) of pixel x of a row, neighbours outside the row repeating its ends.
inline float ShadeFactor(const int32_t* up, const int32_t* mid, const int32_t* down, int32_t width, int32_t x,
                         const TShading& k) {
  return ShadeFactorAt(up, mid, down, x > 0 ? x - 1 : 0, x, x + 1 < width ? x + 1 : width - 1, k);
}

// The lit colour for a factor f.
inline uint32_t ShadedColour(float f, const TShading& k) {
  const int32_t b = int32_t(RoundHalfEvenSmall(f * k.LightBlue));
  const int32_t g = int32_t(RoundHalfEvenSmall(f * k.LightGreen));
  const int32_t r = int32_t(RoundHalfEvenSmall(f * k.LightRed));
  return uint32_t(BlendLevel(k.ShadowGrey, b, k.ExpMode)) | uint32_t(BlendLevel(k.ShadowGrey, g, k.ExpMode)) << 8 |
         uint32_t(BlendLevel(k.ShadowGrey, r, k.ExpMode)) << 16 | k.Alpha;
}

// The shadows of a row: masks (−1 in shadow), or one bit of a block's bits per column, or none.
struct TShadowRow {
  const int32_t* Masks = nullptr;
  const uint16_t* Bits = nullptr;
  uint16_t Bit = 0;
  bool Any() const { return Masks || Bits; }
  bool At(int32_t x) const { return Masks ? Masks[x] != 0 : Bits && (Bits[x] & Bit) != 0; }
};

// The kernels below are written once and compiled twice: for any processor, and with AVX2 where the
// processor has it; both give the same bytes (no fused operations, IEEE arithmetic).
#define SUN_KERNEL __attribute__((always_inline)) inline

// Shadows of one row when lines advance along y: line c = x − off(y) is reach[x], contiguous.
// shadow[x] = −1 where the row's pixel is in shadow, else 0.
SUN_KERNEL void ShadowRowAlongY(const int32_t* T, int32_t* reach, int32_t width, int32_t step, int32_t* shadow) {
  for (int32_t x = 0; x < width; ++x) {
    const int32_t before = reach[x] - step;
    shadow[x] = before > T[x] ? -1 : 0;
    reach[x] = before > T[x] ? before : T[x];
  }
}

// Colours of a row from its shadow masks (null: all lit), without slope shading.
void FlatRowGeneric(TShadowRow shadow, int32_t width, const TShading& k, uint32_t* dest, bool, const TKQColor*) {
  for (int32_t x = 0; x < width; ++x) dest[x] = shadow.At(x) ? k.Shadow : k.Lit;
}

// Colours of a row with slope shading, from the heights of the rows above, at and below it.
void ShadedRowGeneric(const int32_t* up, const int32_t* mid, const int32_t* down, TShadowRow shadow,
                      int32_t width, const TShading& k, uint32_t* dest, bool, const TKQColor*, float*) {
  for (int32_t x = 0; x < width; ++x)
    dest[x] = shadow.At(x) ? k.Shadow : ShadedColour(ShadeFactor(up, mid, down, width, x, k), k);
}

void ShadowRowAlongYGeneric(const int32_t* T, int32_t* reach, int32_t width, int32_t step, int32_t* shadow) {
  ShadowRowAlongY(T, reach, width, step, shadow);
}

// Shadows of a block of rows when lines advance along x, one pixel at a time: the line through
// column x of a row is reach[row − off(x)], walked from the light's side.
void ShadowRowsAlongXGeneric(const int32_t* const* T, int32_t* const* shadow, int32_t rows, const int32_t* rowIndex,
                             int32_t width, int32_t offset, const int32_t* off, bool columnsRight, int32_t step,
                             int32_t* reach) {
  for (int32_t n = 0; n < rows; ++n) {
    int32_t* r = reach + rowIndex[n];
    const int32_t* t = T[n] + offset;
    int32_t* out = shadow[n] + offset;
    const int32_t x0 = columnsRight ? 0 : width - 1, dx = columnsRight ? 1 : -1;
    for (int32_t i = 0, x = x0; i < width; ++i, x += dx) {
      int32_t& line = r[-off[x]];
      const int32_t before = line - step;
      out[x] = before > t[x] ? -1 : 0;
      line = std::max(before, t[x]);
    }
  }
}

#ifdef SUNLIGHT_AVX2
#define SUN_AVX2 __attribute__((target("avx2")))

SUN_AVX2 void ShadowRowAlongYAvx2(const int32_t* T, int32_t* reach, int32_t width, int32_t step, int32_t* shadow) {
  ShadowRowAlongY(T, reach, width, step, shadow);
}
// Pictures beyond the caches are written past them (streaming stores): their rows would only push out
// what is still to be read. Stores start where the row is aligned to 32 bytes: the columns before
// (none when not streaming) are written one by one.
int32_t StreamHead(const uint32_t* dest, int32_t width, bool stream) {
  int32_t x = 0;
  while (stream && x < width && (reinterpret_cast<uintptr_t>(dest + x) & 31) != 0) ++x;
  return x;
}

SUN_AVX2 inline __m256i Load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Eight pixels' heights T = Red × 256 (red is a pixel's third byte: (pixel >> 8) & 0xFF00 is Red × 256),
// stored in 16 bits in Packed too; Top is raised to them.
SUN_AVX2 inline __m256i RedHeights8(const TKQColor* p, uint16_t* packed, __m256i& top) {
  const __m256i t = _mm256_and_si256(_mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 8),
                                     _mm256_set1_epi32(0xFF00));
  top = _mm256_max_epi32(top, t);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(packed), _mm_packus_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
  return t;
}

// The highest of eight lanes.
SUN_AVX2 inline int32_t HighestLane(__m256i v) {
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  int32_t m = lanes[0];
  for (const int32_t l : lanes) m = std::max(m, l);
  return m;
}

// The masks of columns x .. x + 7 (−1 in shadow).
SUN_AVX2 inline __m256i ShadowMask8(const TShadowRow& shadow, int32_t x) {
  if (shadow.Masks) return Load8(shadow.Masks + x);
  const __m256i bit = _mm256_set1_epi32(shadow.Bit);
  const __m256i words = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(shadow.Bits + x)));
  return _mm256_cmpeq_epi32(_mm256_and_si256(words, bit), bit);
}

SUN_AVX2 inline void Store8(uint32_t* dest, __m256i v, bool stream) {
  if (stream) _mm256_stream_si256(reinterpret_cast<__m256i*>(dest), v);
  else _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest), v);
}

// Ahead: a row of the source to be read soon (or null), fetched into the caches meanwhile.
SUN_AVX2 void FlatRowAvx2(TShadowRow shadow, int32_t width, const TShading& k, uint32_t* dest, bool stream,
                          const TKQColor* ahead) {
  const int32_t head = StreamHead(dest, width, stream);
  FlatRowGeneric(shadow, head, k, dest, false, nullptr);
  const __m256i lit = _mm256_set1_epi32(int32_t(k.Lit)), dark = _mm256_set1_epi32(int32_t(k.Shadow));
  int32_t x = head;
  for (; x + 8 <= width; x += 8) {
    const __m256i c = shadow.Any() ? _mm256_blendv_epi8(lit, dark, ShadowMask8(shadow, x)) : lit;
    Store8(dest + x, c, stream);
    if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T1);
  }
  for (; x < width; ++x) dest[x] = shadow.At(x) ? k.Shadow : k.Lit;
}

// Along y without slope shading: the row's shadows and colours in one pass.
SUN_AVX2 void FlatShadowRowAlongYAvx2(const int32_t* T, int32_t* reach, int32_t width, int32_t step, const TShading& k,
                                      uint32_t* dest, bool stream, const TKQColor* ahead) {
  const auto pixel = [&](int32_t x) {
    const int32_t before = reach[x] - step;
    dest[x] = before > T[x] ? k.Shadow : k.Lit;
    reach[x] = std::max(before, T[x]);
  };
  const int32_t head = StreamHead(dest, width, stream);
  for (int32_t x = 0; x < head; ++x) pixel(x);
  const __m256i lit = _mm256_set1_epi32(int32_t(k.Lit)), dark = _mm256_set1_epi32(int32_t(k.Shadow));
  const __m256i stepV = _mm256_set1_epi32(step);
  int32_t x = head;
  for (; x + 8 <= width; x += 8) {
    const __m256i t = Load8(T + x);
    const __m256i before = _mm256_sub_epi32(Load8(reach + x), stepV);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(reach + x), _mm256_max_epi32(before, t));
    Store8(dest + x, _mm256_blendv_epi8(lit, dark, _mm256_cmpgt_epi32(before, t)), stream);
    if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T1);
  }
  for (; x < width; ++x) pixel(x);
}

// round-half-even(f × light), as RoundHalfEvenSmall: the conversion rounds in the processor's mode,
// to nearest even, as the sum there does.
SUN_AVX2 inline __m256i ScaledLevel(__m256 f, __m256 light) { return _mm256_cvtps_epi32(_mm256_mul_ps(f, light)); }

// ShadedRowGeneric eight pixels at a time, in the same float operations, in two passes (the factors,
// then the colours: shorter chains of dependent instructions).
template <bool ExpMode>
SUN_AVX2 void ShadedRowAvx2(const int32_t* up, const int32_t* mid, const int32_t* down, TShadowRow shadow,
                            int32_t width, const TShading& k, uint32_t* dest, bool stream, const TKQColor* ahead,
                            float* factors) {
  const __m256 scale = _mm256_set1_ps(k.Scale), lx = _mm256_set1_ps(k.Lx), ly = _mm256_set1_ps(k.Ly),
               lz = _mm256_set1_ps(k.Lz), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  factors[0] = ShadeFactor(up, mid, down, width, 0, k);
  int32_t x = 1;
  for (; x + 8 < width; x += 8) { // the right neighbours go up to x + 8
    // eight pixels in shadow take the shadow grey whatever their factors (left unset)
    if (shadow.Any() && _mm256_movemask_epi8(ShadowMask8(shadow, x)) == -1) continue;
    const __m256i upL = Load8(up + x - 1), upC = Load8(up + x), upR = Load8(up + x + 1);
    const __m256i midL = Load8(mid + x - 1), midR = Load8(mid + x + 1);
    const __m256i downL = Load8(down + x - 1), downC = Load8(down + x), downR = Load8(down + x + 1);
    const __m256i sx = _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(upR, _mm256_add_epi32(midR, midR)), downR),
                                        _mm256_add_epi32(_mm256_add_epi32(upL, _mm256_add_epi32(midL, midL)), downL));
    const __m256i sy = _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(downL, _mm256_add_epi32(downC, downC)), downR),
                                        _mm256_add_epi32(_mm256_add_epi32(upL, _mm256_add_epi32(upC, upC)), upR));
    const __m256 gx = _mm256_mul_ps(_mm256_cvtepi32_ps(sx), scale), gy = _mm256_mul_ps(_mm256_cvtepi32_ps(sy), scale);
    const __m256 num = _mm256_sub_ps(_mm256_sub_ps(lz, _mm256_mul_ps(gx, lx)), _mm256_mul_ps(gy, ly));
    const __m256 den = _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(one, _mm256_mul_ps(gx, gx)), _mm256_mul_ps(gy, gy)));
    _mm256_storeu_ps(factors + x, _mm256_max_ps(_mm256_div_ps(num, den), zero));
  }
  for (; x < width; ++x) factors[x] = ShadeFactor(up, mid, down, width, x, k);

  const __m256 lb = _mm256_set1_ps(k.LightBlue), lg = _mm256_set1_ps(k.LightGreen), lr = _mm256_set1_ps(k.LightRed);
  const __m256i alpha = _mm256_set1_epi32(int32_t(k.Alpha)), dark = _mm256_set1_epi32(int32_t(k.Shadow));
  // per 128-bit lane the levels come packed as bytes b0..b3 g0..g3 r0..r3 (and four unused), and are
  // interleaved into pixels 0..3 (4..7 in the high lane), alpha left 0
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1,
                                              0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1);
  const __m256i greyWords = _mm256_set1_epi16(int16_t(k.ShadowGrey)), greyBytes = _mm256_set1_epi8(int8_t(k.ShadowGrey));
  const int32_t head = StreamHead(dest, width, stream);
  for (x = 0; x < head; ++x) dest[x] = shadow.At(x) ? k.Shadow : ShadedColour(factors[x], k);
  for (; x + 8 <= width; x += 8) {
    const __m256 f = _mm256_loadu_ps(factors + x);
    // the three levels (0..255) as 16-bit words, blended there or, additive, as bytes with
    // saturation (min(255, grey + level) exactly); a grey light goes the same way, as fast as one level
    // spread over three
    __m256i bg = _mm256_packus_epi32(ScaledLevel(f, lb), ScaledLevel(f, lg));
    __m256i r = _mm256_packus_epi32(ScaledLevel(f, lr), ScaledLevel(f, lr));
    if constexpr (ExpMode) {
      bg = _mm256_add_epi16(greyWords, _mm256_srai_epi16(_mm256_sub_epi16(bg, greyWords), 2));
      r = _mm256_add_epi16(greyWords, _mm256_srai_epi16(_mm256_sub_epi16(r, greyWords), 2));
    }
    __m256i bytes = _mm256_packus_epi16(bg, r);
    if constexpr (!ExpMode) bytes = _mm256_adds_epu8(bytes, greyBytes);
    __m256i c = _mm256_or_si256(_mm256_shuffle_epi8(bytes, interleave), alpha);
    if (shadow.Any()) c = _mm256_blendv_epi8(c, dark, ShadowMask8(shadow, x));
    Store8(dest + x, c, stream);
    if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T1);
  }
  for (; x < width; ++x) dest[x] = shadow.At(x) ? k.Shadow : ShadedColour(factors[x], k);
}

SUN_AVX2 inline void Transpose8(__m256i* v) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Sixteen rows at once when lines advance along x, in two groups of eight lanes (two independent
// chains, so that one runs while the other waits): lane k of a group is the line through the current
// column of the group's row k (rows in the order they are walked, from the light's side). Where the
// line of a lane comes from the row before (Moves), the lanes shift by one: lane 0 of the first group
// takes the line left by the block walked before (Edge), lane 0 of the second the last lane of the
// first, and the last lane of the second leaves for the next block. Row i of heights is at
// i × Stride; rows are padded to whole tiles of eight columns, and the padding is walked last.
// Shadows come out as one bit per row: bit i of Bits[column] is set where row i is in shadow.
// Moves: 0 where the line comes from the row before at some columns, 1 at none (rows); diagonals
// go along y.
// The shadows of one or more edges (slopes) at once, sharing the heights' loads: Edges[e] holds its
// Edge, Step and Bits as above. Keep: Edges[0].State receives, per column, the sixteen lanes' running
// maxima just after it (row i of the block at State[16 × column + i]), as R + w × Step, w the
// column's step within its tile of eight in walk order.
struct TBlockEdge {
  int32_t* Edge;
  int32_t Step;
  uint16_t* Bits;
  int32_t* State;
};
template <bool ColumnsRight, int Moves, int Count, bool Keep>
SUN_AVX2 void ShadowBlockEdgesAlongXAvx2(const int32_t* T, size_t stride, int32_t tiles, const int32_t* moves,
                                         const TBlockEdge* edges) {
  // The state is kept as R + i × Step, i the column's step within the tile: then a column costs one
  // maximum (the decay is in the heights, H = T + i × Step), and the tile's end one subtraction.
  __m256i a[Count], b[Count], stepV[Count], tileStep[Count];
  for (int e = 0; e < Count; ++e) {
    a[e] = b[e] = _mm256_set1_epi32(-1 - edges[e].Step); // R = −1 one step before the first column
    stepV[e] = _mm256_set1_epi32(edges[e].Step);
    tileStep[e] = _mm256_set1_epi32(8 * edges[e].Step);
  }
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6), last = _mm256_set1_epi32(7);
  for (int32_t t = 0; t < tiles; ++t) {
    const size_t b0 = size_t(ColumnsRight ? t : tiles - 1 - t) * 8;
    __m256i va[8], vb[8];
    for (size_t k = 0; k < 8; ++k) {
      va[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(T + k * stride + b0));
      vb[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(T + (k + 8) * stride + b0));
    }
    Transpose8(va);
    Transpose8(vb);
    __m256i decay[Count]; // i × Step
    for (int e = 0; e < Count; ++e) decay[e] = _mm256_setzero_si256();
    for (int i = 0; i < 8; ++i) {
      const int col = ColumnsRight ? i : 7 - i;
      for (int e = 0; e < Count; ++e) {
        if (Moves == 0 && moves[b0 + size_t(col)]) {
          // Edge holds R one column back, that is the state less (i − 1) × Step
          const int32_t back = (i - 1) * edges[e].Step;
          int32_t& edge = edges[e].Edge[b0 + size_t(col)];
          const __m256i carry = _mm256_set1_epi32(edge + back);
          edge = _mm256_extract_epi32(b[e], 7) - back;
          b[e] = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(b[e], rotate), _mm256_permutevar8x32_epi32(a[e], last), 1);
          a[e] = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a[e], rotate), carry, 1);
        }
        const __m256i ha = _mm256_add_epi32(va[col], decay[e]), hb = _mm256_add_epi32(vb[col], decay[e]);
        const int lowBits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a[e], ha)));
        const int highBits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b[e], hb)));
        edges[e].Bits[b0 + size_t(col)] = uint16_t(lowBits | highBits << 8);
        a[e] = _mm256_max_epi32(a[e], ha);
        b[e] = _mm256_max_epi32(b[e], hb);
        if (Keep && e == 0) {
          int32_t* kept = edges[0].State + 16 * (b0 + size_t(col));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept), a[e]);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + 8), b[e]);
        }
        decay[e] = _mm256_add_epi32(decay[e], stepV[e]);
      }
    }
    for (int e = 0; e < Count; ++e) {
      a[e] = _mm256_sub_epi32(a[e], tileStep[e]);
      b[e] = _mm256_sub_epi32(b[e], tileStep[e]);
    }
  }
}

// One slope's shadows of a block.
template <bool ColumnsRight, int Moves>
SUN_AVX2 void ShadowBlockAlongXAvx2(const int32_t* T, size_t stride, int32_t tiles, const int32_t* moves,
                                    int32_t* edge, int32_t step, uint16_t* bits) {
  const TBlockEdge one{edge, step, bits, nullptr};
  ShadowBlockEdgesAlongXAvx2<ColumnsRight, Moves, 1, false>(T, stride, tiles, moves, &one);
}

SUN_AVX2 void HeightRowAvx2(const TKQCustomBitmap& source, int32_t y, int32_t* T) { LightMapHeightRow(source, y, T); }

#endif

bool HasSkyLight(const TSunLightParams& p) { return p.SkyLight.Red || p.SkyLight.Green || p.SkyLight.Blue; }

// The share of the sun's disc seen above a horizon of tangent tanH (64-bit float throughout).
double VisibleShareOfSun(double tanH, double elevation, double radius) {
  const double t = std::clamp((elevation - std::atan(tanH)) / radius, -1.0, 1.0);
  return 1.0 - (std::acos(t) - t * std::sqrt(1.0 - t * t)) / std::numbers::pi;
}

// The sun's disc: its centre's elevation e and its radius ρ, in radians.
struct TSunDisc {
  double Elevation, Radius;
  // Horizons clearly below the disc's lower edge see all of it, clearly above its upper edge none
  // of it: t is then ±1 exactly, and only the penumbra needs the trigonometry.
  double WholeBelow, NoneAbove;
  explicit TSunDisc(const TSunLightParams& p)
      : Elevation((90.0 - double(p.Angle)) * std::numbers::pi / 180.0), Radius(p.SunSize / 2.0 * std::numbers::pi / 180.0) {
    constexpr double kMargin = 1e-9;
    WholeBelow = std::tan(Elevation - Radius) * (1.0 - kMargin);
    NoneAbove = Elevation + Radius < std::numbers::pi / 2 ? std::tan(Elevation + Radius) * (1.0 + kMargin)
                                                          : std::numeric_limits<double>::infinity();
  }
  // vis for a horizon of tangent tanH
  double Visible(double tanH) const {
    return tanH < WholeBelow ? 1.0 : (tanH > NoneAbove ? 0.0 : VisibleShareOfSun(tanH, Elevation, Radius));
  }
};

// A pixel's colour from the share vis of the sun it sees, its diffuse factor f and its sky visibility
// v: round-half-even((1 − vis) × C0 + vis × C1) per channel and alpha.
class TSunMix {
public:
  TSunMix(const TSunLightParams& p, const TShading& k)
      : FLight{k.LightBlue, k.LightGreen, k.LightRed},
        FSky{double(p.SkyLight.Blue), double(p.SkyLight.Green), double(p.SkyLight.Red)}, FHasSky(HasSkyLight(p)),
        FShadowAlpha(FHasSky ? LightMapBlendByte(255, p.SkyLight.Alpha, p.ExpMode) : 255),
        FLitAlpha(int32_t(k.Alpha >> 24)), FShadowGrey(k.ShadowGrey), FExpMode(p.ExpMode) {}

  uint32_t Pixel(double vis, float f, double v) const {
    uint32_t pixel = 0;
    for (int c = 0; c < 3; ++c) {
      const double litLevel = RoundHalfEvenNonNegative(double(f * FLight[c]) + FSky[c] * v);
      const int32_t c1 = BlendLevel(FShadowGrey, int32_t(std::min(255.0, litLevel)), FExpMode);
      const int32_t c0 =
          FHasSky ? BlendLevel(FShadowGrey, int32_t(std::min(255.0, RoundHalfEvenNonNegative(FSky[c] * v))), FExpMode)
                  : FShadowGrey;
      pixel |= uint32_t(RoundHalfEvenNonNegative((1.0 - vis) * c0 + vis * c1)) << (8 * c);
    }
    return pixel | uint32_t(RoundHalfEvenNonNegative((1.0 - vis) * FShadowAlpha + vis * FLitAlpha)) << 24;
  }

private:
  float FLight[3];
  double FSky[3];
  bool FHasSky;
  int32_t FShadowAlpha, FLitAlpha, FShadowGrey;
  bool FExpMode;
};

// The sun with a size, the sky's light or a repeating map: the horizons first (SunHorizon.h), then
// every pixel mixes its shadowed and lit colours by the share of the sun it sees.
void CastSunLightWithHorizons(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p,
                              const TSunGeometry& g, const TShading& k, TLightMapProgress* progress) {
  const int32_t width = result.Width(), height = result.Height();
  const bool soft = p.CastShadows && p.SunSize > 0, hard = p.CastShadows && !soft;
  const bool sky = HasSkyLight(p);
  const THorizonLines sunLines(p.Azimuth);
  // every height read before any pixel is written
  const THeightField field(source, sky || (p.CastShadows && !sunLines.MajorX));
  std::vector<THorizonRise> rises;
  std::vector<uint8_t> shadows;
  std::vector<double> visibility;
  // Progress->SetPreparation follows the horizons, each direction one part of the whole
  const double parts = double((soft || hard ? 1 : 0) + (sky ? p.SkyDirections : 0));
  const auto partsFrom = [&](double before) -> THorizonProgress {
    if (!progress) return {};
    return [=](int64_t done, int64_t total) { progress->SetPreparation((before + double(done) / double(total)) / parts); };
  };
  try {
    if (soft) ComputeHorizonRises(field, p.Azimuth, p.Wrap, rises, p.OriginX, p.OriginY, partsFrom(0));
    if (hard) ComputeHardShadows(field, p.Azimuth, g.StepLine, p.Wrap, shadows, partsFrom(0));
    if (sky)
      ComputeSkyVisibility(field, double(p.HMax), p.SkyDirections, p.Wrap, visibility,
                           [&, before = soft || hard ? 1.0 : 0.0](int64_t done, int64_t) {
                             if (progress) progress->SetPreparation((before + double(done)) / parts);
                           });
  } catch (...) { // stopped: no row lit
    for (int32_t y = 0; y < height; ++y) std::fill_n(reinterpret_cast<uint32_t*>(result.GetScanLine(y)), width, k.Shadow);
    result.DropHeights16();
    throw;
  }

  const TSunDisc disc(p);
  const TSunMix mix(p, k);
  const double lambda = sunLines.Lambda;
  const bool shading = p.Shading == TSunShading::Diffuse;

  const auto lightRow = [&](int32_t y, std::vector<int32_t>& rows) {
    int32_t* up = rows.data();
    int32_t* mid = up + width;
    int32_t* down = mid + width;
    if (shading) {
      const int32_t yu = y > 0 ? y - 1 : (p.Wrap ? height - 1 : 0);
      const int32_t yd = y + 1 < height ? y + 1 : (p.Wrap ? 0 : height - 1);
      std::copy_n(field.Row(yu), width, up);
      std::copy_n(field.Row(y), width, mid);
      std::copy_n(field.Row(yd), width, down);
    }
    uint32_t* dest = reinterpret_cast<uint32_t*>(result.GetScanLine(y));
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = size_t(y) * size_t(width) + size_t(x);
      double vis = hard && shadows[at] ? 0.0 : 1.0;
      if (soft) vis = disc.Visible(HorizonTangent(rises[at], double(p.HMax), lambda));
      if (!sky && vis == 0.0) { // wholly in shadow: the shadow grey
        dest[x] = k.Shadow;
        continue;
      }
      float f = 1.0f;
      if (shading) {
        const int32_t l = x > 0 ? x - 1 : (p.Wrap ? width - 1 : 0);
        const int32_t r = x + 1 < width ? x + 1 : (p.Wrap ? 0 : width - 1);
        f = ShadeFactorAt(up, mid, down, l, x, r, k);
      }
      if (!sky && vis == 1.0) { // wholly lit: the sun model's own lit colour
        dest[x] = shading ? ShadedColour(f, k) : k.Lit;
        continue;
      }
      dest[x] = mix.Pixel(vis, f, sky ? visibility[at] : 0.0);
    }
  };

  // Rows in blocks: each block's rows are reported, then lit on every thread lent.
  constexpr int32_t kBlock = 64;
  const TKQThreadLoan loan(uint64_t(width) * uint64_t(height));
  int32_t done = 0;
  try {
    for (; done < height; done += kBlock) {
      const int32_t rows = std::min(kBlock, height - done);
      for (int32_t i = 0; i < rows; ++i)
        if (progress) progress->SetPosition(done + i);
      loan.For(rows, [&](int64_t, int64_t begin, int64_t end) {
        std::vector<int32_t> buffers(size_t(width) * 3);
        for (int64_t i = begin; i < end; ++i) lightRow(done + int32_t(i), buffers);
      });
    }
  } catch (...) {
    for (; done < height; ++done) {
      uint32_t* dest = reinterpret_cast<uint32_t*>(result.GetScanLine(done));
      for (int32_t x = 0; x < width; ++x) dest[x] = k.Shadow;
    }
    result.DropHeights16();
    throw;
  }
  result.DropHeights16();
}

// The soft sun's row walk takes on marches back of at most this many steps (else the horizons do).
constexpr int32_t kSoftSunMarch = 512;
// and rings of rows of at most this many bytes
constexpr uint64_t kSoftSunRingBytes = uint64_t(64) << 20;
// The two maxima's slopes stay this much inside the disc's edges: a pixel they settle is settled by
// the exact horizon too, far beyond the rounding of its tangent.
constexpr double kSettleMargin = 1e-7;
// The class of a pixel in the soft sun's row walk between the whole disc hidden (−1) and seen (0).
constexpr int32_t kInDoubt = 1;

// One pixel of the soft sun's two running maxima: Low with the slope of the disc's lower edge, High
// with its upper edge's (as the hard rule's, one step back each). −1: some pixel ahead rises above
// the upper edge (none of the disc seen); 0: none rises above the lower edge (all of it seen).
SUN_KERNEL int32_t SoftPixel(int32_t t, int32_t& low, int32_t& high, int32_t lowStep, int32_t highStep) {
  const int32_t l = low - lowStep, h = high - highStep;
  low = std::max(l, t);
  high = std::max(h, t);
  return h > t ? -1 : (l > t ? kInDoubt : 0);
}

// A row when lines advance along y (line c = x − off(y) at Low[x], High[x]), from column x0 on; the
// columns in doubt are appended to Doubts, their count returned.
SUN_KERNEL int32_t SoftRowAlongY(const int32_t* T, int32_t* low, int32_t* high, int32_t x0, int32_t width,
                                 int32_t lowStep, int32_t highStep, int32_t* cls, int32_t* doubts) {
  int32_t count = 0;
  for (int32_t x = x0; x < width; ++x) {
    cls[x] = SoftPixel(T[x], low[x], high[x], lowStep, highStep);
    if (cls[x] == kInDoubt) doubts[count++] = x;
  }
  return count;
}

int32_t SoftRowAlongYGeneric(const int32_t* T, int32_t* low, int32_t* high, int32_t width, int32_t lowStep,
                             int32_t highStep, int32_t* cls, int32_t* doubts, const TShading*, uint32_t*) {
  return SoftRowAlongY(T, low, high, 0, width, lowStep, highStep, cls, doubts);
}

// A row when lines advance along x: the line through column x is Low[−off(x)], High[−off(x)] (the
// row's own offset already added), walked from the light's side. A line may cross several columns
// of the row: Ahead receives, for each column in doubt, its lower edge's maximum just after it.
int32_t SoftRowAlongX(const int32_t* T, int32_t* low, int32_t* high, const int32_t* off, int32_t width,
                      bool columnsRight, int32_t lowStep, int32_t highStep, int32_t* cls, int32_t* doubts,
                      int32_t* ahead) {
  int32_t count = 0;
  const int32_t x0 = columnsRight ? 0 : width - 1, dx = columnsRight ? 1 : -1;
  for (int32_t i = 0, x = x0; i < width; ++i, x += dx) {
    int32_t& line = low[-off[x]];
    cls[x] = SoftPixel(T[x], line, high[-off[x]], lowStep, highStep);
    if (cls[x] == kInDoubt) {
      ahead[count] = line;
      doubts[count++] = x;
    }
  }
  return count;
}

// A row's heights (at most 65280) in 16 bits, for the marches back; returns the highest.
SUN_KERNEL int32_t PackRow(const int32_t* T, int32_t width, uint16_t* packed) {
  int32_t m = 0;
  for (int32_t x = 0; x < width; ++x) {
    m = std::max(m, T[x]);
    packed[x] = uint16_t(T[x]);
  }
  return m;
}
int32_t PackRowGeneric(const int32_t* T, int32_t width, uint16_t* packed) { return PackRow(T, width, packed); }

#ifdef SUNLIGHT_AVX2
// A row's heights T from a source's 16-bit heights and the same in 16 bits in Packed; returns the
// row's highest.
SUN_AVX2 int32_t HeightRow16Avx2(const TKQCustomBitmap& source, int32_t y, int32_t* T, uint16_t* packed) {
  LightMapHeightRow(source, y, T);
  return PackRow(T, source.Width(), packed);
}

// A row's heights T from its red levels (a source without 16-bit heights) and the same in 16 bits in
// Packed, fetching the row Next of the same picture into the caches meanwhile (a line of it for each
// line read: a steady stream of requests, one row ahead); returns the row's highest height.
SUN_AVX2 int32_t SoftHeightRowAvx2(const TKQCustomBitmap& source, int32_t y, int32_t* T, uint16_t* packed, int32_t next) {
  const int32_t width = source.Width();
  const TKQColor* p = source.GetScanLine(y);
  const TKQColor* ahead = source.GetScanLine(next);
  __m256i top = _mm256_setzero_si256();
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    if ((x & 15) == 0) _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(T + x), RedHeights8(p + x, packed + x, top));
  }
  for (int32_t i = x; i < width; ++i) T[i] = int32_t(p[i].Red) * 256;
  return std::max(HighestLane(top), PackRow(T + x, width - x, packed + x));
}

// A row lit in a buffer, written past the caches (streaming stores from the first aligned column).
SUN_AVX2 void StreamRow(const uint32_t* row, int32_t width, uint32_t* dest) {
  const int32_t head = StreamHead(dest, width, true);
  int32_t x = 0;
  for (; x < head; ++x) dest[x] = row[x];
  for (; x + 8 <= width; x += 8) Store8(dest + x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x)), true);
  for (; x < width; ++x) dest[x] = row[x];
}

// For each mask of eight lanes, the indices of its set lanes first (doubts are gathered without a
// branch per lane: eight indices stored, as many kept as lanes are set).
struct TLaneIndices {
  alignas(32) int32_t Lanes[256][8];
  constexpr TLaneIndices() : Lanes() {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int lane = 0; lane < 8; ++lane)
        if (m & (1 << lane)) Lanes[m][n++] = lane;
    }
  }
};
constexpr TLaneIndices kLaneIndices;

// The columns in doubt of a row of a block from both edges' shadow bits (bit Bit of each column: the
// lower edge shadows them, the upper does not), gathered as below; most groups of eight hold none and
// are passed over. Classes: the row's classes go to Cls too. Doubts holds width + 8 entries.
template <bool Classes>
SUN_AVX2 int32_t SoftRowFromBitsAvx2(const uint16_t* lowBits, const uint16_t* highBits, uint16_t bit, int32_t width,
                                     int32_t* cls, int32_t* doubts) {
  const __m128i bits = _mm_set1_epi16(int16_t(bit));
  const __m256i doubt = _mm256_set1_epi32(kInDoubt);
  int32_t count = 0, x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowBits + x));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(highBits + x));
    // per column 0xFFFF where the lower edge shadows and the upper does not
    const __m128i unsure = _mm_cmpeq_epi16(_mm_and_si128(_mm_andnot_si128(high, low), bits), bits);
    if constexpr (Classes) {
      const __m256i dark = _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(_mm_and_si128(high, bits), bits));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cls + x),
                          _mm256_or_si256(dark, _mm256_and_si256(_mm256_cvtepi16_epi32(unsure), doubt)));
    }
    if (_mm_testz_si128(unsure, unsure)) continue;
    const uint32_t lanes = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(unsure, _mm_setzero_si128())));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(doubts + count),
                        _mm256_add_epi32(_mm256_set1_epi32(x), Load8(kLaneIndices.Lanes[lanes])));
    count += __builtin_popcount(lanes);
  }
  for (; x < width; ++x) {
    const bool dark = (highBits[x] & bit) != 0, unsure = !dark && (lowBits[x] & bit) != 0;
    if constexpr (Classes) cls[x] = dark ? -1 : (unsure ? kInDoubt : 0);
    if (unsure) doubts[count++] = x;
  }
  return count;
}

// The colours of a row from both edges' shadow bits: the shadow grey where the upper edge shadows,
// Over's colour where only the lower one does, else the lit colour; streamed past the caches from the
// first aligned column when Stream. Ahead: a row of the source to be read soon (or null), fetched
// into the caches meanwhile.
SUN_AVX2 void SoftColoursFromBitsAvx2(const uint16_t* lowBits, const uint16_t* highBits, uint16_t bit, int32_t width,
                                      const TShading& k, const uint32_t* over, uint32_t* dest, bool stream,
                                      const TKQColor* ahead) {
  const auto pixel = [&](int32_t x) {
    dest[x] = (highBits[x] & bit) ? k.Shadow : ((lowBits[x] & bit) ? over[x] : k.Lit);
  };
  TShadowRow low, high;
  low.Bits = lowBits;
  high.Bits = highBits;
  low.Bit = high.Bit = bit;
  const __m256i lit = _mm256_set1_epi32(int32_t(k.Lit)), shadow = _mm256_set1_epi32(int32_t(k.Shadow));
  const int32_t head = StreamHead(dest, width, stream);
  int32_t x = 0;
  for (; x < head; ++x) pixel(x);
  for (; x + 8 <= width; x += 8) {
    const __m256i c = _mm256_blendv_epi8(lit, Load8(reinterpret_cast<const int32_t*>(over + x)), ShadowMask8(low, x));
    Store8(dest + x, _mm256_blendv_epi8(c, shadow, ShadowMask8(high, x)), stream);
    if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T1);
  }
  for (; x < width; ++x) pixel(x);
}

// Doubts holds width + 8 entries (eight are stored at a time).
// Colours: the row's colours go to Dest too (the lit colour or the shadow grey; the pixels in doubt
// lit, to be overwritten), and Cls is left as it was where they do.
template <bool Colours>
SUN_AVX2 int32_t SoftRowAlongYAvx2(const int32_t* T, int32_t* low, int32_t* high, int32_t width, int32_t lowStep,
                                   int32_t highStep, int32_t* cls, int32_t* doubts, const TShading* k, uint32_t* dest) {
  const __m256i lowV = _mm256_set1_epi32(lowStep), highV = _mm256_set1_epi32(highStep);
  const __m256i doubt = _mm256_set1_epi32(kInDoubt);
  const __m256i lit = _mm256_set1_epi32(int32_t(k ? k->Lit : 0)), shadow = _mm256_set1_epi32(int32_t(k ? k->Shadow : 0));
  int32_t count = 0, x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i t = Load8(T + x);
    const __m256i l = _mm256_sub_epi32(Load8(low + x), lowV), h = _mm256_sub_epi32(Load8(high + x), highV);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + x), _mm256_max_epi32(l, t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + x), _mm256_max_epi32(h, t));
    const __m256i dark = _mm256_cmpgt_epi32(h, t);
    const __m256i unsure = _mm256_andnot_si256(dark, _mm256_cmpgt_epi32(l, t));
    if constexpr (Colours) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + x), _mm256_blendv_epi8(lit, shadow, dark));
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(cls + x), _mm256_or_si256(dark, _mm256_and_si256(unsure, doubt)));
    const uint32_t bits = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(unsure)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(doubts + count),
                        _mm256_add_epi32(_mm256_set1_epi32(x), Load8(kLaneIndices.Lanes[bits])));
    count += __builtin_popcount(bits);
  }
  const int32_t tail = SoftRowAlongY(T, low, high, x, width, lowStep, highStep, cls, doubts + count);
  if constexpr (Colours)
    for (; x < width; ++x) dest[x] = cls[x] < 0 ? k->Shadow : k->Lit;
  return count + tail;
}

// SoftRowAlongYAvx2<true> straight from a row of red levels (T = Red × 256), which also go to Packed
// in 16 bits; Highest is raised to the row's highest; Next (or null) is fetched into the caches
// meanwhile. Source may be Dest: each pixel is read before it is written.
SUN_AVX2 int32_t SoftSourceRowAlongYAvx2(const TKQColor* source, const TKQColor* next, int32_t width, int32_t* low,
                                         int32_t* high, int32_t lowStep, int32_t highStep, uint16_t* packed,
                                         int32_t& highest, const TShading& k, uint32_t* dest, int32_t* doubts) {
  const __m256i lowV = _mm256_set1_epi32(lowStep), highV = _mm256_set1_epi32(highStep);
  const __m256i lit = _mm256_set1_epi32(int32_t(k.Lit)), shadow = _mm256_set1_epi32(int32_t(k.Shadow));
  __m256i top = _mm256_setzero_si256();
  int32_t count = 0, x = 0;
  for (; x + 8 <= width; x += 8) {
    if (next && (x & 15) == 0) _mm_prefetch(reinterpret_cast<const char*>(next + x), _MM_HINT_T0);
    const __m256i t = RedHeights8(source + x, packed + x, top);
    const __m256i l = _mm256_sub_epi32(Load8(low + x), lowV), h = _mm256_sub_epi32(Load8(high + x), highV);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + x), _mm256_max_epi32(l, t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + x), _mm256_max_epi32(h, t));
    const __m256i dark = _mm256_cmpgt_epi32(h, t);
    const __m256i unsure = _mm256_andnot_si256(dark, _mm256_cmpgt_epi32(l, t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + x), _mm256_blendv_epi8(lit, shadow, dark));
    const uint32_t bits = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(unsure)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(doubts + count),
                        _mm256_add_epi32(_mm256_set1_epi32(x), Load8(kLaneIndices.Lanes[bits])));
    count += __builtin_popcount(bits);
  }
  highest = std::max(highest, HighestLane(top));
  for (; x < width; ++x) {
    const int32_t t = int32_t(source[x].Red) * 256;
    highest = std::max(highest, t);
    packed[x] = uint16_t(t);
    const int32_t c = SoftPixel(t, low[x], high[x], lowStep, highStep);
    dest[x] = c < 0 ? k.Shadow : k.Lit;
    if (c == kInDoubt) doubts[count++] = x;
  }
  return count;
}
#endif

// The soft sun alone (no sky light, a map that does not repeat). Two running maxima per line, like
// the hard rule's but with the slopes of the disc's lower and upper edges, settle every pixel that
// certainly sees all of the disc (C1) or none of it (the shadow grey); only the pixels in doubt
// between march back along their line for their exact horizon: the steepest rise, the farthest of
// equally steep ones, as the horizons' hull finds it, so the bytes are those of CastSunLightWithHorizons.
// A pixel in doubt has some q_k higher than k × (lower edge's slope): its march ends by then.
// Rows are walked from the sun's side, their heights kept in a ring as deep as a march reaches, each
// row read before the one before it is written (Source may be Result). Returns false, touching
// nothing, where a march could be long (a disc reaching down to the horizon, or a lower edge gentle
// for the relief): the horizons take those.
bool CastSoftSun(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p,
                 const TSunGeometry& g, const TShading& k, bool avx2, TLightMapProgress* progress) {
  const int32_t width = result.Width(), height = result.Height();
  const TSunDisc disc(p);
  const double lambda = THorizonLines(p.Azimuth).Lambda;
  // slopes in T per step along a line, for a tangent of 1
  const double perStep = lambda * 65280.0 / double(p.HMax);
  const double lowSlope = std::tan(disc.Elevation - disc.Radius) * perStep * (1.0 - kSettleMargin);
  if (!(lowSlope >= 1.0)) return false;
  const int32_t lowStep = lowSlope < kStepLineCap ? int32_t(lowSlope) : int32_t(kStepLineCap);
  const double highSlope = std::tan(disc.Elevation + disc.Radius) * perStep * (1.0 + kSettleMargin);
  // at or beyond the zenith, or steeper than any rise: nothing is settled in shadow
  const int32_t highStep = std::isfinite(disc.NoneAbove) && highSlope < kStepLineCap ? int32_t(std::ceil(highSlope))
                                                                                     : int32_t(kStepLineCap);
  const int32_t steps = 65280 / lowStep + 1; // the longest march
  if (steps > kSoftSunMarch) return false;
  // rows back a march reaches: one per step along y; along x the line's drift
  const int64_t absG = g.G < 0 ? -g.G : g.G;
  const int64_t back = g.MajorX ? (int64_t(steps) * absG + 65535) / 65536 + 1 : steps;
  // With vector instructions, lines along x go sixteen rows at a time through the hard rule's
  // kernel, once per edge of the disc; its rows are padded to whole tiles of eight columns.
  const bool blocks = g.MajorX && avx2;
  const TSunWalk walk(g, p, width, height);
  const int32_t tiles = walk.Tiles;
  const size_t stride = walk.Stride;
  // (a block's rows are read ahead of it)
  constexpr int32_t kBlock = 16;
  int32_t ring = 4;
  while (ring < std::min<int64_t>(back + (blocks ? kBlock : 0), height) + 2) ring *= 2;
  if (uint64_t(ring) * stride * sizeof(uint16_t) > kSoftSunRingBytes) return false;

  const std::vector<int32_t>& off = walk.Off;
  const int32_t highOff = walk.HighOff;
  // rows and columns from the light's side, as the hard rule walks them
  const bool rowsDown = walk.RowsDown, columnsRight = walk.ColumnsRight;
  const int32_t firstRow = walk.FirstRow, rowStep = walk.RowStep;
  const auto rowOf = [&](int32_t n) { return walk.RowOf(n); };
  const bool shading = p.Shading == TSunShading::Diffuse;
  const int32_t offset = blocks && !columnsRight ? int32_t(int64_t(tiles) * 8 - width) : 0;

  // per line, the two maxima (−1: a line not entered yet, which shadows nothing)
  std::vector<int32_t> low(walk.Lines(), -1), high(walk.Lines(), -1);
  // the rows before, at and after the one lit, and the rows a march reads, in 16 bits
  const int32_t near = blocks ? 2 * kBlock : 4;
  std::vector<int32_t> heights(size_t(near) * stride, 0), cls(stride, 0), doubts(static_cast<size_t>(width) + 8),
      aheads(static_cast<size_t>(width));
  std::vector<float> factors(shading ? stride : 0);
  const bool stream = avx2 && result.Size() >= kStreamBytes;
  // without shading, lines along x in blocks colour their rows from the edges' bits in one pass at the
  // end, the pixels in doubt taken from a row lit first
  const bool coloursFromBits = blocks && !shading;
  std::vector<uint32_t> lit(stream || coloursFromBits ? stride : 0);
  std::vector<uint16_t> past(size_t(ring) * stride, 0);
  const auto rowAt = [&](int32_t n) { return heights.data() + size_t(n % near) * stride + offset; };
  const auto pastRow = [&](int32_t n) { return past.data() + size_t(n & (ring - 1)) * stride; };
  int32_t highest = 0; // of the rows read so far
  const auto load = [&](int32_t n) {
    int32_t* row = rowAt(n);
#ifdef SUNLIGHT_AVX2
    if (avx2) {
      highest = std::max(highest, source.HasHeights16()
                                      ? HeightRow16Avx2(source, rowOf(n), row, pastRow(n))
                                      : SoftHeightRowAvx2(source, rowOf(n), row, pastRow(n), rowOf(std::min(n + 1, height - 1))));
      return;
    }
#endif
    LightMapHeightRow(source, rowOf(n), row);
    highest = std::max(highest, PackRowGeneric(row, width, pastRow(n)));
  };
  // The horizon of pixel x of walked row n (row y), marched back along its line over the ring. Beside the
  // highest height, the lower edge's maximum bounds what lies ahead: no q_k rises above
  // T(p) + excess + k × lowStep, excess = that maximum less T(p) (> 0 for a pixel in doubt), so no
  // q_k beyond excess / (slope − lowStep) rises as steeply as a slope above lowStep.
  const auto exactRise = [&](int32_t n, int32_t x, int32_t y, int64_t excess) {
    const int32_t t = pastRow(n)[x];
    const int64_t room = int64_t(highest) - t;
    int64_t bestRise = 0, bestRun = 1;
    for (int32_t step = 1; step <= steps; ++step) {
      // nothing farther rises as steeply
      if (bestRise > 0 && (room * bestRun < bestRise * step ||
                           excess * bestRun < (bestRise - int64_t(lowStep) * bestRun) * step))
        break;
      int32_t qx, qn;
      if (g.MajorX) {
        qx = x + step * g.S;
        if (qx < 0 || qx >= width) break;
        const int32_t qy = y - off[size_t(x)] + off[size_t(qx)];
        if (qy < 0 || qy >= height) break;
        qn = (qy - firstRow) * rowStep;
      } else {
        const int32_t qy = y + step * g.S;
        if (qy < 0 || qy >= height) break;
        qx = x - off[size_t(y)] + off[size_t(qy)];
        if (qx < 0 || qx >= width) break;
        qn = n - step;
      }
      const int64_t rise = int64_t(pastRow(qn)[qx]) - t;
      if (rise > 0 && rise * bestRun >= bestRise * step) {
        bestRise = rise;
        bestRun = step;
      }
    }
    return THorizonRise{int32_t(bestRise), int32_t(bestRun)};
  };
  // The colour of a pixel in doubt from its horizon and its diffuse factor f.
  const TSunMix mix(p, k);
  const auto colour = [&](double vis, float f) {
    if (vis == 0.0) return k.Shadow;
    if (vis == 1.0) return shading ? ShadedColour(f, k) : k.Lit;
    return mix.Pixel(vis, f, 0.0);
  };
  // Horizons seen before: 8-bit heights rise in steps of 256, so that few horizons fall within the
  // disc, each met many times; the same rise and run give the same vis (and without shading the
  // same colour).
  struct TSeen {
    THorizonRise Rise{-1, 0};
    double Vis = 0;
    uint32_t Colour = 0;
  };
  constexpr int32_t kSeenBits = 12;
  std::vector<TSeen> seen(size_t(1) << kSeenBits);
  const auto seenHorizon = [&](THorizonRise r) -> const TSeen& {
    TSeen& s = seen[(uint32_t(r.Rise) * 2654435761u ^ uint32_t(r.Run) * 40503u) >> (32 - kSeenBits)];
    if (s.Rise.Rise != r.Rise || s.Rise.Run != r.Run) {
      s.Rise = r;
      s.Vis = disc.Visible(HorizonTangent(r, double(p.HMax), lambda));
      s.Colour = colour(s.Vis, 1.0f);
    }
    return s;
  };

  auto* shadedRow = &ShadedRowGeneric;
  auto* flatRow = &FlatRowGeneric;
  auto* softRowAlongY = &SoftRowAlongYGeneric;
  // without shading, lines along y colour their rows as they settle them
  const bool coloursAlongY = avx2 && !shading && !g.MajorX;
  // and read red levels straight from the source
  const bool fromSource = coloursAlongY && !source.HasHeights16();
#ifdef SUNLIGHT_AVX2
  if (avx2) {
    shadedRow = p.ExpMode ? &ShadedRowAvx2<true> : &ShadedRowAvx2<false>;
    flatRow = &FlatRowAvx2;
    softRowAlongY = &SoftRowAlongYAvx2<false>;
  }
#endif
  // Blocks: per column, the lines leaving the block's last row (one array per edge), where lines move
  // down a row, and the shadows of the block's rows as bits.
  std::vector<int32_t> lowEdge(blocks ? stride : 0, -1), highEdge(blocks ? stride : 0, -1);
  const std::vector<int32_t> moves = blocks ? walk.Moves(offset) : std::vector<int32_t>();
  std::vector<uint16_t> lowBits(blocks ? stride : 0), highBits(blocks ? stride : 0);
  std::vector<int32_t> lowState(blocks ? stride * kBlock : 0);
  int32_t done = 0, loaded = 0;
  try {
    for (; done < height; ++done) {
      const int32_t n = done, y = rowOf(n);
      if (progress) progress->SetPosition(n);
      if (blocks && n % kBlock == 0) {
#ifdef SUNLIGHT_AVX2
        // the block's rows and the row after it, then both edges' shadows of the whole block
        for (; loaded <= std::min(n + kBlock, height - 1); ++loaded) load(loaded);
        // both edges in one pass, and the lower edge's maxima after every pixel: they bound the marches back
        const auto kernel = columnsRight ? (g.G == 0 ? &ShadowBlockEdgesAlongXAvx2<true, 1, 2, true>
                                                     : &ShadowBlockEdgesAlongXAvx2<true, 0, 2, true>)
                                         : (g.G == 0 ? &ShadowBlockEdgesAlongXAvx2<false, 1, 2, true>
                                                     : &ShadowBlockEdgesAlongXAvx2<false, 0, 2, true>);
        const TBlockEdge edges[2] = {{lowEdge.data(), lowStep, lowBits.data(), lowState.data()},
                                     {highEdge.data(), highStep, highBits.data(), nullptr}};
        kernel(rowAt(n) - offset, stride, tiles, moves.data(), edges);
#endif
      }
      if (!fromSource)
        for (; loaded <= std::min(n + 1, height - 1); ++loaded) load(loaded);
      const int32_t* mid = rowAt(n);
      uint32_t* const out = reinterpret_cast<uint32_t*>(result.GetScanLine(y));
      // beyond the caches the row is lit in a buffer first, then streamed out whole
      uint32_t* const dest = stream || coloursFromBits ? lit.data() : out;
      int32_t count = 0;
      if (blocks) {
#ifdef SUNLIGHT_AVX2
        count = (coloursFromBits ? &SoftRowFromBitsAvx2<false> : &SoftRowFromBitsAvx2<true>)(
            lowBits.data() + offset, highBits.data() + offset, uint16_t(1u << (n % kBlock)), width, cls.data(),
            doubts.data());
        // the lower edge's maximum just after each pixel in doubt, kept as R + w × lowStep
        const int32_t lane = n % kBlock;
        for (int32_t i = 0; i < count; ++i) {
          const int32_t column = doubts[size_t(i)] + offset, w = columnsRight ? column & 7 : 7 - (column & 7);
          aheads[size_t(i)] = lowState[size_t(16 * column + lane)] - w * lowStep;
        }
#endif
      } else if (g.MajorX) {
        count = SoftRowAlongX(mid, low.data() + (highOff + y), high.data() + (highOff + y), off.data(), width,
                              columnsRight, lowStep, highStep, cls.data(), doubts.data(), aheads.data());
      } else {
        // each line crosses the row once: its maximum now is the one just after the pixel
        const size_t at = size_t(highOff - off[size_t(y)]);
#ifdef SUNLIGHT_AVX2
        if (fromSource) {
          count = SoftSourceRowAlongYAvx2(source.GetScanLine(y), n + 1 < height ? source.GetScanLine(rowOf(n + 1)) : nullptr,
                                          width, low.data() + at, high.data() + at, lowStep, highStep, pastRow(n),
                                          highest, k, dest, doubts.data());
        } else if (coloursAlongY) {
          count = SoftRowAlongYAvx2<true>(mid, low.data() + at, high.data() + at, width, lowStep, highStep, cls.data(),
                                          doubts.data(), &k, stream ? lit.data() : out);
        } else
#endif
          count = softRowAlongY(mid, low.data() + at, high.data() + at, width, lowStep, highStep, cls.data(),
                                doubts.data(), nullptr, nullptr);
        for (int32_t i = 0; i < count; ++i) aheads[size_t(i)] = low[at + size_t(doubts[size_t(i)])];
      }
      // settled pixels as the hard rule's (the pixels in doubt get a colour here too, overwritten below)
      TShadowRow shadow;
      shadow.Masks = cls.data();
      const int32_t* before = n > 0 ? rowAt(n - 1) : mid;
      const int32_t* after = n + 1 < height ? rowAt(n + 1) : mid;
      const int32_t* up = rowsDown ? before : after;
      const int32_t* down = rowsDown ? after : before;
      if (shading) shadedRow(up, mid, down, shadow, width, k, dest, false, nullptr, factors.data());
      else if (!coloursAlongY && !coloursFromBits) flatRow(shadow, width, k, dest, false, nullptr);
      for (int32_t i = 0; i < count; ++i) {
        const int32_t x = doubts[size_t(i)];
        // in doubt, the maximum after the pixel is the one before it: the highest T(q_k) − k × lowStep
        const TSeen& horizon = seenHorizon(exactRise(n, x, y, int64_t(aheads[size_t(i)]) - pastRow(n)[x]));
        // (the vector rows leave every pixel's factor in Factors, the same float operations)
        dest[x] = shading && horizon.Vis != 0.0
                      ? colour(horizon.Vis, avx2 ? factors[size_t(x)] : ShadeFactor(up, mid, down, width, x, k))
                      : horizon.Colour;
      }
#ifdef SUNLIGHT_AVX2
      if (coloursFromBits)
        SoftColoursFromBitsAvx2(lowBits.data() + offset, highBits.data() + offset, uint16_t(1u << (n % kBlock)), width,
                                k, dest, out, stream,
                                // the rows the next block reads, one per row written here
                                loaded + n % kBlock < height ? source.GetScanLine(rowOf(loaded + n % kBlock)) : nullptr);
      else if (stream)
        StreamRow(dest, width, out);
#endif
    }
#ifdef SUNLIGHT_AVX2
    if (stream) _mm_sfence();
#endif
  } catch (...) {
#ifdef SUNLIGHT_AVX2
    if (stream) _mm_sfence();
#endif
    for (; done < height; ++done) std::fill_n(reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(done))), width, k.Shadow);
    result.DropHeights16();
    throw;
  }
  result.DropHeights16();
  return true;
}

} // namespace

namespace {

std::atomic<bool> softSunRowWalk{true};

#ifdef SUNLIGHT_AVX2
// The hard sun with lines along x in bands of rows (whole blocks of sixteen, but the last), on the
// loan's threads. A line moves down a row at the columns Moves marks, all lines at once: the line
// that enters a band's first row at the t-th such column (in walk order) entered the band before at
// the (t − r)-th, r that band's rows, and crossed (position of the first) − (position of the second)
// pixels of it in between; with t < r it starts inside that band (from nothing).
template <typename RowOf>
void LightBandsAlongX(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunGeometry& g,
                      const TShading& k, int64_t bands, const TKQThreadLoan& loan, TLightMapProgress* progress,
                      bool stream, bool shading, int32_t offset, int32_t tiles, size_t stride, bool columnsRight,
                      bool rowsDown, const RowOf& rowOf, const std::vector<int32_t>& moves) {
  const int32_t width = result.Width(), height = result.Height();
  constexpr int32_t kBlock = 16, kRing = 32;
  std::vector<int32_t> cut(size_t(bands) + 1, height);
  for (int64_t b = 0; b < bands; ++b) cut[size_t(b)] = int32_t(int64_t(height) * b / bands / kBlock * kBlock);
  const auto kernel = columnsRight ? (g.G == 0 ? &ShadowBlockAlongXAvx2<true, 1> : &ShadowBlockAlongXAvx2<true, 0>)
                                   : (g.G == 0 ? &ShadowBlockAlongXAvx2<false, 1> : &ShadowBlockAlongXAvx2<false, 0>);
  const auto loadRow = [&](int32_t n, int32_t* row) { HeightRowAvx2(source, rowOf(n), row + offset); };
  // A band's rows block by block: Edge enters with the lines from the band before (−1: none), and
  // leaves with those going on; each block's shadows go to Lit(first row of the block, bits).
  struct TBandRing {
    std::vector<int32_t> Heights;
    std::vector<uint16_t> Bits;
    int32_t Loaded = 0;
    int32_t* Row(int32_t n) { return Heights.data() + size_t(n % kRing) * Heights.size() / kRing; }
  };
  const auto walkBand = [&](int64_t b, int32_t n0, std::vector<int32_t>& edge, TBandRing& ring, bool withNext,
                            const auto& lit) {
    const int32_t n1 = cut[size_t(b) + 1];
    ring.Heights.assign(stride * kRing, 0);
    ring.Bits.assign(stride, 0);
    ring.Loaded = n0;
    for (int32_t block = n0; block < n1; block += kBlock) {
      const int32_t rows = std::min(kBlock, n1 - block);
      for (; ring.Loaded <= std::min(block + rows - 1 + (withNext ? 1 : 0), n1 - 1); ++ring.Loaded)
        loadRow(ring.Loaded, ring.Row(ring.Loaded));
      kernel(ring.Row(block), stride, tiles, moves.data(), edge.data(), g.StepLine, ring.Bits.data());
      if (!lit(block, rows)) return;
    }
  };
  // A pixel q more than 65280 / StepLine steps back along a line shadows nothing and loses every
  // maximum against a height (T(q) − k × StepLine < 0): the last pixels of a line within a band that
  // matter beyond it lie in its last rows.
  const int64_t reachSteps = g.StepLine > 0 ? 65280 / g.StepLine + 1 : height + int64_t(width);
  const int64_t reachRows = std::min<int64_t>(height, reachSteps * (g.G < 0 ? -g.G : g.G) / 65536 + 2);
  // the move columns in walk order, padded as Edge is, and their positions in walk order
  std::vector<int32_t> moveAt, movePos;
  for (int32_t i = 0; i < width; ++i) {
    const int32_t x = columnsRight ? i : width - 1 - i;
    if (moves[size_t(x + offset)]) {
      moveAt.push_back(x + offset);
      movePos.push_back(i);
    }
  }
  const size_t bandCount = size_t(bands);
  std::vector<std::vector<int32_t>> own(bandCount), before(bandCount), after(bandCount);
  loan.For(bands, [&](int64_t, int64_t b0, int64_t b1) {
    TBandRing ring;
    for (int64_t b = b0; b < b1; ++b) {
      const int32_t n0 = cut[size_t(b)], n1 = cut[size_t(b) + 1];
      // the rows just outside the band, read before any row is written
      LoadBandBorders(n0, n1, height, stride, loadRow, before[size_t(b)], after[size_t(b)]);
      if (b + 1 == bands) continue;
      own[size_t(b)].assign(stride, -1);
      // only the band's last rows can shadow beyond it (a whole block from the band's start on)
      const int32_t from = n1 - std::min<int64_t>(n1 - n0, (int64_t(reachRows) + kBlock - 1) / kBlock * kBlock);
      walkBand(b, from, own[size_t(b)], ring, false, [](int32_t, int32_t) { return true; });
    }
  });
  std::vector<std::vector<int32_t>> entering(bandCount);
  entering[0].assign(stride, -1);
  for (int64_t b = 1; b < bands; ++b) {
    const size_t r = size_t(cut[size_t(b)] - cut[size_t(b) - 1]);
    const std::vector<int32_t>&in = entering[size_t(b) - 1], &mine = own[size_t(b) - 1];
    std::vector<int32_t>& out = entering[size_t(b)];
    out.assign(stride, -1);
    for (size_t t = 0; t < moveAt.size(); ++t) {
      const int64_t carried =
          t >= r ? int64_t(in[size_t(moveAt[t - r])]) - int64_t(movePos[t] - movePos[t - r]) * g.StepLine : -1;
      // negative: nothing that shadows (like −1)
      out[size_t(moveAt[t])] = int32_t(std::max<int64_t>(-1, std::max<int64_t>(mine[size_t(moveAt[t])], carried)));
    }
  }
  std::atomic<bool> stop{false};
  const auto lightBand = [&](int64_t b) {
    const int32_t n0 = cut[size_t(b)], n1 = cut[size_t(b) + 1];
    TBandRing ring;
    std::vector<int32_t> edge = entering[size_t(b)];
    std::vector<float> factors(shading ? stride : 0);
    int32_t n = n0;
    int64_t reported = 0;
    const auto lit = [&](int32_t, int32_t rows) {
      for (int32_t i = 0; i < rows; ++i, ++n) {
        if (stop) return false;
        // the caller's band reports every row, in order, as far as its own share has come
        if (b == 0 && progress)
          for (const int64_t upTo = (int64_t(n - n0) + 1) * height / (n1 - n0); reported < upTo; ++reported)
            progress->SetPosition(int32_t(reported));
        TShadowRow mask;
        mask.Bits = ring.Bits.data() + offset;
        mask.Bit = uint16_t(1u << i);
        uint32_t* dest = reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(n)));
        if (!shading) {
          FlatRowAvx2(mask, width, k, dest, stream, nullptr);
          continue;
        }
        int32_t* mid = ring.Row(n) + offset;
        const int32_t* prev = n > n0 ? ring.Row(n - 1) + offset : (n > 0 ? before[size_t(b)].data() + offset : mid);
        const int32_t* next = n + 1 < n1 ? ring.Row(n + 1) + offset : (n + 1 < height ? after[size_t(b)].data() + offset : mid);
        (k.ExpMode ? &ShadedRowAvx2<true> : &ShadedRowAvx2<false>)(rowsDown ? prev : next, mid, rowsDown ? next : prev,
                                                                 mask, width, k, dest, stream, nullptr, factors.data());
      }
      return true;
    };
    try {
      walkBand(b, n0, edge, ring, shading, lit);
    } catch (...) {
      stop = true;
      for (; n < n1; ++n) std::fill_n(reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(n))), width, k.Shadow);
      if (stream) _mm_sfence();
      throw;
    }
    // a band stopped by another's failure leaves its rows not lit yet at the shadow grey
    for (; n < n1; ++n) std::fill_n(reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(n))), width, k.Shadow);
    if (stream) _mm_sfence();
  };
  LightEveryBand(loan, bands, lightBand, result);
}
#endif

// 0 included to 360 excluded: the sun's azimuth, checked alike by the lighting and by its halo.
void CheckSunAzimuth(double azimuth) {
  if (!(azimuth >= 0.0 && azimuth < 360.0))
    throw ELightMapError(
        Format("Azimut du soleil invalide : %g (il doit être compris entre 0 inclus et 360 degrés exclus)", azimuth));
}

} // namespace

bool SoftSunRowWalk() { return softSunRowWalk; }
void SetSoftSunRowWalk(bool enabled) { softSunRowWalk = enabled; }

void CheckSunLightParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TSunLightParams& p) {
  if (source.Width() != result.Width() || source.Height() != result.Height())
    throw ELightMapError(Format("La source (%dx%d) et le résultat (%dx%d) doivent avoir la même taille",
                                source.Width(), source.Height(), result.Width(), result.Height()));
  CheckSunAzimuth(p.Azimuth);
  LightMapSlope(p.Angle, p.HMax); // the angle and the relief height
  if (!(p.SunSize == 0.0 || (p.SunSize >= 0.1 && p.SunSize <= 30.0)))
    throw ELightMapError(Format("Taille du soleil invalide : %g (0, ou de 0,1 à 30 degrés)", p.SunSize));
  if (p.SkyDirections < 1 || p.SkyDirections > 1024)
    throw ELightMapError(Format("Nombre de directions du ciel invalide : %d (de 1 à 1024)", p.SkyDirections));
}

void CastSunLight(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p,
                  TLightMapProgress* progress) {
  CheckSunLightParameters(source, result, p);
  const int32_t width = result.Width(), height = result.Height();
  if (width <= 0 || height <= 0) {
    result.DropHeights16();
    return;
  }
  const TSunGeometry g(p);
  const bool shading = p.Shading == TSunShading::Diffuse;
  const bool shadows = p.CastShadows;
  // the same switch as the edge model's vector rows (tests and benchmarks turn both off together),
  // off where the processor lacks AVX2
#ifdef SUNLIGHT_AVX2
  const bool avx2 = LightMapVectorRows();
#else
  const bool avx2 = false;
#endif

  TShading k;
  const TKQColor shadowColour = TKQColor::Create(p.Shadow, p.Shadow, p.Shadow, 255);
  k.Shadow = shadowColour.Value();
  k.Lit = LightMapBlend(shadowColour, p.Light, p.ExpMode).Value();
  k.Scale = float(double(p.HMax) / 522240.0);
  k.Lx = float(g.Lx);
  k.Ly = float(g.Ly);
  k.Lz = float(g.Lz);
  k.LightBlue = p.Light.Blue;
  k.LightGreen = p.Light.Green;
  k.LightRed = p.Light.Red;
  k.ShadowGrey = p.Shadow;
  k.Alpha = k.Lit & 0xFF000000u;
  k.ExpMode = p.ExpMode;

  if (SunUsesHorizons(p)) {
    if (p.CastShadows && p.SunSize > 0 && !HasSkyLight(p) && !p.Wrap && SoftSunRowWalk() &&
        CastSoftSun(source, result, p, g, k, avx2, progress))
      return;
    CastSunLightWithHorizons(source, result, p, g, k, progress);
    return;
  }

  // the lines, the rows and columns from the light's side, and the rows' padding
  const TSunWalk walk(g, p, width, height);
  const std::vector<int32_t>& off = walk.Off;
  const int32_t highOff = walk.HighOff;
  const bool rowsDown = walk.RowsDown, columnsRight = walk.ColumnsRight;
  const auto rowOf = [&](int32_t n) { return walk.RowOf(n); };
  const bool blockAlongX = shadows && g.MajorX && avx2;
  const bool stream = avx2 && result.Size() >= kStreamBytes;
  const int32_t tiles = walk.Tiles;
  const size_t stride = walk.Stride;
  const int32_t offset = columnsRight ? 0 : int32_t(int64_t(tiles) * 8 - width);

  // Per line, the highest T(q) − k × StepLine over the pixels q walked so far, k steps back along
  // the line from the last of them; −1 for a line not entered yet, which shadows nothing.
  std::vector<int32_t> reach(shadows && !blockAlongX ? walk.Lines() : 0, -1);
  // Along x in blocks: the line leaving each block's last row, per column; and per column, −1 where
  // the line comes from the row walked before.
  std::vector<int32_t> edge(blockAlongX ? stride : 0, -1);
  const std::vector<int32_t> moves = blockAlongX ? walk.Moves(offset) : std::vector<int32_t>();

  // The heights of the rows walked, in a ring of 32: a block of sixteen, the row before and the row
  // after it. Every row is read before any row after it is written, so Source may be Result.
  constexpr int32_t kBlock = 16, kRing = 32;
  std::vector<int32_t> heights(stride * kRing, 0), masks(stride * kBlock, 0);
  std::vector<uint16_t> bits(blockAlongX ? stride : 0, 0);
  std::vector<float> factors(shading ? stride : 0);
  const auto heightsOf = [&](int32_t n) { return heights.data() + size_t(n % kRing) * stride; };
  int32_t loaded = 0; // walked rows whose heights are in the ring
  const auto loadThrough = [&](int32_t n) {
    for (; loaded <= std::min(n, height - 1); ++loaded) {
#ifdef SUNLIGHT_AVX2
      if (avx2) {
        HeightRowAvx2(source, rowOf(loaded), heightsOf(loaded) + offset);
        continue;
      }
#endif
      LightMapHeightRow(source, rowOf(loaded), heightsOf(loaded) + offset);
    }
  };

  auto* shadedRow = &ShadedRowGeneric;
#ifdef SUNLIGHT_AVX2
  if (avx2) {
    shadedRow = p.ExpMode ? &ShadedRowAvx2<true> : &ShadedRowAvx2<false>;
  }
#endif

  // A large picture is lit in bands of rows on the threads lent to it. Along a line, r more pixels
  // turn the running maximum R into max(R − r × StepLine, what those pixels give from nothing):
  // each band first finds what its own rows give (all bands at once), the states entering each band
  // follow band by band, then every band lights its rows from the state entering it, the same bytes
  // as one pass. Lines along y cross every row once; lines along x (sheared rows, in blocks of
  // sixteen rows) carry their state from band to band where they move down a row (Moves).
  const TKQThreadLoan loan(uint64_t(width) * uint64_t(height),
                           shading ? TKQLoopKind::ComputeBound : TKQLoopKind::MemoryBound);
  const int64_t bands = !shadows || !g.MajorX || blockAlongX ? loan.Bands(height / kBlock) : 1;
  if (bands > 1 && blockAlongX) {
#ifdef SUNLIGHT_AVX2
    LightBandsAlongX(source, result, g, k, bands, loan, progress, stream, shading, offset, tiles, stride, columnsRight,
                     rowsDown, rowOf, moves);
#endif
    return;
  }
  if (bands > 1) {
    std::vector<int32_t> cut(size_t(bands) + 1);
    for (int64_t b = 0; b <= bands; ++b) cut[size_t(b)] = int32_t(int64_t(height) * b / bands);
    const size_t lines = shadows ? reach.size() : 0;
    const auto loadRow = [&](int32_t n, int32_t* row) {
#ifdef SUNLIGHT_AVX2
      if (avx2) {
        HeightRowAvx2(source, rowOf(n), row + offset);
        return;
      }
#endif
      LightMapHeightRow(source, rowOf(n), row + offset);
    };
    const auto shadowRow = avx2 ? ShadowRowAlongYAvx2 : ShadowRowAlongYGeneric;
    // what each band's rows give, and the rows just outside it (read before any row is written)
    const size_t bandCount = size_t(bands);
    std::vector<std::vector<int32_t>> own(bandCount), before(bandCount), after(bandCount);
    loan.For(bands, [&](int64_t, int64_t b0, int64_t b1) {
      std::vector<int32_t> row(stride, 0), mask(stride, 0);
      for (int64_t b = b0; b < b1; ++b) {
        const int32_t n0 = cut[size_t(b)], n1 = cut[size_t(b) + 1];
        LoadBandBorders(n0, n1, height, stride, loadRow, before[size_t(b)], after[size_t(b)]);
        if (!shadows) continue;
        own[size_t(b)].assign(lines, -1);
        // a pixel q more than 65280 / StepLine rows back shadows nothing and loses every maximum
        // against a height (T(q) − k × StepLine < 0): only the band's last rows matter beyond it
        const int64_t reach = g.StepLine > 0 ? 65280 / g.StepLine + 1 : height;
        for (int32_t n = int32_t(std::max<int64_t>(n0, n1 - reach)); n < n1; ++n) {
          loadRow(n, row.data());
          shadowRow(row.data() + offset, own[size_t(b)].data() + (highOff - off[size_t(rowOf(n))]), width,
                    g.StepLine, mask.data() + offset);
        }
      }
    });
    std::vector<std::vector<int32_t>> entering(bandCount);
    if (shadows) {
      entering[0].assign(lines, -1);
      for (int64_t b = 1; b < bands; ++b) {
        const int64_t drop = int64_t(cut[size_t(b)] - cut[size_t(b) - 1]) * g.StepLine;
        const std::vector<int32_t>&in = entering[size_t(b) - 1], &mine = own[size_t(b) - 1];
        std::vector<int32_t>& out = entering[size_t(b)];
        out.resize(lines);
        // negative: a line not entered yet, which shadows nothing (like −1)
        for (size_t c = 0; c < lines; ++c) out[c] = int32_t(std::max<int64_t>(-1, std::max<int64_t>(mine[c], in[c] - drop)));
      }
    }
    std::atomic<bool> stop{false};
    const auto lightBand = [&](int64_t b) {
      const int32_t n0 = cut[size_t(b)], n1 = cut[size_t(b) + 1];
      std::vector<int32_t> ring(stride * 3, 0), mask(stride, 0), state = shadows ? entering[size_t(b)] : std::vector<int32_t>();
      std::vector<float> bandFactors(shading ? stride : 0);
      const auto slot = [&](int32_t n) { return ring.data() + size_t(n % 3) * stride; };
      int32_t n = n0, reported = 0;
      try {
        loadRow(n0, slot(n0));
        for (; n < n1 && !stop; ++n) {
          // the caller's band reports every row, in order, as far as its own share has come
          if (b == 0 && progress)
            for (const int64_t upTo = (int64_t(n - n0) + 1) * height / (n1 - n0); reported < upTo; ++reported)
              progress->SetPosition(reported);
          const int32_t y = rowOf(n);
          int32_t* mid = slot(n) + offset;
          const int32_t* prev = n > n0 ? slot(n - 1) + offset : (n > 0 ? before[size_t(b)].data() + offset : mid);
          const int32_t* next = mid;
          if (n + 1 < n1) {
            loadRow(n + 1, slot(n + 1));
            next = slot(n + 1) + offset;
          } else if (n + 1 < height) {
            next = after[size_t(b)].data() + offset;
          }
          uint32_t* dest = reinterpret_cast<uint32_t*>(result.GetScanLine(y));
          TShadowRow shadow;
          if (shadows) {
            int32_t* r = state.data() + (highOff - off[size_t(y)]);
#ifdef SUNLIGHT_AVX2
            if (avx2 && !shading) {
              FlatShadowRowAlongYAvx2(mid, r, width, g.StepLine, k, dest, stream, nullptr);
              continue;
            }
#endif
            shadowRow(mid, r, width, g.StepLine, mask.data() + offset);
            shadow.Masks = mask.data() + offset;
          }
          if (shading) shadedRow(rowsDown ? prev : next, mid, rowsDown ? next : prev, shadow, width, k, dest, stream,
                                 nullptr, bandFactors.data());
          else (avx2 ? FlatRowAvx2 : FlatRowGeneric)(shadow, width, k, dest, stream, nullptr);
        }
      } catch (...) {
        stop = true;
        for (; n < n1; ++n) std::fill_n(reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(n))), width, k.Shadow);
#ifdef SUNLIGHT_AVX2
        if (stream) _mm_sfence();
#endif
        throw;
      }
      // a band stopped by another's failure leaves its rows not lit yet at the shadow grey
      for (; n < n1; ++n) std::fill_n(reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(n))), width, k.Shadow);
#ifdef SUNLIGHT_AVX2
      if (stream) _mm_sfence();
#endif
    };
    LightEveryBand(loan, bands, lightBand, result);
    return;
  }

  int32_t done = 0;
  try {
    for (int32_t n0 = 0; n0 < height; n0 += kBlock) {
      const int32_t rows = std::min(kBlock, height - n0);
      loadThrough(n0 + rows - 1 + (shading ? 1 : 0));
      // along x, the shadows of the whole block first (along y, row by row below)
      if (blockAlongX) {
#ifdef SUNLIGHT_AVX2
        // the block's rows are consecutive in the ring; past the last row, the lanes take whatever
        // the ring holds and their bits are not used
        const auto kernel = columnsRight ? (g.G == 0 ? &ShadowBlockAlongXAvx2<true, 1> : &ShadowBlockAlongXAvx2<true, 0>)
                                         : (g.G == 0 ? &ShadowBlockAlongXAvx2<false, 1> : &ShadowBlockAlongXAvx2<false, 0>);
        kernel(heightsOf(n0), stride, tiles, moves.data(), edge.data(), g.StepLine, bits.data());
#endif
      } else if (shadows && g.MajorX) {
        const int32_t* T[kBlock];
        int32_t* out[kBlock];
        int32_t rowIndex[kBlock];
        for (int32_t i = 0; i < rows; ++i) {
          T[i] = heightsOf(n0 + i);
          out[i] = masks.data() + size_t(i) * stride;
          rowIndex[i] = highOff + rowOf(n0 + i);
        }
        ShadowRowsAlongXGeneric(T, out, rows, rowIndex, width, offset, off.data(), columnsRight, g.StepLine,
                                reach.data());
      }
      for (int32_t i = 0; i < rows; ++i, ++done) {
        const int32_t n = n0 + i, y = rowOf(n);
        if (progress) progress->SetPosition(n);
        TShadowRow mask;
        if (blockAlongX) {
          mask.Bits = bits.data() + offset;
          mask.Bit = uint16_t(1u << i);
        } else if (shadows && !g.MajorX && avx2 && !shading) {
#ifdef SUNLIGHT_AVX2
          FlatShadowRowAlongYAvx2(heightsOf(n) + offset, reach.data() + (highOff - off[size_t(y)]), width, g.StepLine, k,
                                  reinterpret_cast<uint32_t*>(result.GetScanLine(y)),
                                  stream, loaded + i < height ? source.GetScanLine(rowOf(loaded + i)) : nullptr);
#endif
          continue;
        } else if (shadows && !g.MajorX) {
          // along y, a row's shadows need only the rows walked before it: worked out here, into one
          // row of masks that stays in the nearest cache
          int32_t* r = reach.data() + (highOff - off[size_t(y)]);
          (avx2 ? ShadowRowAlongYAvx2 : ShadowRowAlongYGeneric)(heightsOf(n) + offset, r, width, g.StepLine,
                                                               masks.data() + offset);
          mask.Masks = masks.data() + offset;
        } else if (shadows) {
          mask.Masks = masks.data() + size_t(i) * stride + offset;
        }
        uint32_t* dest = reinterpret_cast<uint32_t*>(result.GetScanLine(y));
        // the rows the next block reads, one per row written here
        const TKQColor* ahead = loaded + i < height ? source.GetScanLine(rowOf(loaded + i)) : nullptr;
        if (shading) {
          const int32_t* mid = heightsOf(n) + offset;
          const int32_t* before = n > 0 ? heightsOf(n - 1) + offset : mid;
          const int32_t* after = n + 1 < height ? heightsOf(n + 1) + offset : mid;
          const int32_t* up = rowsDown ? before : after;
          const int32_t* down = rowsDown ? after : before;
          shadedRow(up, mid, down, mask, width, k, dest, stream, ahead, factors.data());
        } else {
          (avx2 ? FlatRowAvx2 : FlatRowGeneric)(mask, width, k, dest, stream, ahead);
        }
      }
    }
#ifdef SUNLIGHT_AVX2
    if (stream) _mm_sfence();
#endif
  } catch (...) {
#ifdef SUNLIGHT_AVX2
    if (stream) _mm_sfence();
#endif
    for (; done < height; ++done) {
      uint32_t* dest = reinterpret_cast<uint32_t*>(result.GetScanLine(rowOf(done)));
      for (int32_t x = 0; x < width; ++x) dest[x] = k.Shadow;
    }
    result.DropHeights16();
    throw;
  }
  // The result is a lightmap now: heights it carried (its own, when lit in place) no longer match it.
  result.DropHeights16();
}

TLightMapHalo SunLightHalo(const TSunLightParams& p, int32_t lowest, int32_t highest) {
  CheckSunAzimuth(p.Azimuth);
  // the sky looks along every direction to the map's edge, and a repeating map has no edge
  if (p.Wrap || p.SkyLight.Red || p.SkyLight.Green || p.SkyLight.Blue) return TLightMapHalo::Whole();
  const TSunGeometry g(p);
  TLightMapHalo halo;
  if (p.CastShadows && highest > lowest) {
    const int64_t range = int64_t(highest) - lowest;
    int64_t k = (range + g.StepLine - 1) / g.StepLine;
    if (p.SunSize > 0) {
      // the sun's lowest edge, ρ = SunSize / 2 below its centre, is what relief must rise above to
      // touch a pixel's light: the hard rule at the angle A + ρ from the vertical (one step more for
      // the rounding of its slope); none at or below the horizon (e − ρ ≤ 0): up to the map's edge
      const double angle = double(p.Angle) + p.SunSize / 2.0;
      if (angle >= 90.0) {
        k = TLightMapHalo::ToEdge;
      } else {
        const double gm = double(g.G) / 65536.0;
        const double step = LightMapSlope(float(angle), p.HMax) * std::sqrt(1.0 + gm * gm);
        k = std::min<int64_t>(int64_t(std::ceil(double(range) / step)) + 1, TLightMapHalo::ToEdge);
      }
    }
    const int64_t drift =
        g.G == 0 ? 0 : (k >= TLightMapHalo::ToEdge ? TLightMapHalo::ToEdge : k * (g.G < 0 ? -g.G : g.G) / 65536 + 1);
    // the light's side: +S along the major axis, the sign of S × G along the minor one
    const int64_t minorSign = g.S * g.G;
    int64_t& majorSide = g.MajorX ? (g.S > 0 ? halo.Right : halo.Left) : (g.S > 0 ? halo.Bottom : halo.Top);
    majorSide = k;
    if (minorSign != 0) {
      int64_t& minorSide =
          g.MajorX ? (minorSign > 0 ? halo.Bottom : halo.Top) : (minorSign > 0 ? halo.Right : halo.Left);
      minorSide = drift;
    }
  }
  if (p.Shading == TSunShading::Diffuse) halo = halo.Union({1, 1, 1, 1});
  return halo;
}
