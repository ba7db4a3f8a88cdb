#include "SunHorizon.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "CastLightRays.h"
#include "KQParallel.h"
#include "LightMapHeights.h"
#include "platform/Format.h"
#include "platform/Math.h"

namespace {

// Asks for large pages under a fresh picture-sized array, before anything touches it: the lockstep
// walk steps a row's length through memory, to another page of 4 KiB at every step without them.
void PreferLargePages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kLarge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // a hint only
#else
  (void)block;
  (void)bytes;
#endif
}

} // namespace

THeightField::THeightField(const TKQCustomBitmap& source, bool columns)
    : FWidth(source.Width()), FHeight(source.Height()) {
  // positions along a line (two periods of a repeating map) are counted in 32 bits
  if (std::max(FWidth, FHeight) > kMaxHorizonSide)
    throw ELightMapError(Format("Image trop grande pour les horizons : %dx%d (au plus %d pixels de côté)", FWidth,
                                FHeight, kMaxHorizonSide));
  const size_t w = size_t(std::max(FWidth, 0)), h = size_t(std::max(FHeight, 0));
  // fresh pages, first touched by the threads that fill them
  FRows = KQAllocBuffer<uint16_t>(w * h);
  PreferLargePages(FRows.get(), w * h * sizeof(uint16_t));
  if (columns) {
    FColumns = KQAllocBuffer<uint16_t>(w * h);
    PreferLargePages(FColumns.get(), w * h * sizeof(uint16_t));
  }
  const TKQThreadLoan loan(uint64_t(w) * h);
  loan.For(int64_t(h), [&](int64_t, int64_t begin, int64_t end) {
    std::vector<int32_t> row(w);
    for (int64_t y = begin; y < end; ++y) {
      LightMapHeightRow(source, int32_t(y), row.data());
      std::copy(row.begin(), row.end(), FRows.get() + size_t(y) * w);
    }
  });
  if (!columns) return;
  // the transpose in tiles of 64 × 64, each read and written within the caches
  constexpr size_t kTile = 64;
  loan.For(int64_t((w + kTile - 1) / kTile), [&](int64_t, int64_t begin, int64_t end) {
    for (size_t x0 = size_t(begin) * kTile; x0 < std::min(w, size_t(end) * kTile); x0 += kTile)
      for (size_t y0 = 0; y0 < h; y0 += kTile)
        for (size_t x = x0; x < std::min(w, x0 + kTile); ++x)
          for (size_t y = y0; y < std::min(h, y0 + kTile); ++y) FColumns[x * h + y] = FRows[y * w + x];
  });
}

THorizonLines::THorizonLines(double azimuth) {
  const double a = azimuth * std::numbers::pi / 180.0;
  const double lx = std::sin(a), ly = -std::cos(a);
  MajorX = std::fabs(lx) >= std::fabs(ly);
  const double major = MajorX ? lx : ly, minor = MajorX ? ly : lx;
  S = major > 0 ? 1 : -1;
  G = RoundHalfEven64(minor / std::fabs(major) * S * 65536.0);
  const double g = double(G) / 65536.0;
  Lambda = std::sqrt(1.0 + g * g);
}

double HorizonTangent(THorizonRise r, double hMax, double lambda) {
  return r.Rise > 0 ? double(r.Rise) * (hMax / 65280.0) / (double(r.Run) * lambda) : 0.0;
}

namespace {

// r1 is steeper than r2 (runs positive).
inline bool Steeper(int64_t rise1, int64_t run1, int64_t rise2, int64_t run2) { return rise1 * run2 > rise2 * run1; }

// One line's heights in the order its rays go (the ray from position m visits m + 1, m + 2, …) and,
// for the positions whose pixels it lights, where their results go.
struct TLineBuffers {
  std::vector<int32_t> Heights;
  std::vector<size_t> Out;
  std::vector<int32_t> Stack;
  std::vector<THorizonRise> Ahead; // on a repeating map: the rise over the second period
  explicit TLineBuffers(size_t n) : Heights(n), Out(n), Stack(n), Ahead(n) {}
};

// The lines of one direction over a plane of Minor rows of Major heights each (the picture's rows for
// lines along x, its columns for lines along y).
class TLineSet {
public:
  // PictureLayout: results go to the picture's pixels row by row, else to the plane's own layout.
  TLineSet(const THeightField& field, const THorizonLines& lines, bool wrap, bool pictureLayout)
      : FLines(lines), FWrap(wrap), FPictureLayout(pictureLayout || lines.MajorX),
        FT(lines.MajorX ? field.Rows() : field.Columns()), FMajor(lines.MajorX ? field.Width() : field.Height()),
        FMinor(lines.MajorX ? field.Height() : field.Width()) {
    FOff.resize(size_t(FMajor));
    for (int32_t j = 0; j < FMajor; ++j) FOff[size_t(j)] = lines.Off(j);
    const auto [lo, hi] = std::minmax_element(FOff.begin(), FOff.end());
    FLowLine = -*hi;
    FHighLine = int64_t(FMinor) - 1 - *lo;
  }
  int64_t Count() const { return FWrap ? FMinor : FHighLine - FLowLine + 1; }
  // Positions of the longest line.
  size_t Longest() const { return FWrap ? 2 * size_t(FMajor) : size_t(FMajor); }
  int32_t Major() const { return FMajor; }
  int32_t Minor() const { return FMinor; }
  int64_t LowLine() const { return FLowLine; }
  const int64_t* Offsets() const { return FOff.data(); }

  // The major coordinates where any of the lines LowLine() + n … + n + count − 1 crosses the
  // picture (none: last < first).
  void RangeOfLines(int64_t n, int64_t count, int64_t& first, int64_t& last) const {
    RangeOf(FLowLine + n, first, last, count);
  }

  // Line n's heights; returns its positions, of which the first `lit` are its own pixels.
  int32_t Gather(int64_t n, TLineBuffers& b, int32_t& lit) const {
    return FWrap ? GatherWrapped(n, b, lit) : GatherInside(FLowLine + n, b, lit);
  }

  // Positions of line n.
  int64_t Length(int64_t n) const {
    if (FWrap) return 2 * int64_t(FMajor);
    int64_t first = 0, last = -1;
    RangeOf(FLowLine + n, first, last);
    return std::max<int64_t>(0, last - first + 1);
  }

private:
  size_t OutIndex(int64_t i, int64_t j) const {
    return size_t(FLines.MajorX || !FPictureLayout ? i * FMajor + j : j * FMinor + i);
  }

