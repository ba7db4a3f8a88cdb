/*
 * Checks the row-by-row ray lighting on small bitmaps whose results can be worked out by hand.
 * Rays enter a row at column 0, spaced one Step apart in height, sink one Step per column, and
 * light the pixel that stops them. The geometry tests pin down Step, Limit and the refused
 * parameters; the others pin down the hits a pixel receives and how each blend rule adds them to
 * the shadow grey. Where hand values would be unwieldy, the result is compared with the march
 * oracle or with a second run.
 */
#include "CastLightRays.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "RayMarchOracle.h"

namespace {

const TKQColor kGrey79 = TKQColor::Create(79, 79, 79, 255);

// Relief comes before ray height here, while CastLightRays takes the ray height first.
struct StepCase {
  float angle, HMax, rayMaxHeight;
  int32_t step, limit, rays;
};

// Step is 65280 / (HMax × tan angle), rounded: 30° with relief 100 gives 652.8 / 0.57735 = 1130.7,
// so 1131. Limit is rayMaxHeight × 65280 / HMax, here 130560.
TEST(LightMapGeometry, StepAndLimit) {
  const StepCase cases[] = {
      {45, 40, 400, 1632, 652800, 400},   {45, 255, 255, 256, 65280, 255},
      {89, 255, 10000, 4, 2560000, 640000}, {1, 1, 10000, 3739889, 652800000, 175},
      {30, 100, 200, 1131, 130560, 116},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.angle << " " << c.HMax << " " << c.rayMaxHeight);
    const int32_t step = LightMapStep(c.angle, c.HMax);
    const int32_t limit = LightMapLimit(c.rayMaxHeight, c.HMax);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(limit, c.limit);
    // The division rounds up because ray 0 starts at height 0 and a last partial Step still holds
    // a ray: 130560 / 1131 = 115.4 gives 116 rays.
    EXPECT_EQ((limit + step - 1) / step, c.rays);
  }
}

// Rows are angle, relief, ray height, hence the swapped b[2] and b[1] in the call.
TEST(LightMapGeometry, RefusesParametersThatCannotWork) {
  const float bad[][3] = {
      {90, 40, 400},   {0, 40, 400},     {-5, 40, 400},  {45, 0, 400},  {45, -1, 400},
      {89.99f, 1e6f, 400}, // step rounds to 0
      {1, 0.001f, 400},    // step beyond 32 bits
      {45, 1, 1e9f},       // limit beyond 32 bits
      {45, 40, 0},         // no ray at all
  };
  TKQCustomBitmap src(2, 2), res(2, 2);
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::Message() << b[0] << " " << b[1] << " " << b[2]);
    EXPECT_THROW(CastLightRays(src, res, 127, b[0], b[2], b[1], kGrey79, false, nullptr), ELightMapError);
  }
  // A result one column wider than the source is refused with the same exception.
  TKQCustomBitmap other(3, 2);
  EXPECT_THROW(CastLightRays(src, other, 127, 45, 400, 40, kGrey79, false, nullptr), ELightMapError);
}

struct FlatCase {
  bool expMode;
  uint8_t shadow;
  TKQColor light;
  uint8_t lit;
};

// One hit adds the light, capped at 255 (127 + 79 = 206), or in exponential mode closes a quarter
// of the gap: 127 + ((79 − 127) >> 2) = 115, and 0 + (255 >> 2) = 63.
TEST(LightMap, FlatRowGetsOneHitPerRay) {
  const FlatCase cases[] = {
      {false, 127, kGrey79, 206},
      {true, 127, kGrey79, 115},
      {false, 0, TKQColor::Create(255, 255, 255), 255},
      {true, 0, TKQColor::Create(255, 255, 255), 63},
  };
  for (const FlatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expMode << " " << int(c.shadow));
    TKQCustomBitmap src(512, 1), res(512, 1);
    src.Clear(TKQColor::Create(0, 0, 0, 255));
    CastLightRays(src, res, c.shadow, 45, 400, 40, c.light, c.expMode, nullptr);
    for (int x = 0; x < 512; ++x) {
      // Ray k starts k Steps up and reaches height 0 at column k, so 400 rays light columns 0 to
      // 399 once each and the rest keep the shadow grey.
      const uint8_t expected = x < 400 ? c.lit : c.shadow;
      ASSERT_EQ(res.GetPixel(x, 0), TKQColor::Create(expected, expected, expected, 255)) << x;
    }
  }
}

