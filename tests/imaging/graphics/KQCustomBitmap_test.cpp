/*
 * Pins down the pixel grid under the other bitmaps: its derived sizes, how SetSize treats odd or
 * refused requests, and which accessors respect the bounds. GetPixel, SetPixel and GetPixelPtr
 * check coordinates against the grid and, while clipping is on, the clip rectangle; GetPixelCycle
 * wraps them instead, and Clear ignores clipping.
 */
#include "KQCustomBitmap.h"

#include <gtest/gtest.h>

#include "CeilingGuard.h"
#include "KQSystem.h"
#include "platform/Exception.h"

namespace {

TEST(PixelGrid, Geometry256) {
  TKQCustomBitmap b(256, 256);
  // Size counts bytes, 256 × 256 × 4, while MaxSize is the last pixel index, 65536 - 1. LineSize
  // is in bytes too, but LineOffset counts pixels, which is why it can be added to Pixels().
  EXPECT_EQ(b.Size(), 262144);
  EXPECT_EQ(b.MaxSize(), 65535);
  EXPECT_EQ(b.CenterX(), 127);
  EXPECT_EQ(b.LineSize(), 1024);
  EXPECT_EQ(b.LineOffset(3), 768);
  EXPECT_EQ(b.GetScanLine(3), b.Pixels() + 768);
  EXPECT_FALSE(b.Clipping());
  EXPECT_EQ(b.ClipRect().Right, 255);
}

TEST(PixelGrid, CentreValues) {
  const int32_t widths[] = {1, 2, 3, 4, 5};
  // Half the width, rounded down, minus 1: width 5 gives 2 - 1 = 1, and width 1 gives -1, which
  // lies outside the grid.
  const int32_t centres[] = {-1, 0, 0, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TKQCustomBitmap(widths[i], 1).CenterX(), centres[i]);
}

TEST(PixelGrid, NewPixelsAreCleared) {
  TKQCustomBitmap b(7, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(b.GetPixel(x, y), clrTransparent);
}

TEST(PixelGrid, SetSizeAbsoluteAndSameSizeKeepsPixels) {
  TKQCustomBitmap b;
  EXPECT_EQ(b.Width(), 1);
  // A negative size counts by its absolute value and 0 becomes 1.
  b.SetSize(-5, 0);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 1);
  b.SetPixel(4, 0, TKQColor::Create(1, 2, 3));
  b.SetClipping(true);
  b.SetClipRect({1, 0, 2, 0});
  // Asking for the current size changes nothing, so both the clip rectangle and the pixels must
  // survive it.
  b.SetSize(5, 1);
  EXPECT_EQ(b.ClipRect().Right, 2);
  b.SetClipping(false);
  EXPECT_EQ(b.GetPixel(4, 0), TKQColor::Create(1, 2, 3));
}

TEST(PixelGrid, RefusedSizeKeepsThePreviousGrid) {
  TKQCustomBitmap b(3, 2);
  b.SetPixel(2, 1, TKQColor::Create(9, 8, 7));
  // The absolute value of INT32_MIN does not fit an int32_t. The last two overflow in bytes:
  // 2000000000 squared is 4 × 10^18, which fits a signed 64-bit value, but four times that does
  // not.
  const int32_t sizes[][2] = {{INT32_MIN, 1}, {1, INT32_MIN}, {INT32_MAX, INT32_MAX}, {2000000000, 2000000000}};
  for (const auto& s : sizes) {
    try {
      b.SetSize(s[0], s[1]);
      FAIL() << s[0] << " x " << s[1];
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Out of Memory");
    }
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 2);
    EXPECT_EQ(b.GetPixel(2, 1), TKQColor::Create(9, 8, 7));
  }
}

TEST(PixelGrid, CeilingRefusesLargeRequests) {
  const CeilingGuard ceiling(1 << 20);
  TKQCustomBitmap b(10, 10);
  // 1024 × 1024 pixels take 4 MiB against a ceiling of 1 MiB; 256 × 256 take 256 KiB and pass.
  EXPECT_THROW(b.SetSize(1024, 1024), Exception);
  EXPECT_NO_THROW(b.SetSize(256, 256));
}

TEST(PixelGrid, CheckedAccess) {
  TKQCustomBitmap b(4, 4);
  b.Clear(TKQColor::Create(5, 5, 5));
  EXPECT_EQ(b.GetPixel(-1, 0), clrTransparent);
  EXPECT_EQ(b.GetPixel(4, 0), clrTransparent);
  EXPECT_EQ(b.GetPixelPtr(0, 4), nullptr);
  b.SetPixel(-1, -1, TKQColor::Create(1, 1, 1)); // dropped
  b.SetClipping(true);
  b.SetClipRect({2, 2, 3, 3});
  EXPECT_EQ(b.GetPixel(1, 1), clrTransparent);
  EXPECT_EQ(b.GetPixel(2, 2), TKQColor::Create(5, 5, 5));
  b.SetClipRect({-10, -10, 100, 100}); // a clip rectangle larger than the grid never reaches outside it
  // Column 4 of row 0 has the same index as pixel (0, 1), so checking the index alone would accept
  // it; x must be checked by itself.
  EXPECT_EQ(b.GetPixelPtr(4, 0), nullptr);
}

TEST(PixelGrid, GetPixelCycleWraps) {
  TKQCustomBitmap b(5, 3);
  b.SetPixel(2, 0, TKQColor::Create(1, 2, 3));
  b.SetPixel(1, 2, TKQColor::Create(4, 5, 6));
  EXPECT_EQ(b.GetPixelCycle(b.Width() + 2, 0), TKQColor::Create(1, 2, 3));
  EXPECT_EQ(b.GetPixelCycle(6, 5), TKQColor::Create(4, 5, 6));
}

TEST(PixelGrid, GetPixelCycleTakesAnyCoordinates) {
  TKQCustomBitmap b(5, 3);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) b.SetPixel(x, y, TKQColor::Create(uint8_t(x), uint8_t(y), 7));
  // The bitmap repeats in every direction: the floor modulo, computed in 64 bits.
  const auto expected = [](int64_t x, int64_t y) {
    return TKQColor::Create(uint8_t(((x % 5) + 5) % 5), uint8_t(((y % 3) + 3) % 3), 7);
  };
  for (int32_t y = -7; y <= 7; ++y)
    for (int32_t x = -11; x <= 11; ++x) EXPECT_EQ(b.GetPixelCycle(x, y), expected(x, y)) << x << "," << y;
  // The extremes catch wrapping that negates its input, which overflows for INT32_MIN. Here
  // -2147483648 % 5 is -3, and adding 5 gives column 2.
  for (const int32_t v : {INT32_MIN, INT32_MIN + 1, -1, INT32_MAX})
    for (const int32_t w : {INT32_MIN, 0, INT32_MAX}) {
      EXPECT_EQ(b.GetPixelCycle(v, w), expected(v, w)) << v << "," << w;
      EXPECT_EQ(b.GetPixelCycle(w, v), expected(w, v)) << w << "," << v;
    }
}

TEST(PixelGrid, ClearFillsEveryPixel) {
  TKQCustomBitmap b(7, 5);
  const TKQColor c = TKQColor::Create(10, 20, 30, 40);
  b.SetClipping(true);
  b.SetClipRect({1, 1, 1, 1});
  b.Clear(c);
  b.SetClipping(false);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(b.GetPixel(x, y), c);
}

} // namespace
