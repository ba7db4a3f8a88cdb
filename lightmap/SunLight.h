#pragma once
// The sun: a light from infinitely far away, from any direction. A pixel is lit unless the relief
// between it and the light rises above its ray; lit pixels may be shaded by the slope they face.
// Its oracle is the pixel-by-pixel march of tests/support/SunMarchOracle.h.
#include <cstdint>

#include "CastLightRays.h"
#include "KQCustomBitmap.h"
#include "LightMapTiles.h"

enum class TSunShading { None, Diffuse };

// The highest relief the sun model (and the sky light) is offered, in pixel widths: a 16-bit map
// of a tall mountain at fine pixels. The edge model keeps 255.
constexpr double kSunMaxRelief = 1000000;

struct TSunLightParams {
  uint8_t Shadow = 127; // grey level of pixels in shadow
  float Angle = 45;     // between the rays and the vertical, degrees: elevation = 90 − Angle
  float HMax = 40;      // relief height a red level of 255 stands for, one pixel being one unit
  TKQColor Light = TKQColor::Create(79, 79, 79, 255);
  bool ExpMode = false; // blend rule of the one hit: exponential, else additive
  double Azimuth = 315; // where the light comes from, degrees clockwise from the top: 0 top, 90 right
  TSunShading Shading = TSunShading::Diffuse;
  bool CastShadows = true; // off: every pixel counts as lit
  double SunSize = 0;       // the sun's angular diameter, degrees: 0 (a point: hard shadows) or 0.1..30
  TKQColor SkyLight = TKQColor::Create(0, 0, 0, 255); // light of a uniform sky; black: none
  int32_t SkyDirections = 16; // azimuths the sky is looked for in, 1..1024
  bool Wrap = false;          // the map repeats in both directions (tileable terrain)
  // Where the source's left-top pixel lies in the whole map (a tile of it): the lines towards the
  // sun are the whole map's, so that a tile lit with its halo gives the map's own pixels.
  int64_t OriginX = 0, OriginY = 0;
};

// Halo (the pixels beyond a tile that its rule reads, for tiled lighting, LightMapTiles.h), for a
// map whose heights T lie within lowest .. highest:
// - cast shadows: a pixel q k steps towards the light shadows p only if T(q) − T(p) > k × StepLine,
//   so nothing beyond K = ceil((highest − lowest) / StepLine) steps can: K pixels along the major
//   axis on the light's side, and along the minor axis the line's drift over K steps, at most
//   K × |G| / 65536 + 1 pixels (none when G = 0), on the side the light lies;
// - the soft sun (SunSize > 0): the same for its lowest edge, tan(e − ρ) in place of tan(e), ρ = SunSize
//   / 2; when e − ρ ≤ 0 the lines reach the map's edge on the light's side;
// - the sky light and a repeating map (Wrap) have no bounded halo: TLightMapHalo::Whole();
// - diffuse shading: one pixel on every side (Horn's 3 × 3 gradient);
// - both: the larger on each side. Neither: no halo.
// Raises ELightMapError as CheckSunLightParameters does for the angle, the relief and the azimuth.
TLightMapHalo SunLightHalo(const TSunLightParams& p, int32_t lowest, int32_t highest);

// The sun's size and the sky take the horizons (SunHorizon.h); with neither, nor Wrap, the shadows
// are the hard rule below, one running maximum per line.
inline bool SunUsesHorizons(const TSunLightParams& p) {
  return p.SunSize > 0 || p.SkyLight.Red || p.SkyLight.Green || p.SkyLight.Blue || p.Wrap;
}

// The sun with a size alone (no sky light, no Wrap) walks the rows with two running maxima per line,
// which settle every pixel that sees all of the disc or none of it, and finds the exact horizon of
// the pixels in between only (unless a march back along a line could be long); off, it finds every
// pixel's horizon first. Both give the same bytes (on by default; tests compare the two).
bool SoftSunRowWalk();
void SetSoftSunRowWalk(bool enabled);

