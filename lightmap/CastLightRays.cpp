#include "CastLightRays.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#define LIGHTMAP_AVX2 1
#include <immintrin.h>
#endif

#include "KQParallel.h"
#include "LightMapBlend.h"
#include "LightMapHeights.h"
#include "platform/Format.h"
#include "platform/Math.h"

namespace {

// Rows each thread lights between two progress reports of a large picture (an even number).
constexpr int32_t kRowsPerBand = 256;

constexpr float kDegToRad = 0.017453292f; // π/180 rounded to a 32-bit float

std::string Num(float v) { return Format("%g", static_cast<double>(v)); }

// The colour of a pixel after n hits. Every pixel starts at the shadow grey and every hit blends the
// same light into it, so only the number of hits matters; and that colour settles: the additive rule
// saturates each byte within 255 hits, the exponential rule stops moving once each gap is below 4 (or
// closed, from above), within 17 hits. From Last on, every count gives Colors[Last].
struct THitColors {
  TKQColor Colors[256];
  int32_t Last = 0;
  // The same bytes, one plane per channel in memory order (blue, green, red, alpha), padded with the
  // settled colour: the vector rows look them up sixteen entries at a time.
  alignas(16) uint8_t Planes[4][256];

  THitColors(uint8_t shadow, TKQColor light, bool expMode) {
    Colors[0] = TKQColor::Create(shadow, shadow, shadow, 255);
    while (Last < 255) {
      const TKQColor next = LightMapBlend(Colors[Last], light, expMode);
      if (next == Colors[Last]) break;
      Colors[++Last] = next;
    }
    for (int32_t n = 0; n < 256; ++n) {
      const TKQColor c = After(n);
      Planes[0][n] = c.Blue;
      Planes[1][n] = c.Green;
      Planes[2][n] = c.Red;
      Planes[3][n] = c.Alpha;
    }
  }
  TKQColor After(int32_t hits) const { return Colors[std::min(hits, Last)]; }
};

// Ray k starts at k × Step and is at (k − x) × Step over column x, so it lands on the first column
// where T >= (k − x) × Step, that is where Climb(T) + x >= k with Climb(T) = floor(T / Step), T the
// fixed-point height (LightMapHeights.h: Red × 256, or floor(h × 256 / 257) from 16-bit heights; at
// most 65280 either way). With W(x) the running maximum of Climb(Red) + x, the rays W(x − 1) + 1 .. W(x) land on column
// x (W(−1) = −1), in ascending order; and W(x) >= x, no ray passes the column of its own number.
// Counting the rays per column instead of marching them makes a row cost its width, whatever their number.
struct TRowGeometry {
  int32_t Climb[256];
  int32_t LastRay; // LastRay × Step < Limit <= (LastRay + 1) × Step
  int32_t FreeEnd; // below this column W(x) <= x + Climb(255) stays short of LastRay
  int32_t End;     // from this column on (LastRay + 1 or the width) no ray is left
  // The vector rows compute Climb in 16-bit lanes, which hold it when Step >= 2 (Climb <= 32640).
  // Step <= 257 (SmallStep): Climb(v) = v × ClimbInt + hi16(v × ClimbMul), with ClimbInt = 256 / Step
  //   and ClimbMul = ceil(2^16 × r / Step), r = 256 mod Step: hi16(v × ClimbMul) = floor(v × r / Step),
  //   as the excess v × (ClimbMul / 2^16 − r / Step) < 255 / 2^16 <= 1 / Step cannot reach the next
  //   integer (v × r / Step is a multiple of 1 / Step).
  // Step >= 258: Climb(v) = (v + hi16(v × ClimbMul)) >> ClimbShift, that is floor(v × M / 2^(16 +
  //   ClimbShift)) with M = 2^16 + ClimbMul = ceil(256 × 2^(16 + ClimbShift) / Step), where
  //   2^(16 + ClimbShift) in [256 × Step, 512 × Step) puts M in [2^16, 2^17); exact by the same argument.
  //   Past 65280 every Climb is 0: ClimbMul 0, ClimbShift 16.
  bool VectorClimb = false;
  bool SmallStep = false;
  uint16_t ClimbInt = 0, ClimbMul = 0;
  int32_t ClimbShift = 0;
  // Climb of any T: (T × ClimbMagic) >> 32 with ClimbMagic = ceil(2^32 / Step), exact as T × Step <
  // 2^32 keeps the excess T × (ClimbMagic − 2^32 / Step) / 2^32 below 1 / Step; 0 past 65280.
  uint64_t ClimbMagic = 0;
  // The same in 16-bit lanes (Granlund and Montgomery's division by an invariant, exact for every
  // 16-bit T): t = hi16(T × DivMul), Climb = (t + ((T − t) >> 1)) >> DivShift, with l = ceil(log2
  // Step), DivMul = floor(2^16 × (2^l − Step) / Step) + 1 and DivShift = l − 1. Past 65535 DivMul 0
  // and DivShift 16 give 0.
  uint16_t DivMul = 0;
  int32_t DivShift = 16;

