#pragma once
// Nodata through a lightmap. A source whose GeoReference has a nodata value marks its nodata pixels
// with alpha 0 (their heights are the lowest, T = 0, so they cast no shadow and block no horizon).
// Their lightmap pixels are no data, and so are those whose slope shading reads one (Horn's 3 × 3
// gradient: a nodata pixel among the eight neighbours), as `gdaldem hillshade` does without
// -compute_edges. No data is written as transparent black (alpha 0), which the writers turn into
// transparency (PNG, 32-bit BMP) or the GeoTIFF's nodata value. Sources without a nodata value
// are lit as before, whatever their alpha.
#include <cstdint>
#include <vector>

#include "KQCustomBitmap.h"

class TLightMapNoData {
public:
  // The pixels of the lightmap of `source` that are no data, found before the lighting (which may
  // overwrite the source): its nodata pixels, grown by one pixel on every side when `gradient`,
  // across the edges to the opposite ones when `wrap` (the map repeats: so do the gradient's
  // neighbours). One bit a pixel; nothing at all for a source without a nodata value.
  TLightMapNoData(const TKQCustomBitmap& source, bool gradient, bool wrap = false);

  bool Any() const { return FAny; }
  // Writes transparent black over those pixels of `result` (the size of the source).
  void Apply(TKQCustomBitmap& result) const;

private:
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  bool FAny = false;
  std::vector<uint64_t> FBits;
};
