// The edge model on the pool's threads: the same bytes and the same progress as on one thread.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "CastLightRays.h"
#include "LightMapTesting.h"
#include "RayMarchOracle.h"
#include "ThreadsGuard.h"

namespace {

const TKQColor kGrey79 = TKQColor::Create(79, 79, 79, 255);
const TKQColor kShadow = TKQColor::Create(127, 127, 127, 255);

// Reports every row and raises at one of them (none: -1).
struct TRecorder : TLightMapProgress {
  int32_t StopAt = -1;
  std::vector<int32_t> Rows;
  void SetPosition(int32_t row) override {
    Rows.push_back(row);
    if (row == StopAt) throw std::runtime_error("stop");
  }
};

// Tall enough for several blocks of rows on three threads, narrow enough for the march.
TEST(LightMapThreads, AnyThreadCountGivesTheMarchsBytesAndReportsInOrder) {
  const int32_t w = 37, h = 1601;
  TKQCustomBitmap src(w, h), expected(w, h);
  lightmaptest::TRandom random(27);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) src.SetPixel(x, y, TKQColor::Create(random.Byte(), 0, 0));
  raymarch::CastLightRaysByMarch(src, expected, 127, 45, 400, 40, kGrey79, true);
  for (const bool vector : {true, false}) {
    const lightmaptest::TVectorRowsChoice choice(vector);
    for (const unsigned spare : {0u, 1u, 2u, 6u}) {
      const TThreadsGuard threads(spare, 1);
      // Stops at the first row, inside a block, at a block's first row, at the last row.
      for (const int32_t stop : {-1, 0, 700, 768, h - 1}) {
        SCOPED_TRACE(testing::Message() << "vector " << vector << ", spare " << spare << ", stop " << stop);
        TRecorder recorder;
        recorder.StopAt = stop;
        TKQCustomBitmap res(w, h);
        res.Clear(TKQColor::Create(9, 9, 9, 9));
        if (stop < 0)
          CastLightRays(src, res, 127, 45, 400, 40, kGrey79, true, &recorder);
        else
          EXPECT_THROW(CastLightRays(src, res, 127, 45, 400, 40, kGrey79, true, &recorder), std::runtime_error);
        const int32_t reported = stop < 0 ? h : stop + 1;
        ASSERT_EQ(int32_t(recorder.Rows.size()), reported);
        for (int32_t i = 0; i < reported; ++i) ASSERT_EQ(recorder.Rows[size_t(i)], i);
        const int32_t lit = stop < 0 ? h : stop;
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x)
            ASSERT_EQ(res.GetPixel(x, y), y < lit ? expected.GetPixel(x, y) : kShadow) << x << "," << y;
      }
      // In place: every thread reads its rows' heights before it overwrites them.
      TKQCustomBitmap self(w, h);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) self.SetPixel(x, y, src.GetPixel(x, y));
      CastLightRays(self, self, 127, 45, 400, 40, kGrey79, true, nullptr);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(self.GetPixel(x, y), expected.GetPixel(x, y)) << x << "," << y;
    }
  }
}

} // namespace
