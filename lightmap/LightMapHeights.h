#pragma once
// The fixed-point heights T the lightmap models work with, in 1/256 of an 8-bit level (65280 stands
// for the highest relief, HMax).
#include <cstdint>

#include "KQCustomBitmap.h"

// floor(h × 256 / 257) for a 16-bit height: h = v × 257 gives v × 256, and 65535 gives 65280. The
// multiply is exact: h × 65281 / 2^16 exceeds h × 256 / 257 by less than 1/257, the smallest
// distance from h × 256 / 257 to the next integer above it.
inline int32_t LightMapHeightOf16(uint16_t h) { return int32_t((uint32_t(h) * 65281u) >> 16); }

// The heights T of row y: from the 16-bit heights when the bitmap carries them, else Red × 256.
inline void LightMapHeightRow(const TKQCustomBitmap& source, int32_t y, int32_t* T) {
  const int32_t width = source.Width();
  if (source.HasHeights16()) {
    const uint16_t* h = source.HeightScanLine(y);
    for (int32_t x = 0; x < width; ++x) T[x] = LightMapHeightOf16(h[x]);
  } else {
    const TKQColor* p = source.GetScanLine(y);
    for (int32_t x = 0; x < width; ++x) T[x] = int32_t(p[x].Red) * 256;
  }
}
