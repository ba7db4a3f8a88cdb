/*
 * Checks nearest-pixel resizing from the index map up to the bitmap's own Stretch. The map tells
 * which source column or row each target position samples; KQStretchPixels is then compared with
 * such maps, using pixels that carry their own coordinates so that a wrong sample shows where it
 * came from. Fitting to an aspect ratio is tested alone and again through Stretch. The last tests
 * cover what Stretch does to the bitmap around its pixels: size, flags, mask, notifications and
 * refused sizes.
 */
#include "KQBitmapTransformations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KQBitmap.h"
#include "ThreadsGuard.h"
#include "platform/Exception.h"

namespace {

// One pair of sizes with the indices expected at either end of the map; an empty list checks
// nothing.
struct MapCase {
  int32_t source, target;
  std::vector<int32_t> head;  // the first target positions
  std::vector<int32_t> tail;  // the last target positions
};

TEST(StretchMap, SourceIndicesOfKnownSizes) {
  // The values fit i * (source - 1) / (target - 1) rounded half to even, so first and last pixels
  // map onto each other. From 3 to 5 the step is 0.5: 0, 0.5, 1, 1.5, 2 become 0, 0, 1, 2, 2.
  const MapCase cases[] = {
      {256, 512, {0, 0, 1, 1, 2, 2}, {254, 254, 255, 255}},
      {1024, 512, {0, 2, 4, 6}, {1013, 1015, 1017, 1019, 1021, 1023}},
      {3, 5, {0, 0, 1, 2, 2}, {}},
      {4, 3, {0, 2, 3}, {}},
      {7, 1, {0}, {}},
      {1, 4, {0, 0, 0, 0}, {}},
  };
  for (const MapCase& c : cases) {
    const std::vector<int32_t> map = KQStretchSourceIndices(c.source, c.target);
    ASSERT_EQ(map.size(), size_t(c.target)) << c.source << " -> " << c.target;
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(map[i], c.head[i]) << c.source << " -> " << c.target << " at " << i;
    for (size_t i = 0; i < c.tail.size(); ++i)
      EXPECT_EQ(map[map.size() - c.tail.size() + i], c.tail[i]) << c.source << " -> " << c.target;
  }
}

// The step is 255 / 511, slightly under a half, so position 1 lies at 0.499 and rounds down to 0,
// while position 510 lies at 254.501 and rounds up to 255.
TEST(StretchMap, DoublingRepeatsEverySourceColumnTwice) {
  const std::vector<int32_t> map = KQStretchSourceIndices(256, 512);
  for (int32_t i = 0; i < 512; ++i) EXPECT_EQ(map[size_t(i)], i / 2) << i;
}

TEST(StretchMap, StaysInsideHugeSources) {
  // The float position passes the source's end; the clamp brings it back.
  const std::vector<int32_t> map = KQStretchSourceIndices(INT32_MAX, 3);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[2], INT32_MAX - 1);
}

// Spreads the low and high bytes of both coordinates over the four channels, so sides above 256
// stay distinct: x = 300 is stored as 44 and 1.
TKQColor Tag(int32_t x, int32_t y) { return TKQColor::Create(uint8_t(x), uint8_t(y), uint8_t(x >> 8), uint8_t(y >> 8)); }

TEST(StretchPixels, EnlargingMakesTwoByTwoBlocksUpToTheLastRowAndColumn) {
  TKQCustomBitmap source(256, 256);
  for (int32_t y = 0; y < 256; ++y)
    for (int32_t x = 0; x < 256; ++x) source.SetPixel(x, y, Tag(x, y));
  TKQCustomBitmap target(512, 512);
  KQStretchPixels(source, target);
  for (int32_t y = 0; y < 512; ++y)
    for (int32_t x = 0; x < 512; ++x) ASSERT_EQ(target.GetPixel(x, y), Tag(x / 2, y / 2)) << x << ", " << y;
}

