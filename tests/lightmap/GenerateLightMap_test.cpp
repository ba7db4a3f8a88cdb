// One call for every light model: the settings' chosen model lights with its own parameters (the
// others' are not looked at), byte for byte what that model's march gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LightMap.h"
#include "LightMapTesting.h"
#include "RayMarchOracle.h"
#include "SunMarchOracle.h"

namespace {

using lightmaptest::TRandom;

class TRowsSeen : public TLightMapProgress {
public:
  void SetPosition(int32_t row) override { Rows.push_back(row); }
  std::vector<int32_t> Rows;
};

void FillRandomRelief(TKQCustomBitmap& bmp, uint64_t seed) {
  TRandom rnd(seed);
  for (int32_t y = 0; y < bmp.Height(); ++y)
    for (int32_t x = 0; x < bmp.Width(); ++x)
      bmp.SetPixel(x, y, TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte(), 255));
}

void ExpectSamePixels(const TKQCustomBitmap& a, const TKQCustomBitmap& b) {
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) ASSERT_EQ(a.GetPixel(x, y), b.GetPixel(x, y)) << x << "," << y;
}

// Each model's parameters differ from the other's, so that lighting with the wrong struct shows.
LightMapSettings Distinct(TLightModel model) {
  return {.Model = model,
          .Edge = {.Shadow = 30, .Angle = 60, .RayMaxHeight = 90, .HMax = 25,
                   .Light = TKQColor::Create(40, 90, 20, 255), .ExpMode = true},
          .Sun = {.Shadow = 10, .Angle = 35, .HMax = 70, .Light = TKQColor::Create(200, 150, 100, 255),
                  .ExpMode = false, .Azimuth = 120, .Shading = TSunShading::Diffuse, .CastShadows = true}};
}

TEST(GenerateLightMap, LightsWithTheChosenModelAndItsParameters) {
  TKQCustomBitmap src(29, 13);
  FillRandomRelief(src, 7);
  for (const TLightModel model : {TLightModel::Edge, TLightModel::Sun}) {
    SCOPED_TRACE(LightModelName(model));
    const LightMapSettings s = Distinct(model);
    TKQCustomBitmap expected(src.Width(), src.Height());
    if (model == TLightModel::Edge) {
      const TEdgeLightParams& e = s.Edge;
      raymarch::CastLightRaysByMarch(src, expected, e.Shadow, e.Angle, e.RayMaxHeight, e.HMax, e.Light, e.ExpMode);
    } else {
      sunmarch::CastSunLightByMarch(src, expected, s.Sun);
    }
    TKQCustomBitmap result(src.Width(), src.Height());
    TRowsSeen progress;
    GenerateLightMap(src, result, s, &progress);
    ExpectSamePixels(result, expected);
    EXPECT_EQ(progress.Rows.size(), size_t(src.Height()));
    // Without a progress receiver, the same bytes.
    TKQCustomBitmap quiet(src.Width(), src.Height());
    GenerateLightMap(src, quiet, s, nullptr);
    ExpectSamePixels(quiet, expected);
  }
}

TEST(GenerateLightMap, ChecksTheChosenModelOnlyBeforeLighting) {
  TKQCustomBitmap src(5, 4);
  FillRandomRelief(src, 3);
  const TKQColor untouched = TKQColor::Create(1, 2, 3, 4);
  struct TCase {
    TLightModel Model;
    bool BadEdge, BadSun, Refused;
  };
  for (const TCase c : {TCase{TLightModel::Edge, false, true, false}, TCase{TLightModel::Edge, true, false, true},
                        TCase{TLightModel::Sun, true, false, false}, TCase{TLightModel::Sun, false, true, true}}) {
    SCOPED_TRACE(testing::Message() << LightModelName(c.Model) << " bad edge " << c.BadEdge << " bad sun " << c.BadSun);
    LightMapSettings s;
    s.Model = c.Model;
    if (c.BadEdge) s.Edge.Angle = 90;
    if (c.BadSun) s.Sun.Azimuth = 360;
    TKQCustomBitmap result(src.Width(), src.Height());
    result.Clear(untouched);
    if (c.Refused) {
      EXPECT_THROW(CheckLightMapSettings(src, result, s), ELightMapError);
      EXPECT_THROW(GenerateLightMap(src, result, s, nullptr), ELightMapError);
      EXPECT_EQ(result.GetPixel(0, 0), untouched);
    } else {
      EXPECT_NO_THROW(CheckLightMapSettings(src, result, s));
      EXPECT_NO_THROW(GenerateLightMap(src, result, s, nullptr));
      EXPECT_NE(result.GetPixel(0, 0), untouched);
    }
  }
  // Sizes that differ and a model that does not exist are refused too.
  TKQCustomBitmap small(4, 4);
  EXPECT_THROW(GenerateLightMap(src, small, LightMapSettings{}, nullptr), ELightMapError);
  LightMapSettings unknown;
  unknown.Model = static_cast<TLightModel>(7);
  TKQCustomBitmap result(src.Width(), src.Height());
  EXPECT_THROW(GenerateLightMap(src, result, unknown, nullptr), ELightMapError);
}

TEST(GenerateLightMap, ModelNamesReadBack) {
  for (const TLightModel model : {TLightModel::Edge, TLightModel::Sun})
    EXPECT_EQ(LightModelFromName(LightModelName(model)), model);
  EXPECT_STREQ(LightModelName(TLightModel::Edge), "edge");
  EXPECT_STREQ(LightModelName(TLightModel::Sun), "sun");
  for (const char* other : {"", "Sun", "soleil", "edge "}) EXPECT_FALSE(LightModelFromName(other)) << other;
}

// A source with a nodata value: its lightmap has no data (alpha 0) at the nodata pixels and, with
// the sun's slope shading, at every pixel whose 3 × 3 gradient reads one; on a repeating map the
// gradient's neighbours wrap, so a nodata pixel on an edge takes pixels of the opposite edge along.
TEST(GenerateLightMap, NoDataGrowsWhereTheGradientReadsItAcrossRepeatingEdges) {
  const int32_t w = 9, h = 7;
  struct TCase {
    const char* Name;
    TSunShading Shading;
    bool Wrap;
  };
  const TCase cases[] = {{"diffuse", TSunShading::Diffuse, false},
                         {"diffuse, repeating", TSunShading::Diffuse, true},
                         {"no shading, repeating", TSunShading::None, true}};
  // Nodata on the left edge, in the top right corner and inside.
  const std::vector<std::pair<int32_t, int32_t>> holes = {{0, 3}, {w - 1, 0}, {4, 4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKQCustomBitmap source(w, h), result(w, h);
    FillRandomRelief(source, 7);
    TKQGeoReference geo;
    geo.HasNoData = true;
    source.SetGeoReference(geo);
    for (const auto& [x, y] : holes) source.SetPixel(x, y, TKQColor{0, 0, 0, 0});
    LightMapSettings s{.Model = TLightModel::Sun};
    s.Sun.Shading = c.Shading;
    s.Sun.Wrap = c.Wrap;
    GenerateLightMap(source, result, s, nullptr);
    const int32_t reach = c.Shading == TSunShading::Diffuse ? 1 : 0;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        bool expected = false;
        for (const auto& [hx, hy] : holes) {
          int32_t dx = std::abs(x - hx), dy = std::abs(y - hy);
          if (c.Wrap) {
            dx = std::min(dx, w - dx);
            dy = std::min(dy, h - dy);
          }
          expected |= dx <= reach && dy <= reach;
        }
        EXPECT_EQ(result.GetPixel(x, y).Alpha == 0, expected) << x << "," << y;
      }
  }
}

} // namespace
