#include "LightMapNoData.h"

#include <algorithm>

TLightMapNoData::TLightMapNoData(const TKQCustomBitmap& source, bool gradient, bool wrap) {
  const TKQGeoReference* geo = source.GeoReference();
  if (!geo || !geo->HasNoData) return;
  FWidth = source.Width();
  FHeight = source.Height();
  const int64_t words = (int64_t(FWidth) * FHeight + 63) / 64;
  // Nodata pixels of one row, then set with their neighbours in the rows around.
  const int32_t reach = gradient ? 1 : 0;
  for (int32_t y = 0; y < FHeight; ++y) {
    const TKQColor* row = source.GetScanLine(y);
    // most rows hold no nodata: found without a branch per pixel
    bool any = false;
    for (int32_t x = 0; x < FWidth; ++x) any |= row[x].Alpha == 0;
    if (!any) continue;
    for (int32_t x = 0; x < FWidth; ++x) {
      if (row[x].Alpha != 0) continue;
      if (FBits.empty()) FBits.assign(size_t(words), 0);
      FAny = true;
      const auto set = [this](int32_t nx, int32_t ny) {
        const int64_t i = int64_t(ny) * FWidth + nx;
        FBits[size_t(i >> 6)] |= uint64_t(1) << (i & 63);
      };
      if (wrap) {
        // the gradient's neighbours across an edge are those of the opposite edge
        for (int32_t dy = -reach; dy <= reach; ++dy)
          for (int32_t dx = -reach; dx <= reach; ++dx)
            set((x + dx + FWidth) % FWidth, (y + dy + FHeight) % FHeight);
      } else {
        for (int32_t ny = std::max(0, y - reach); ny <= std::min(FHeight - 1, y + reach); ++ny)
          for (int32_t nx = std::max(0, x - reach); nx <= std::min(FWidth - 1, x + reach); ++nx) set(nx, ny);
      }
    }
  }
}

void TLightMapNoData::Apply(TKQCustomBitmap& result) const {
  if (!FAny || result.Width() != FWidth || result.Height() != FHeight) return;
  for (int32_t y = 0; y < FHeight; ++y) {
    TKQColor* row = result.GetScanLine(y);
    for (int32_t x = 0; x < FWidth;) {
      const int64_t i = int64_t(y) * FWidth + x;
      const uint64_t word = FBits[size_t(i >> 6)];
      // 64 pixels at a time where none is nodata
      if (word == 0) {
        x += int32_t(64 - (i & 63));
        continue;
      }
      if (word >> (i & 63) & 1) row[x] = TKQColor{0, 0, 0, 0};
      ++x;
    }
  }
}
