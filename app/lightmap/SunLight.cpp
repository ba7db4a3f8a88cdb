#include "SunLight.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "LightMapBlend.h"
#include "LightMapHeights.h"
#include "platform/Format.h"
#include "platform/Math.h"

namespace {

// Heights never exceed 65280, so a StepLine above it shadows nothing, like any larger one: capping it
// here keeps every running value within 32 bits without changing a single pixel.
constexpr double kStepLineCap = 1 << 20;

// The light's direction, its lines across the picture and the ray slope along them.
struct TSunGeometry {
  bool MajorX;      // lines advance along x (one pixel per column), else along y
  int32_t S;        // +1 or −1: the major direction towards the light
  int64_t G;        // minor displacement per +1 of the major coordinate, 1/65536 pixel
  int32_t StepLine; // ray descent per step along a line, capped at kStepLineCap
  double Lx, Ly, Lz; // unit vector towards the light

  TSunGeometry(const TSunLightParams& p) {
    const double a = p.Azimuth * std::numbers::pi / 180.0;
    const double lx = std::sin(a), ly = -std::cos(a);
    MajorX = std::fabs(lx) >= std::fabs(ly);
    const double major = MajorX ? lx : ly, minor = MajorX ? ly : lx;
    S = major > 0 ? 1 : -1;
    G = RoundHalfEven64(minor / std::fabs(major) * S * 65536.0);
    const double g = double(G) / 65536.0;
    const double stepLine = LightMapSlope(p.Angle, p.HMax) * std::sqrt(1.0 + g * g);
    StepLine = stepLine < kStepLineCap ? int32_t(RoundHalfEven64(stepLine)) : int32_t(kStepLineCap);
    const double radians = double(LightMapRadians(p.Angle));
    const double sinA = std::sin(radians);
    Lx = lx * sinA;
    Ly = ly * sinA;
    Lz = std::cos(radians);
  }
  // The minor offset of line 0 at major coordinate j.
  int32_t Off(int64_t j) const { return int32_t((j * G + 32768) >> 16); }
};

// Round half to even of 0 <= v < 2^51 without a library call: adding 2^52 leaves no fraction bits,
// and the sum is rounded to nearest even by the processor.
inline double RoundHalfEvenSmall(double v) {
  constexpr double kShift = 4503599627370496.0; // 2^52
  return (v + kShift) - kShift;
}

// The colour of a lit pixel for each scaled light byte, channel by channel.
struct TSunColours {
  TKQColor Shadow, Lit;
  uint8_t Blue[256], Green[256], Red[256];
  double LightBlue, LightGreen, LightRed;

  TSunColours(const TSunLightParams& p) {
    Shadow = TKQColor::Create(p.Shadow, p.Shadow, p.Shadow, 255);
    Lit = LightMapBlend(Shadow, p.Light, p.ExpMode);
    for (int l = 0; l < 256; ++l) {
      Blue[l] = Green[l] = Red[l] = LightMapBlendByte(p.Shadow, uint8_t(l), p.ExpMode);
    }
    LightBlue = p.Light.Blue;
    LightGreen = p.Light.Green;
    LightRed = p.Light.Red;
  }
  TKQColor Shaded(double f) const {
    return TKQColor{Blue[int(RoundHalfEvenSmall(f * LightBlue))], Green[int(RoundHalfEvenSmall(f * LightGreen))],
                    Red[int(RoundHalfEvenSmall(f * LightRed))], Lit.Alpha};
  }
};

// f of every pixel of a row from the heights of the rows above, at and below it (edges repeated).
void ShadeRow(const int32_t* up, const int32_t* mid, const int32_t* down, int32_t width, double scale,
              const TSunGeometry& g, double* f) {
  for (int32_t x = 0; x < width; ++x) {
    const int32_t l = x > 0 ? x - 1 : 0, r = x + 1 < width ? x + 1 : width - 1;
    const int32_t sx = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
    const int32_t sy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
    const double gx = double(sx) * scale, gy = double(sy) * scale;
    const double d = ((g.Lz - gx * g.Lx) - gy * g.Ly) / std::sqrt((1.0 + gx * gx) + gy * gy);
    f[x] = d > 0.0 ? d : 0.0;
  }
}

} // namespace

void CheckSunLightParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TSunLightParams& p) {
  if (source.Width() != result.Width() || source.Height() != result.Height())
    throw ELightMapError(Format("La source (%dx%d) et le résultat (%dx%d) doivent avoir la même taille",
                                source.Width(), source.Height(), result.Width(), result.Height()));
  if (!(p.Azimuth >= 0.0 && p.Azimuth < 360.0))
    throw ELightMapError(Format("Azimut du soleil invalide : %g (il doit être compris entre 0 inclus et 360 degrés exclus)", p.Azimuth));
  LightMapSlope(p.Angle, p.HMax); // the angle and the relief height
}

