#pragma once
// Geometric operations on a bitmap, in place: the nearest-neighbour stretch.
#include <cstdint>
#include <vector>

#include "KQCustomBitmap.h"
#include "KQCustomOwnerBitmap.h"

class TKQBitmapTransformations : public TKQCustomOwnerBitmap {
public:
  using TKQCustomOwnerBitmap::TKQCustomOwnerBitmap;

  // Resizes the bitmap to NewWidth × NewHeight by nearest-neighbour sampling (or to the largest
  // size of the source's proportions inside it when KeepAspectRatio). The current size does
  // nothing. A width or height of 0 or less raises Exception; a target of width or height 1
  // samples the first column or row.
  void Stretch(int32_t NewWidth, int32_t NewHeight, bool KeepAspectRatio);

  // Shrinks one side of the requested Width × Height so that it has the source's proportions;
  // sources of width or height 1 or less leave the request unchanged.
  static void FitAspectRatio(int32_t SourceWidth, int32_t SourceHeight, int32_t& Width, int32_t& Height);
};

// The source index sampled by each of targetSize positions when sourceSize positions are
// stretched: a float position starting at 0 and advancing by sourceSize / (targetSize − 1)
// (rounded to float), truncated and clamped into the source. targetSize >= 1, sourceSize >= 1.
std::vector<int32_t> KQStretchSourceIndices(int32_t sourceSize, int32_t targetSize);

// Fills the whole of target (already at its new size) with the nearest-neighbour samples of source.
void KQStretchPixels(const TKQCustomBitmap& source, TKQCustomBitmap& target);
