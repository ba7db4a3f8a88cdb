#pragma once
// The frame of per-pixel filters: a scan over a region of the bitmap (its ClipRect when Clipping
// is on, else all of it), inside one update bracket, writing either into the bitmap itself or
// into a buffer (transparent black at the start) whose pixels replace the bitmap's at the end.
#include <cstdint>
#include <memory>

#include "KQCustomBitmap.h"
#include "KQCustomOwnerBitmap.h"

class TKQCustomBitmapScanner : public TKQCustomOwnerBitmap {
public:
  TKQCustomBitmapScanner(TKQBitmap& bitmap, bool directWrite);
  ~TKQCustomBitmapScanner() override;

  // A whole scan: InitializeScan, the per-pixel work, FinalizeScan. When the work fails, the
  // buffer is dropped and the update bracket closed before the exception goes on.
  virtual void Render();

  int32_t PassCount() const { return FPassCount; }
  void SetPassCount(int32_t count) { FPassCount = count; }
  bool DirectWrite() const { return FDirectWrite; }
  // Inclusive bounds of the pixels the scan covers; set by InitializeScan.
  const TKQRect& Region() const { return FRegion; }
  int32_t RegionLastX() const { return FRegionLastX; }
  int32_t RegionLastY() const { return FRegionLastY; }
  int64_t RegionLastIndex() const { return FRegionLastIndex; }
  int32_t RowSkip() const { return FRowSkip; }

protected:
  // The work on the pixel at (CurrentX, CurrentY): SourcePixel in the bitmap, DestPixel where
  // the result goes (the same pixel when writing directly), MaskPixel in the mask when one is in use.
  virtual void ProcessPixel() = 0;
  virtual void FinalizeScan();
  virtual void InitializeScan();
  // Called after each region row when the region is narrower than the bitmap.
  virtual void NextLine() {}

  // The bitmap's mask limits where results are written: UseMask is set and a Mask is assigned.
  // A mask pixel lets a result through when its red channel is above 0; positions outside the
  // mask let nothing through.
  bool MaskInUse() const;

  // Closes the scan after a failure: the buffer is dropped (never assigned half-written) and the
  // update bracket closed; raises nothing.
  void AbortScan() noexcept;

  std::unique_ptr<TKQBitmap> FBuffer;
  int32_t FPassCount = 1;
  TKQColor* FSourcePixel = nullptr;
  TKQColor* FDestPixel = nullptr;
  const TKQColor* FMaskPixel = nullptr;
  TKQRect FRegion{0, 0, -1, -1};
  int32_t FRegionLastX = -1;
  int32_t FRegionLastY = -1;
  int64_t FRegionLastIndex = -1;
  int32_t FRowSkip = 0;
  int32_t FCurrentX = 0;
  int32_t FCurrentY = 0;
  bool FDirectWrite;

private:
  void PointAt(int32_t x, int32_t y);
  bool FInUpdate = false;
};