void CastSunLight(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p,
                  TLightMapProgress* progress) {
  CheckSunLightParameters(source, result, p);
  const int32_t width = result.Width(), height = result.Height();
  if (width <= 0 || height <= 0) return;
  const TSunGeometry g(p);
  const TSunColours colours(p);
  const bool shading = p.Shading == TSunShading::Diffuse;
  const bool shadows = p.CastShadows;
  const double scale = double(p.HMax) / 522240.0; // Horn's 1/8 and the height scale 1/65280

  // off() of every major coordinate, and the range of line numbers it gives
  const int32_t majorCount = g.MajorX ? width : height, minorCount = g.MajorX ? height : width;
  std::vector<int32_t> off(static_cast<size_t>(majorCount));
  for (int32_t j = 0; j < majorCount; ++j) off[size_t(j)] = g.Off(j);
  const auto [minOff, maxOff] = std::minmax_element(off.begin(), off.end());
  const int32_t lowOff = *minOff, highOff = *maxOff;
  // Per line (c + highOff), the highest T(q) − k × StepLine over the pixels q walked so far, k steps
  // back along the line from the last of them; −1 for a line not entered yet, which shadows nothing.
  std::vector<int32_t> reach(shadows ? size_t(minorCount) + size_t(highOff - lowOff) : 0, -1);

  // Rows from the light's side: along the major axis when it is y; along the minor one when it is x
  // (the light lies towards lower rows when its minor displacement s × G is negative).
  const bool rowsDown = g.MajorX ? g.S * g.G <= 0 : g.S < 0;
  const int32_t firstRow = rowsDown ? 0 : height - 1, rowStep = rowsDown ? 1 : -1;
  // Columns within a row from the light's side (it only matters when lines advance along x).
  const bool columnsRight = !g.MajorX || g.S < 0;

  // The heights of three rows (the one being lit and its neighbours), slot y mod 3; read before the
  // row is written, so Source may be Result.
  std::vector<int32_t> heights(size_t(width) * 3);
  const auto slot = [&](int32_t y) { return heights.data() + size_t(y % 3) * size_t(width); };
  std::vector<double> f(shading ? size_t(width) : 0);
  std::vector<uint8_t> lit(size_t(width), 1);

  int32_t done = 0;
  try {
    LightMapHeightRow(source, firstRow, slot(firstRow));
    for (; done < height; ++done) {
      const int32_t y = firstRow + done * rowStep;
      if (progress) progress->SetPosition(done);
      const int32_t next = y + rowStep;
      if (shading && next >= 0 && next < height) LightMapHeightRow(source, next, slot(next));
      else if (!shading && done > 0) LightMapHeightRow(source, y, slot(y));
      const int32_t* T = slot(y);

      if (shadows) {
        const int32_t step = g.StepLine;
        if (!g.MajorX) {
          int32_t* r = reach.data() + (highOff - off[size_t(y)]);
          for (int32_t x = 0; x < width; ++x) {
            const int32_t before = r[x] - step;
            lit[size_t(x)] = before <= T[x];
            r[x] = std::max(before, T[x]);
          }
        } else {
          int32_t* r = reach.data() + (highOff + y);
          const int32_t x0 = columnsRight ? 0 : width - 1, dx = columnsRight ? 1 : -1;
          for (int32_t n = 0, x = x0; n < width; ++n, x += dx) {
            int32_t& line = r[-off[size_t(x)]];
            const int32_t before = line - step;
            lit[size_t(x)] = before <= T[x];
            line = std::max(before, T[x]);
          }
        }
      }

      TKQColor* dest = result.GetScanLine(y);
      if (shading) {
        const int32_t* up = y > 0 ? slot(y - 1) : T;
        const int32_t* down = y + 1 < height ? slot(y + 1) : T;
        ShadeRow(up, T, down, width, scale, g, f.data());
        for (int32_t x = 0; x < width; ++x)
          dest[x] = lit[size_t(x)] ? colours.Shaded(f[size_t(x)]) : colours.Shadow;
      } else {
        for (int32_t x = 0; x < width; ++x) dest[x] = lit[size_t(x)] ? colours.Lit : colours.Shadow;
      }
    }
  } catch (...) {
    for (; done < height; ++done) {
      TKQColor* dest = result.GetScanLine(firstRow + done * rowStep);
      for (int32_t x = 0; x < width; ++x) dest[x] = colours.Shadow;
    }
    throw;
  }
}
