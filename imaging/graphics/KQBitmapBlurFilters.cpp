#include "KQBitmapBlurFilters.h"

#include <algorithm>

#include "KQSystem.h"

namespace {

// round(sum × inv) clamped to a byte, in float. The product of a non-negative running sum and a
// positive inverse lies in [0, 2^23), where adding and removing 2^23 leaves the nearest integer
// with ties to even (the default rounding mode); the form lets the compiler vectorise it.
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

} // namespace

float KQBoxBlurInvKernelSize(int32_t radius) {
  const double k = 2.0 * double(radius) + 1.0;
  return k == 0.0 ? 0.0f : static_cast<float>(1.0 / k);
}

void KQBoxBlurLine(const TKQColor* src, TKQColor* dst, int32_t n, int32_t radius, float inv) {
  if (n <= 0) return;
  if (radius < 0) radius = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(src);
  uint8_t* out = reinterpret_cast<uint8_t*>(dst);
  float s0 = StartSum(p + 0, 4, n, radius);
  float s1 = StartSum(p + 1, 4, n, radius);
  float s2 = StartSum(p + 2, 4, n, radius);
  float s3 = StartSum(p + 3, 4, n, radius);
  auto step = [&](int32_t x, const uint8_t* add, const uint8_t* remove) {
    s0 = s0 + ByteDiff(add[0], remove[0]);
    s1 = s1 + ByteDiff(add[1], remove[1]);
    s2 = s2 + ByteDiff(add[2], remove[2]);
    s3 = s3 + ByteDiff(add[3], remove[3]);
    uint8_t* o = out + int64_t(x) * 4;
    o[0] = MeanByte(s0, inv);
    o[1] = MeanByte(s1, inv);
    o[2] = MeanByte(s2, inv);
    o[3] = MeanByte(s3, inv);
  };
  const uint8_t* first = p;
  const uint8_t* last = p + int64_t(n - 1) * 4;
  if (int64_t(n) >= 2 * int64_t(radius) + 2) {
    // The window enters at the right while the left end is still repeated, slides through the
    // middle, then the right end is repeated while the window leaves at the left.
    int32_t x = 0;
    for (; x <= radius; ++x) step(x, p + int64_t(x + radius) * 4, first);
    for (; x <= n - radius - 2; ++x) step(x, p + int64_t(x + radius) * 4, p + int64_t(x - radius - 1) * 4);
    for (; x < n; ++x) step(x, last, p + int64_t(x - radius - 1) * 4);
    return;
  }
  // A line shorter than the window: the same sums with every position clamped into the line.
  for (int32_t x = 0; x < n; ++x) {
    const int64_t in = std::min<int64_t>(int64_t(x) + radius, n - 1);
    const int64_t outPos = std::max<int64_t>(int64_t(x) - radius - 1, 0);
    step(x, p + in * 4, p + outPos * 4);
  }
}

void KQBoxBlurRows(const TKQCustomBitmap& source, TKQCustomBitmap& target, const TKQRect& region,
                   int32_t radius, float inv) {
  const int32_t n = region.Right - region.Left + 1;
  if (n <= 0) return;
  if (radius < 0) radius = 0;
  for (int32_t y = region.Top; y <= region.Bottom; ++y)
    KQBoxBlurLine(source.GetScanLine(y) + region.Left, target.GetScanLine(y) + region.Left, n, radius, inv);
}

void KQBoxBlurColumns(const TKQCustomBitmap& source, TKQCustomBitmap& target, const TKQRect& region,
                      int32_t radius, float inv, const TKQCustomBitmap* mask) {
  const int32_t n = region.Bottom - region.Top + 1;
  const int32_t w = region.Right - region.Left + 1;
  if (n <= 0 || w <= 0) return;
  if (radius < 0) radius = 0;
  // All columns advance together, one row at a time: the running sums of a row of columns sit
  // side by side, so each step reads two whole rows and writes one (cache-friendly and vectorisable).
  const int64_t lanes = int64_t(w) * 4;
  KQBuffer<float> sums = KQAllocBuffer<float>(uint64_t(lanes));
  KQBuffer<uint8_t> masked;
  if (mask) masked = KQAllocBuffer<uint8_t>(uint64_t(lanes));
  auto row = [&](int64_t i) {
    return reinterpret_cast<const uint8_t*>(source.GetScanLine(int32_t(region.Top + i)) + region.Left);
  };

  // Start: (r + 1) × first row, plus rows 0 … r − 1 (the last row standing in past the end).
  float* s = sums.get();
  {
    const uint8_t* firstRow = row(0);
    const float count = float(int64_t(radius) + 1);
    for (int64_t j = 0; j < lanes; ++j) s[j] = count * float(firstRow[j]);
    const int32_t inside = std::min(radius, n);
    for (int32_t i = 0; i < inside; ++i) {
      const uint8_t* r = row(i);
      for (int64_t j = 0; j < lanes; ++j) s[j] = s[j] + float(r[j]);
    }
    if (radius > n) {
      const uint8_t* lastRow = row(n - 1);
      const float extra = float(radius - n);
      for (int64_t j = 0; j < lanes; ++j) s[j] = s[j] + extra * float(lastRow[j]);
    }
  }

  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* add = row(std::min<int64_t>(int64_t(i) + radius, n - 1));
    const uint8_t* remove = row(std::max<int64_t>(int64_t(i) - radius - 1, 0));
    const int32_t y = region.Top + i;
    uint8_t* out = mask ? masked.get() : reinterpret_cast<uint8_t*>(target.GetScanLine(y) + region.Left);
    for (int64_t j = 0; j < lanes; ++j) {
      s[j] = s[j] + ByteDiff(add[j], remove[j]);
      out[j] = MeanByte(s[j], inv);
    }
    if (!mask || y < 0 || y >= mask->Height()) continue;
    // Where the mask lets the result through; columns past the mask's width keep their pixel.
    const TKQColor* m = mask->GetScanLine(y);
    TKQColor* dst = target.GetScanLine(y);
    const TKQColor* res = reinterpret_cast<const TKQColor*>(masked.get());
    const int32_t end = std::min(region.Right, mask->Width() - 1);
    for (int32_t x = std::max(region.Left, 0); x <= end; ++x)
      if (m[x].Red > 0) dst[x] = res[x - region.Left];
  }
}
