#pragma once
// The heights the light models work on: fixed-point, 1/256 of a heightmap level, so that a red level
// v stands for v × 256 (0..65280) and 65280 stands for the relief height HMax.
#include <cstdint>

#include "KQCustomBitmap.h"

// The heights T of row y of Source into T[0 .. Width − 1]: Red × 256.
inline void LightMapHeightRow(const TKQCustomBitmap& source, int32_t y, int32_t* T) {
  const TKQColor* row = source.GetScanLine(y);
  const int32_t width = source.Width();
  for (int32_t x = 0; x < width; ++x) T[x] = int32_t(row[x].Red) << 8;
}
