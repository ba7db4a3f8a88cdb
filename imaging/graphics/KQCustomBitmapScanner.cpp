#include "KQCustomBitmapScanner.h"

#include <algorithm>
#include <cstring>

#include "KQBitmap.h"

TKQCustomBitmapScanner::TKQCustomBitmapScanner(TKQBitmap& bitmap, bool directWrite)
    : TKQCustomOwnerBitmap(bitmap), FDirectWrite(directWrite) {}

TKQCustomBitmapScanner::~TKQCustomBitmapScanner() = default;

bool TKQCustomBitmapScanner::MaskInUse() const { return FBitmap->UseMask() && FBitmap->Mask() != nullptr; }

void TKQCustomBitmapScanner::PointAt(int32_t x, int32_t y) {
  FCurrentX = x;
  FCurrentY = y;
  FSourcePixel = FBitmap->GetScanLine(y) + x;
  FDestPixel = FBuffer ? FBuffer->GetScanLine(y) + x : FSourcePixel;
  const TKQBitmap* mask = MaskInUse() ? FBitmap->Mask() : nullptr;
  FMaskPixel = mask && x <= mask->MaxWidth() && y <= mask->MaxHeight() ? mask->GetScanLine(y) + x : nullptr;
}

void TKQCustomBitmapScanner::InitializeScan() {
  TKQBitmap& b = *FBitmap;
  b.BeginUpdate();
  FInUpdate = true;
  // A clip rectangle is taken with inclusive bounds and kept inside the bitmap.
  if (b.Clipping()) {
    const TKQRect& c = b.ClipRect();
    FRegion = TKQRect{std::max(c.Left, 0), std::max(c.Top, 0), std::min(c.Right, b.MaxWidth()),
                      std::min(c.Bottom, b.MaxHeight())};
  } else {
    FRegion = TKQRect{0, 0, b.MaxWidth(), b.MaxHeight()};
  }
  const int64_t w = std::max<int64_t>(int64_t(FRegion.Right) - FRegion.Left + 1, 0);
  const int64_t h = std::max<int64_t>(int64_t(FRegion.Bottom) - FRegion.Top + 1, 0);
  FRegionLastX = int32_t(w - 1);
  FRegionLastY = int32_t(h - 1);
  FRegionLastIndex = w * h - 1;
  FRowSkip = int32_t(b.Width() - w);
  if (!FDirectWrite) {
    FBuffer = std::make_unique<TKQBitmap>(b.Width(), b.Height());  // zero-filled: clrTransparent
  }
  if (w > 0 && h > 0) PointAt(FRegion.Left, FRegion.Top);
}

void TKQCustomBitmapScanner::FinalizeScan() {
  if (!FDirectWrite && FBuffer) {
    // Only the pixels are the scan's result: the bitmap keeps its clipping, description, palette
    // and layers (an Assign of the buffer would reset them to a fresh bitmap's).
    if (FBuffer->Width() == FBitmap->Width() && FBuffer->Height() == FBitmap->Height())
      std::memcpy(FBitmap->Pixels(), FBuffer->Pixels(), size_t(FBitmap->Size()));
    else
      FBitmap->Assign(*FBuffer);
    FBuffer.reset();
  }
  if (FInUpdate) {
    FInUpdate = false;
    FBitmap->EndUpdate();
  }
}

void TKQCustomBitmapScanner::AbortScan() noexcept {
  FBuffer.reset();
  if (FInUpdate) {
    FInUpdate = false;
    try {
      FBitmap->EndUpdate();
    } catch (...) {
      // A failing change handler must not hide the failure that stopped the scan.
    }
  }
}

void TKQCustomBitmapScanner::Render() {
  try {
    InitializeScan();
    const TKQBitmap* mask = MaskInUse() ? FBitmap->Mask() : nullptr;
    for (int32_t pass = 0; pass < FPassCount; ++pass)
      for (int32_t y = FRegion.Top; y <= FRegion.Bottom; ++y) {
        // Row addresses once per row; the mask may be smaller than the bitmap.
        PointAt(FRegion.Left, y);
        const TKQColor* maskRow = mask && y <= mask->MaxHeight() ? mask->GetScanLine(y) : nullptr;
        const int32_t maskWidth = mask ? mask->Width() : 0;
        for (int32_t x = FRegion.Left; x <= FRegion.Right; ++x) {
          FCurrentX = x;
          if (mask) FMaskPixel = maskRow && x < maskWidth ? maskRow + x : nullptr;
          if (!mask || (FMaskPixel && FMaskPixel->Red > 0)) ProcessPixel();
          ++FSourcePixel;
          ++FDestPixel;
        }
        if (FRowSkip > 0) NextLine();
      }
  } catch (...) {
    AbortScan();
    throw;
  }
  FinalizeScan();
}