TEST(LightMap, TwoExponentialHitsGive111) {
  // A 1 × 1 peak catches both rays (Step 256, Limit 512): 63 after the first, 111 after the second.
  TKQCustomBitmap src(1, 1), res(1, 1);
  src.Clear(TKQColor::Create(255, 0, 0, 255));
  CastLightRays(src, res, 0, 45, 2, 255, TKQColor::Create(255, 255, 255), true, nullptr);
  EXPECT_EQ(res.GetPixel(0, 0), TKQColor::Create(111, 111, 111, 255));
  // Ray height 1 halves Limit to 256, which leaves a single ray.
  CastLightRays(src, res, 0, 45, 1, 255, TKQColor::Create(255, 255, 255), true, nullptr);
  EXPECT_EQ(res.GetPixel(0, 0), TKQColor::Create(63, 63, 63, 255));
}

TEST(LightMap, WallCastsAShadow) {
  TKQCustomBitmap src(64, 1), res(64, 1);
  src.Clear(TKQColor::Create(0, 0, 0, 255));
  src.SetPixel(10, 0, TKQColor::Create(255, 0, 0, 255));
  CastLightRays(src, res, 127, 45, 400, 40, kGrey79, false, nullptr);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(res.GetPixel(x, 0).Red, 206) << x;
  // Rays 10 to 50 meet the wall, the last exactly at its top, which still counts as a hit. Ray 51
  // is the first to clear it and lands in column 51.
  EXPECT_EQ(res.GetPixel(10, 0), TKQColor::Create(255, 255, 255, 255)); // many hits saturate
  // Behind the wall: 255 × 256 = 65280 is 40 Steps of 1632, so 40 columns stay in shadow.
  for (int x = 11; x <= 50; ++x) EXPECT_EQ(res.GetPixel(x, 0).Red, 127) << x;
}

// Both sources have Red 0 and differ in the other channels, so any use of Green, Blue or source
// alpha would separate the two results.
TEST(LightMap, OnlyRedIsHeightAndAlphaStaysOpaque) {
  TKQCustomBitmap flat(100, 3), tinted(100, 3), a(100, 3), b(100, 3);
  flat.Clear(TKQColor::Create(0, 0, 0, 0));
  tinted.Clear(TKQColor::Create(0, 200, 255, 17));
  CastLightRays(flat, a, 127, 45, 400, 40, kGrey79, true, nullptr);
  CastLightRays(tinted, b, 127, 45, 400, 40, kGrey79, true, nullptr);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 100; ++x) {
      EXPECT_EQ(a.GetPixel(x, y), b.GetPixel(x, y));
      EXPECT_EQ(a.GetPixel(x, y).Alpha, 255);
    }
}

TEST(LightMap, ReportsEveryRowInOrder) {
  struct Recorder : TLightMapProgress {
    std::vector<int32_t> rows;
    void SetPosition(int32_t row) override { rows.push_back(row); }
  } recorder;
  TKQCustomBitmap src(3, 4), res(3, 4);
  CastLightRays(src, res, 127, 45, 400, 40, kGrey79, false, &recorder);
  EXPECT_EQ(recorder.rows, (std::vector<int32_t>{0, 1, 2, 3}));
}

