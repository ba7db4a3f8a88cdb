#include "CastLightRays.h"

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
  const int32_t maxWidth = result.MaxWidth();
  const int32_t maxHeight = result.MaxHeight();
  result.Clear(TKQColor::Create(shadow, shadow, shadow, 255));
  const int32_t step = LightMapStep(angle, hMax);
  const int32_t limit = LightMapLimit(rayMaxHeight, hMax);
  const uint8_t lb = light.Blue, lg = light.Green, lr = light.Red, la = light.Alpha;

  for (int32_t y = 0; y <= maxHeight; ++y) {
    if (progress) progress->SetPosition(y);
    TKQColor* dest = result.GetScanLine(y);
    const TKQColor* src = source.GetScanLine(y);
    for (int32_t start = 0; start < limit; start += step) {
      int32_t h = start;
      for (int32_t x = 0; x <= maxWidth; ++x) {
        const int32_t t = int32_t(src[x].Red) * 256;
        if (t >= h) {
          TKQColor& p = dest[x];
          if (expMode) {
            p = TKQColor{ExpBlend(p.Blue, lb), ExpBlend(p.Green, lg), ExpBlend(p.Red, lr), ExpBlend(p.Alpha, la)};
          } else {
            p = TKQColor{AddBlend(p.Blue, lb), AddBlend(p.Green, lg), AddBlend(p.Red, lr), AddBlend(p.Alpha, la)};
          }
          break;
        }
        h -= step;
      }
    }
  }
}
