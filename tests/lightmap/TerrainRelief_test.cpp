// The relief in pixel widths of heights in true units, which the window and the command line both
// light with: the range over the ground size of a pixel, times the z-factor.
#include <gtest/gtest.h>

#include <cmath>

#include "TerrainRelief.h"

namespace {

struct TReliefCase {
  const char* Name;
  bool Georeferenced;
  bool Geographic;
  bool TrueUnits;
  double Pixel;     // the geotransform's pixel (degrees for a geographic map)
  double Min, Max;  // the height range
  double Z;         // z-factor
  double Given;     // the user's pixel size (0: none)
  TReliefPixelSize From;
  double HMax;
};

TEST(TerrainRelief, RangeOverTheGroundPixelForEachKindOfMap) {
  // A 1″ pixel at 45° N is 30.8699 m north-south and 21.9019 m east-west on the WGS 84 ellipsoid
  // (meridian and prime-vertical radii), 26.3859 m on average.
  const TReliefCase cases[] = {
      {"metres", true, false, true, 30, 100, 350, 1, 0, TReliefPixelSize::File, 250.0 / 30},
      {"metres z 2", true, false, true, 30, 100, 350, 2, 0, TReliefPixelSize::File, 500.0 / 30},
      {"metres, size given", true, false, true, 30, 100, 350, 1, 5, TReliefPixelSize::Given, 50},
      {"degrees", true, true, true, 1.0 / 3600, 0, 1000, 1, 0, TReliefPixelSize::GroundAtCentre, 1000 / 26.38592},
      {"flat", true, false, true, 30, 120, 120, 1, 0, TReliefPixelSize::File, 1},
      {"no georeference", false, false, true, 1, 100, 350, 1, 0, TReliefPixelSize::NoGeoreference, 250},
      {"no georeference, size given", false, false, true, 1, 100, 350, 3, 10, TReliefPixelSize::Given, 75},
      {"a picture", true, false, false, 30, 0, 0, 1, 0, TReliefPixelSize::NoGeoreference, 1},
  };
  for (const TReliefCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKQGeoReference geo;
    geo.HasGeoTransform = c.Georeferenced;
    geo.Geographic = c.Geographic;
    // 10 × 10 pixels centred on 6° E, 45° N for the geographic map.
    geo.GeoTransform = {c.Geographic ? 6 - 5 * c.Pixel : 500000, c.Pixel, 0,
                        c.Geographic ? 45 + 5 * c.Pixel : 5000000, 0, -c.Pixel};
    geo.HasHeightRange = c.TrueUnits;
    geo.HeightMin = c.Min;
    geo.HeightMax = c.Max;
    const TTerrainRelief r = TerrainRelief(&geo, 10, 10, c.Z, c.Given);
    EXPECT_EQ(r.TrueUnits, c.TrueUnits);
    EXPECT_NEAR(r.HMax, c.HMax, c.HMax * 2e-5);
    if (c.TrueUnits) {
      EXPECT_EQ(r.PixelSizeFrom, c.From);
    }
  }
  // No georeference at all: no relief.
  EXPECT_FALSE(TerrainRelief(nullptr, 10, 10).TrueUnits);
}

} // namespace
