/*
 * Turns a heightmap into a picture of surface normals. Parameters are checked first, so a rejected
 * call leaves the result untouched. Heights then pass through three padded rows sliding down the
 * picture; each pixel's 3 × 3 gradient becomes a unit normal, stored as bytes.
 */
#include "NormalMap.h"

#include <cmath>
#include <utility>
#include <vector>

#include "LightMapHeights.h"
#include "platform/Format.h"

void CheckNormalMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TNormalMapParams& p) {
  if (source.Width() != result.Width() || source.Height() != result.Height())
    throw ELightMapError(Format("La source (%dx%d) et le résultat (%dx%d) doivent avoir la même taille",
                                source.Width(), source.Height(), result.Width(), result.Height()));
  // Negated so that NaN, which fails the comparison, is rejected too; the second test catches
  // infinity.
  if (!(p.HMax > 0.0f) || !std::isfinite(p.HMax))
    throw ELightMapError(Format("Hauteur du relief invalide : %g (elle doit être positive)", double(p.HMax)));
  if (p.Y != TNormalsY::Up && p.Y != TNormalsY::Down)
    throw ELightMapError(Format("Sens du vert des normales inconnu : %d", int(p.Y)));
}

namespace {

// Maps −1 … 1 onto 0 … 255; under the default rounding mode n = 0 gives 127.5, hence 128.
inline uint8_t NormalLevel(double n) { return static_cast<uint8_t>(std::nearbyint((n + 1.0) / 2.0 * 255.0)); }

} // namespace

void GenerateNormalMap(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TNormalMapParams& p,
                       TLightMapProgress* progress) {
  CheckNormalMapParameters(source, result, p);
  const int32_t width = source.Width(), height = source.Height();
  if (width > 0 && height > 0) {
    // Example: a vertical edge from T = 0 to 65280 gives gx = 4 × 65280 = 261120; with HMax = 40
    // the slope zx is 20.
    const double scale = double(p.HMax) / 522240.0; // 65280 × 8
    const double ySign = p.Y == TNormalsY::Up ? 1.0 : -1.0;
    // Rows y − 1, y and y + 1 of T, each with a repeated edge column on both sides; row y + 1 is read
    // before row y is written, so that Source may be Result.
    std::vector<int32_t> up(size_t(width) + 2), mid(size_t(width) + 2), down(size_t(width) + 2);
    const auto read = [&](int32_t y, std::vector<int32_t>& row) {
      LightMapHeightRow(source, y, row.data() + 1);
      row[0] = row[1];
      row[size_t(width) + 1] = row[size_t(width)];
    };
    read(0, mid);
    // The first row has none above it, so it stands in as its own upper neighbour.
    up = mid;
    for (int32_t y = 0; y < height; ++y) {
      if (progress) progress->SetPosition(y);
      if (y + 1 < height) read(y + 1, down);
      else down = mid;
      TKQColor* out = result.GetScanLine(y);
      const int32_t *a = up.data(), *d = mid.data(), *g = down.data();
      for (int32_t x = 0; x < width; ++x) {
        // columns x − 1, x, x + 1 are at x, x + 1, x + 2 of the padded rows
        const int64_t gx = (int64_t(a[x + 2]) + 2 * int64_t(d[x + 2]) + g[x + 2]) - (int64_t(a[x]) + 2 * int64_t(d[x]) + g[x]);
        const int64_t gy = (int64_t(g[x]) + 2 * int64_t(g[x + 1]) + g[x + 2]) - (int64_t(a[x]) + 2 * int64_t(a[x + 1]) + a[x + 2]);
        const double zx = double(gx) * scale, zy = double(gy) * scale;
        const double length = std::sqrt(zx * zx + zy * zy + 1.0);
        out[x] = TKQColor::Create(NormalLevel(-zx / length), NormalLevel(ySign * zy / length), NormalLevel(1.0 / length),
                                  255);
      }
      // The two swaps, in this order, move the window down one row without copying; the old upper
      // row ends in down, which the next pass overwrites.
      std::swap(up, mid);
      std::swap(mid, down);
    }
  }
  // Comes after the last height is read, as Source may be Result; an empty picture gets here too.
  result.DropHeights16();
}
