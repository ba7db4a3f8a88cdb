#include "KQBitmapBlurFilters.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "KQBitmap.h"
#include "KQParallel.h"
#include "KQSystem.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// round(sum × inv) clamped to a byte, in float. The product of a non-negative running sum and a
// positive inverse lies in [0, 2^23), where adding and removing 2^23 leaves the nearest integer
// with ties to even (the default rounding mode): the same result as the vector conversions below.
inline uint8_t MeanByte(float sum, float inv) {
  const float v = sum * inv;
  const float rounded = (v + 8388608.0f) - 8388608.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(std::min(rounded, 255.0f)));
}

inline float ByteDiff(uint8_t add, uint8_t remove) { return float(int32_t(add) - int32_t(remove)); }

// Sum of the window before the first output, positions −r − 1 … r − 1 of the line with the ends
// repeated, for one channel of n bytes `step` apart. Counts instead of a loop over the radius,
// so a huge radius costs no more than the line.
inline float StartSum(const uint8_t* p, int64_t step, int32_t n, int32_t radius) {
  const int32_t inside = std::min(radius, n);
  float sum = float(int64_t(radius) + 1) * float(p[0]);
  for (int32_t i = 0; i < inside; ++i) sum = sum + float(p[i * step]);
  if (radius > n) sum = sum + float(radius - n) * float(p[int64_t(n - 1) * step]);
  return sum;
}

// sums[j] + (add[j] − remove[j]) and its rounded mean for `lanes` channels side by side.
void StepLanes(float* sums, const uint8_t* add, const uint8_t* remove, uint8_t* out, int64_t lanes, float inv) {
  int64_t j = 0;
#if defined(__SSE2__)
  // Sixteen channels at a time, in the same arithmetic as MeanByte: exact integer differences,
  // a float sum, a float product rounded to nearest-even by the conversion, saturating packs.
  const __m128i zero = _mm_setzero_si128();
  const __m128 vinv = _mm_set1_ps(inv);
  for (; j + 16 <= lanes; j += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(remove + j));
    const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // Sign extension of the 16-bit differences to 32 bits.
    const __m128i d[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(dlo, dlo), 16), _mm_srai_epi32(_mm_unpackhi_epi16(dlo, dlo), 16),
                          _mm_srai_epi32(_mm_unpacklo_epi16(dhi, dhi), 16), _mm_srai_epi32(_mm_unpackhi_epi16(dhi, dhi), 16)};
    __m128i mean[4];
    for (int k = 0; k < 4; ++k) {
      const __m128 sum = _mm_add_ps(_mm_loadu_ps(sums + j + 4 * k), _mm_cvtepi32_ps(d[k]));
      _mm_storeu_ps(sums + j + 4 * k, sum);
      mean[k] = _mm_cvtps_epi32(_mm_mul_ps(sum, vinv));
    }
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(mean[0], mean[1]), _mm_packs_epi32(mean[2], mean[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), packed);
  }
#endif
  for (; j < lanes; ++j) {
    sums[j] = sums[j] + ByteDiff(add[j], remove[j]);
    out[j] = MeanByte(sums[j], inv);
  }
}

} // namespace

float KQBoxBlurInvKernelSize(int32_t radius) {
  const double k = 2.0 * double(radius) + 1.0;
  return k == 0.0 ? 0.0f : static_cast<float>(1.0 / k);
}

namespace {

#if defined(__SSE2__)
// The four running sums of one pixel in one register, blue, green, red, alpha.
class TPixelSums {
public:
  TPixelSums(const float start[4], float inv) : FSum(_mm_loadu_ps(start)), FInv(_mm_set1_ps(inv)) {}

