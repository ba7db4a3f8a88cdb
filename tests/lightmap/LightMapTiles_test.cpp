// Tiled lighting: every model and option that tiles gives, tile by tile with its halo, the bytes of the whole
// map lit at once (the oracle), whatever the tile size; tiles read only their windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CastLightRays.h"
#include "KQBitmap.h"
#include "LightMap.h"
#include "LightMapTesting.h"
#include "LightMapTiles.h"
#include "ReaderTesting.h"
#include "SunLight.h"
#include "platform/Format.h"

namespace {

using lightmaptest::TRandom;

// Lowers the tile minimum for one test, so that small maps split into many tiles.
class TMinTileGuard {
public:
  explicit TMinTileGuard(int64_t n) { SetLightMapMinTileSizeForTesting(n); }
  ~TMinTileGuard() { SetLightMapMinTileSizeForTesting(0); }
};

// Relief with long slopes, walls and noise, so that shadows reach far and cross tiles; or (spikes) flat low
// ground with a few of the highest spikes, whose shadows and penumbrae reach as far as the heights' range
// lets anything reach.
void MakeMap(TKQBitmap& map, int32_t w, int32_t h, bool heights16, uint64_t seed, bool spikes = false) {
  TRandom rnd(seed);
  map.SetSize(w, h);
  map.DropHeights16();
  if (heights16) map.AllocateHeights16();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      double v = 0.5 + 0.3 * std::sin(x * 0.21 + 0.5) * std::cos(y * 0.17) + 0.1 * rnd.Real(-1, 1);
      if (spikes) v = 0.0;
      if (rnd.Int(0, spikes ? 150 : 40) == 0) v = 1.0; // a spike
      v = std::clamp(v, 0.0, 1.0);
      const uint16_t h16 = uint16_t(std::lround(v * 65535));
      const uint8_t red = uint8_t((h16 + 128) / 257);
      map.SetPixel(x, y, TKQColor{rnd.Byte(), rnd.Byte(), red, 255});
      if (heights16) map.HeightScanLine(y)[x] = h16;
    }
}

// Assembles the tiles into one picture and checks that each lands once.
class TBitmapWriter : public TLightMapTileWriter {
public:
  TBitmapWriter(int32_t w, int32_t h) : FResult(w, h), FWritten(size_t(w) * size_t(h), 0) {}
  void Write(const TLightMapTile& tile, const TKQBitmap& lit, int32_t dx, int32_t dy) override {
    for (int64_t y = 0; y < tile.Tile.Height; ++y)
      for (int64_t x = 0; x < tile.Tile.Width; ++x) {
        const int32_t mx = int32_t(tile.Tile.X + x), my = int32_t(tile.Tile.Y + y);
        FResult.SetPixel(mx, my, lit.GetPixel(int32_t(dx + x), int32_t(dy + y)));
        ++FWritten[size_t(my) * size_t(FResult.Width()) + size_t(mx)];
      }
  }
  TKQBitmap FResult;
  std::vector<int> FWritten;
};

// The in-memory reader, recording every window asked for.
class TRecordingReader : public TLightMapBitmapReader {
public:
  using TLightMapBitmapReader::TLightMapBitmapReader;
  void Read(const TLightMapWindow& w, TKQBitmap& into) override {
    FWindows.push_back(w);
    TLightMapBitmapReader::Read(w, into);
  }
  std::vector<TLightMapWindow> FWindows;
};

struct TModel {
  std::string Name;
  LightMapSettings Settings = Sun();
  static LightMapSettings Sun() {
    LightMapSettings s;
    s.Model = TLightModel::Sun;
    return s;
  }
  int32_t Blur = 0;
};

TLightMapHalo HaloOf(const TModel& m, TLightMapTileReader& reader) {
  int32_t lo = 0, hi = 0;
  reader.HeightRange(lo, hi);
  return LightMapHalo(m.Settings, lo, hi).Grown(m.Blur);
}

