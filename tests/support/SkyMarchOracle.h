#pragma once
// Horizons, the sky and the sun with a size, computed the slow, literal way: every pixel walks its own
// ray in every direction, one step at a time, to the picture's edge (or over one period of a
// repeating map, every coordinate taken modulo the size), and its colour follows the rule step by
// step. It costs pixels × width per direction: only for the small maps the tests compare with.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "LightMapHeights.h"
#include "RayMarchOracle.h"
#include "SunLight.h"

namespace skymarch {

struct TMarchMap {
  int64_t W = 0, H = 0;
  std::vector<int64_t> T;
  bool Wrap = false;
  explicit TMarchMap(const TKQCustomBitmap& source, bool wrap) : W(source.Width()), H(source.Height()), Wrap(wrap) {
    std::vector<int32_t> row(static_cast<size_t>(W));
    for (int32_t y = 0; y < H; ++y) {
      LightMapHeightRow(source, y, row.data());
      T.insert(T.end(), row.begin(), row.end());
    }
  }
  static int64_t Mod(int64_t v, int64_t n) { return ((v % n) + n) % n; }
  int64_t At(int64_t x, int64_t y) const {
    if (Wrap) return T[size_t(Mod(y, H) * W + Mod(x, W))];
    return T[size_t(std::clamp<int64_t>(y, 0, H - 1) * W + std::clamp<int64_t>(x, 0, W - 1))];
  }
};

// One direction's sheared lines, as the sun model draws them.
struct TMarchDirection {
  bool MajorX;
  int64_t S, G;
  double Lambda;
  explicit TMarchDirection(double azimuth) {
    const double a = azimuth * std::numbers::pi / 180.0;
    const double lx = std::sin(a), ly = -std::cos(a);
    MajorX = std::fabs(lx) >= std::fabs(ly);
    const double major = MajorX ? lx : ly, minor = MajorX ? ly : lx;
    S = major > 0 ? 1 : -1;
    G = static_cast<int64_t>(std::nearbyint(minor / std::fabs(major) * double(S) * 65536.0));
    Lambda = std::sqrt(1.0 + (double(G) / 65536.0) * (double(G) / 65536.0));
  }
  int64_t Off(int64_t j) const { return (j * G + 32768) >> 16; }
};

// Calls visit(k, T(q_k)) for every pixel the ray from (x, y) visits, until it returns false.
template <typename Visit>
void WalkRay(const TMarchMap& map, const TMarchDirection& d, int64_t x, int64_t y, Visit&& visit) {
  const int64_t j = d.MajorX ? x : y, i = d.MajorX ? y : x;
  const int64_t majorCount = d.MajorX ? map.W : map.H, minorCount = d.MajorX ? map.H : map.W;
  const int64_t c = i - d.Off(j);
  for (int64_t k = 1;; ++k) {
    const int64_t qj = j + k * d.S, qi = c + d.Off(qj);
    if (map.Wrap ? k > majorCount : (qj < 0 || qj >= majorCount || qi < 0 || qi >= minorCount)) return;
    if (!visit(k, d.MajorX ? map.At(qj, qi) : map.At(qi, qj))) return;
  }
}

// tan H towards the direction, for z = T × hMax / 65280.
inline double TanHorizon(const TMarchMap& map, const TMarchDirection& d, double hMax, int64_t x, int64_t y) {
  const double zp = double(map.At(x, y)) * hMax / 65280.0;
  double best = 0.0;
  WalkRay(map, d, x, y, [&](int64_t k, int64_t t) {
    best = std::max(best, (double(t) * hMax / 65280.0 - zp) / (double(k) * d.Lambda));
    return true;
  });
  return best;
}

inline double SkyVisibility(const TMarchMap& map, int32_t directions, double hMax, int64_t x, int64_t y) {
  double sum = 0.0;
  for (int32_t n = 0; n < directions; ++n) {
    const double t = TanHorizon(map, TMarchDirection(360.0 * n / directions), hMax, x, y);
    sum += 1.0 / (1.0 + t * t);
  }
  return sum / directions;
}

// V of every pixel, rows top to bottom.
inline std::vector<double> SkyVisibilityByMarch(const TKQCustomBitmap& source, int32_t directions, double hMax,
                                                bool wrap) {
  const TMarchMap map(source, wrap);
  std::vector<double> v;
  for (int64_t y = 0; y < map.H; ++y)
    for (int64_t x = 0; x < map.W; ++x) v.push_back(SkyVisibility(map, directions, hMax, x, y));
  return v;
}

// The whole sun model: hard shadows by the integer rule, or the sun's visible share; the sky; colours.
inline void CastSunLightByMarch(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p) {
  CheckSunLightParameters(source, result, p);
  const TMarchMap map(source, p.Wrap);
  const TMarchDirection sun(p.Azimuth);
  const double hMax = double(p.HMax);
  const double v = LightMapSlope(p.Angle, p.HMax) * sun.Lambda;
  const int64_t stepLine = v < 1e12 ? static_cast<int64_t>(std::nearbyint(v)) : int64_t(1e12);
  const double angle = double(LightMapRadians(p.Angle));
  const double a = p.Azimuth * std::numbers::pi / 180.0;
  const float Lx = float(std::sin(a) * std::sin(angle)), Ly = float(-std::cos(a) * std::sin(angle)),
              Lz = float(std::cos(angle));
  const float scale = float(hMax / 522240.0);
  const bool sky = p.SkyLight.Red || p.SkyLight.Green || p.SkyLight.Blue;
  const double e = (90.0 - double(p.Angle)) * std::numbers::pi / 180.0, rho = p.SunSize / 2.0 * std::numbers::pi / 180.0;
  for (int64_t y = 0; y < map.H; ++y)
    for (int64_t x = 0; x < map.W; ++x) {
      double vis = 1.0;
      if (p.CastShadows && p.SunSize == 0) {
        WalkRay(map, sun, x, y, [&](int64_t k, int64_t t) {
          if (t > map.At(x, y) + k * stepLine) vis = 0.0;
          return vis == 1.0;
        });
      } else if (p.CastShadows) {
        const double H = std::atan(TanHorizon(map, sun, hMax, x, y));
        const double t = std::clamp((e - H) / rho, -1.0, 1.0);
        vis = 1.0 - (std::acos(t) - t * std::sqrt(1.0 - t * t)) / std::numbers::pi;
      }
      float f = 1.0f;
      if (p.Shading == TSunShading::Diffuse) {
        const auto z = [&](int64_t dx, int64_t dy) { return map.At(x + dx, y + dy); };
        const int64_t sx = (z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1));
        const int64_t sy = (z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1));
        const float gx = float(sx) * scale, gy = float(sy) * scale;
        f = std::max(0.0f, ((Lz - gx * Lx) - gy * Ly) / std::sqrt((1.0f + gx * gx) + gy * gy));
      }
      const double V = sky ? SkyVisibility(map, p.SkyDirections, hMax, x, y) : 0.0;
      // the lit and the shadowed colours, each one hit of the blend rule (the edge model's oracle's)
      TKQColor lit = TKQColor::Create(p.Shadow, p.Shadow, p.Shadow, 255), dark = lit;
      const uint8_t L[3] = {p.Light.Blue, p.Light.Green, p.Light.Red};
      const uint8_t S[3] = {p.SkyLight.Blue, p.SkyLight.Green, p.SkyLight.Red};
      uint8_t l1[3], l0[3];
      for (int c = 0; c < 3; ++c) {
        l1[c] = uint8_t(std::min(255.0, std::nearbyint(double(f * float(L[c])) + double(S[c]) * V)));
        l0[c] = uint8_t(std::min(255.0, std::nearbyint(double(S[c]) * V)));
      }
      raymarch::LightPixel(lit, TKQColor{l1[0], l1[1], l1[2], p.Light.Alpha}, p.ExpMode);
      if (sky) raymarch::LightPixel(dark, TKQColor{l0[0], l0[1], l0[2], p.SkyLight.Alpha}, p.ExpMode);
      const uint8_t C1[4] = {lit.Blue, lit.Green, lit.Red, lit.Alpha}, C0[4] = {dark.Blue, dark.Green, dark.Red, dark.Alpha};
      uint8_t out[4];
      for (int c = 0; c < 4; ++c) out[c] = uint8_t(std::nearbyint((1.0 - vis) * C0[c] + vis * C1[c]));
      result.SetPixel(int32_t(x), int32_t(y), TKQColor{out[0], out[1], out[2], out[3]});
    }
}

} // namespace skymarch