TEST(StretchPixels, RowsAndColumnsFollowTheirOwnSteps) {
  TKQCustomBitmap source(4, 3);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) source.SetPixel(x, y, Tag(x, y));
  TKQCustomBitmap target(3, 5);  // columns 0, 2, 3; rows 0, 0, 1, 2, 2
  KQStretchPixels(source, target);
  const int32_t cols[] = {0, 2, 3};
  const int32_t rows[] = {0, 0, 1, 2, 2};
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(target.GetPixel(x, y), Tag(cols[x], rows[y])) << x << ", " << y;
}

// On the pool's threads the rows are shared out: each still samples its own source row.
TEST(StretchPixels, AnyThreadCountSamplesTheSameRows) {
  TKQCustomBitmap source(301, 203);
  for (int32_t y = 0; y < 203; ++y)
    for (int32_t x = 0; x < 301; ++x) source.SetPixel(x, y, Tag(x, y));
  // The maps are computed once, outside the loop, and serve as the reference for all thread
  // counts.
  const std::vector<int32_t> cols = KQStretchSourceIndices(301, 517), rows = KQStretchSourceIndices(203, 389);
  for (const unsigned spare : {0u, 1u, 6u}) {
    const TThreadsGuard threads(spare, 1);
    TKQCustomBitmap target(517, 389);
    KQStretchPixels(source, target);
    for (int32_t y = 0; y < 389; ++y)
      for (int32_t x = 0; x < 517; ++x)
        ASSERT_EQ(target.GetPixel(x, y), Tag(cols[size_t(x)], rows[size_t(y)])) << spare << ": " << x << ", " << y;
  }
}

// A target side of 1 has no step, as target - 1 would be a division by zero, so it takes index 0.
// The two rows of the column still reach both ends of the source, rows 0 and 3.
TEST(StretchPixels, SingleRowAndColumnTargetsSampleTheFirst) {
  TKQCustomBitmap source(5, 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) source.SetPixel(x, y, Tag(x, y));
  TKQCustomBitmap row(3, 1);
  KQStretchPixels(source, row);
  EXPECT_EQ(row.GetPixel(0, 0), Tag(0, 0));
  EXPECT_EQ(row.GetPixel(2, 0), Tag(4, 0));
  TKQCustomBitmap column(1, 2);
  KQStretchPixels(source, column);
  EXPECT_EQ(column.GetPixel(0, 0), Tag(0, 0));
  EXPECT_EQ(column.GetPixel(0, 1), Tag(0, 3));
}

TEST(FitAspectRatio, Cases) {
  struct Case {
    int32_t sw, sh, tw, th, ew, eh;
  };
  // The computed side is cut, not rounded: 3 * 512 / 1000 = 1.536 gives 1. It may even reach 0, as
  // in the last case, so a caller has to deal with an empty side itself.
  const Case cases[] = {
      {400, 200, 512, 512, 512, 256},
      {200, 400, 512, 512, 256, 512},
      {300, 300, 512, 400, 400, 400},
      {300, 300, 512, 512, 512, 512},  // a tie keeps the height and recomputes the width
      {1000, 3, 512, 512, 512, 1},
      {3, 1000, 512, 512, 1, 512},
      {1, 400, 512, 512, 512, 512},    // sources of a side 1 or less leave the request alone
      {400, 0, 512, 512, 512, 512},
      {2, INT32_MAX, INT32_MAX, 7, 0, 7},
  };
  for (const Case& c : cases) {
    // Width and height go in as the requested box and come back as the fitted size, hence the
    // fresh copies for each case.
    int32_t w = c.tw, h = c.th;
    TKQBitmapTransformations::FitAspectRatio(c.sw, c.sh, w, h);
    EXPECT_EQ(w, c.ew) << c.sw << " x " << c.sh << " into " << c.tw << " x " << c.th;
    EXPECT_EQ(h, c.eh) << c.sw << " x " << c.sh << " into " << c.tw << " x " << c.th;
  }
}

