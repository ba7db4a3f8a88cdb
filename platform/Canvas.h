#pragma once
// The drawing surface of a window panel, as the bitmaps see it: it takes rows of 32-bit pixels
// (bytes blue, green, red, alpha), top row first, at an integer position, either copied as they
// are or blended over what is there. The surface itself is opaque: what it shows has no alpha.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Color.h"

enum class TBrushStyle { bsSolid, bsClear };

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = TBrushStyle::bsSolid;
};

class TCanvas {
public:
  virtual ~TCanvas() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // Brackets a sequence of drawing calls; the calls nest.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

  TBrush& Brush() { return FBrush; }
  const TBrush& Brush() const { return FBrush; }

  // Paints the whole surface with the brush colour; does nothing when the brush style is clear.
  void Erase();

  // Puts width × height pixels with their top-left corner at (x, y); rows start strideBytes
  // apart. Whatever falls outside the surface is dropped (x and y may be negative).
  // alphaBlend false: each pixel's blue, green and red replace the surface's (alpha ignored).
  // alphaBlend true: premultiplied source-over, channel = src + dst × (255 − srcAlpha) / 255,
  // rounded to nearest. A colour above its alpha is not premultiplied; what such a pixel shows is
  // the surface's own, always within 0..255 (the memory canvas saturates the sum).
  // Raises Exception when strideBytes is smaller than a row of width pixels.
  void DrawBits(int x, int y, int width, int height, const uint8_t* bgraTopDown, int strideBytes,
                bool alphaBlend);

protected:
  // The part of the surface to fill, already clipped to it: non-empty, inside the surface.
  virtual void FillRect(int x, int y, int width, int height, TColor color) = 0;
  // The pixels to put, already clipped: bits points at the first visible source pixel.
  virtual void PutBits(int x, int y, int width, int height, const uint8_t* bits, int strideBytes,
                       bool alphaBlend) = 0;

private:
  TBrush FBrush;
};

// A surface in memory, for tests and off-screen use. Its pixels start black.
class TMemoryCanvas : public TCanvas {
public:
  // Negative sizes count as 0.
  TMemoryCanvas(int width, int height);

  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }
  void Lock() override { ++FLockDepth; }
  void Unlock() override { --FLockDepth; }

  // The value blue + green × 2^8 + red × 2^16 + alpha × 2^24 of the pixel; alpha is always 255.
  // The caller guarantees 0 <= x < Width and 0 <= y < Height.
  uint32_t Pixel(int x, int y) const;
  // Rows top-down, Width × 4 bytes each, no padding.
  const uint8_t* Bits() const { return FBits.data(); }

  // Locks minus unlocks so far (negative after an unlock too many).
  int LockDepth() const { return FLockDepth; }
  // Erase and drawing calls made while the canvas was not locked.
  int UnlockedDraws() const { return FUnlockedDraws; }

protected:
  void FillRect(int x, int y, int width, int height, TColor color) override;
  void PutBits(int x, int y, int width, int height, const uint8_t* bits, int strideBytes,
               bool alphaBlend) override;

private:
  uint8_t* Row(int y) { return FBits.data() + static_cast<size_t>(y) * static_cast<size_t>(FWidth) * 4u; }
  void CountDraw() {
    if (FLockDepth == 0) ++FUnlockedDraws;
  }

  int FWidth;
  int FHeight;
  std::vector<uint8_t> FBits;
  int FLockDepth = 0;
  int FUnlockedDraws = 0;
};
