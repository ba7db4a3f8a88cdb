#pragma once
// The sun model computed the slow, literal way: every pixel marches its own ray towards the light,
// one step along its line at a time, and its slope shading is worked out from its own neighbours.
// It costs pixels × steps, so it serves only as the reference CastSunLight is compared with; keep it
// as plain as the rule it transcribes (see SunLight.h).
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "LightMapHeights.h"
#include "RayMarchOracle.h"
#include "SunLight.h"

namespace sunmarch {

inline int64_t RoundEven64(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Same arguments and checks as CastSunLight, without the progress report.
inline void CastSunLightByMarch(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p) {
  CheckSunLightParameters(source, result, p);
  const int32_t w = source.Width(), h = source.Height();
  std::vector<int64_t> T(size_t(w) * size_t(h));
  std::vector<int32_t> row(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    LightMapHeightRow(source, y, row.data());
    for (int32_t x = 0; x < w; ++x) T[size_t(y) * size_t(w) + size_t(x)] = row[size_t(x)];
  }
  const auto height = [&](int32_t x, int32_t y) { return T[size_t(y) * size_t(w) + size_t(x)]; };
  // edges repeated
  const auto heightClamped = [&](int32_t x, int32_t y) {
    return height(x < 0 ? 0 : (x >= w ? w - 1 : x), y < 0 ? 0 : (y >= h ? h - 1 : y));
  };

  const double v = LightMapSlope(p.Angle, p.HMax);
  const double a = p.Azimuth * std::numbers::pi / 180.0;
  const double lx = std::sin(a), ly = -std::cos(a);
  const bool majorX = std::fabs(lx) >= std::fabs(ly);
  const double major = majorX ? lx : ly, minor = majorX ? ly : lx;
  const int64_t s = major > 0 ? 1 : -1;
  const double sigma = minor / std::fabs(major);
  const int64_t G = RoundEven64(sigma * double(s) * 65536.0);
  const auto off = [&](int64_t j) { return (j * G + 32768) >> 16; };
  const double stepLineReal = v * std::sqrt(1.0 + (double(G) / 65536.0) * (double(G) / 65536.0));
  // the tests keep v small; anything this large shadows nothing anyway
  const int64_t stepLine = stepLineReal < 1e12 ? RoundEven64(stepLineReal) : int64_t(1e12);

  // the shading is worked out in 32-bit float
  const double angle = double(LightMapRadians(p.Angle));
  const float Lx = float(lx * std::sin(angle)), Ly = float(ly * std::sin(angle)), Lz = float(std::cos(angle));
  const float scale = float(double(p.HMax) / 522240.0);

  const TKQColor shadow = TKQColor::Create(p.Shadow, p.Shadow, p.Shadow, 255);
  const int64_t majorCount = majorX ? w : h, minorCount = majorX ? h : w;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int64_t j = majorX ? x : y, i = majorX ? y : x;
      const int64_t c = i - off(j);
      bool inShadow = false;
      for (int64_t k = 1; p.CastShadows && !inShadow; ++k) {
        const int64_t qj = j + k * s, qi = c + off(qj);
        if (qj < 0 || qj >= majorCount || qi < 0 || qi >= minorCount) break;
        const int64_t tq = majorX ? height(int32_t(qj), int32_t(qi)) : height(int32_t(qi), int32_t(qj));
        inShadow = tq > height(x, y) + k * stepLine;
      }
      TKQColor out = shadow;
      if (!inShadow) { // one hit, by the edge model's oracle's blend rule (not the code under test)
        TKQColor light = p.Light;
        if (p.Shading == TSunShading::Diffuse) {
          const auto z = [&](int dx, int dy) { return heightClamped(x + dx, y + dy); };
          const int64_t sx = (z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1));
          const int64_t sy = (z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1));
          const float gx = float(sx) * scale, gy = float(sy) * scale;
          float f = ((Lz - gx * Lx) - gy * Ly) / std::sqrt((1.0f + gx * gx) + gy * gy);
          if (f < 0) f = 0;
          light.Blue = uint8_t(std::nearbyint(f * float(p.Light.Blue)));
          light.Green = uint8_t(std::nearbyint(f * float(p.Light.Green)));
          light.Red = uint8_t(std::nearbyint(f * float(p.Light.Red)));
        }
        raymarch::LightPixel(out, light, p.ExpMode);
      }
      result.SetPixel(x, y, out);
    }
}

} // namespace sunmarch