void Fill(TKQBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) b.SetPixel(x, y, Tag(x, y));
}

TEST(Stretch, ResizesTheBitmapInPlace) {
  TKQBitmap b(256, 256);
  Fill(b);
  b.Transformation().Stretch(512, 512, false);
  ASSERT_EQ(b.Width(), 512);
  ASSERT_EQ(b.Height(), 512);
  // Steps of 7 and 5 hit odd and even positions alike. They miss column 511, so the last corner is
  // checked separately.
  for (int32_t y = 0; y < 512; y += 7)
    for (int32_t x = 0; x < 512; x += 5) ASSERT_EQ(b.GetPixel(x, y), Tag(x / 2, y / 2)) << x << ", " << y;
  EXPECT_EQ(b.GetPixel(511, 511), Tag(255, 255));
  EXPECT_EQ(b.ImageDescription().Width(), 512);
}

TEST(Stretch, CurrentSizeChangesNothing) {
  TKQBitmap b(5, 4);
  Fill(b);
  // An unchanged pixel address shows that the storage was not replaced, not merely that the
  // colours are equal.
  const TKQColor* before = b.Pixels();
  int notified = 0;
  b.SetOnNotifyChange([&](TObject*) { ++notified; });
  b.Transformation().Stretch(5, 4, false);
  b.Transformation().Stretch(5, 4, true);
  EXPECT_EQ(b.Pixels(), before);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(b.GetPixel(4, 3), Tag(4, 3));
}

TEST(Stretch, KeepAspectRatio) {
  struct Case {
    int32_t sw, sh, tw, th, ew, eh;
  };
  const Case cases[] = {{400, 200, 512, 512, 512, 256}, {200, 400, 512, 512, 256, 512}, {300, 300, 512, 400, 400, 400},
                        {2000, 2, 512, 512, 512, 1}};  // fitting to no row at all keeps one
  for (const Case& c : cases) {
    TKQBitmap b(c.sw, c.sh);
    b.Transformation().Stretch(c.tw, c.th, true);
    EXPECT_EQ(b.Width(), c.ew) << c.sw << " x " << c.sh;
    EXPECT_EQ(b.Height(), c.eh) << c.sw << " x " << c.sh;
  }
}

TEST(Stretch, SizesOfZeroOrLessAreRefused) {
  const int32_t sizes[][2] = {{0, 512}, {512, 0}, {-3, 512}, {512, INT32_MIN}};
  for (const auto& s : sizes) {
    TKQBitmap b(4, 4);
    Fill(b);
    try {
      b.Transformation().Stretch(s[0], s[1], false);
      ADD_FAILURE() << s[0] << " x " << s[1];
    } catch (const Exception& e) {
      // The whole message is compared, so its wording and the order of the two sizes are fixed by
      // this test.
      EXPECT_EQ(std::string(e.what()), "Stretch : dimensions invalides (" + std::to_string(s[0]) + " x " + std::to_string(s[1]) + ")");
    }
    // The refusal must come before anything is resized, which leaves the old size and pixels.
    EXPECT_EQ(b.Width(), 4);
    EXPECT_EQ(b.GetPixel(3, 3), Tag(3, 3));
  }
}

// The mask has to follow the picture to 3 x 5: a mask that kept 8 x 8 would no longer line up with
// the pixels.
TEST(Stretch, KeepsThePremultipliedFlagAndTheMaskInUse) {
  TKQBitmap b(8, 8);
  b.SetPremultiplied(true);
  b.SetMask(std::make_unique<TKQBitmap>(8, 8));
  b.SetUseMask(true);
  b.Transformation().Stretch(3, 5, false);
  EXPECT_TRUE(b.Premultiplied());
  EXPECT_TRUE(b.UseMask());
  EXPECT_EQ(b.Mask()->Width(), 3);
  EXPECT_EQ(b.Mask()->Height(), 5);
}

} // namespace
