#include "KQBitmapTransformations.h"

#include "KQBitmap.h"
#include "KQParallel.h"

#include <algorithm>
#include <cmath>

#include "platform/Exception.h"
#include "platform/Format.h"

namespace {

// Float position to index: truncation toward zero, clamped into 0 … size − 1. The position is
// never negative; compared in double so that a position past the end never meets an
// out-of-range conversion.
inline int32_t SampleIndex(float position, int32_t size) {
  if (!(position >= 0.0f)) return 0;
  if (double(position) >= double(size)) return size - 1;
  const int32_t i = static_cast<int32_t>(position);
  return i > size - 1 ? size - 1 : i;
}

// size / (count − 1), divided in double and rounded to float. A count of 1 never steps.
inline float StretchStep(int32_t size, int32_t count) {
  if (count <= 1) return 0.0f;
  return static_cast<float>(double(size) / double(count - 1));
}

// Only requests of negative or huge sizes can leave the 32-bit range; they saturate.
inline int32_t ClampToInt32(double v) {
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

} // namespace

std::vector<int32_t> KQStretchSourceIndices(int32_t sourceSize, int32_t targetSize) {
  std::vector<int32_t> indices(targetSize > 0 ? size_t(targetSize) : 0);
  const float step = StretchStep(sourceSize, targetSize);
  float position = 0.0f;
  for (int32_t i = 0; i < targetSize; ++i) {
    indices[size_t(i)] = SampleIndex(position, sourceSize);
    position = position + step;
  }
  return indices;
}

void KQStretchPixels(const TKQCustomBitmap& source, TKQCustomBitmap& target) {
  const int32_t tw = target.Width();
  const int32_t th = target.Height();
  // Every row samples the same columns, and the rows are stepped the same way: both are stepped
  // once, so that the rows of a large result can be shared among threads.
  const std::vector<int32_t> columns = KQStretchSourceIndices(source.Width(), tw);
  const std::vector<int32_t> rows = KQStretchSourceIndices(source.Height(), th);
  const int32_t* cols = columns.data();
  const TKQThreadLoan loan(uint64_t(std::max(tw, 0)) * uint64_t(std::max(th, 0)));
  loan.For(th, [&](int64_t, int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const TKQColor* src = source.GetScanLine(rows[size_t(y)]);
      TKQColor* dst = target.GetScanLine(int32_t(y));
      for (int32_t x = 0; x < tw; ++x) dst[x] = src[cols[x]];
    }
  });
}

void TKQBitmapTransformations::FitAspectRatio(int32_t SourceWidth, int32_t SourceHeight, int32_t& Width,
                                              int32_t& Height) {
  if (SourceWidth <= 1 || SourceHeight <= 1) return;
  // The product in 64-bit integers, the quotient in double (it stays far inside 64 bits).
  const double h = std::trunc(double(int64_t(Width) * SourceHeight) / double(SourceWidth));
  if (double(Height) > h) {
    Height = ClampToInt32(h);
    return;
  }
  Width = ClampToInt32(std::trunc(double(int64_t(Height) * SourceWidth) / double(SourceHeight)));
}

void TKQBitmapTransformations::Stretch(int32_t NewWidth, int32_t NewHeight, bool KeepAspectRatio) {
  TKQBitmap& bitmap = Bitmap();
  if (NewWidth <= 0 || NewHeight <= 0)
    throw Exception(Format("Stretch : dimensions invalides (%d x %d)", NewWidth, NewHeight));
  if (NewWidth == bitmap.Width() && NewHeight == bitmap.Height()) return;
  int32_t tw = NewWidth;
  int32_t th = NewHeight;
  if (KeepAspectRatio) {
    FitAspectRatio(bitmap.Width(), bitmap.Height(), tw, th);
    // A very flat or very tall source can fit into less than one row or column: keep one.
    tw = std::max(tw, 1);
    th = std::max(th, 1);
  }
  TKQBitmap stretched(tw, th);
  KQStretchPixels(bitmap, stretched);
  // The samples are the bitmap's own pixels, premultiplied or not, and its mask stays in use.
  stretched.SetPremultiplied(bitmap.Premultiplied());
  stretched.SetUseMask(bitmap.UseMask());
  bitmap.Assign(stretched);
}
