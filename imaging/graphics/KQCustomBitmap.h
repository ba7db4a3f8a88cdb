#pragma once
// The bitmap class: its storage core is a grid of Width × Height TKQColor pixels, rows top-down,
// no padding between rows, at least 1 × 1.
#include <cstdint>

#include "KQColor.h"
#include "KQSystem.h"

struct TKQRect {
  int32_t Left;
  int32_t Top;
  int32_t Right;
  int32_t Bottom;
};

class TKQCustomBitmap {
public:
  // A 1 × 1 bitmap.
  TKQCustomBitmap();
  // New pixels are zero-filled (transparent black).
  TKQCustomBitmap(int32_t width, int32_t height);
  virtual ~TKQCustomBitmap();

  TKQCustomBitmap(const TKQCustomBitmap&) = delete;
  TKQCustomBitmap& operator=(const TKQCustomBitmap&) = delete;

  // Takes the absolute values (a 0 becomes 1); the same size keeps pixels and clipping. A size
  // that cannot be allocated raises "Out of Memory" and leaves the bitmap as it was.
  virtual void SetSize(int32_t width, int32_t height);

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int32_t MaxWidth() const { return FMaxWidth; }
  int32_t MaxHeight() const { return FMaxHeight; }
  int64_t Size() const { return FSize; }
  int64_t MaxSize() const { return FMaxSize; }
  int32_t CenterX() const { return FCenterX; }
  int32_t CenterY() const { return FCenterY; }
  int32_t LineSize() const { return FLineSize; }

  bool Clipping() const { return FClipping; }
  void SetClipping(bool on) { FClipping = on; }
  const TKQRect& ClipRect() const { return FClipRect; }
  void SetClipRect(const TKQRect& r) { FClipRect = r; }

  // Unchecked: the caller guarantees 0 <= y <= MaxHeight.
  TKQColor* GetScanLine(int32_t y) { return FPixels.get() + FLineOffsets[y]; }
  const TKQColor* GetScanLine(int32_t y) const { return FPixels.get() + FLineOffsets[y]; }
  TKQColor* Pixels() { return FPixels.get(); }
  const TKQColor* Pixels() const { return FPixels.get(); }
  // Pixel index of the start of row y (y × Width).
  int64_t LineOffset(int32_t y) const { return FLineOffsets[y]; }

  // Checked against ClipRect when Clipping is on, else against the bitmap.
  bool InBounds(int32_t x, int32_t y) const;
  TKQColor* GetPixelPtr(int32_t x, int32_t y);
  TKQColor GetPixel(int32_t x, int32_t y) const;
  void SetPixel(int32_t x, int32_t y, TKQColor color);
  // x and y wrapped into the bitmap when past its right or bottom edge; x, y >= 0.
  TKQColor GetPixelCycle(int32_t x, int32_t y) const;

  // Every pixel, ignoring Clipping.
  void Clear(TKQColor color);

protected:
  // Called at the end of every SetSize that changed the size (palette plane, change notification).
  virtual void SizeChanged() {}

private:
  int32_t FHeight = 0;
  int32_t FWidth = 0;
  KQBuffer<TKQColor> FPixels;
  KQBuffer<int64_t> FLineOffsets;
  int32_t FMaxHeight = 0;
  int32_t FMaxWidth = 0;
  int64_t FSize = 0;
  int64_t FMaxSize = 0;
  int32_t FCenterX = 0;
  int32_t FCenterY = 0;
  int32_t FLineSize = 0;
  bool FClipping = false;
  TKQRect FClipRect{0, 0, 0, 0};
};