  TRowGeometry(int32_t step, int32_t limit, int32_t width) {
    for (int32_t v = 0; v < 256; ++v) Climb[v] = v * 256 / step;
    if (step <= 65280) ClimbMagic = ((uint64_t(1) << 32) + uint64_t(step) - 1) / uint64_t(step);
    if (step >= 2 && step <= 65535) {
      int32_t l = 0;
      while ((int64_t(1) << l) < step) ++l;
      DivMul = uint16_t(((int64_t(1) << 16) * ((int64_t(1) << l) - step)) / step + 1);
      DivShift = l - 1;
    }
    LastRay = (limit - 1) / step;
    End = int32_t(std::min<int64_t>(width, int64_t(LastRay) + 1));
    FreeEnd = std::clamp(LastRay - Climb[255], 0, End);
    VectorClimb = step >= 2;
    SmallStep = step <= 257;
    if (SmallStep) {
      ClimbInt = uint16_t(256 / step);
      ClimbMul = uint16_t(((int64_t(256 % step) << 16) + step - 1) / step);
    } else if (step <= 255 * 256) {
      while ((int64_t(1) << (16 + ClimbShift)) < int64_t(256) * step) ++ClimbShift;
      ClimbMul = uint16_t(((int64_t(256) << (16 + ClimbShift)) + step - 1) / step - 65536);
    } else {
      ClimbShift = 16;
    }
  }
};

// Written as a plain loop on a local value: std::fill here stores one pixel at a time.
void FillPixels(TKQColor* p, int64_t count, TKQColor color) {
  for (int64_t i = 0; i < count; ++i) p[i] = color;
}

// Climb of the pixels of one row: from the red bytes through the table, or from 16-bit heights.
inline int32_t ClimbAt(const TKQColor* src, int32_t x, const TRowGeometry& g) { return g.Climb[src[x].Red]; }
inline int32_t ClimbAt(const uint16_t* src, int32_t x, const TRowGeometry& g) {
  return int32_t((uint64_t(LightMapHeightOf16(src[x])) * g.ClimbMagic) >> 32);
}

// Lights columns x .. width − 1 of a row, one pixel at a time; Reached is W(x − 1).
// Source and destination may be the same row: each pixel is read before it is written.
template <typename TSource>
void LightRowFrom(const TSource* src, TKQColor* dest, int32_t width, int32_t x, int32_t reached,
                  const TRowGeometry& g, const THitColors& colors) {
  for (; x < g.FreeEnd; ++x) {
    const int32_t w = std::max(reached, ClimbAt(src, x, g) + x);
    dest[x] = colors.After(w - reached);
    reached = w;
  }
  // Here x <= LastRay: LastRay − x cannot overflow where Climb + x could.
  for (; x < g.End; ++x) {
    const int32_t w = std::max(reached, x + std::min(ClimbAt(src, x, g), g.LastRay - x));
    dest[x] = colors.After(w - reached);
    reached = w;
  }
  FillPixels(dest + x, width - x, colors.Colors[0]);
}

#ifdef LIGHTMAP_AVX2
#define LIGHTMAP_AVX2_FN __attribute__((target("avx2")))

LIGHTMAP_AVX2_FN inline void StoreHalves(TKQColor* lo, TKQColor* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

LIGHTMAP_AVX2_FN inline __m256i PlaneChunk(const uint8_t* plane, int32_t level) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(plane + 16 * level)));
}

