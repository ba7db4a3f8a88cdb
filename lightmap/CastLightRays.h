#pragma once
// The edge model, the lightmap itself: parallel rays enter every row at its left edge at evenly
// spaced heights, all descending at the same slope, and brighten the pixel where they meet the
// relief (the red level, or the 16-bit heights when the source carries them: see LightMapHeights.h).
// Its oracle is the column-by-column march of tests/support/RayMarchOracle.h. This header also holds
// what every model shares: the progress receiver, the error and the slope of the rays.
#include <cstdint>

#include "KQCustomBitmap.h"
#include "LightMapTiles.h"
#include "platform/Exception.h"

// Receives the index of each row before the row is lit.
class TLightMapProgress {
public:
  virtual ~TLightMapProgress() = default;
  virtual void SetPosition(int32_t row) = 0;
  // Work before the first row that no row stands for (the sun model's horizons): the share of it done,
  // 0 … 1, counting up. Raising stops the work as SetPosition does. By default nothing is shown.
  virtual void SetPreparation(double share) { (void)share; }
};

// Parameters that cannot produce a lightmap (a ray that never descends, heights beyond 32 bits,
// source and result of different sizes).
class ELightMapError : public Exception {
public:
  using Exception::Exception;
};

// How much a ray descends per pixel, in 1/256 of a heightmap level, before rounding:
// cot(Angle) × 65280 / HMax, the angle turned to radians in 32-bit float (LightMapRadians), the rest
// in 64-bit float. Raises ELightMapError when the angle is outside 0..90 (exclusive) or HMax is not
// positive. Both light models derive their slopes from it.
double LightMapSlope(float angle, float HMax);
float LightMapRadians(float angle); // Angle × π/180, both 32-bit floats
// LightMapSlope rounded half to even. Raises ELightMapError as LightMapSlope does, and when the step
// is below 1 or does not fit 32 bits.
int32_t LightMapStep(float angle, float HMax);
// Rays start below round(65280 × RayMaxHeight / HMax), in 32-bit float.
// Raises ELightMapError when the limit is not positive or does not fit 32 bits.
int32_t LightMapLimit(float rayMaxHeight, float HMax);

// The edge model's parameters, in the order CastLightRays takes them.
struct TEdgeLightParams {
  uint8_t Shadow = 127;     // grey level of pixels no ray reaches
  float Angle = 45;         // between the rays and the vertical, degrees
  float RayMaxHeight = 400; // height of the highest ray start, in relief units
  float HMax = 40;          // relief height a red level of 255 stands for, one pixel being one unit
  TKQColor Light = TKQColor::Create(79, 79, 79, 255);
  bool ExpMode = false; // blend rule of each hit: exponential, else additive
};

// Halo (the pixels beyond a tile that its rule reads, for tiled lighting, LightMapTiles.h): a row
// only depends on its own pixels to the left (the rays enter at the map's left edge and travel
// right), so a tile needs every pixel of its rows up to the map's left edge and nothing else: its
// window starts at column 0, and tiles are strips of whole rows or tiles whose halo reaches the left
// edge. No parameter changes that.
inline TLightMapHalo CastLightRaysHalo(const TEdgeLightParams&) { return {TLightMapHalo::ToEdge, 0, 0, 0}; }

// Checks every parameter (the two above and equal sizes) before anything is computed.
void CheckLightMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, float angle,
                             float rayMaxHeight, float HMax);

// Clears Result to the shadow grey, then lights every row of it from the heights of Source.
// ExpMode: each hit closes a quarter of the gap to Light; otherwise Light is added, saturating.
// The result is that of marching every ray column by column, but the cost is one pass over the
// picture whatever the number of rays. Source may be Result itself: the heights are those it held
// before the call. The result carries no 16-bit heights afterwards. When Progress raises, the rows
// reported before are lit and the others are left at the shadow grey, as if the rows had been lit
// one by one.
void CastLightRays(const TKQCustomBitmap& source, TKQCustomBitmap& result, uint8_t shadow, float angle,
                   float rayMaxHeight, float HMax, TKQColor light, bool expMode,
                   TLightMapProgress* progress);
// The same with the parameters in their struct.
void CheckLightMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TEdgeLightParams& p);
void CastLightRays(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TEdgeLightParams& p,
                   TLightMapProgress* progress);

// The rows are lit with vector instructions where the processor has them (AVX2), else one pixel at a
// time; both give the same bytes. Turning them off lets tests and benchmarks compare the two.
// LightMapVectorRows tells whether calls use them now (for every Step of 2 or more).
bool LightMapVectorRows();
void SetLightMapVectorRows(bool enabled);
