/*
 * Runs a colour-inverting scanner over small bitmaps to pin down how Render walks them. Render
 * takes its region from the clip rectangle, repeats it for the pass count and calls ProcessPixel
 * where the mask lets a pixel through, writing either straight into the bitmap or into a buffer
 * handed over at the end. Clipping must survive the scan, and a buffered scan that throws must
 * leave the pixels alone.
 */
#include "KQCustomBitmapScanner.h"

#include <gtest/gtest.h>

#include "KQBitmap.h"
#include "platform/Exception.h"

namespace {

// Writes the inverted source pixel and counts what it is shown.
class TInvertScanner : public TKQCustomBitmapScanner {
public:
  using TKQCustomBitmapScanner::TKQCustomBitmapScanner;
  int Pixels = 0;
  int Lines = 0;
  int FailAt = -1;

protected:
  void ProcessPixel() override {
    // The count is compared before it grows, so FailAt = 5 throws on the sixth pixel and the
    // default -1 never matches.
    if (Pixels++ == FailAt) throw Exception("stop");
    EXPECT_EQ(FSourcePixel, FBitmap->GetScanLine(FCurrentY) + FCurrentX);
    // Copied before the write, because in a direct scan the destination can be the very pixel
    // being read.
    const TKQColor s = *FSourcePixel;
    *FDestPixel = TKQColor{uint8_t(~s.Blue), uint8_t(~s.Green), uint8_t(~s.Red), s.Alpha};
  }
  void NextLine() override { ++Lines; }
};

TKQColor Tag(int32_t x, int32_t y) { return TKQColor::Create(uint8_t(x * 10), uint8_t(y * 10), 7, 200); }
TKQColor Inverted(TKQColor c) { return TKQColor{uint8_t(~c.Blue), uint8_t(~c.Green), uint8_t(~c.Red), c.Alpha}; }

void Fill(TKQBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) b.SetPixel(x, y, Tag(x, y));
}

TEST(BitmapScanner, WholeBitmapRegionValues) {
  TKQBitmap b(6, 4);
  TInvertScanner scan(b, true);
  scan.Render();
  // Region bounds are inclusive, so the last index is 3 × 6 + 5 = 23. The rows follow each other
  // without a gap, and NextLine is then not called.
  EXPECT_EQ(scan.Region(), (TKQRect{0, 0, 5, 3}));
  EXPECT_EQ(scan.RegionLastX(), 5);
  EXPECT_EQ(scan.RegionLastY(), 3);
  EXPECT_EQ(scan.RegionLastIndex(), 23);
  EXPECT_EQ(scan.RowSkip(), 0);
  EXPECT_EQ(scan.Pixels, 24);
  EXPECT_EQ(scan.Lines, 0);
}

TEST(BitmapScanner, DirectAndBufferedWritesGiveTheSameResult) {
  for (bool direct : {true, false}) {
    TKQBitmap b(5, 5);
    Fill(b);
    b.SetClipping(true);
    b.SetClipRect({1, 2, 3, 3});
    int notified = 0;
    b.SetOnNotifyChange([&](TObject*) { ++notified; });
    TInvertScanner scan(b, direct);
    scan.Render();
    EXPECT_EQ(notified, 1) << direct;  // the buffer's Assign included
    EXPECT_EQ(scan.RowSkip(), 2);
    EXPECT_EQ(scan.Lines, 2);
    EXPECT_TRUE(b.Clipping());
    EXPECT_EQ(b.ClipRect(), (TKQRect{1, 2, 3, 3}));
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        const bool inside = x >= 1 && x <= 3 && y >= 2 && y <= 3;
        // The buffer starts transparent: outside the region a buffered scan leaves transparent black.
        const TKQColor expected = inside ? Inverted(Tag(x, y)) : direct ? Tag(x, y) : clrTransparent;
        // GetPixel answers transparent outside the clip rectangle, so clipping goes off before the
        // whole grid is read, after the checks that the scan kept it.
        b.SetClipping(false);
        EXPECT_EQ(b.GetPixel(x, y), expected) << direct << " at " << x << ", " << y;
      }
  }
}

TEST(BitmapScanner, PassesAndMask) {
  TKQBitmap b(4, 3);
  Fill(b);
  auto mask = std::make_unique<TKQBitmap>(3, 3);  // narrower than the bitmap: column 3 is never let through
  // Green and blue are 255 throughout, so red alone separates the diagonal, which is let through,
  // from the rest.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 3; ++x) mask->SetPixel(x, y, TKQColor::Create(x == y ? 255 : 0, 255, 255));
  b.SetMask(std::move(mask));
  b.SetUseMask(true);
  TInvertScanner scan(b, true);
  scan.SetPassCount(3);
  scan.Render();
  // Three passes over three diagonal pixels. An odd number of inversions equals a single one, so
  // the diagonal ends inverted; an even pass count would restore it.
  EXPECT_EQ(scan.Pixels, 9);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(b.GetPixel(x, y), x == y ? Inverted(Tag(x, y)) : Tag(x, y)) << x << ", " << y;
}

TEST(BitmapScanner, FailedBufferedScanLeavesTheBitmap) {
  TKQBitmap b(4, 4);
  Fill(b);
  TInvertScanner scan(b, false);
  scan.FailAt = 5;
  EXPECT_THROW(scan.Render(), Exception);
  EXPECT_EQ(b.UpdateCount(), 0);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(b.GetPixel(x, y), Tag(x, y));
}

} // namespace