  // sum + (add − remove), the difference taken exactly in integers; then the rounded mean. The
  // conversion rounds to nearest with ties to even (the default rounding mode) and the two packs
  // saturate, which is the clamp to 0 … 255.
  void Step(const uint8_t* add, const uint8_t* remove, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_unpacklo_epi16(_mm_unpacklo_epi8(Load32(add), zero), zero);
    const __m128i b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(Load32(remove), zero), zero);
    FSum = _mm_add_ps(FSum, _mm_cvtepi32_ps(_mm_sub_epi32(a, b)));
    __m128i mean = _mm_cvtps_epi32(_mm_mul_ps(FSum, FInv));
    mean = _mm_packs_epi32(mean, mean);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(mean, mean));
    std::memcpy(out, &bytes, 4);
  }

  // Four consecutive outputs. add and remove each point at four pixels in a row, or at one pixel
  // that stands for all four (the repeated end of the line) when AddRepeats or RemoveRepeats.
  // The differences are summed in integers first, so each output needs one float addition to
  // the sum before the block; as every value is an integer below 2^24 the sums are the same.
  template <bool AddRepeats, bool RemoveRepeats>
  void Step4(const uint8_t* add, const uint8_t* remove, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = AddRepeats ? _mm_shuffle_epi32(Load32(add), 0) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(add));
    const __m128i b = RemoveRepeats ? _mm_shuffle_epi32(Load32(remove), 0) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(remove));
    const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    const __m128i d1 = _mm_srai_epi32(_mm_unpacklo_epi16(dlo, dlo), 16);
    const __m128i d2 = _mm_add_epi32(d1, _mm_srai_epi32(_mm_unpackhi_epi16(dlo, dlo), 16));
    const __m128i d3 = _mm_add_epi32(d2, _mm_srai_epi32(_mm_unpacklo_epi16(dhi, dhi), 16));
    const __m128i d4 = _mm_add_epi32(d3, _mm_srai_epi32(_mm_unpackhi_epi16(dhi, dhi), 16));
    const __m128 s1 = _mm_add_ps(FSum, _mm_cvtepi32_ps(d1));
    const __m128 s2 = _mm_add_ps(FSum, _mm_cvtepi32_ps(d2));
    const __m128 s3 = _mm_add_ps(FSum, _mm_cvtepi32_ps(d3));
    FSum = _mm_add_ps(FSum, _mm_cvtepi32_ps(d4));
    const __m128i m1 = _mm_cvtps_epi32(_mm_mul_ps(s1, FInv));
    const __m128i m2 = _mm_cvtps_epi32(_mm_mul_ps(s2, FInv));
    const __m128i m3 = _mm_cvtps_epi32(_mm_mul_ps(s3, FInv));
    const __m128i m4 = _mm_cvtps_epi32(_mm_mul_ps(FSum, FInv));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(m1, m2), _mm_packs_epi32(m3, m4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  }

private:
  static __m128i Load32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  }
  __m128 FSum;
  __m128 FInv;
};
#else
class TPixelSums {
public:
  TPixelSums(const float start[4], float inv) : FInv(inv) {
    for (int c = 0; c < 4; ++c) FSum[c] = start[c];
  }
  void Step(const uint8_t* add, const uint8_t* remove, uint8_t* out) {
    for (int c = 0; c < 4; ++c) {
      FSum[c] = FSum[c] + ByteDiff(add[c], remove[c]);
      out[c] = MeanByte(FSum[c], FInv);
    }
  }

  template <bool AddRepeats, bool RemoveRepeats>
  void Step4(const uint8_t* add, const uint8_t* remove, uint8_t* out) {
    for (int i = 0; i < 16; i += 4) Step(AddRepeats ? add : add + i, RemoveRepeats ? remove : remove + i, out + i);
  }

private:
  float FSum[4];
  float FInv;
};
#endif

} // namespace

