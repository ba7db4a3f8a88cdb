#pragma once
// The platform canvas on a QPainter: what a view panel hands to the bitmaps while it paints.
#include <QPainter>

#include "platform/Canvas.h"

class TQtCanvas : public TCanvas {
public:
  // The painter must stay active while the canvas is used; width and height are the surface's.
  TQtCanvas(QPainter& painter, int width, int height);

  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }
  // One thread paints: there is nothing to lock, only the bracket to keep.
  void Lock() override { ++FLockDepth; }
  void Unlock() override { --FLockDepth; }
  int LockDepth() const { return FLockDepth; }

protected:
  void FillRect(int x, int y, int width, int height, TColor color) override;
  void PutBits(int x, int y, int width, int height, const uint8_t* bits, int strideBytes,
               bool alphaBlend) override;

private:
  QPainter& FPainter;
  int FWidth;
  int FHeight;
  int FLockDepth = 0;
};

// The platform colour value (system colours resolved) as a Qt colour, and back.
QColor ToQColor(TColor color);
TColor FromQColor(const QColor& color);