TLightMapTileLight LightOf(const TModel& m) {
  return [m](TKQBitmap& picture, int64_t x0, int64_t y0) {
    if (m.Settings.Model == TLightModel::Edge) {
      ASSERT_EQ(x0, 0) << "the edge model's windows start at the left edge";
    }
    LightMapSettings s = m.Settings;
    s.Sun.OriginX = x0;
    s.Sun.OriginY = y0;
    GenerateLightMap(picture, picture, s, nullptr);
  };
}

// The whole map lit at once, then blurred: the oracle.
void Whole(const TKQBitmap& map, const TModel& m, TKQBitmap& whole) {
  whole.Assign(map);
  LightOf(m)(whole, 0, 0);
  whole.DropHeights16();
  if (m.Blur > 0) whole.BlurFilter().BoxBlur(m.Blur);
}

// Lights `map` tile by tile and compares with the whole map.
void ExpectTiledEqualsWhole(const TKQBitmap& map, const TModel& m, int64_t tileSize) {
  SCOPED_TRACE(Format("%s, tile %lld, map %dx%d%s", m.Name.c_str(), (long long)tileSize, map.Width(), map.Height(),
                      map.HasHeights16() ? ", 16-bit" : ""));
  TRecordingReader reader(map);
  const TLightMapTiling tiling(map.Width(), map.Height(), tileSize, HaloOf(m, reader));
  std::vector<int64_t> all(size_t(tiling.Count()));
  for (size_t i = 0; i < all.size(); ++i) all[i] = int64_t(i);
  TBitmapWriter writer(map.Width(), map.Height());
  TLightMapTileRun run;
  run.Blur = m.Blur;
  LightMapTiles(reader, writer, tiling, all, LightOf(m), run);

  ASSERT_EQ(std::count(writer.FWritten.begin(), writer.FWritten.end(), 1), int64_t(writer.FWritten.size()));
  TKQBitmap whole;
  Whole(map, m, whole);
  for (int32_t y = 0; y < map.Height(); ++y)
    ASSERT_EQ(std::memcmp(whole.GetScanLine(y), writer.FResult.GetScanLine(y), size_t(map.Width()) * 4), 0)
        << "row " << y;
  // each tile read its own window once, the tile with its halo within the map
  ASSERT_EQ(reader.FWindows.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(reader.FWindows[i], tiling.Tile(int64_t(i)).Read);
}

std::vector<TModel> Models() {
  std::vector<TModel> models;
  // the hard sun at many azimuths, the diagonals among them, with and without shading
  for (const double az :
       {0.0, 30.0, 45.0, 90.0, 100.0, 135.0, 160.0, 180.0, 200.0, 225.0, 250.0, 270.0, 300.0, 315.0, 333.3})
    for (const bool shading : {false, true}) {
      TModel m;
      m.Name = Format("sun az %g%s", az, shading ? " shaded" : "");
      m.Settings.Sun.Azimuth = az;
      m.Settings.Sun.Angle = 70; // low sun: shadows of many pixels
      m.Settings.Sun.HMax = 30;
      m.Settings.Sun.Shading = shading ? TSunShading::Diffuse : TSunShading::None;
      models.push_back(m);
    }
  // a sun model named `name`, its settings changed by `set`
  const auto add = [&models](const char* name, auto&& set) {
    TModel m;
    m.Name = name;
    set(m.Settings.Sun);
    models.push_back(m);
  };
  add("sun shading alone", [](TSunLightParams& s) {
    s.CastShadows = false;
    s.Azimuth = 120;
  });
  add("sun neither", [](TSunLightParams& s) {
    s.CastShadows = false;
    s.Shading = TSunShading::None;
  });
  // the soft sun: its lowest edge decides the halo; below the horizon, the lines reach the map's edge
  for (const double az : {45.0, 100.0, 200.0, 315.0})
    for (const double size : {1.5, 8.0}) {
      TModel m;
      m.Name = Format("soft sun az %g size %g", az, size);
      m.Settings.Sun.Azimuth = az;
      m.Settings.Sun.Angle = 65;
      m.Settings.Sun.HMax = 8; // shadows of some 17 pixels, penumbrae of up to 21: within the maps
      m.Settings.Sun.SunSize = size;
      models.push_back(m);
    }
  add("soft sun half below the horizon", [](TSunLightParams& s) {
    s.Azimuth = 250;
    s.Angle = 86;
    s.SunSize = 12;
  });
  // no bounded halo: every tile reads the whole map
  add("sky light", [](TSunLightParams& s) {
    s.SkyLight = TKQColor::Create(60, 70, 90, 255);
    s.SkyDirections = 5;
  });
  add("repeating map", [](TSunLightParams& s) {
    s.Wrap = true;
    s.Azimuth = 120;
  });
  add("sun long shadows, exp", [](TSunLightParams& s) { // a halo larger than the tiles
    s.Angle = 85;
    s.HMax = 200;
    s.Azimuth = 290;
    s.ExpMode = true;
  });
  TModel blurred =
      *std::find_if(models.begin(), models.end(), [](const TModel& x) { return x.Name == "sun az 315 shaded"; });
  blurred.Name += ", blur 3";
  blurred.Blur = 3;
  models.push_back(blurred);
  for (const bool exp : {false, true}) {
    TModel edge;
    edge.Settings.Model = TLightModel::Edge;
    edge.Name = exp ? "edge exp" : "edge";
    edge.Settings.Edge = {.Shadow = 90,
                          .Angle = 80,
                          .RayMaxHeight = 900,
                          .HMax = 60,
                          .Light = TKQColor::Create(200, 150, 60, 255),
                          .ExpMode = exp};
    models.push_back(edge);
  }
  TModel edgeBlur = models.back();
  edgeBlur.Name = "edge blur 2";
  edgeBlur.Blur = 2;
  models.push_back(edgeBlur);
  return models;
}

TEST(LightMapTiles, TiledEqualsWholeForEveryModelTileSizeAndDepth) {
  TMinTileGuard small(4);
  TKQBitmap map8, map16, square, spikes;
  MakeMap(map8, 53, 41, false, 1);
  MakeMap(map16, 53, 41, true, 2);
  MakeMap(square, 48, 32, true, 3);
  MakeMap(spikes, 53, 41, true, 4, true);
  for (const bool vectorRows : {true, false}) {
    const lightmaptest::TVectorRowsChoice rows(vectorRows);
    SCOPED_TRACE(vectorRows ? "vector rows" : "one pixel at a time");
    for (const TModel& m : Models()) {
      for (const TKQBitmap* map : {&map8, &map16})
        for (const int64_t tile : {16, 7}) ExpectTiledEqualsWhole(*map, m,
                                                                  tile); // 16, 7: neither divides 53 or 41
      ExpectTiledEqualsWhole(square, m, 16);                             // divides both sides
      ExpectTiledEqualsWhole(spikes, m, 8);
      ExpectTiledEqualsWhole(square, m, 64);                             // one tile, larger than the map
    }
  }
}

TEST(LightMapTiles, SunHaloLiesOnTheLightsSide) {
  // heights 0..65280: K = ceil(65280 / StepLine); the light from the right (90) wants columns to the right
  TSunLightParams p;
  p.Shading = TSunShading::None;
  p.Angle = 45;
  p.HMax = 40; // StepLine 1632 along rows: K = 40
  struct TCase {
    double Azimuth;
    TLightMapHalo Halo;
  };
  const TCase cases[] = {
      {90, {0, 0, 40, 0}},
      {270, {40, 0, 0, 0}},
      {0, {0, 40, 0, 0}},
      {180, {0, 0, 0, 40}},
      // the diagonal north-west: StepLine = round(1632 × √2) = 2308, K = 29, a drift of 29 + 1
      {315, {30, 29, 0, 0}},
      {135, {0, 0, 30, 29}},
  };
  for (const TCase& c : cases) {
    p.Azimuth = c.Azimuth;
    const TLightMapHalo h = SunLightHalo(p, 0, 65280);
    EXPECT_EQ(h, c.Halo) << c.Azimuth << ": " << h.Left << " " << h.Top << " " << h.Right << " " << h.Bottom;
  }
  // a flat map casts no shadow; shading alone looks one pixel around
  EXPECT_EQ(SunLightHalo(p, 500, 500), TLightMapHalo{});
  p.Shading = TSunShading::Diffuse;
  EXPECT_EQ(SunLightHalo(p, 500, 500), (TLightMapHalo{1, 1, 1, 1}));
  p.Azimuth = 360;
  EXPECT_THROW(SunLightHalo(p, 0, 1), ELightMapError);
}

TEST(LightMapTiles, TilingCoversTheMapRowMajorAndRefusesSizesOutOfRange) {
  // at the users' sizes: 256 .. 65536
  EXPECT_THROW(CheckLightMapTileSize(255), ELightMapError);
  EXPECT_NO_THROW(CheckLightMapTileSize(256));
  EXPECT_NO_THROW(CheckLightMapTileSize(65536));
  EXPECT_THROW(CheckLightMapTileSize(65537), ELightMapError);
  const TLightMapTiling t(1000, 600, 256, {3, 0, 0, 2});
  EXPECT_EQ(t.Columns(), 4);
  EXPECT_EQ(t.Rows(), 3);
  EXPECT_EQ(t.Tile(5).Tile, (TLightMapWindow{256, 256, 256, 256}));
  EXPECT_EQ(t.Tile(5).Read, (TLightMapWindow{253, 256, 259, 258}));
  EXPECT_EQ(t.Tile(11).Tile, (TLightMapWindow{768, 512, 232, 88}));
  EXPECT_EQ(t.Tile(11).Read, (TLightMapWindow{765, 512, 235, 88}));
  // the halo as read: clipped where the map ends
  EXPECT_EQ(t.Tile(5).Margins(), (TLightMapHalo{3, 0, 0, 2}));
  EXPECT_EQ(t.Tile(11).Margins(), (TLightMapHalo{3, 0, 0, 0}));
  EXPECT_EQ(t.LargestRead(), 259 * 258);
  EXPECT_THROW(t.Tile(12), ELightMapError);
  EXPECT_THROW(t.Tile(-1), ELightMapError);
  // the whole halo: every tile reads the whole map
  EXPECT_EQ(TLightMapTiling(1000, 600, 256, TLightMapHalo::Whole()).Tile(7).Read, (TLightMapWindow{0, 0, 1000, 600}));
}

TEST(LightMapTiles, PixelLimitAppliesToEachWindowNotToTheMap) {
  TMinTileGuard small(4);
  TKQBitmap map;
  MakeMap(map, 40, 40, false, 9);
  TModel m;
  m.Settings.Sun.Azimuth = 90;
  TLightMapBitmapReader reader(map);
  const TLightMapTiling tiling(40, 40, 8, HaloOf(m, reader));
  const int64_t largest = tiling.LargestRead();
  ASSERT_LT(largest, 1600);
  TBitmapWriter writer(40, 40);
  std::vector<int64_t> all(size_t(tiling.Count()));
  for (size_t i = 0; i < all.size(); ++i) all[i] = int64_t(i);
  {
    const TPixelLimitGuard limit{uint64_t(largest)}; // below the map's 1600 pixels: the tiles still go
    EXPECT_NO_THROW(LightMapTiles(reader, writer, tiling, all, LightOf(m), {}));
  }
  const TPixelLimitGuard limit{uint64_t(largest - 1)};
  try {
    LightMapTiles(reader, writer, tiling, all, LightOf(m), {});
    FAIL() << "a window beyond the pixel limit went through";
  } catch (const ELightMapError& e) {
    EXPECT_NE(std::string(e.what()).find("dépasse la limite de"), std::string::npos) << e.what();
  }
}

} // namespace