// The row whose report raises stays in shadow too, so stopping at row 2 leaves only rows 0 and 1
// lit.
TEST(LightMap, ProgressThatRaisesLeavesTheRemainingRowsInShadow) {
  struct Stopper : TLightMapProgress {
    int32_t stopAt = 0;
    void SetPosition(int32_t row) override {
      if (row == stopAt) throw std::runtime_error("stop");
    }
  } stopper;
  TKQCustomBitmap src(40, 5), res(40, 5), whole(40, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 40; ++x) src.SetPixel(x, y, TKQColor::Create(uint8_t(x * 37 + y * 11), 0, 0));
  raymarch::CastLightRaysByMarch(src, whole, 127, 45, 400, 40, kGrey79, true);
  // Five rows let the stop fall on either row of a vector pair and on the last row alone.
  for (bool vector : {true, false}) {
    const bool saved = LightMapVectorRows();
    SetLightMapVectorRows(vector);
    for (int32_t stop = 0; stop < 5; ++stop) {
      SCOPED_TRACE(testing::Message() << "vector " << vector << ", stop at row " << stop);
      stopper.stopAt = stop;
      // An alpha of 9 cannot come from an opaque light, so a row left unwritten after the
      // exception shows.
      res.Clear(TKQColor::Create(9, 9, 9, 9));
      EXPECT_THROW(CastLightRays(src, res, 127, 45, 400, 40, kGrey79, true, &stopper), std::runtime_error);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 40; ++x)
          ASSERT_EQ(res.GetPixel(x, y), y < stop ? whole.GetPixel(x, y) : TKQColor::Create(127, 127, 127, 255))
              << x << "," << y;
    }
    SetLightMapVectorRows(saved);
  }
}

TEST(LightMap, InPlaceLightsTheHeightsGiven) {
  // Lighting a bitmap into itself must not read heights it has already overwritten (three rows: a
  // pair of vector rows, then one alone).
  TKQCustomBitmap bmp(70, 3), copy(70, 3), res(70, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 70; ++x) {
      const TKQColor c = TKQColor::Create(uint8_t((x * 97 + y * 31) % 256), uint8_t(x), uint8_t(y));
      bmp.SetPixel(x, y, c);
      copy.SetPixel(x, y, c);
    }
  for (bool expMode : {false, true}) {
    CastLightRays(copy, res, 60, 80, 2000, 100, kGrey79, expMode, nullptr);
    TKQCustomBitmap& self = bmp;
    // Source and result are the same bitmap here; copy keeps the original heights for the
    // reference run.
    CastLightRays(self, bmp, 60, 80, 2000, 100, kGrey79, expMode, nullptr);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 70; ++x) ASSERT_EQ(bmp.GetPixel(x, y), res.GetPixel(x, y)) << x << "," << y;
    // The lighting has replaced the heights, so they are put back before the next blend rule.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 70; ++x) bmp.SetPixel(x, y, copy.GetPixel(x, y));
  }
}

// Ray 1 enters 4 units up and passes over the only column, leaving one hit: 200 >> 2 = 50, 100 >>
// 2 = 25, 50 >> 2 = 12. The source is not filled, so the expected bytes rely on a new bitmap
// having Red 0.
TEST(LightMap, OnlyRayZeroHitsAFlatSinglePixel) {
  TKQCustomBitmap src(1, 1), res(1, 1);
  CastLightRays(src, res, 0, 89, 10000, 255, TKQColor::Create(200, 100, 50), true, nullptr);
  EXPECT_EQ(res.GetPixel(0, 0), TKQColor::Create(50, 25, 12, 255));
}

// The count is 65280 / 4 + 1, as the ray level with the peak's top also hits.
TEST(LightMap, ManyExponentialHitsStopAtTheFixedPoint) {
  // A peak catches 16321 of the 640000 rays; each hit closes a quarter of the gap, until the gap is
  // below 4 and the shift gives 0.
  TKQCustomBitmap src(1, 1), res(1, 1);
  src.Clear(TKQColor::Create(255, 0, 0, 255));
  CastLightRays(src, res, 0, 89, 10000, 255, TKQColor::Create(200, 100, 50), true, nullptr);
  // From 196 a gap of 4 still adds 1; at 197 the gap of 3 adds nothing, so each channel ends 3
  // below its light.
  EXPECT_EQ(res.GetPixel(0, 0), TKQColor::Create(197, 97, 47, 255));
}

} // namespace