// Two rows side by side, row A in the low 128-bit half of every register and row B in the high half,
// so that nothing ever moves across the halves (such moves are slow). A round takes sixteen columns
// of each row, in two steps of eight 16-bit lanes; its values are relative to the round's first column
// x0 and one more, so none is negative: W(x) − x0 + 1 lies in 0 .. Climb(255) + 16, at most 32656.
// How the vector rows get Climb: from red bytes with a small or a large Step, or from 16-bit heights.
enum TClimbKind { ckSmallStep, ckLargeStep, ckHeights16 };

struct TVectorRows {
  __m256i RedStraight, RedCrossed, LastWord, Offsets[2], Sixteen;
  __m256i ClimbInt, ClimbMul;
  __m128i ClimbShift;
  __m256i HeightMul, DivMul;
  __m128i DivShift;
  __m256i Last;
  __m256i Blue, Green, Red, Alpha; // the first sixteen entries of each plane
};

template <int Kind, bool Capped, typename TSource>
LIGHTMAP_AVX2_FN inline __m256i HitsOfStep(const TVectorRows& k, const TSource* srcA, const TSource* srcB,
                                           int part, __m256i cap, __m256i& carry) {
  __m256i climb;
  if constexpr (Kind == ckHeights16) {
    // the eight heights of each row, T = hi16(h × 65281), then T / Step
    const __m256i h = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(srcA))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(srcB)), 1);
    const __m256i t = _mm256_mulhi_epu16(h, k.HeightMul);
    const __m256i q = _mm256_mulhi_epu16(t, k.DivMul);
    climb = _mm256_srl_epi16(_mm256_add_epi16(q, _mm256_srli_epi16(_mm256_sub_epi16(t, q), 1)), k.DivShift);
  } else {
    // the red bytes of the eight pixels of each row as 16-bit values: [A 0-3 | B 4-7] and [A 4-7 | B 0-3]
    // (one move across the halves), each red byte put in its word
    const __m256i rowA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcA));
    const __m256i rowB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcB));
    const __m256i v = _mm256_or_si256(_mm256_shuffle_epi8(_mm256_blend_epi32(rowA, rowB, 0xF0), k.RedStraight),
                                      _mm256_shuffle_epi8(_mm256_permute2x128_si256(rowA, rowB, 0x21), k.RedCrossed));
    if constexpr (Kind == ckSmallStep)
      climb = _mm256_add_epi16(_mm256_mullo_epi16(v, k.ClimbInt), _mm256_mulhi_epu16(v, k.ClimbMul));
    else
      climb = _mm256_srl_epi16(_mm256_add_epi16(v, _mm256_mulhi_epu16(v, k.ClimbMul)), k.ClimbShift);
  }
  // Climb + x − x0 + 1; where the rays run out, no higher than LastRay − x0 + 1
  __m256i a = _mm256_add_epi16(climb, k.Offsets[part]);
  if constexpr (Capped) a = _mm256_min_epi16(a, cap);
  // running maximum over the eight columns (every value is >= 0, the zeros shifted in change nothing)
  __m256i scan = _mm256_max_epi16(a, _mm256_slli_si256(a, 2));
  scan = _mm256_max_epi16(scan, _mm256_slli_si256(scan, 4));
  scan = _mm256_max_epi16(scan, _mm256_slli_si256(scan, 8));
  // W(x − 1) for each column; only the carry links one step to the next
  const __m256i before = _mm256_max_epi16(_mm256_slli_si256(scan, 2), carry);
  carry = _mm256_max_epi16(_mm256_shuffle_epi8(scan, k.LastWord), carry);
  // W(x) − W(x − 1) = max(a, W(x − 1)) − W(x − 1)
  return _mm256_subs_epu16(a, before);
}

