/*
 * Shrinks pixels by exact area averaging, one axis at a time. AxisSpans first works out, for each
 * target column and row, which source pixels it covers and by how much. Worker threads then take
 * ranges of target rows, reduce each covered source row along x, add it up weighted along y, and
 * divide by the covered area. The spans are shared read-only, while each worker has its own
 * buffers and writes its own rows, so the split does not affect the result.
 */
#include "ViewReduction.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "KQParallel.h"
#include "KQResampleFilters.h"

namespace {

// The source pixels one target pixel covers along an axis, with the covered length of each.
struct TSpan {
  // Weights[k] belongs to source pixel First + k.
  int32_t First = 0;
  std::vector<float> Weights;
  // Sum of the weights; it stays 0 when the footprint misses the source.
  float Covered = 0;
};

// Target pixel t is centred on origin + (t + 0.5) × ratio; the box kernel's window (half a pixel
// each side of its centre) scaled by the ratio gives its footprint, clipped to the source.
std::vector<TSpan> AxisSpans(int32_t sourceSize, int32_t targetSize, double origin, double ratio) {
  // With origin 0 and ratio 1.25, target pixel 1 covers 1.25 to 2.5: First is 1, the weights are
  // 0.75 and 0.5, and Covered is 1.25.
  const double halfWidth = TKQBoxResampleFilter().Window() * ratio;
  std::vector<TSpan> spans(size_t(std::max(targetSize, 0)));
  for (int32_t t = 0; t < targetSize; ++t) {
    const double centre = origin + (t + 0.5) * ratio;
    const double from = std::max(0.0, centre - halfWidth);
    const double to = std::min(double(sourceSize), centre + halfWidth);
    TSpan& s = spans[size_t(t)];
    if (!(to > from)) continue;
    s.First = int32_t(std::floor(from));
    // The end is exclusive: a footprint ending exactly at 2.0 stops at pixel 1 instead of adding
    // pixel 2 with weight 0.
    const int32_t last = std::min(sourceSize - 1, int32_t(std::ceil(to)) - 1);
    double covered = 0;
    for (int32_t i = s.First; i <= last; ++i) {
      const double w = std::max(0.0, std::min(to, double(i + 1)) - std::max(from, double(i)));
      s.Weights.push_back(float(w));
      covered += w;
    }
    s.Covered = float(covered);
  }
  return spans;
}

// Needs covered above 0, which the caller checks. Values 100 and 200 with weights 0.75 and 0.5 sum
// to 175, and 175 / 1.25 gives 140.
uint8_t Level(float sum, float covered) {
  const float v = sum / covered;
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

} // namespace

// Source and target must not overlap, since target rows are written while other source rows are
// still being read.
void ReduceByAreaAverage(const TViewPixels& source, const TViewPixels& target, const TViewFootprint& footprint) {
  if (target.Width <= 0 || target.Height <= 0) return;
  const std::vector<TSpan> columns = AxisSpans(source.Width, target.Width, footprint.OriginX, footprint.RatioX);
  const std::vector<TSpan> rows = AxisSpans(source.Height, target.Height, footprint.OriginY, footprint.RatioY);
  const TKQThreadLoan loan(uint64_t(std::max(source.Width, 0)) * uint64_t(std::max(source.Height, 0)));
  loan.For(target.Height, [&](int64_t, int64_t begin, int64_t end) {
    // One source row reduced along x, then its share of the target row.
    std::vector<float> across(size_t(target.Width) * 4), sum(size_t(target.Width) * 4);
    for (int64_t y = begin; y < end; ++y) {
      const TSpan& r = rows[size_t(y)];
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (size_t k = 0; k < r.Weights.size(); ++k) {
        const TKQColor* from = source.Pixels + (r.First + ptrdiff_t(k)) * source.Stride;
        for (int32_t x = 0; x < target.Width; ++x) {
          const TSpan& c = columns[size_t(x)];
          float b = 0, g = 0, red = 0, a = 0;
          const TKQColor* p = from + c.First;
          for (size_t i = 0; i < c.Weights.size(); ++i) {
            const float w = c.Weights[i];
            b += w * p[i].Blue;
            g += w * p[i].Green;
            red += w * p[i].Red;
            a += w * p[i].Alpha;
          }
          float* acc = &across[size_t(x) * 4];
          acc[0] = b;
          acc[1] = g;
          acc[2] = red;
          acc[3] = a;
        }
        const float wy = r.Weights[k];
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += wy * across[i];
      }
      TKQColor* to = target.Pixels + y * target.Stride;
      for (int32_t x = 0; x < target.Width; ++x) {
        // Dividing by the area really covered, not the full footprint, keeps pixels at the
        // picture's edge from darkening.
        const float covered = columns[size_t(x)].Covered * r.Covered;
        if (!(covered > 0)) {
          to[x] = TKQColor::Create(0, 0, 0, 255);
          continue;
        }
        const float* s = &sum[size_t(x) * 4];
        to[x].Blue = Level(s[0], covered);
        to[x].Green = Level(s[1], covered);
        to[x].Red = Level(s[2], covered);
        to[x].Alpha = Level(s[3], covered);
      }
    }
  });
}

void ReduceByAreaAverage(const TKQCustomBitmap& source, TKQCustomBitmap& target, int32_t width, int32_t height) {
  // Resizes the target before the source is read, so the two must be different bitmaps.
  target.SetSize(width, height);
  const TViewPixels from{const_cast<TKQColor*>(source.GetScanLine(0)), source.Width(), source.Height(), source.Width()};
  const TViewPixels to{target.GetScanLine(0), width, height, width};
  // Reducing 300 columns to 100 gives a ratio of 3, so the footprints tile the source without gaps
  // or overlap.
  ReduceByAreaAverage(from, to, TViewFootprint{0, 0, double(source.Width()) / width, double(source.Height()) / height});
}