void KQBoxBlurLine(const TKQColor* src, TKQColor* dst, int32_t n, int32_t radius, float inv) {
  if (n <= 0) return;
  if (radius < 0) radius = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(src);
  uint8_t* out = reinterpret_cast<uint8_t*>(dst);
  const float start[4] = {StartSum(p + 0, 4, n, radius), StartSum(p + 1, 4, n, radius),
                          StartSum(p + 2, 4, n, radius), StartSum(p + 3, 4, n, radius)};
  TPixelSums sums(start, inv);
  auto at = [p](int64_t x) { return p + x * 4; };
  if (int64_t(n) >= 2 * int64_t(radius) + 2) {
    // The window enters at the right while the left end is still repeated, slides through the
    // middle, then the right end is repeated while the window leaves at the left.
    const int64_t middle = int64_t(radius) + 1;  // first output whose window has left the start
    const int64_t end = int64_t(n) - radius - 1;   // first output whose window reaches past the end
    int64_t x = 0;
    for (; x + 4 <= middle; x += 4) sums.Step4<false, true>(at(x + radius), at(0), out + x * 4);
    for (; x < middle; ++x) sums.Step(at(x + radius), at(0), out + x * 4);
    for (; x + 4 <= end; x += 4) sums.Step4<false, false>(at(x + radius), at(x - radius - 1), out + x * 4);
    for (; x < end; ++x) sums.Step(at(x + radius), at(x - radius - 1), out + x * 4);
    for (; x + 4 <= n; x += 4) sums.Step4<true, false>(at(n - 1), at(x - radius - 1), out + x * 4);
    for (; x < n; ++x) sums.Step(at(n - 1), at(x - radius - 1), out + x * 4);
    return;
  }
  // A line shorter than the window: the same sums with every position clamped into the line.
  for (int64_t x = 0; x < n; ++x)
    sums.Step(at(std::min<int64_t>(x + radius, n - 1)), at(std::max<int64_t>(x - radius - 1, 0)), out + x * 4);
}

namespace {

// The vertical pass over output rows [a, b) of a region of n rows. It needs the horizontal
// results of rows a − r − 1 … b − 1 + r (clamped into the region): they live in a ring of 2r + 2
// rows (the whole region when it is lower). Rows of [a, b) are made from the bitmap, each read by
// the horizontal pass before output row i replaces it, so the blur works in place; rows outside
// come from `outside` (rows of other bands, made before any band wrote). The buffers are the
// caller's: every one is allocated before the first pixel is written.
struct TBandBuffers {
  KQBuffer<uint8_t> Ring;
  KQBuffer<float> Sums;
  KQBuffer<uint8_t> Masked;

