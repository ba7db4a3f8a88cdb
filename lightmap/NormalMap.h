#pragma once
// The tangent-space normal map of a heightmap, for game engines: the same heights T and relief height
// as the light models (LightMapHeights.h), each pixel's surface normal as a colour.
#include <cstdint>

#include "CastLightRays.h"
#include "KQCustomBitmap.h"

// Which way the map's green channel points: up (OpenGL's convention) or down (DirectX's).
enum class TNormalsY { Up, Down };

struct TNormalMapParams {
  float HMax = 40; // relief height a red level of 255 stands for, one pixel being one unit
  TNormalsY Y = TNormalsY::Up;
};

// Raises ELightMapError, before anything is computed, when HMax is not positive and finite, Y is
// neither value, or Source and Result differ in size.
void CheckNormalMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TNormalMapParams& p);

// Writes into Result the normal map of the heights T of Source (LightMapHeightRow), by this rule:
// - z = T / 65280 × HMax, a pixel being one unit wide; (zx, zy) is Horn's 3 × 3 gradient of z in
//   picture coordinates (x to the right, y down): zx = ((c + 2f + i) − (a + 2d + g)) / 8 and
//   zy = ((g + 2h + i) − (a + 2b + c)) / 8 for the neighbours a b c / d e f / g h i, those outside
//   the picture repeating the edge pixel. The sums are exact integers of T, scaled by
//   HMax / 522240 in 64-bit float.
// - n = normalize(−zx, +zy, 1) with Y up, normalize(−zx, −zy, 1) with Y down (64-bit float).
// - Red, green and blue are round-half-even((n + 1) / 2 × 255) of n's x, y and z; alpha is 255. A flat
//   map is (128, 128, 255).
// Progress receives each row's index before the row is written; when it raises, the rows not
// written yet keep what they held. Source may be Result itself: the heights are those it held before
// the call. The result carries no 16-bit heights afterwards.
void GenerateNormalMap(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TNormalMapParams& p,
                       TLightMapProgress* progress);
