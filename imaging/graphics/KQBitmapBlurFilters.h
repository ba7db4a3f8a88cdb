#pragma once
// Blurs of a bitmap, in place: the box blur, a separable running-sum mean over all four channels
// with the picture's edges extended by repeating the border pixels.
#include <cstdint>
#include <memory>

#include "KQCustomBitmap.h"
#include "KQCustomBitmapScanner.h"
#include "KQCustomOwnerBitmap.h"

class TKQBitmapBlurFilters : public TKQCustomOwnerBitmap {
public:
  using TKQCustomOwnerBitmap::TKQCustomOwnerBitmap;

  // Blurs the bitmap in place with a (2 × Radius + 1)-pixel square box, the mean of each pixel's
  // neighbourhood along the rows and then along the columns, all four channels, the picture's
  // edges extended by repeating the border pixels. Only the region (ClipRect when Clipping is on)
  // is read and written, and with a mask in use only where it lets results through. Radius 0
  // (and below) leaves the pixels as they are. One change notification at the end.
  void BoxBlur(int32_t Radius);
};

// The box blur as a scan of the bitmap, writing into it directly. Lives for one BoxBlur call.
class TKQBitmapFilterBoxBlur : public TKQCustomBitmapScanner {
public:
  explicit TKQBitmapFilterBoxBlur(TKQBitmap& bitmap);
  ~TKQBitmapFilterBoxBlur() override;

  int32_t Radius() const { return FRadius; }
  // Negative radii count as 0; radii are kept below 2^30 so that the kernel size fits 32 bits.
  void SetRadius(int32_t radius);
  // 2 × Radius + 1 and its inverse as a float; set by InitializeScan.
  int32_t KernelSize() const { return FKernelSize; }
  float InvKernelSize() const { return FInvKernelSize; }

  // The horizontal pass, then the vertical pass over its results back into the bitmap; nothing
  // is written into the bitmap before every buffer has been allocated.
  void Render() override;

protected:
  void ProcessPixel() override {}
  void InitializeScan() override;

private:
  int32_t FRadius = 0;
  int32_t FKernelSize = 1;
  float FInvKernelSize = 1.0f;
};

// The blur's arithmetic, on plain pixel grids. Each output channel is the mean of the 2r + 1
// pixels centred on it along the line, positions before the first pixel taking the first pixel
// and positions after the last taking the last: a running sum of 32-bit floats (exact integers
// up to radius 32895), times 1 / (2r + 1) rounded to float, the product rounded half to even and
// clamped to 0 … 255. Lines of any length, radius 0 included; nothing outside the line is read.
float KQBoxBlurInvKernelSize(int32_t radius);

// One line of n contiguous pixels, src into dst (n >= 1, radius >= 0; src and dst may not overlap).
void KQBoxBlurLine(const TKQColor* src, TKQColor* dst, int32_t n, int32_t radius, float invKernelSize);

// The whole blur of region (inclusive bounds inside the bitmap), in place: the horizontal pass,
// then the vertical pass over its results. When mask is given, a result is written only where
// the mask has a pixel at the same position whose red channel is above 0; elsewhere the bitmap
// keeps its pixel. Pixels outside the region are neither read nor written. The working memory
// (2r + 2 rows of the region at most, and one row of sums) is allocated before anything is
// written, so a refusal ("Out of Memory") leaves the bitmap as it was.
void KQBoxBlurRegion(TKQCustomBitmap& bitmap, const TKQRect& region, int32_t radius, float invKernelSize,
                     const TKQCustomBitmap* mask);