  // The major coordinates line c crosses the picture at (none: last < first). off() is monotonic:
  // the line's pixels are one run of major coordinates.
  void RangeOf(int64_t c, int64_t& first, int64_t& last, int64_t count = 1) const {
    const auto inside = [&](int64_t j) {
      const int64_t i = c + FOff[size_t(j)];
      return i + count - 1 < 0 ? -1 : (i >= FMinor ? 1 : 0);
    };
    const int64_t sign = FLines.G >= 0 ? 1 : -1; // the minor coordinate's direction as j grows
    int64_t lo = 0, hi = FMajor; // first j not before the picture's minor range (in the direction of sign)
    while (lo < hi) {
      const int64_t mid = (lo + hi) / 2;
      if (inside(mid) * sign < 0) lo = mid + 1;
      else hi = mid;
    }
    first = lo;
    hi = FMajor;
    while (lo < hi) {
      const int64_t mid = (lo + hi) / 2;
      if (inside(mid) * sign <= 0) lo = mid + 1;
      else hi = mid;
    }
    last = lo - 1;
  }

  int32_t GatherInside(int64_t c, TLineBuffers& b, int32_t& lit) const {
    int64_t first = 0, last = -1;
    RangeOf(c, first, last);
    const int32_t n = int32_t(std::max<int64_t>(0, last - first + 1));
    for (int32_t m = 0; m < n; ++m) {
      const int64_t j = FLines.S > 0 ? first + m : last - m;
      const int64_t i = c + FOff[size_t(j)];
      b.Heights[size_t(m)] = FT[size_t(i) * size_t(FMajor) + size_t(j)];
      b.Out[size_t(m)] = OutIndex(i, j);
    }
    lit = n;
    return n;
  }

  // Line c of a repeating map: its pixels at major coordinates 0 … N − 1, then one more period.
  int32_t GatherWrapped(int64_t c, TLineBuffers& b, int32_t& lit) const {
    const int64_t n = 2 * int64_t(FMajor);
    for (int64_t m = 0; m < n; ++m) {
      const int64_t j = FLines.S > 0 ? m : FMajor - 1 - m;
      const int64_t jj = ((j % FMajor) + FMajor) % FMajor;
      const int64_t i = (((c + FLines.Off(j)) % FMinor) + FMinor) % FMinor;
      b.Heights[size_t(m)] = FT[size_t(i) * size_t(FMajor) + size_t(jj)];
      if (m < FMajor) b.Out[size_t(m)] = OutIndex(i, jj);
    }
    lit = FMajor;
    return int32_t(n);
  }

  THorizonLines FLines;
  bool FWrap, FPictureLayout;
  const uint16_t* FT;
  int32_t FMajor, FMinor;
  std::vector<int64_t> FOff;
  int64_t FLowLine = 0, FHighLine = -1;
};

// The rises of positions 0 … n − 1 seen over positions m + 1 … n − 1, walked from the far end: the
// stack holds the upper hull of the positions passed, leftmost on top. A new position's tangent
// point is the hull's vertex after which it can no longer see higher; every vertex before it is
// below the new position's line of sight and leaves the hull for good.
template <typename Sink>
inline void RisesToTheEnd(const int32_t* h, int32_t n, int32_t* stack, Sink&& sink) {
  int32_t top = 0;
  for (int32_t m = n - 1; m >= 0; --m) {
    const int64_t hm = h[m];
    while (top >= 2) {
      const int32_t a = stack[top - 1], b = stack[top - 2];
      if ((h[a] - hm) * int64_t(b - m) <= (h[b] - hm) * int64_t(a - m)) --top;
      else break;
    }
    if (top > 0) sink(m, THorizonRise{int32_t(h[stack[top - 1]] - hm), stack[top - 1] - m});
    else sink(m, THorizonRise{0, 1});
    stack[top++] = m;
  }
}

// On a repeating map: the rise of positions m < N seen over N … m + N (the second period's part of
// its window), the hull grown to the right and its tangent from m found by bisection.
inline void RisesOverNextPeriod(const int32_t* h, int32_t period, int32_t* hull, THorizonRise* ahead) {
  int32_t size = 0;
  for (int32_t m = 0; m < period; ++m) {
    const int32_t x = m + period;
    const int64_t hx = h[x];
    while (size >= 2) {
      const int32_t a = hull[size - 2], b = hull[size - 1];
      // b on or below the segment from a to x
      if ((h[b] - int64_t(h[a])) * int64_t(x - a) <= (hx - h[a]) * int64_t(b - a)) --size;
      else break;
    }
    hull[size++] = x;
    const int64_t hm = h[m];
    int32_t lo = 0, hi = size - 1;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2, p = hull[mid], q = hull[mid + 1];
      if (Steeper(h[q] - hm, q - m, h[p] - hm, p - m)) lo = mid + 1;
      else hi = mid;
    }
    ahead[m] = THorizonRise{int32_t(h[hull[lo]] - hm), hull[lo] - m};
  }
}

// Rises of one line's own pixels, to the edge or over one period.
template <typename Sink>
inline void LineRises(TLineBuffers& b, int32_t n, int32_t lit, bool wrap, Sink&& sink) {
  if (!wrap) {
    RisesToTheEnd(b.Heights.data(), n, b.Stack.data(), sink);
    return;
  }
  RisesOverNextPeriod(b.Heights.data(), lit, b.Stack.data(), b.Ahead.data());
  RisesToTheEnd(b.Heights.data(), lit, b.Stack.data(), [&](int32_t m, THorizonRise r) {
    const THorizonRise a = b.Ahead[size_t(m)];
    sink(m, Steeper(a.Rise, a.Run, r.Rise, r.Run) ? a : r);
  });
}

// Cuts of items 0 … count − 1 into the loan's bands, of about as much work each (the lines across a
// corner are short): band b takes items cuts[b] … cuts[b + 1] − 1.
template <typename Work>
std::vector<int64_t> BalancedCuts(const TKQThreadLoan& loan, int64_t count, Work&& work) {
  const int64_t bands = loan.Bands(count);
  std::vector<int64_t> cuts(size_t(bands) + 1, count);
  cuts[0] = 0;
  if (bands > 1) {
    int64_t total = 0;
    for (int64_t n = 0; n < count; ++n) total += work(n);
    int64_t seen = 0, band = 1;
    for (int64_t n = 0; n < count && band < bands; ++n) {
      seen += work(n);
      while (band < bands && seen * bands >= total * band) cuts[size_t(band++)] = n + 1;
    }
  }
  return cuts;
}