template <bool OneLevel, int Kind, bool Capped, typename TSource>
LIGHTMAP_AVX2_FN inline void LightRound(const TVectorRows& k, const TSource* srcA, const TSource* srcB,
                                        TKQColor* destA, TKQColor* destB, const THitColors& colors,
                                        int32_t levels, __m256i cap, __m256i& carry) {
  const __m256i h0 = HitsOfStep<Kind, Capped>(k, srcA, srcB, 0, cap, carry);
  const __m256i h1 = HitsOfStep<Kind, Capped>(k, srcA + 8, srcB + 8, 1, cap, carry);
  carry = _mm256_sub_epi16(carry, k.Sixteen);
  // the sixteen counts of each row as bytes (saturated, then no more than Last), in column order
  const __m256i n = _mm256_min_epu8(_mm256_packus_epi16(h0, h1), k.Last);
  __m256i b, g, r, a;
  if constexpr (OneLevel) {
    b = _mm256_shuffle_epi8(k.Blue, n);
    g = _mm256_shuffle_epi8(k.Green, n);
    r = _mm256_shuffle_epi8(k.Red, n);
    a = _mm256_shuffle_epi8(k.Alpha, n);
  } else {
    b = g = r = a = _mm256_setzero_si256();
    for (int32_t level = 0; level < levels; ++level) {
      // n − 16 × level where that is 0..15, else a byte with its top bit set, which looks up 0
      const __m256i i = _mm256_adds_epu8(_mm256_sub_epi8(n, _mm256_set1_epi8(char(16 * level))), _mm256_set1_epi8(0x70));
      b = _mm256_or_si256(b, _mm256_shuffle_epi8(PlaneChunk(colors.Planes[0], level), i));
      g = _mm256_or_si256(g, _mm256_shuffle_epi8(PlaneChunk(colors.Planes[1], level), i));
      r = _mm256_or_si256(r, _mm256_shuffle_epi8(PlaneChunk(colors.Planes[2], level), i));
      a = _mm256_or_si256(a, _mm256_shuffle_epi8(PlaneChunk(colors.Planes[3], level), i));
    }
  }
  // planes back to pixels: blue green pairs and red alpha pairs, then the four bytes
  const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
  const __m256i raLo = _mm256_unpacklo_epi8(r, a), raHi = _mm256_unpackhi_epi8(r, a);
  StoreHalves(destA, destB, _mm256_unpacklo_epi16(bgLo, raLo));
  StoreHalves(destA + 4, destB + 4, _mm256_unpackhi_epi16(bgLo, raLo));
  StoreHalves(destA + 8, destB + 8, _mm256_unpacklo_epi16(bgHi, raHi));
  StoreHalves(destA + 12, destB + 12, _mm256_unpackhi_epi16(bgHi, raHi));
}

// Lights the columns below End rounded down to 16 of rows A and B (which may be the same row);
// returns the first column left, and W of the column before it in ReachedA and ReachedB.
// OneLevel: Last < 16, a single lookup per channel.
template <bool OneLevel, int Kind, typename TSource>
LIGHTMAP_AVX2_FN int32_t LightColumnsAvx2(const TSource* srcA, const TSource* srcB, TKQColor* destA,
                                          TKQColor* destB, int32_t& reachedA, int32_t& reachedB,
                                          const TRowGeometry& g, const THitColors& colors) {
  TVectorRows k;
  // [A 0-3 | B 4-7] to words 0-3 and 4-7, [A 4-7 | B 0-3] to words 4-7 and 0-3
  k.RedStraight = _mm256_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                   -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1, 10, -1, 14, -1);
  k.RedCrossed = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1, 10, -1, 14, -1,
                                  2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  k.LastWord = _mm256_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15,
                                14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15);
  k.Offsets[0] = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8);
  k.Offsets[1] = _mm256_setr_epi16(9, 10, 11, 12, 13, 14, 15, 16, 9, 10, 11, 12, 13, 14, 15, 16);
  k.Sixteen = _mm256_set1_epi16(16);
  k.ClimbInt = _mm256_set1_epi16(int16_t(g.ClimbInt));
  k.ClimbMul = _mm256_set1_epi16(int16_t(g.ClimbMul));
  k.ClimbShift = _mm_cvtsi32_si128(g.ClimbShift);
  k.HeightMul = _mm256_set1_epi16(int16_t(uint16_t(65281)));
  k.DivMul = _mm256_set1_epi16(int16_t(g.DivMul));
  k.DivShift = _mm_cvtsi32_si128(g.DivShift);
  k.Last = _mm256_set1_epi8(char(colors.Last));
  k.Blue = PlaneChunk(colors.Planes[0], 0);
  k.Green = PlaneChunk(colors.Planes[1], 0);
  k.Red = PlaneChunk(colors.Planes[2], 0);
  k.Alpha = PlaneChunk(colors.Planes[3], 0);

  __m256i carry = _mm256_setzero_si256(); // W(−1) − 0 + 1
  const int32_t freeEnd = g.FreeEnd & ~15, end = g.End & ~15;
  const int32_t levels = colors.Last / 16 + 1; // sixteen plane entries each
  int32_t x = 0;
  for (; x < freeEnd; x += 16)
    LightRound<OneLevel, Kind, false>(k, srcA + x, srcB + x, destA + x, destB + x, colors, levels, carry, carry);
  for (; x < end; x += 16) {
    // from FreeEnd rounded down, LastRay − x + 1 <= Climb(255) + 16
    const __m256i cap = _mm256_set1_epi16(int16_t(g.LastRay - x + 1));
    LightRound<OneLevel, Kind, true>(k, srcA + x, srcB + x, destA + x, destB + x, colors, levels, cap, carry);
  }
  reachedA = int16_t(_mm256_extract_epi16(carry, 0)) - 1 + x;
  reachedB = int16_t(_mm256_extract_epi16(carry, 8)) - 1 + x;
  return x;
}

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::atomic<bool> gVectorRows{true};