// Raises ELightMapError, before anything is computed, when Azimuth is outside [0, 360), Angle outside
// (0, 90), HMax not positive, SunSize neither 0 nor within [0.1, 30], SkyDirections outside
// 1..1024, or Source and Result differ in size.
void CheckSunLightParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TSunLightParams& p);

// Lights Result from the heights T of Source (LightMapHeightRow), exactly by this rule:
// - v = LightMapSlope(Angle, HMax); a = Azimuth × π / 180 (64-bit); lx = sin a, ly = −cos a, the way
//   from a pixel towards the light (x to the right, y down).
// - The major axis is x when |lx| >= |ly|, else y; s = the sign of the major component; the minor
//   displacement per +1 of the major coordinate is G = round-half-even(minor / |major| × s × 65536)
//   in 1/65536 pixel (64-bit), and off(j) = (j × G + 32768) >> 16 (floor).
// - Pixel (major j, minor i) lies on line c = i − off(j), j counted in the whole map (from Origin); its ray visits the pixels
//   (j + k × s, c + off(j + k × s)), k = 1, 2, … while they are inside the picture.
// - StepLine = round-half-even(v × sqrt(1 + (G / 65536)²)); the pixel is in shadow iff a visited
//   pixel q, k steps away, has T(q) > T(p) + k × StepLine (64-bit). Azimuth 270 gives the row rule of
//   CastLightRays with StepLine = LightMapStep.
// - A shadowed pixel is (Shadow, Shadow, Shadow, 255); a lit one gets one hit of the blend rule on that
//   grey. With diffuse shading the light's blue, green and red are first scaled by
//   f = max(0, ((Lz − gx × Lx) − gy × Ly) / sqrt((1 + gx × gx) + gy × gy)), each product f × level
//   rounded half to even. This is n · ℓ, worked out in 32-bit float (ample for a byte): (Lx, Ly, Lz) =
//   (lx × sin A, ly × sin A, cos A) in 64-bit, A = LightMapRadians(Angle) (the rays' own angle), then
//   rounded to float; gx and gy are Horn's 3 × 3 gradient of z = T / 65280 × HMax: the integer sums
//   (right column − left column, bottom row − top row, weights 1 2 1) × float(HMax / 522240.0), a pixel
//   being one unit wide; neighbours outside the picture repeat the edge pixel.
// With a sun size, a sky light or Wrap (SunUsesHorizons), the horizons of SunHorizon.h join in:
// - Wrap: the map repeats both ways; every ray visits k = 1 … N (N the size along its major axis),
//   coordinates modulo the picture's size, and the gradient's neighbours wrap too.
// - The sun's visible share vis: without cast shadows 1; with SunSize 0 the rule above (1 lit, 0 in
//   shadow); else, in 64-bit float, e = (90 − Angle) × π / 180, ρ = SunSize / 2 × π / 180,
//   H = atan(tan H_Azimuth), t = clamp((e − H) / ρ, −1, 1), vis = 1 − (acos t − t × sqrt(1 − t²)) / π.
// - Per channel, with the sky's level S (SkyLight), V the sky visibility (SkyDirections azimuths) and
//   f the diffuse factor (1 without shading): the lit C1 is one hit of the blend rule on the shadow
//   grey with min(255, round-half-even(float(f × L) + S × V)), the shadowed C0 one hit with
//   min(255, round-half-even(S × V)), or the shadow grey itself without a sky light; the pixel is
//   round-half-even((1 − vis) × C0 + vis × C1), alpha alike (the light's alpha in C1, the sky's in C0).
// Progress receives 0, 1, … one per row before it is lit (rows are walked from the light's side, also
// by the sun with a size alone; from the top with the other horizons, which are all found before the
// first row is lit, their progress told to SetPreparation, at least once per direction).
// Source may be Result itself: the heights are those it held before the call. The result carries no
// 16-bit heights afterwards. When Progress raises, the rows not lit yet are left at the shadow grey.
void CastSunLight(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TSunLightParams& p,
                  TLightMapProgress* progress);