// Every line of a direction, spread over the loan's threads in bands of about as many pixels each.
// The caller's band tells `progress` how far it is, in kLineParts parts (0 first); a report that
// raises stops every band at its next line and passes through.
constexpr int64_t kLineParts = 64;
template <typename LineBody>
void ForEachLine(const TKQThreadLoan& loan, const TLineSet& set, LineBody&& body,
                 const THorizonProgress& progress = {}) {
  const std::vector<int64_t> cuts = BalancedCuts(loan, set.Count(), [&](int64_t n) { return set.Length(n); });
  std::atomic<bool> stop{false};
  const auto tell = [&](int64_t part) {
    try {
      progress(part, kLineParts);
    } catch (...) {
      stop = true;
      throw;
    }
  };
  if (progress) tell(0);
  loan.For(int64_t(cuts.size()) - 1, [&](int64_t band, int64_t begin, int64_t end) {
    TLineBuffers b(set.Longest());
    const int64_t from = cuts[size_t(begin)], to = cuts[size_t(end)];
    int64_t told = 0;
    for (int64_t line = from; line < to && !stop.load(std::memory_order_relaxed); ++line) {
      int32_t lit = 0;
      const int32_t n = set.Gather(line, b, lit);
      body(b, n, lit);
      if (band == 0 && progress) // the caller's own thread
        if (const int64_t part = (line + 1 - from) * kLineParts / (to - from); part > told) tell(told = part);
    }
  });
}

// The sky's share of a rise seen `run` steps away: run² / (run² + rise²) over the ground, 1 for a
// flat horizon (= 1 / (1 + tan² H)).
inline double SkyShare(THorizonRise r, double lambda, double zScale) {
  if (r.Rise <= 0) return 1.0;
  const double run = double(r.Run) * lambda, rise = double(r.Rise) * zScale;
  return (run * run) / (run * run + rise * rise);
}

// Lines in lockstep (AVX-512). On a map that does not repeat, the lines of a direction go by groups
// of 16 neighbours that walk together, one major coordinate a step: the heights they read at a step
// are 16 neighbours in the plane laid out across the lines (the columns for lines along x, the rows
// for lines along y), and so are the sums they add to; a block of up to 8 groups side by side reads
// one run of memory a step, fetched a few steps ahead. Each line's hull keeps its nearest vertices in
// vector registers (one lane a line), the rest in a stack of its own, each vertex packed as position
// << 16 | height (THulls16). The integer tests and the floating-point operations are the line walk's:
// the same sums, bit for bit.
constexpr int32_t kLanes = 16;
// The 32-bit cross products bound a line's length: the highest rise (T = 65280) times a run of 32896
// is below 2³¹. (Packed positions take up to 65535.)
constexpr int32_t kLockstepMaxMajor = 32897;
// Blocks walk in groups of up to 8 × 16 lines: 512 bytes of sums a step, one run of memory.
constexpr int32_t kMaxGroups = 8;
// Steps ahead whose heights and sums are fetched beforehand.
constexpr int64_t kAhead = 4;
// Vertices of each hull kept in registers.
constexpr int32_t kNear = 12;

struct TLockstepPlane {
  const uint16_t* T; // heights: minor i of major j at j × Minor + i
  float* Sums;       // the same layout
  const int64_t* Off;
  int32_t Major, Minor, S;
  double Lambda, ZScale;
  bool Store; // the first direction into these sums: stored, not added
};

THorizonWalk gHorizonWalk = THorizonWalk::Best;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RELUMINA_HORIZON_AVX512 1

bool CpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

// Element `index` of `base` (possibly before or past the array: masked lanes are never touched).
template <typename T>
inline T* Lane0(T* base, int64_t index) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) + uintptr_t(index) * sizeof(T));
}

// GCC 12's vector intrinsics start some registers undefined on purpose
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define RELUMINA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define RELUMINA_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

// The hulls of 16 lines: each one's `count` vertices, the `held` nearest of them in vector registers
// (v[0] the nearest, at most kNear), the others in its stack (depth d at d × width + the line's lane).
// Pops and pushes move the registers only; the stack takes the farthest held vertex when a push finds
// them all taken, and gives some back when a line needs a second vertex and holds only one.
struct THulls16 {
  __m512i Count, Held, V[kNear];
};

// One group of 16 lines at one step: its lanes, their heights, where their sums go.
struct TGroupStep {
  __mmask16 M = 0;
  __m512i Hm, Column;
  int64_t At = 0;
};

RELUMINA_AVX512_INLINE void Refill(THulls16& h, __mmask16 refill, __m512i column, __m512i stride,
                                   const int32_t* stack) {
  const __m512i one = _mm512_set1_epi32(1), refilled = _mm512_set1_epi32(kNear / 2);
  while (refill) { // the stack's top vertex becomes the farthest held one
    const __m512i depth = _mm512_sub_epi32(_mm512_sub_epi32(h.Count, h.Held), one);
    const __m512i back = _mm512_mask_i32gather_epi32(
        _mm512_setzero_si512(), refill, _mm512_add_epi32(_mm512_mullo_epi32(depth, stride), column), stack, 4);
    for (int32_t k = 0; k < kNear; ++k)
      h.V[k] = _mm512_mask_mov_epi32(h.V[k], _mm512_mask_cmpeq_epi32_mask(refill, h.Held, _mm512_set1_epi32(k)), back);
    h.Held = _mm512_mask_add_epi32(h.Held, refill, h.Held, one);
    refill = _mm512_mask_cmplt_epi32_mask(refill, h.Held, _mm512_min_epi32(h.Count, refilled));
  }
}