  TBandBuffers(int64_t capacity, int64_t lanes, bool mask)
      : Ring(KQAllocBuffer<uint8_t>(uint64_t(capacity) * uint64_t(lanes))), Sums(KQAllocBuffer<float>(uint64_t(lanes))),
        Masked(mask ? KQAllocBuffer<uint8_t>(uint64_t(lanes)) : KQBuffer<uint8_t>()) {}
};

void BlurBand(TKQCustomBitmap& bitmap, const TKQRect& region, int32_t radius, float inv, const TKQCustomBitmap* mask,
              int64_t a, int64_t b, const std::function<const uint8_t*(int64_t)>& outside, TBandBuffers& buffers) {
  const int32_t w = region.Right - region.Left + 1;
  const int64_t n = int64_t(region.Bottom) - region.Top + 1;
  const int64_t lanes = int64_t(w) * 4;
  const int64_t capacity = std::min<int64_t>(n, 2 * int64_t(radius) + 2);
  KQBuffer<uint8_t>& ring = buffers.Ring;
  KQBuffer<float>& sums = buffers.Sums;
  KQBuffer<uint8_t>& masked = buffers.Masked;

  const auto clampRow = [n](int64_t j) { return std::clamp<int64_t>(j, 0, n - 1); };
  auto horizontal = [&](int64_t i) { return ring.get() + (i % capacity) * lanes; };
  int64_t computed = clampRow(a - int64_t(radius) - 1) - 1; // horizontal rows up to computed are made
  auto computeUpTo = [&](int64_t i) {
    for (; computed < i; ++computed) {
      const int64_t row = computed + 1;
      if (row >= a && row < b)
        KQBoxBlurLine(bitmap.GetScanLine(int32_t(region.Top + row)) + region.Left,
                      reinterpret_cast<TKQColor*>(horizontal(row)), w, radius, inv);
      else
        std::memcpy(horizontal(row), outside(row), size_t(lanes));
    }
  };

  // Start: the rows a − r − 1 … a + r − 1, each clamped into the region. From the region's top,
  // (r + 1) × the first row, plus rows 0 … r − 1 (the last row standing in past the end); a band
  // below it (whose radius keeps every sum exact) adds its rows one by one.
  float* s = sums.get();
  computeUpTo(clampRow(a + int64_t(radius) - 1));
  if (a == 0) {
    const uint8_t* first = horizontal(0);
    const float count = float(int64_t(radius) + 1);
    for (int64_t j = 0; j < lanes; ++j) s[j] = count * float(first[j]);
    const int64_t inside = std::min<int64_t>(radius, n);
    for (int64_t i = 0; i < inside; ++i) {
      const uint8_t* r = horizontal(i);
      for (int64_t j = 0; j < lanes; ++j) s[j] = s[j] + float(r[j]);
    }
    if (radius > n) {
      const uint8_t* last = horizontal(n - 1);
      const float extra = float(radius - n);
      for (int64_t j = 0; j < lanes; ++j) s[j] = s[j] + extra * float(last[j]);
    }
  } else {
    std::fill(s, s + lanes, 0.0f);
    for (int64_t i = a - int64_t(radius) - 1; i <= a + int64_t(radius) - 1; ++i) {
      const uint8_t* r = horizontal(clampRow(i));
      for (int64_t j = 0; j < lanes; ++j) s[j] = s[j] + float(r[j]);
    }
  }

  for (int64_t i = a; i < b; ++i) {
    const int64_t in = std::min<int64_t>(i + radius, n - 1);
    const int64_t outRow = std::max<int64_t>(i - radius - 1, 0);
    computeUpTo(in);
    const int32_t y = int32_t(region.Top + i);
    uint8_t* out = mask ? masked.get() : reinterpret_cast<uint8_t*>(bitmap.GetScanLine(y) + region.Left);
    StepLanes(s, horizontal(in), horizontal(outRow), out, lanes, inv);
    if (!mask || y > mask->MaxHeight()) continue;
    // Where the mask lets the result through; columns past the mask's width keep their pixel.
    const TKQColor* m = mask->GetScanLine(y);
    TKQColor* dst = bitmap.GetScanLine(y);
    const TKQColor* res = reinterpret_cast<const TKQColor*>(masked.get());
    const int32_t end = std::min(region.Right, mask->MaxWidth());
    for (int32_t x = region.Left; x <= end; ++x)
      if (m[x].Red > 0) dst[x] = res[x - region.Left];
  }
}

// Sums of up to 2^24 are exact in float: below that the bands' sums, started afresh, equal one
// thread's running ones, so any band split gives the same bytes.
constexpr int64_t kExactSumRadius = ((int64_t(1) << 24) / 255 - 1) / 2;

} // namespace

