#include "CastLightRays.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/Format.h"
#include "platform/Math.h"

namespace {

constexpr float kDegToRad = 0.017453292f; // π/180 rounded to a 32-bit float

std::string Num(float v) { return Format("%g", static_cast<double>(v)); }

inline uint8_t ExpBlend(uint8_t p, uint8_t l) {
  const int16_t diff = static_cast<int16_t>(int16_t(l) - int16_t(p));
  const int v = p + (diff >> 2); // arithmetic shift: rounds towards minus infinity
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline uint8_t AddBlend(uint8_t p, uint8_t l) {
  const unsigned v = unsigned(p) + l;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline TKQColor Blend(TKQColor p, TKQColor l, bool expMode) {
  if (expMode)
    return TKQColor{ExpBlend(p.Blue, l.Blue), ExpBlend(p.Green, l.Green), ExpBlend(p.Red, l.Red),
                    ExpBlend(p.Alpha, l.Alpha)};
  return TKQColor{AddBlend(p.Blue, l.Blue), AddBlend(p.Green, l.Green), AddBlend(p.Red, l.Red),
                  AddBlend(p.Alpha, l.Alpha)};
}

// The colour of a pixel after n hits. Every pixel starts at the shadow grey and every hit blends the
// same light into it, so only the number of hits matters; and that colour settles: the additive rule
// saturates each byte within 255 hits, the exponential rule stops moving once each gap is below 4 (or
// closed, from above) after a few dozen. From Last on, every count gives Colors[Last].
struct THitColors {
  TKQColor Colors[256];
  int32_t Last = 0;

  THitColors(uint8_t shadow, TKQColor light, bool expMode) {
    Colors[0] = TKQColor::Create(shadow, shadow, shadow, 255);
    while (Last < 255) {
      const TKQColor next = Blend(Colors[Last], light, expMode);
      if (next == Colors[Last]) break;
      Colors[++Last] = next;
    }
  }
  TKQColor After(int32_t hits) const { return Colors[std::min(hits, Last)]; }
};

// Ray k starts at k × Step and is at (k − x) × Step over column x, so it lands on the first column
// where Red × 256 >= (k − x) × Step, that is where Climb(Red) + x >= k with Climb(v) = floor(v × 256 /
// Step). With W(x) the running maximum of Climb(Red) + x, the rays W(x − 1) + 1 .. W(x) land on column
// x (W(−1) = −1), in ascending order; and W(x) >= x, no ray passes the column of its own number.
// Counting the rays per column instead of marching them makes a row cost its width, whatever their number.
struct TRowGeometry {
  int32_t Climb[256];
  int32_t LastRay; // LastRay × Step < Limit <= (LastRay + 1) × Step
  int32_t FreeEnd; // below this column W(x) <= x + Climb(255) stays short of LastRay
  int32_t End;     // from this column on (LastRay + 1 or the width) no ray is left

  TRowGeometry(int32_t step, int32_t limit, int32_t width) {
    for (int32_t v = 0; v < 256; ++v) Climb[v] = v * 256 / step;
    LastRay = (limit - 1) / step;
    End = int32_t(std::min<int64_t>(width, int64_t(LastRay) + 1));
    FreeEnd = std::clamp(LastRay - Climb[255], 0, End);
  }
};

// Source and destination may be the same row: each pixel is read before it is written.
void LightRow(const TKQColor* src, TKQColor* dest, int32_t width, const TRowGeometry& g,
              const THitColors& colors) {
  int32_t reached = -1; // W(x − 1)
  int32_t x = 0;
  for (; x < g.FreeEnd; ++x) {
    const int32_t w = std::max(reached, g.Climb[src[x].Red] + x);
    dest[x] = colors.After(w - reached);
    reached = w;
  }
  // Here x <= LastRay: LastRay − x cannot overflow where Climb + x could.
  for (; x < g.End; ++x) {
    const int32_t w = std::max(reached, x + std::min(g.Climb[src[x].Red], g.LastRay - x));
    dest[x] = colors.After(w - reached);
    reached = w;
  }
  std::fill(dest + x, dest + width, colors.Colors[0]);
}

} // namespace

int32_t LightMapStep(float angle, float hMax) {
  if (!(angle > 0.0f && angle < 90.0f))
    throw ELightMapError(Format("Angle des rayons invalide : %s (il doit être compris entre 0 et 90 degrés exclus)", Num(angle)));
  if (!(hMax > 0.0f) || !std::isfinite(hMax))
    throw ELightMapError(Format("Hauteur du relief invalide : %s (elle doit être positive)", Num(hMax)));
  const float radians = angle * kDegToRad;
  const double r = static_cast<double>(radians);
  const double c = std::cos(r) / std::sin(r);
  const double v = c * 65280.0 / static_cast<double>(hMax);
  if (!FitsInt32(v) || RoundHalfEven(v) < 1)
    throw ELightMapError(Format("Pente des rayons hors limites pour l'angle %s et la hauteur du relief %s",
                                Num(angle), Num(hMax)));
  return RoundHalfEven(v);
}

int32_t LightMapLimit(float rayMaxHeight, float hMax) {
  if (!(hMax > 0.0f) || !std::isfinite(hMax))
    throw ELightMapError(Format("Hauteur du relief invalide : %s (elle doit être positive)", Num(hMax)));
  const float product = 65280.0f * rayMaxHeight;
  const float quotient = product / hMax;
  if (!FitsInt32(static_cast<double>(quotient)) || RoundHalfEven(static_cast<double>(quotient)) < 1)
    throw ELightMapError(Format("Hauteur des rayons invalide : %s", Num(rayMaxHeight)));
  return RoundHalfEven(static_cast<double>(quotient));
}

void CheckLightMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, float angle,
                             float rayMaxHeight, float hMax) {
  if (source.Width() != result.Width() || source.Height() != result.Height())
    throw ELightMapError(Format("La source (%dx%d) et le résultat (%dx%d) doivent avoir la même taille",
                                source.Width(), source.Height(), result.Width(), result.Height()));
  const int32_t step = LightMapStep(angle, hMax);
  const int32_t limit = LightMapLimit(rayMaxHeight, hMax);
  // The last start height is below Limit + Step: it must not wrap around.
  if (int64_t(limit) + step > INT32_MAX)
    throw ELightMapError(Format("Hauteur des rayons invalide : %s", Num(rayMaxHeight)));
}

void CastLightRays(const TKQCustomBitmap& source, TKQCustomBitmap& result, uint8_t shadow, float angle,
                   float rayMaxHeight, float hMax, TKQColor light, bool expMode,
                   TLightMapProgress* progress) {
  CheckLightMapParameters(source, result, angle, rayMaxHeight, hMax);
  const int32_t width = result.Width();
  const int32_t maxHeight = result.MaxHeight();
  const TRowGeometry geometry(LightMapStep(angle, hMax), LightMapLimit(rayMaxHeight, hMax), width);
  const THitColors colors(shadow, light, expMode);

  int32_t y = 0;
  try {
    for (; y <= maxHeight; ++y) {
      if (progress) progress->SetPosition(y);
      LightRow(source.GetScanLine(y), result.GetScanLine(y), width, geometry, colors);
    }
  } catch (...) {
    // The rows not lit yet must read as cleared to the shadow grey, as before any row was lit.
    for (; y <= maxHeight; ++y) std::fill_n(result.GetScanLine(y), width, colors.Colors[0]);
    throw;
  }
}