// One pop test of the lines in `need`: the nearest vertex leaves where it is below the line of
// sight to the next one. Returns the lines to test again.
RELUMINA_AVX512_INLINE __mmask16 PopStep(THulls16& h, __mmask16 need, __m512i tv, __m512i hm) {
  const __m512i low16 = _mm512_set1_epi32(0xFFFF), one = _mm512_set1_epi32(1);
  const __m512i ka = _mm512_sub_epi32(tv, _mm512_srli_epi32(h.V[0], 16));
  const __m512i kb = _mm512_sub_epi32(tv, _mm512_srli_epi32(h.V[1], 16));
  const __m512i lhs = _mm512_mullo_epi32(_mm512_sub_epi32(_mm512_and_si512(h.V[0], low16), hm), kb);
  const __m512i rhs = _mm512_mullo_epi32(_mm512_sub_epi32(_mm512_and_si512(h.V[1], low16), hm), ka);
  const __mmask16 pop = _mm512_mask_cmple_epi32_mask(need, lhs, rhs);
  for (int32_t k = 0; k + 1 < kNear; ++k) h.V[k] = _mm512_mask_mov_epi32(h.V[k], pop, h.V[k + 1]);
  h.Count = _mm512_mask_sub_epi32(h.Count, pop, h.Count, one);
  h.Held = _mm512_mask_sub_epi32(h.Held, pop, h.Held, one);
  return _mm512_mask_cmpge_epi32_mask(pop, h.Count, _mm512_set1_epi32(2));
}

// The sky's shares of the tangent vertices into the sums, then the new positions join the hulls.
RELUMINA_AVX512_INLINE void ShareAndPush(const TLockstepPlane& p, THulls16& h, const TGroupStep& g, __m512i tv,
                                         __m512i stride, int32_t* stack) {
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi32(1), full = _mm512_set1_epi32(kNear);
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512d lambda = _mm512_set1_pd(p.Lambda), zScale = _mm512_set1_pd(p.ZScale), ones = _mm512_set1_pd(1.0);
  const __mmask16 has = _mm512_mask_cmpge_epi32_mask(g.M, h.Count, one);
  const __m512i rise = _mm512_sub_epi32(_mm512_and_si512(h.V[0], low16), g.Hm);
  const __m512i run = _mm512_sub_epi32(tv, _mm512_srli_epi32(h.V[0], 16));
  const __mmask16 up = _mm512_mask_cmpgt_epi32_mask(has, rise, zero);
  float* sums = Lane0(p.Sums, g.At);
  for (int half = 0; half < 2; ++half) {
    const __m256i runH = half ? _mm512_extracti64x4_epi64(run, 1) : _mm512_castsi512_si256(run);
    const __m256i riseH = half ? _mm512_extracti64x4_epi64(rise, 1) : _mm512_castsi512_si256(rise);
    const __m512d runD = _mm512_mul_pd(_mm512_cvtepi32_pd(runH), lambda);
    const __m512d riseD = _mm512_mul_pd(_mm512_cvtepi32_pd(riseH), zScale);
    const __m512d rr = _mm512_mul_pd(runD, runD);
    const __mmask8 mh = __mmask8(g.M >> (8 * half)), uh = __mmask8(up >> (8 * half));
    const __m512d share = _mm512_mask_div_pd(ones, uh, rr, _mm512_add_pd(rr, _mm512_mul_pd(riseD, riseD)));
    const __m256 shareF = _mm512_cvtpd_ps(share); // rounded to nearest, as float(share)
    if (p.Store) _mm256_mask_storeu_ps(sums + 8 * half, mh, shareF);
    else _mm256_mask_storeu_ps(sums + 8 * half, mh, _mm256_add_ps(_mm256_maskz_loadu_ps(mh, sums + 8 * half), shareF));
  }
  // with every register taken, the farthest held vertex goes to the stack
  const __mmask16 spill = _mm512_mask_cmpeq_epi32_mask(g.M, h.Held, full);
  if (spill) {
    const __m512i into = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(h.Count, full), stride), g.Column);
    _mm512_mask_i32scatter_epi32(stack, spill, into, h.V[kNear - 1], 4);
  }
  for (int32_t k = kNear - 1; k > 0; --k) h.V[k] = _mm512_mask_mov_epi32(h.V[k], g.M, h.V[k - 1]);
  h.V[0] = _mm512_mask_mov_epi32(h.V[0], g.M, _mm512_or_si512(_mm512_slli_epi32(tv, 16), g.Hm));
  h.Count = _mm512_mask_add_epi32(h.Count, g.M, h.Count, one);
  h.Held = _mm512_mask_add_epi32(h.Held, g.M & ~spill, h.Held, one);
}

