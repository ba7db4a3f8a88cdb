#pragma once
// The relief the lightmap benchmarks light: rolling hills with some grain, the same on every run.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "KQCustomBitmap.h"

inline void FillBenchRelief(TKQCustomBitmap& bmp) {
  uint32_t grain = 12345;
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    TKQColor* row = bmp.GetScanLine(y);
    for (int32_t x = 0; x < bmp.Width(); ++x) {
      grain = grain * 1664525u + 1013904223u;
      const double hills = std::sin(x * 0.013) * std::cos(y * 0.011) + 0.5 * std::sin((x + 2 * y) * 0.037);
      const int v = int(110 + 80 * hills) + int(grain >> 28);
      row[x] = TKQColor::Create(uint8_t(std::clamp(v, 0, 255)), 0, 0);
    }
  }
}
