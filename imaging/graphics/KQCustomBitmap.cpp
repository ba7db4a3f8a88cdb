#include "KQCustomBitmap.h"

#include <algorithm>
#include <string>

#include "platform/Exception.h"
#include "platform/Log.h"

TKQCustomBitmap::TKQCustomBitmap() : TKQCustomBitmap(1, 1) {}

TKQCustomBitmap::TKQCustomBitmap(int32_t width, int32_t height) {
  SetSize(width, height);
  FClipping = false;
}

TKQCustomBitmap::~TKQCustomBitmap() = default;

void TKQCustomBitmap::SetSize(int32_t width, int32_t height) {
  // The smallest 32-bit value has no absolute value: refused like any size we cannot allocate.
  if (width == INT32_MIN || height == INT32_MIN) throw Exception("Out of Memory");
  int32_t w = width < 0 ? -width : width;
  int32_t h = height < 0 ? -height : height;
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  if (FPixels && w == FWidth && h == FHeight) return;

  const uint64_t pixelCount = uint64_t(w) * uint64_t(h); // below 2^62
  if (pixelCount > uint64_t(INT64_MAX) / 4) throw Exception("Out of Memory");
  const int64_t size = int64_t(pixelCount * 4);
  if (KQLog::Verbose()) {
    KQLog::Notice("TKQCustomBitmap.SetSize : " + std::to_string(w) + "x" + std::to_string(h));
    KQLog::Notice("TKQCustomBitmap.SetSize Buffer size : " + std::to_string(size));
  }
  // Allocate first: a refusal leaves the bitmap usable at its previous size.
  KQBuffer<TKQColor> pixels = KQAllocBuffer<TKQColor>(pixelCount);
  KQBuffer<int64_t> offsets = KQAllocBuffer<int64_t>(uint64_t(h));
  for (int32_t y = 0; y < h; ++y) offsets[y] = int64_t(y) * w;

  FPixels = std::move(pixels);
  FLineOffsets = std::move(offsets);
  FWidth = w;
  FHeight = h;
  FSize = size;
  FMaxWidth = w - 1;
  FMaxHeight = h - 1;
  FMaxSize = int64_t(w) * h - 1;
  FCenterX = (w >> 1) - 1;
  FCenterY = (h >> 1) - 1;
  FLineSize = int32_t(std::min<int64_t>(int64_t(w) * 4, INT32_MAX));
  FClipRect = TKQRect{0, 0, FMaxWidth, FMaxHeight};
  SizeChanged();
}

bool TKQCustomBitmap::InBounds(int32_t x, int32_t y) const {
  if (FClipping)
    return x >= FClipRect.Left && x <= FClipRect.Right && y >= FClipRect.Top && y <= FClipRect.Bottom &&
           x >= 0 && x <= FMaxWidth && y >= 0 && y <= FMaxHeight;
  return x >= 0 && x <= FMaxWidth && y >= 0 && y <= FMaxHeight;
}

TKQColor* TKQCustomBitmap::GetPixelPtr(int32_t x, int32_t y) {
  return InBounds(x, y) ? FPixels.get() + FLineOffsets[y] + x : nullptr;
}

TKQColor TKQCustomBitmap::GetPixel(int32_t x, int32_t y) const {
  return InBounds(x, y) ? FPixels[FLineOffsets[y] + x] : clrTransparent;
}

void TKQCustomBitmap::SetPixel(int32_t x, int32_t y, TKQColor color) {
  if (InBounds(x, y)) FPixels[FLineOffsets[y] + x] = color;
}

TKQColor TKQCustomBitmap::GetPixelCycle(int32_t x, int32_t y) const {
  if (KQLog::Verbose()) KQLog::Notice("GetPixelCycle : " + std::to_string(y));
  if (x > FMaxWidth) x %= FWidth;
  if (y > FMaxHeight) y %= FHeight;
  return FPixels[FLineOffsets[y] + x];
}

void TKQCustomBitmap::Clear(TKQColor color) {
  std::fill_n(FPixels.get(), int64_t(FWidth) * FHeight, color);
}