// The lines c0 … c0 + 16 × groups − 1 over major coordinates first … last, group after group at each
// step (their heights and sums are one run of memory), two groups at a time (their pops interleave);
// stack: Major × 16 × groups entries.
RELUMINA_AVX512 void SkyBlockAvx512(const TLockstepPlane& p, int64_t c0, int32_t groups, int64_t first,
                                    int64_t last, int32_t* stack) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i two = _mm512_set1_epi32(2);
  const int32_t width = kLanes * groups; // the stacks' entries per depth
  const __m512i stride = _mm512_set1_epi32(width);
  THulls16 hulls[kMaxGroups + 1];
  for (THulls16& h : hulls) {
    h.Count = h.Held = _mm512_setzero_si512();
    for (__m512i& v : h.V) v = _mm512_setzero_si512();
  }
  for (int64_t step = 0; step <= last - first; ++step) {
    const int64_t j = p.S > 0 ? last - step : first + step;
    const int32_t t = int32_t(p.S > 0 ? p.Major - 1 - j : j); // the position: walked upwards
    const __m512i tv = _mm512_set1_epi32(t);
    const int64_t base0 = c0 + p.Off[j]; // the first line's minor coordinate
    if (step + kAhead <= last - first) { // the memory of a later step on its way into the caches
      const int64_t ja = p.S > 0 ? j - kAhead : j + kAhead;
      const int64_t from = std::max<int64_t>(0, c0 + p.Off[ja]), to = std::min<int64_t>(p.Minor, from + width);
      const uint16_t* heights = p.T + ja * p.Minor;
      const float* sums = p.Sums + ja * p.Minor;
      for (int64_t i = from; i < to; i += 32) _mm_prefetch(reinterpret_cast<const char*>(heights + i), _MM_HINT_T0);
      for (int64_t i = from; i < to; i += 16) _mm_prefetch(reinterpret_cast<const char*>(sums + i), _MM_HINT_T0);
    }
    for (int32_t g0 = 0; g0 < groups; g0 += 2) {
      TGroupStep gs[2];
      for (int32_t e = 0; e < 2 && g0 + e < groups; ++e) {
        const int64_t base = base0 + kLanes * (g0 + e);
        const int64_t lo = std::clamp<int64_t>(-base, 0, kLanes), hi = std::clamp<int64_t>(p.Minor - base, 0, kLanes);
        if (lo >= hi) continue;
        TGroupStep& g = gs[e];
        g.M = __mmask16(((1u << hi) - 1) & ~((1u << lo) - 1));
        g.At = j * p.Minor + base;
        g.Hm = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(g.M, Lane0(p.T, g.At)));
        g.Column = _mm512_add_epi32(lane, _mm512_set1_epi32(kLanes * (g0 + e)));
      }
      if (!(gs[0].M | gs[1].M)) continue;
      THulls16 a = hulls[g0], b = hulls[g0 + 1]; // in registers while they change
      // the vertices below the new positions' lines of sight leave the hulls
      __mmask16 needA = _mm512_mask_cmpge_epi32_mask(gs[0].M, a.Count, two);
      __mmask16 needB = _mm512_mask_cmpge_epi32_mask(gs[1].M, b.Count, two);
      while (needA | needB) {
        const __mmask16 refillA = _mm512_mask_cmplt_epi32_mask(needA, a.Held, two);
        const __mmask16 refillB = _mm512_mask_cmplt_epi32_mask(needB, b.Held, two);
        if (refillA | refillB) {
          Refill(a, refillA, gs[0].Column, stride, stack);
          Refill(b, refillB, gs[1].Column, stride, stack);
        }
        needA = PopStep(a, needA, tv, gs[0].Hm);
        needB = PopStep(b, needB, tv, gs[1].Hm);
      }
      if (gs[0].M) ShareAndPush(p, a, gs[0], tv, stride, stack);
      if (gs[1].M) ShareAndPush(p, b, gs[1], tv, stride, stack);
      hulls[g0] = a;
      hulls[g0 + 1] = b;
    }
  }
}

// The same walk on processors with AVX2 only: groups of 8 lines, one group at a time, lane masks
// as vectors of all-ones lanes, a spill stored lane by lane. The same integer tests and the same
// floating-point operations, in the same order: the same sums bit for bit.
#define RELUMINA_AVX2 __attribute__((target("avx2")))
#define RELUMINA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
constexpr int32_t kLanes8 = 8;
constexpr int32_t kNear8 = 8; // vertices of each hull held in registers

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

struct THulls8 {
  __m256i Count, Held, V[kNear8];
};

RELUMINA_AVX2_INLINE bool Any8(__m256i m) { return !_mm256_testz_si256(m, m); }

RELUMINA_AVX2_INLINE void Refill8(THulls8& h, __m256i refill, __m256i column, __m256i stride, const int32_t* stack) {
  const __m256i one = _mm256_set1_epi32(1), refilled = _mm256_set1_epi32(kNear8 / 2);
  while (Any8(refill)) { // the stack's top vertex becomes the farthest held one
    const __m256i depth = _mm256_sub_epi32(_mm256_sub_epi32(h.Count, h.Held), one);
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(depth, stride), column);
    const __m256i back = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), stack, at, refill, 4);
    for (int32_t k = 0; k < kNear8; ++k)
      h.V[k] = _mm256_blendv_epi8(h.V[k], back, _mm256_and_si256(refill, _mm256_cmpeq_epi32(h.Held, _mm256_set1_epi32(k))));
    h.Held = _mm256_sub_epi32(h.Held, refill);
    refill = _mm256_and_si256(refill, _mm256_cmpgt_epi32(_mm256_min_epi32(h.Count, refilled), h.Held));
  }
}

RELUMINA_AVX2_INLINE __m256i PopStep8(THulls8& h, __m256i need, __m256i tv, __m256i hm) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i ka = _mm256_sub_epi32(tv, _mm256_srli_epi32(h.V[0], 16));
  const __m256i kb = _mm256_sub_epi32(tv, _mm256_srli_epi32(h.V[1], 16));
  const __m256i lhs = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_and_si256(h.V[0], low16), hm), kb);
  const __m256i rhs = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_and_si256(h.V[1], low16), hm), ka);
  const __m256i pop = _mm256_andnot_si256(_mm256_cmpgt_epi32(lhs, rhs), need); // lhs <= rhs
  for (int32_t k = 0; k + 1 < kNear8; ++k) h.V[k] = _mm256_blendv_epi8(h.V[k], h.V[k + 1], pop);
  h.Count = _mm256_add_epi32(h.Count, pop);
  h.Held = _mm256_add_epi32(h.Held, pop);
  return _mm256_and_si256(pop, _mm256_cmpgt_epi32(h.Count, _mm256_set1_epi32(1)));
}

