#pragma once
// Blurs of a bitmap, in place: the box blur, a separable running-sum mean over all four channels
// with the picture's edges extended by repeating the border pixels.
#include <cstdint>
#include <memory>

#include "KQCustomBitmap.h"
#include "KQCustomOwnerBitmap.h"

// The blur's arithmetic, on plain pixel grids. Each output channel is the mean of the 2r + 1
// pixels centred on it along the line, positions before the first pixel taking the first pixel
// and positions after the last taking the last: a running sum of 32-bit floats (exact integers
// up to radius 32895), times 1 / (2r + 1) rounded to float, the product rounded half to even and
// clamped to 0 … 255. Lines of any length, radius 0 included; nothing outside the line is read.
float KQBoxBlurInvKernelSize(int32_t radius);

// One line of n contiguous pixels, src into dst (n >= 1, radius >= 0; src and dst may not overlap).
void KQBoxBlurLine(const TKQColor* src, TKQColor* dst, int32_t n, int32_t radius, float invKernelSize);

// The horizontal pass over the rows of region (inclusive bounds inside both grids, which have the
// same size): reads source, writes target; pixels outside the region are left alone.
void KQBoxBlurRows(const TKQCustomBitmap& source, TKQCustomBitmap& target, const TKQRect& region,
                   int32_t radius, float invKernelSize);

// The vertical pass over the columns of region. When mask is given, a result is written only
// where the mask has a pixel at the same position whose red channel is above 0.
void KQBoxBlurColumns(const TKQCustomBitmap& source, TKQCustomBitmap& target, const TKQRect& region,
                      int32_t radius, float invKernelSize, const TKQCustomBitmap* mask);
