/*
 * Clips drawing requests to the surface and, for the memory canvas, carries them out on a byte
 * buffer. Erase and DrawBits hand FillRect and PutBits only non-empty rectangles inside the
 * surface, so the memory versions check no bounds. A new caller of either must clip first.
 */
#include "platform/Canvas.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteOrder.h"
#include "platform/Exception.h"

void TCanvas::Erase() {
  if (FBrush.Style == TBrushStyle::bsClear || Width() <= 0 || Height() <= 0) return;
  // Resolved first because the memory canvas paints the low three bytes as they are: a system
  // colour's index would show as red.
  FillRect(0, 0, Width(), Height(), ColorToRGB(FBrush.Color));
}

void TCanvas::DrawBits(int x, int y, int width, int height, const uint8_t* bgraTopDown, int strideBytes,
                       bool alphaBlend) {
  if (width <= 0 || height <= 0 || bgraTopDown == nullptr) return;
  // Tested before clipping, so a short stride raises even when the picture lies wholly outside.
  if (static_cast<int64_t>(strideBytes) < static_cast<int64_t>(width) * 4)
    throw Exception("DrawBits : le pas des lignes est plus petit qu'une ligne de pixels");
  // 64-bit edges: x + width may not fit an int.
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(int64_t(x) + width, Width());
  const int64_t bottom = std::min<int64_t>(int64_t(y) + height, Height());
  if (left >= right || top >= bottom) return;
  // With x = -3 and y = -2, this skips two strides and 12 bytes.
  const uint8_t* first = bgraTopDown + (top - y) * int64_t(strideBytes) + (left - x) * 4;
  PutBits(int(left), int(top), int(right - left), int(bottom - top), first, strideBytes, alphaBlend);
}

TMemoryCanvas::TMemoryCanvas(int width, int height)
    : FWidth(std::max(width, 0)), FHeight(std::max(height, 0)) {
  FBits.assign(static_cast<size_t>(FWidth) * static_cast<size_t>(FHeight) * 4u, 0);
  // Zeroed pixels have alpha 0; this makes them opaque black.
  for (size_t i = 3; i < FBits.size(); i += 4) FBits[i] = 255;
}

uint32_t TMemoryCanvas::Pixel(int x, int y) const {
  const uint8_t* p = FBits.data() + (static_cast<size_t>(y) * static_cast<size_t>(FWidth) + static_cast<size_t>(x)) * 4u;
  return LoadLE32(p);
}

void TMemoryCanvas::FillRect(int x, int y, int width, int height, TColor color) {
  CountDraw();
  const uint8_t px[4] = {uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color), 255};
  for (int j = y; j < y + height; ++j) {
    uint8_t* d = Row(j) + size_t(x) * 4u;
    for (int i = 0; i < width; ++i, d += 4) std::memcpy(d, px, 4);
  }
}

void TMemoryCanvas::PutBits(int x, int y, int width, int height, const uint8_t* bits, int strideBytes,
                            bool alphaBlend) {
  CountDraw();
  for (int j = 0; j < height; ++j) {
    const uint8_t* s = bits + int64_t(j) * strideBytes;
    uint8_t* d = Row(y + j) + size_t(x) * 4u;
    for (int i = 0; i < width; ++i, s += 4, d += 4) {
      if (alphaBlend) {
        // The source is already multiplied by its alpha, so only the surface is scaled: 100 with
        // alpha 128 over 200 gives 100 + 100 = 200.
        const unsigned keep = 255u - s[3];
        for (int c = 0; c < 3; ++c) {
          // d × keep / 255 never lies halfway between two integers, so +127 rounds it exactly.
          const unsigned v = s[c] + (d[c] * keep + 127u) / 255u;
          // Without the limit, 255 with alpha 0 over 10 would make 265 and wrap to 9.
          d[c] = uint8_t(std::min(v, 255u));
        }
      } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
      // The surface is opaque: source-over onto alpha 255 stays 255.
      d[3] = 255;
    }
  }
}