RELUMINA_AVX2 void SkyBlockAvx2(const TLockstepPlane& p, int64_t c0, int32_t groups, int64_t first, int64_t last,
                                int32_t* stack) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1), full = _mm256_set1_epi32(kNear8);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256d lambda = _mm256_set1_pd(p.Lambda), zScale = _mm256_set1_pd(p.ZScale), ones = _mm256_set1_pd(1.0);
  const int32_t width = kLanes8 * groups; // the stacks' entries per depth
  const __m256i stride = _mm256_set1_epi32(width);
  THulls8 hulls[kMaxGroups];
  for (THulls8& h : hulls) {
    h.Count = h.Held = zero;
    for (__m256i& v : h.V) v = zero;
  }
  for (int64_t step = 0; step <= last - first; ++step) {
    const int64_t j = p.S > 0 ? last - step : first + step;
    const int32_t t = int32_t(p.S > 0 ? p.Major - 1 - j : j); // the position: walked upwards
    const __m256i tv = _mm256_set1_epi32(t);
    const int64_t base0 = c0 + p.Off[j];
    for (int32_t g = 0; g < groups; ++g) {
      const int64_t base = base0 + kLanes8 * g;
      const int64_t lo = std::clamp<int64_t>(-base, 0, kLanes8), hi = std::clamp<int64_t>(p.Minor - base, 0, kLanes8);
      if (lo >= hi) continue;
      const int64_t at = j * p.Minor + base;
      __m256i m = _mm256_set1_epi32(-1), hm;
      if (lo == 0 && hi == kLanes8) { // inside the picture: one load
        hm = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.T + at)));
      } else { // across its edge: the lanes inside only
        alignas(32) int32_t laneOn[8], heights[8];
        for (int32_t e = 0; e < 8; ++e) {
          const bool on = e >= lo && e < hi;
          laneOn[e] = on ? -1 : 0;
          heights[e] = on ? p.T[at + e] : 0;
        }
        m = _mm256_load_si256(reinterpret_cast<const __m256i*>(laneOn));
        hm = _mm256_load_si256(reinterpret_cast<const __m256i*>(heights));
      }
      const __m256i column = _mm256_add_epi32(lane, _mm256_set1_epi32(kLanes8 * g));
      THulls8 h = hulls[size_t(g)];
      // the vertices below the new positions' lines of sight leave the hulls
      __m256i need = _mm256_and_si256(m, _mm256_cmpgt_epi32(h.Count, one));
      while (Any8(need)) {
        const __m256i refill = _mm256_and_si256(need, _mm256_cmpgt_epi32(_mm256_set1_epi32(2), h.Held));
        if (Any8(refill)) Refill8(h, refill, column, stride, stack);
        need = PopStep8(h, need, tv, hm);
      }
      // the sky's shares of the tangent vertices into the sums
      const __m256i has = _mm256_and_si256(m, _mm256_cmpgt_epi32(h.Count, zero));
      const __m256i rise = _mm256_sub_epi32(_mm256_and_si256(h.V[0], low16), hm);
      const __m256i run = _mm256_sub_epi32(tv, _mm256_srli_epi32(h.V[0], 16));
      const __m256i up = _mm256_and_si256(has, _mm256_cmpgt_epi32(rise, zero));
      __m128 shareF[2];
      for (int half = 0; half < 2; ++half) {
        const __m128i runH = half ? _mm256_extracti128_si256(run, 1) : _mm256_castsi256_si128(run);
        const __m128i riseH = half ? _mm256_extracti128_si256(rise, 1) : _mm256_castsi256_si128(rise);
        const __m128i upH = half ? _mm256_extracti128_si256(up, 1) : _mm256_castsi256_si128(up);
        const __m256d runD = _mm256_mul_pd(_mm256_cvtepi32_pd(runH), lambda);
        const __m256d riseD = _mm256_mul_pd(_mm256_cvtepi32_pd(riseH), zScale);
        const __m256d rr = _mm256_mul_pd(runD, runD);
        const __m256d share = _mm256_div_pd(rr, _mm256_add_pd(rr, _mm256_mul_pd(riseD, riseD)));
        const __m256d upD = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(upH));
        shareF[half] = _mm256_cvtpd_ps(_mm256_blendv_pd(ones, share, upD)); // rounded to nearest, as float(share)
      }
      const __m256 shares = _mm256_set_m128(shareF[1], shareF[0]);
      float* sums = Lane0(p.Sums, at);
      if (p.Store) _mm256_maskstore_ps(sums, m, shares);
      else _mm256_maskstore_ps(sums, m, _mm256_add_ps(_mm256_maskload_ps(sums, m), shares));
      // the new positions join the hulls; with every register taken, the farthest held vertex goes to
      // the stack
      const __m256i spill = _mm256_and_si256(m, _mm256_cmpeq_epi32(h.Held, full));
      if (Any8(spill)) {
        alignas(32) int32_t on[8], count[8], farthest[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(on), spill);
        _mm256_store_si256(reinterpret_cast<__m256i*>(count), h.Count);
        _mm256_store_si256(reinterpret_cast<__m256i*>(farthest), h.V[kNear8 - 1]);
        for (int32_t e = 0; e < 8; ++e)
          if (on[e]) stack[size_t(count[e] - kNear8) * size_t(width) + size_t(kLanes8 * g + e)] = farthest[e];
      }
      for (int32_t k = kNear8 - 1; k > 0; --k) h.V[k] = _mm256_blendv_epi8(h.V[k], h.V[k - 1], m);
      h.V[0] = _mm256_blendv_epi8(h.V[0], _mm256_or_si256(_mm256_slli_epi32(tv, 16), hm), m);
      h.Count = _mm256_sub_epi32(h.Count, m);
      h.Held = _mm256_sub_epi32(h.Held, _mm256_andnot_si256(spill, m));
      hulls[size_t(g)] = h;
    }
  }
}
#pragma GCC diagnostic pop
#endif

// The walk the horizons take: the lockstep walk whose vectors the processor has (for the sky, on a
// map that does not repeat and within the lanes' longest lines), else the line walk.
THorizonWalk WalkFor(const THeightField& field, bool wrap) {
  if (wrap || std::max(field.Width(), field.Height()) > kLockstepMaxMajor) return THorizonWalk::Lines;
  for (const THorizonWalk walk : {THorizonWalk::Avx512, THorizonWalk::Avx2})
    if ((gHorizonWalk == THorizonWalk::Best || gHorizonWalk == walk) && HorizonWalkAvailable(walk)) return walk;
  return THorizonWalk::Lines;
}

// One direction's lines walked in lockstep, their shares into (or, for the first direction of its
// sums, onto) Plane.Sums; with Opposite, the opposite direction's too (the same lines walked the other
// way), each block walked both ways in turn while its memory is in the caches.
struct TLockstepWalk {
  std::unique_ptr<TLineSet> Set;
  TLockstepPlane Plane;
  bool Paired = false;
  TLockstepPlane Opposite{};
};