bool UseVectorRows() {
#ifdef LIGHTMAP_AVX2
  return gVectorRows.load(std::memory_order_relaxed) && CpuHasAvx2();
#else
  return false;
#endif
}

void LightRow(const TKQCustomBitmap& source, TKQCustomBitmap& result, int32_t y, const TRowGeometry& g,
              const THitColors& colors) {
  if (source.HasHeights16())
    LightRowFrom(source.HeightScanLine(y), result.GetScanLine(y), result.Width(), 0, -1, g, colors);
  else
    LightRowFrom(source.GetScanLine(y), result.GetScanLine(y), result.Width(), 0, -1, g, colors);
}

#ifdef LIGHTMAP_AVX2
template <int Kind, typename TSource>
void LightRowPairFrom(const TSource* srcA, const TSource* srcB, TKQColor* destA, TKQColor* destB, bool same,
                      int32_t width, const TRowGeometry& g, const THitColors& colors) {
  int32_t reachedA, reachedB;
  const int32_t x =
      colors.Last < 16 ? LightColumnsAvx2<true, Kind>(srcA, srcB, destA, destB, reachedA, reachedB, g, colors)
                       : LightColumnsAvx2<false, Kind>(srcA, srcB, destA, destB, reachedA, reachedB, g, colors);
  LightRowFrom(srcA, destA, width, x, reachedA, g, colors);
  if (!same) LightRowFrom(srcB, destB, width, x, reachedB, g, colors);
}
#endif

// Rows a and b (b may be a) with vector instructions, then the columns they leave one by one.
void LightRowPair(const TKQCustomBitmap& source, TKQCustomBitmap& result, int32_t a, int32_t b,
                  const TRowGeometry& g, const THitColors& colors) {
#ifdef LIGHTMAP_AVX2
  TKQColor* destA = result.GetScanLine(a);
  TKQColor* destB = result.GetScanLine(b);
  const int32_t width = result.Width();
  if (source.HasHeights16())
    LightRowPairFrom<ckHeights16>(source.HeightScanLine(a), source.HeightScanLine(b), destA, destB, a == b, width,
                                  g, colors);
  else if (g.SmallStep)
    LightRowPairFrom<ckSmallStep>(source.GetScanLine(a), source.GetScanLine(b), destA, destB, a == b, width, g,
                                  colors);
  else
    LightRowPairFrom<ckLargeStep>(source.GetScanLine(a), source.GetScanLine(b), destA, destB, a == b, width, g,
                                  colors);
#else
  LightRow(source, result, a, g, colors);
  if (b != a) LightRow(source, result, b, g, colors);
#endif
}

} // namespace

double LightMapSlope(float angle, float HMax) {
  if (!(angle > 0.0f && angle < 90.0f))
    throw ELightMapError(Format("Angle des rayons invalide : %s (il doit être compris entre 0 et 90 degrés exclus)", Num(angle)));
  if (!(HMax > 0.0f) || !std::isfinite(HMax))
    throw ELightMapError(Format("Hauteur du relief invalide : %s (elle doit être positive)", Num(HMax)));
  const double r = static_cast<double>(LightMapRadians(angle));
  const double c = std::cos(r) / std::sin(r);
  return c * 65280.0 / static_cast<double>(HMax);
}

float LightMapRadians(float angle) { return angle * kDegToRad; }

int32_t LightMapStep(float angle, float HMax) {
  const double v = LightMapSlope(angle, HMax);
  if (!FitsInt32(v) || RoundHalfEven(v) < 1)
    throw ELightMapError(Format("Pente des rayons hors limites pour l'angle %s et la hauteur du relief %s",
                                Num(angle), Num(HMax)));
  return RoundHalfEven(v);
}

