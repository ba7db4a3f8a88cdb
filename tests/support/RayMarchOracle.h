#pragma once
// The lightmap computed the slow, literal way: every ray walks its row from the left edge, one column
// at a time, until the relief meets it. It costs rows × rays × columns, so it serves only as the
// reference the fast routine is compared with (tests and benchmarks); keep it as plain as it is.
#include <cstdint>
#include <vector>

#include "CastLightRays.h"
#include "KQCustomBitmap.h"
#include "LightMapHeights.h"

namespace raymarch {

// P + ((L − P) >> 2), the difference as a signed 16-bit value (the shift rounds towards minus
// infinity), clamped to a byte.
inline uint8_t ExpBlend(uint8_t p, uint8_t l) {
  const int16_t diff = static_cast<int16_t>(int16_t(l) - int16_t(p));
  const int v = p + (diff >> 2);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// min(255, P + L).
inline uint8_t AddBlend(uint8_t p, uint8_t l) {
  const unsigned v = unsigned(p) + l;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline void LightPixel(TKQColor& p, TKQColor light, bool expMode) {
  if (expMode)
    p = TKQColor{ExpBlend(p.Blue, light.Blue), ExpBlend(p.Green, light.Green), ExpBlend(p.Red, light.Red),
                 ExpBlend(p.Alpha, light.Alpha)};
  else
    p = TKQColor{AddBlend(p.Blue, light.Blue), AddBlend(p.Green, light.Green), AddBlend(p.Red, light.Red),
                 AddBlend(p.Alpha, light.Alpha)};
}

// Same arguments and checks as CastLightRays, without the progress report; the heights are those
// LightMapHeightRow gives.
inline void CastLightRaysByMarch(const TKQCustomBitmap& source, TKQCustomBitmap& result, uint8_t shadow,
                                 float angle, float rayMaxHeight, float HMax, TKQColor light, bool expMode) {
  CheckLightMapParameters(source, result, angle, rayMaxHeight, HMax);
  const int32_t maxWidth = result.MaxWidth();
  const int32_t maxHeight = result.MaxHeight();
  std::vector<int32_t> T(size_t(source.Width()) * size_t(source.Height()));
  for (int32_t y = 0; y < source.Height(); ++y) LightMapHeightRow(source, y, T.data() + size_t(y) * source.Width());
  result.Clear(TKQColor::Create(shadow, shadow, shadow, 255));
  const int32_t step = LightMapStep(angle, HMax);
  const int32_t limit = LightMapLimit(rayMaxHeight, HMax);

  for (int32_t y = 0; y <= maxHeight; ++y) {
    TKQColor* dest = result.GetScanLine(y);
    const int32_t* heights = T.data() + int64_t(y) * result.Width();
    for (int32_t start = 0; start < limit; start += step) {
      int32_t h = start;
      for (int32_t x = 0; x <= maxWidth; ++x) {
        if (heights[x] >= h) {
          LightPixel(dest[x], light, expMode);
          break;
        }
        h -= step;
      }
    }
  }
}

} // namespace raymarch