// The walks of one loan (into different sums: no pixel's sum is added to by two of them), their
// blocks shared out together among the threads.
void SkySharesInLockstep(const TKQThreadLoan& loan, const std::vector<const TLockstepWalk*>& walks, THorizonWalk kind) {
#ifdef RELUMINA_HORIZON_AVX512
  struct TBlock {
    const TLockstepWalk* Walk;
    int64_t C0, First, Last;
    int32_t Groups;
  };
  std::vector<TBlock> blocks;
  size_t stackSize = 0;
  for (const TLockstepWalk* walk : walks) {
    const TLineSet& set = *walk->Set;
    // blocks of up to 8 groups of 16 lines, at least 4 blocks a band where the lines allow
    const int64_t lanes = kind == THorizonWalk::Avx512 ? kLanes : kLanes8;
    const int64_t groupsOfLines = (set.Count() + lanes - 1) / lanes;
    const int32_t groups = int32_t(std::clamp<int64_t>(groupsOfLines / (4 * loan.Bands(groupsOfLines)), 1, kMaxGroups));
    const int64_t lines = lanes * groups, count = (set.Count() + lines - 1) / lines;
    stackSize = std::max(stackSize, size_t(set.Major()) * size_t(lines));
    for (int64_t b = 0; b < count; ++b) {
      TBlock block{walk, set.LowLine() + b * lines, 0, -1, groups};
      set.RangeOfLines(b * lines, lines, block.First, block.Last);
      if (block.Last >= block.First) blocks.push_back(block);
    }
  }
  const std::vector<int64_t> cuts = BalancedCuts(loan, int64_t(blocks.size()), [&](int64_t b) {
    return (blocks[size_t(b)].Last - blocks[size_t(b)].First + 1) * (blocks[size_t(b)].Walk->Paired ? 2 : 1);
  });
  loan.For(int64_t(cuts.size()) - 1, [&](int64_t, int64_t begin, int64_t end) {
    const std::unique_ptr<int32_t[]> stack(new int32_t[stackSize]);
    for (int64_t b = cuts[size_t(begin)]; b < cuts[size_t(end)]; ++b) {
      const TBlock& k = blocks[size_t(b)];
      const auto block = kind == THorizonWalk::Avx512 ? SkyBlockAvx512 : SkyBlockAvx2;
      block(k.Walk->Plane, k.C0, k.Groups, k.First, k.Last, stack.get());
      if (k.Walk->Paired) block(k.Walk->Opposite, k.C0, k.Groups, k.First, k.Last, stack.get());
    }
  });
#else
  (void)loan;
  (void)walks;
  (void)kind;
#endif
}

uint64_t PixelsOf(const THeightField& field) { return uint64_t(field.Width()) * uint64_t(field.Height()); }

} // namespace

void ComputeHorizonRises(const THeightField& field, double azimuth, bool wrap, std::vector<THorizonRise>& rises,
                         int64_t originX, int64_t originY, const THorizonProgress& progress) {
  rises.assign(PixelsOf(field), THorizonRise{});
  if (rises.empty()) return;
  THorizonLines lines(azimuth);
  lines.Origin = lines.MajorX ? originX : originY;
  const TLineSet set(field, lines, wrap, true);
  const TKQThreadLoan loan(PixelsOf(field), TKQLoopKind::ComputeBound);
  ForEachLine(loan, set, [&](TLineBuffers& b, int32_t n, int32_t lit) {
    LineRises(b, n, lit, wrap, [&](int32_t m, THorizonRise r) { rises[b.Out[size_t(m)]] = r; });
  }, progress);
}

void ComputeHardShadows(const THeightField& field, double azimuth, int64_t stepLine, bool wrap,
                        std::vector<uint8_t>& shadows, const THorizonProgress& progress) {
  shadows.assign(PixelsOf(field), 0);
  if (shadows.empty()) return;
  const THorizonLines lines(azimuth);
  const TLineSet set(field, lines, wrap, true);
  const TKQThreadLoan loan(PixelsOf(field), TKQLoopKind::ComputeBound);
  // In shadow iff some position x ahead has h[x] − (x − m) × step > h[m], that is
  // B(x) = h[x] − x × step above h[m] − m × step: the running maximum of B from the far end, and on a
  // repeating map also its running maximum over the second period's part of the window.
  ForEachLine(loan, set, [&](TLineBuffers& b, int32_t n, int32_t lit) {
    const int32_t* h = b.Heights.data();
    std::vector<int64_t> ahead;
    if (wrap) {
      ahead.resize(size_t(lit));
      int64_t best = INT64_MIN;
      for (int32_t m = 0; m < lit; ++m) {
        best = std::max(best, h[m + lit] - int64_t(m + lit) * stepLine);
        ahead[size_t(m)] = best;
      }
    }
    int64_t best = INT64_MIN;
    for (int32_t m = (wrap ? lit : n) - 1; m >= 0; --m) {
      const int64_t own = h[m] - int64_t(m) * stepLine;
      const int64_t seen = wrap ? std::max(best, ahead[size_t(m)]) : best;
      if (m < lit) shadows[b.Out[size_t(m)]] = seen > own ? 1 : 0;
      best = std::max(best, own);
    }
  }, progress);
}

bool HorizonWalkAvailable(THorizonWalk walk) {
  switch (walk) {
  case THorizonWalk::Best:
  case THorizonWalk::Lines: return true;
#ifdef RELUMINA_HORIZON_AVX512
  case THorizonWalk::Avx512: return CpuHasAvx512();
  case THorizonWalk::Avx2: return CpuHasAvx2();
#else
  default: return false;
#endif
  }
  return false;
}

THorizonWalk UseHorizonWalk(THorizonWalk walk) {
  const THorizonWalk was = gHorizonWalk;
  gHorizonWalk = walk;
  return was;
}