int32_t LightMapLimit(float rayMaxHeight, float HMax) {
  if (!(HMax > 0.0f) || !std::isfinite(HMax))
    throw ELightMapError(Format("Hauteur du relief invalide : %s (elle doit être positive)", Num(HMax)));
  const float product = 65280.0f * rayMaxHeight;
  const float quotient = product / HMax;
  if (!FitsInt32(static_cast<double>(quotient)) || RoundHalfEven(static_cast<double>(quotient)) < 1)
    throw ELightMapError(Format("Hauteur des rayons invalide : %s", Num(rayMaxHeight)));
  return RoundHalfEven(static_cast<double>(quotient));
}

void CheckLightMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, float angle,
                             float rayMaxHeight, float HMax) {
  if (source.Width() != result.Width() || source.Height() != result.Height())
    throw ELightMapError(Format("La source (%dx%d) et le résultat (%dx%d) doivent avoir la même taille",
                                source.Width(), source.Height(), result.Width(), result.Height()));
  const int32_t step = LightMapStep(angle, HMax);
  const int32_t limit = LightMapLimit(rayMaxHeight, HMax);
  // The last start height is below Limit + Step: it must not wrap around.
  if (int64_t(limit) + step > INT32_MAX)
    throw ELightMapError(Format("Hauteur des rayons invalide : %s", Num(rayMaxHeight)));
}

void CastLightRays(const TKQCustomBitmap& source, TKQCustomBitmap& result, uint8_t shadow, float angle,
                   float rayMaxHeight, float HMax, TKQColor light, bool expMode,
                   TLightMapProgress* progress) {
  CheckLightMapParameters(source, result, angle, rayMaxHeight, HMax);
  const int32_t width = result.Width();
  const int32_t maxHeight = result.MaxHeight();
  const TRowGeometry geometry(LightMapStep(angle, HMax), LightMapLimit(rayMaxHeight, HMax), width);
  const THitColors colors(shadow, light, expMode);
  const bool vector = UseVectorRows() && geometry.VectorClimb;
  const int32_t height = maxHeight + 1;

  // Rows are independent: a large picture's rows go to the pool in blocks, each block's rows
  // reported first, in order, so that a report that raises leaves what one thread would.
  const TKQThreadLoan loan(uint64_t(width) * uint64_t(height));
  const int32_t block = loan.Helpers() ? kRowsPerBand * int32_t(loan.Bands(height)) : height;
  const auto lightRows = [&](int32_t from, int32_t to) {
    for (int32_t y = from; y < to;) {
      // the vector rows go two by two; a last odd row is paired with itself
      const int32_t rows = vector && y + 1 < to ? 2 : 1;
      if (vector)
        LightRowPair(source, result, y, y + rows - 1, geometry, colors);
      else
        LightRow(source, result, y, geometry, colors);
      y += rows;
    }
  };
  int32_t lit = 0;       // rows below are done
  int32_t announced = 0; // rows below have been reported
  try {
    while (lit < height) {
      const int32_t end = std::min(height, lit + block);
      for (; announced < end; ++announced)
        if (progress) progress->SetPosition(announced);
      if (loan.Helpers() == 0) {
        lightRows(lit, end);
      } else {
        // Bands of an even number of rows, so that the rows pair as on one thread.
        const int64_t pairs = (int64_t(end - lit) + 1) / 2;
        loan.For(pairs, [&](int64_t, int64_t b, int64_t e) {
          lightRows(lit + int32_t(2 * b), std::min(end, lit + int32_t(2 * e)));
        });
      }
      lit = end;
    }
  } catch (...) {
    // As if lit one by one: the rows reported before the one that raised are lit, the others stay at
    // the shadow grey.
    for (; lit < announced; ++lit) LightRow(source, result, lit, geometry, colors);
    for (; lit < height; ++lit) FillPixels(result.GetScanLine(lit), width, colors.Colors[0]);
    result.DropHeights16();
    throw;
  }
  // The result is a lightmap now: heights it carried (its own, when lit in place) no longer match it.
  result.DropHeights16();
}

bool LightMapVectorRows() { return UseVectorRows(); }

void SetLightMapVectorRows(bool enabled) { gVectorRows.store(enabled, std::memory_order_relaxed); }
