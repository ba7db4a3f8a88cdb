#pragma once
// Reductions of a picture for the screen: each screen pixel the mean of the picture pixels it
// covers (the box kernel of the library's resampling filters, its window scaled to the screen
// pixel's footprint and integrated exactly over each picture pixel), so that one-pixel detail shows
// as its mean colour instead of as the moiré that sampling gives. No Qt here.
#include <cstddef>
#include <cstdint>

#include "KQCustomBitmap.h"

// A run of pixels in memory: `Stride` pixels from one row to the next.
struct TViewPixels {
  TKQColor* Pixels;
  int32_t Width;
  int32_t Height;
  ptrdiff_t Stride;
};

// Where the target's pixels lie on the source: target pixel (x, y) covers the source square from
// (OriginX + x × Ratio, OriginY + y × Ratio) to ((x + 1) × Ratio, (y + 1) × Ratio) on; the parts
// outside the source are left out of the mean. A target pixel that covers no source pixel is black.
struct TViewFootprint {
  double OriginX = 0;
  double OriginY = 0;
  double RatioX = 1;
  double RatioY = 1;
};

// Every channel (alpha too) of every target pixel is the covered source pixels' mean, weighted by
// the area of each that the footprint covers, rounded to the nearest level. A large source shares
// the target's rows among the spare processors (KQParallel); the bytes do not depend on how many.
void ReduceByAreaAverage(const TViewPixels& source, const TViewPixels& target, const TViewFootprint& footprint);

// The whole source onto the whole target, which takes the size width × height.
void ReduceByAreaAverage(const TKQCustomBitmap& source, TKQCustomBitmap& target, int32_t width, int32_t height);