namespace {

// V of every pixel, into `out` (the picture's pixels, row by row; its former content unread) when
// given, and every row handed to `rows` once it is final, from the loan's threads.
void SkyVisibilityInto(const THeightField& field, double hMax, int32_t directions, bool wrap, double* out,
                       const std::function<void(int32_t y, const double* v)>& rows, const THorizonProgress& progress,
                       float* rowSums) {
  const int32_t w = field.Width(), h = field.Height();
  const size_t pixels = size_t(PixelsOf(field));
  // The directions whose lines run along x add up in one sum, those along y in another, each in the
  // order of the directions and in 32-bit floats (each share computed in 64 bits, then rounded);
  // V = (one + the other) / D in 64 bits: the same sums whatever the threads and the walk. A line
  // walk adds into the plane of its heights (rows for lines along x), a lockstep block into the
  // plane across its lines (columns for lines along x). Every direction visits every pixel once: the
  // first one of a sum stores.
  KQBuffer<float> inRowsSums, across; // the sums in the picture's layout (unless given), and the others
  bool rowsStored = false, acrossStored = false;
  const THorizonWalk walkKind = WalkFor(field, wrap);
  const bool lockstep = walkKind != THorizonWalk::Lines;
  // threads by the work: a direction is a pass over the picture
  const TKQThreadLoan loan(PixelsOf(field) * uint64_t(std::max(directions, 1)), TKQLoopKind::ComputeBound);
  const double zScale = hMax / 65280.0;
  // The directions in the order of their sums: d, then its opposite d + D/2 (for an even D), then
  // d + 1 …: opposite directions share their lines, walked both ways block by block.
  std::vector<int32_t> order;
  for (int32_t d = 0; d < (directions + 1) / 2; ++d) {
    order.push_back(d);
    if (directions % 2 == 0) order.push_back(d + directions / 2);
  }
  if (directions % 2 != 0)
    for (int32_t d = (directions + 1) / 2; d < directions; ++d) order.push_back(d);
  if (progress) progress(0, directions);
  const auto sumsOf = [&](bool inRows) {
    KQBuffer<float>& buffer = inRows ? inRowsSums : across;
    if (inRows && rowSums) return rowSums;
    if (!buffer) {
      buffer = KQAllocBuffer<float>(pixels);
      PreferLargePages(buffer.get(), pixels * sizeof(float));
    }
    return buffer.get();
  };
  if (lockstep) {
    // The walks of each sum in the order of its directions; the two sums' walks side by side, one of
    // each in a loan.
    std::vector<TLockstepWalk> kinds[2];
    for (size_t o = 0; o < order.size(); ++o) {
      const THorizonLines lines(360.0 * order[o] / directions);
      const bool inRows = !lines.MajorX;
      bool& stored = inRows ? rowsStored : acrossStored;
      TLockstepWalk walk;
      walk.Set = std::make_unique<TLineSet>(field, lines, wrap, false);
      walk.Plane = TLockstepPlane{lines.MajorX ? field.Columns() : field.Rows(), sumsOf(inRows), walk.Set->Offsets(),
                                  walk.Set->Major(), walk.Set->Minor(), lines.S, lines.Lambda, zScale, !stored};
      stored = true;
      // the next direction walks the same lines the other way
      const bool paired = directions % 2 == 0 && o + 1 < order.size() && order[o + 1] == order[o] + directions / 2;
      const THorizonLines next(paired ? 360.0 * order[o + 1] / directions : 0.0);
      if (paired && next.MajorX == lines.MajorX && next.G == lines.G && next.S == -lines.S) {
        walk.Paired = true;
        walk.Opposite = walk.Plane;
        walk.Opposite.S = next.S;
        walk.Opposite.Store = false;
        ++o;
      }
      kinds[inRows ? 1 : 0].push_back(std::move(walk));
    }
    int64_t done = 0;
    for (size_t i = 0; i < std::max(kinds[0].size(), kinds[1].size()); ++i) {
      std::vector<const TLockstepWalk*> walks;
      for (const std::vector<TLockstepWalk>& kind : kinds)
        if (i < kind.size()) {
          walks.push_back(&kind[i]);
          done += kind[i].Paired ? 2 : 1;
        }
      SkySharesInLockstep(loan, walks, walkKind);
      if (progress) progress(done, directions);
    }
  } else {
    for (size_t o = 0; o < order.size(); ++o) {
      const THorizonLines lines(360.0 * order[o] / directions);
      const TLineSet set(field, lines, wrap, false);
      // the sums in the picture's layout: lines along x
      const bool inRows = lines.MajorX;
      float* sums = sumsOf(inRows);
      bool& stored = inRows ? rowsStored : acrossStored;
      const double lambda = lines.Lambda;
      const bool store = !stored;
      ForEachLine(loan, set, [&](TLineBuffers& b, int32_t n, int32_t lit) {
        LineRises(b, n, lit, wrap, [&](int32_t m, THorizonRise r) {
          float& sum = sums[b.Out[size_t(m)]];
          const float share = float(SkyShare(r, lambda, zScale));
          sum = store ? share : sum + share;
        });
      });
      stored = true;
      if (progress) progress(int64_t(o) + 1, directions);
    }
  }
  const double scale = directions > 0 ? 1.0 / directions : 0.0;
  // bands of 64 rows; the other sums are the columns' (x × h + y) for lines along x in lockstep, or
  // for lines along y walked: added in tiles of 64 × 64, read and written within the caches. (No
  // direction: V = 0.)
  constexpr int64_t kTile = 64;
  const float* mine = rowsStored ? (rowSums ? rowSums : inRowsSums.get()) : nullptr;
  const float* other = across.get();
  loan.For((h + kTile - 1) / kTile, [&](int64_t, int64_t begin, int64_t end) {
    std::vector<double> own(out ? 0 : size_t(kTile) * size_t(w)); // V of a band's rows when not kept
    for (int64_t y0 = begin * kTile; y0 < std::min<int64_t>(h, end * kTile); y0 += kTile) {
      const int64_t y1 = std::min<int64_t>(h, y0 + kTile);
      double* v0 = out ? out + size_t(y0) * size_t(w) : own.data();
      for (int64_t x0 = 0; x0 < w; x0 += kTile)
        for (int64_t y = y0; y < y1; ++y) {
          double* v = v0 + size_t(y - y0) * size_t(w);
          const float* row = mine ? mine + size_t(y) * size_t(w) : nullptr;
          const int64_t x1 = std::min<int64_t>(w, x0 + kTile);
          for (int64_t x = x0; x < x1; ++x) {
            const double a = row ? double(row[x]) : 0.0;
            const double b = other ? double(other[size_t(x) * size_t(h) + size_t(y)]) : 0.0;
            v[x] = (a + b) * scale;
          }
        }
      if (rows)
        for (int64_t y = y0; y < y1; ++y) rows(int32_t(y), v0 + size_t(y - y0) * size_t(w));
    }
  });
}

} // namespace

void ComputeSkyVisibility(const THeightField& field, double hMax, int32_t directions, bool wrap,
                          std::vector<double>& visibility, const THorizonProgress& progress) {
  visibility.resize(PixelsOf(field));
  if (!visibility.empty())
    SkyVisibilityInto(field, hMax, directions, wrap, visibility.data(), nullptr, progress, nullptr);
}

void ComputeSkyVisibilityRows(const THeightField& field, double hMax, int32_t directions, bool wrap,
                              const std::function<void(int32_t y, const double* v)>& rows,
                              const THorizonProgress& progress, float* rowSums) {
  if (PixelsOf(field) > 0) SkyVisibilityInto(field, hMax, directions, wrap, nullptr, rows, progress, rowSums);
}