void KQBoxBlurRegion(TKQCustomBitmap& bitmap, const TKQRect& region, int32_t radius, float inv,
                     const TKQCustomBitmap* mask) {
  const int32_t w = region.Right - region.Left + 1;
  const int64_t n = int64_t(region.Bottom) - region.Top + 1;
  if (w <= 0 || n <= 0) return;
  if (radius < 0) radius = 0;
  const TKQThreadLoan loan(uint64_t(w) * uint64_t(n));
  // Each band holds a ring of 2r + 2 rows and the 2r + 1 rows it shares with its neighbours: at
  // most a sixteenth of the region's rows in all.
  const int64_t ring = 2 * int64_t(radius) + 2;
  const int64_t bands = radius > kExactSumRadius ? 1 : std::clamp<int64_t>(n / (16 * ring), 1, loan.Bands(n));
  const int64_t lanes = int64_t(w) * 4;
  const int64_t capacity = std::min<int64_t>(n, ring);
  if (bands == 1) {
    TBandBuffers buffers(capacity, lanes, mask != nullptr);
    BlurBand(bitmap, region, radius, inv, mask, 0, n, [](int64_t) -> const uint8_t* { return nullptr; }, buffers);
    return;
  }
  std::vector<TBandBuffers> buffers;
  buffers.reserve(static_cast<size_t>(bands));
  for (int64_t band = 0; band < bands; ++band) buffers.emplace_back(capacity, lanes, mask != nullptr);
  // The rows each band reads beyond its own, made from the bitmap before any band writes.
  const auto bandStart = [&](int64_t band) { return n * band / bands; };
  struct TShared {
    int64_t From = 0, To = 0; // rows [From, To) of the neighbours: above, then below
    int64_t Split = 0;        // where the rows below start
    KQBuffer<uint8_t> Rows;
  };
  std::vector<TShared> shared(static_cast<size_t>(bands));
  for (int64_t band = 0; band < bands; ++band) {
    TShared& sh = shared[size_t(band)];
    const int64_t a = bandStart(band), b = bandStart(band + 1);
    sh.From = std::max<int64_t>(0, a - radius - 1);
    sh.Split = a;
    sh.To = std::min<int64_t>(n, b + radius);
    sh.Rows = KQAllocBuffer<uint8_t>(uint64_t((a - sh.From) + (sh.To - b)) * uint64_t(lanes));
  }
  const auto sharedRow = [&](const TShared& sh, int64_t row, int64_t b) -> uint8_t* {
    const int64_t at = row < sh.Split ? row - sh.From : (sh.Split - sh.From) + (row - b);
    return sh.Rows.get() + at * lanes;
  };
  loan.For(bands, [&](int64_t, int64_t first, int64_t last) {
    for (int64_t band = first; band < last; ++band) {
      const TShared& sh = shared[size_t(band)];
      const int64_t b = bandStart(band + 1);
      for (int64_t row = sh.From; row < sh.To; ++row) {
        if (row >= sh.Split && row < b) continue;
        KQBoxBlurLine(bitmap.GetScanLine(int32_t(region.Top + row)) + region.Left,
                      reinterpret_cast<TKQColor*>(sharedRow(sh, row, b)), w, radius, inv);
      }
    }
  });
  loan.For(bands, [&](int64_t, int64_t first, int64_t last) {
    for (int64_t band = first; band < last; ++band) {
      const TShared& sh = shared[size_t(band)];
      const int64_t a = bandStart(band), b = bandStart(band + 1);
      BlurBand(bitmap, region, radius, inv, mask, a, b, [&](int64_t row) { return sharedRow(sh, row, b); },
               buffers[size_t(band)]);
    }
  });
}

TKQBitmapFilterBoxBlur::TKQBitmapFilterBoxBlur(TKQBitmap& bitmap) : TKQCustomBitmapScanner(bitmap, true) {}

TKQBitmapFilterBoxBlur::~TKQBitmapFilterBoxBlur() = default;

void TKQBitmapFilterBoxBlur::SetRadius(int32_t radius) { FRadius = std::clamp(radius, 0, (1 << 30) - 1); }

void TKQBitmapFilterBoxBlur::InitializeScan() {
  TKQCustomBitmapScanner::InitializeScan();
  FKernelSize = 2 * FRadius + 1;
  FInvKernelSize = KQBoxBlurInvKernelSize(FRadius);
}

void TKQBitmapFilterBoxBlur::Render() {
  try {
    InitializeScan();
    KQBoxBlurRegion(*FBitmap, FRegion, FRadius, FInvKernelSize, MaskInUse() ? FBitmap->Mask() : nullptr);
  } catch (...) {
    AbortScan();
    throw;
  }
  FinalizeScan();
}

void TKQBitmapBlurFilters::BoxBlur(int32_t Radius) {
  TKQBitmapFilterBoxBlur filter(Bitmap());
  filter.SetRadius(Radius);
  filter.Render();
}
