// The GDAL-backed raster reading and the GeoTIFF writer, against files GDAL's own tools write and
// read back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "GdalTools.h"
#include "KQBitmap.h"
#include "KQImageFileGDAL.h"
#include "ReaderTesting.h"
#include "TestTempDir.h"
#include "platform/Exception.h"

namespace {

// A 7 × 5 terrain with a nodata hole, heights -12.5 .. 1987.25 m, 30 m pixels.
TAsciiGrid Terrain() {
  TAsciiGrid g;
  g.W = 7;
  g.H = 5;
  g.XLL = 500000;
  g.YLL = 4100000;
  g.Cell = 30;
  g.HasNoData = true;
  g.NoData = -9999;
  g.Values = {10,   20,    30,  40,  50,    60,  70,  //
              -12.75, 100, 200, 300, -9999, 500, 600, //
              7,    8,     9,   10,  11,    12,  13,  //
              1987.25, 1000, 900, 800, 700, 600, 500, //
              0,    0,     0,   0,   0,     0,   1};
  return g;
}

uint16_t Expected16(double v, double lo, double hi) {
  return uint16_t(std::nearbyint((v - lo) * 65535.0 / (hi - lo)));
}

#define REQUIRE_GDAL_TOOLS() \
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin (gdal_translate, gdalinfo, gdaldem) is not installed"

} // namespace

TEST(GDALRaster, WindowsOfBand1MapHeightsByTheirRangeWithTheNoDataMask) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  const TAsciiGrid g = Terrain();
  g.Write(dir.File("terrain.asc"));
  // Written in other formats by GDAL itself: the values stay those typed in (Int32 and Int16 round
  // the two fractional heights).
  struct TCase {
    const char* File;
    const char* Args;
    const char* Driver;
    const char* Type;
    bool Integer;
  };
  const TCase cases[] = {
      {"terrain.asc", nullptr, "AAIGrid", "Float32", false},
      {"f32.tif", "-ot Float32 -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16 -co COMPRESS=DEFLATE", "GTiff", "Float32", false},
      {"f64.tif", "-ot Float64 -co COMPRESS=LZW", "GTiff", "Float64", false},
      {"i16.tif", "-ot Int16", "GTiff", "Int16", true},
      {"i32.tif", "-ot Int32 -co BIGTIFF=YES", "GTiff", "Int32", true},
      {"cog.tif", "-ot Int16 -of COG", "GTiff", "Int16", true},
      {"i16.bil", "-ot Int16 -of EHdr", "EHdr", "Int16", true},
      {"f32.flt", "-ot Float32 -of EHdr", "EHdr", "Float32", false},
      {"f32.img", "-ot Float32 -of HFA", "HFA", "Float32", false},
      {"f32.vrt", "-ot Float32 -of VRT", "VRT", "Float32", false},
      {"i16.nc", "-ot Int16 -of netCDF", "netCDF", "Int16", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string file = dir.File(c.File);
    if (c.Args) {
      ASSERT_TRUE(GdalTranslate(c.Args, dir.File("terrain.asc"), file));
    }
    TKQGDALRaster r(file);
    EXPECT_EQ(r.Width(), 7);
    EXPECT_EQ(r.Height(), 5);
    EXPECT_EQ(r.DriverName(), c.Driver);
    EXPECT_EQ(r.BandTypeName(), c.Type);
    const TKQGeoReference& geo = r.GeoReference();
    ASSERT_TRUE(geo.IsGeoreferenced());
    EXPECT_TRUE(r.HoldsHeights());
    // The upper-left corner: yll + 5 rows of 30 m.
    EXPECT_DOUBLE_EQ(geo.GeoTransform[0], 500000);
    EXPECT_DOUBLE_EQ(geo.GeoTransform[3], 4100150);
    EXPECT_DOUBLE_EQ(geo.PixelSizeX(), 30);
    EXPECT_DOUBLE_EQ(geo.PixelSizeY(), 30);
    ASSERT_TRUE(geo.HasNoData);
    EXPECT_EQ(geo.NoData, -9999);

    ASSERT_TRUE(r.ComputeHeightRange());
    std::vector<double> v = g.Values;
    if (c.Integer)
      for (double& x : v)
        if (x != -9999) x = std::nearbyint(x);
    const double lo = c.Integer ? -13 : -12.75, hi = c.Integer ? 1987 : 1987.25;
    EXPECT_EQ(r.GeoReference().HeightMin, lo);
    EXPECT_EQ(r.GeoReference().HeightMax, hi);

    // A window off the corner, in buffers wider than the window.
    constexpr int kStride = 9;
    std::vector<uint16_t> heights(kStride * 4, 0xBEEF);
    std::vector<uint8_t> mask(kStride * 4, 0xEE);
    r.ReadHeights16(2, 1, 5, 4, heights.data(), kStride, mask.data(), kStride);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < kStride; ++x) {
        SCOPED_TRACE(::testing::Message() << "x " << x << " y " << y);
        if (x >= 5) {
          EXPECT_EQ(heights[y * kStride + x], 0xBEEF);
          EXPECT_EQ(mask[y * kStride + x], 0xEE);
          continue;
        }
        const double value = v[size_t(y + 1) * 7 + x + 2];
        const bool missing = value == -9999;
        EXPECT_EQ(mask[y * kStride + x], missing ? 1 : 0);
        EXPECT_EQ(heights[y * kStride + x], missing ? 0 : Expected16(value, lo, hi));
      }
  }
}

// Other handles on the same file (one per thread) take its description and range; parts folded on
// them give the whole range; 16-bit samples map through their table exactly as floats do, within the
// range or outside one set narrower; a window read as a picture is the whole load's.
TEST(GDALRaster, HandlesPartsAndPicturesAgreeWithTheWholeRaster) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  TAsciiGrid g = Terrain();
  for (double& v : g.Values)
    if (v != -9999) v = std::nearbyint(v);
  g.Write(dir.File("terrain.asc"));
  ASSERT_TRUE(GdalTranslate("-ot Int16 -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16", dir.File("terrain.asc"),
                            dir.File("i16.tif")));
  ASSERT_TRUE(GdalTranslate("-ot Float32", dir.File("terrain.asc"), dir.File("f32.tif")));
  TKQGDALRaster whole16(dir.File("i16.tif")), whole32(dir.File("f32.tif"));
  ASSERT_TRUE(whole16.ComputeHeightRange());

  TKQGDALRaster other(whole32, dir.File("f32.tif"));
  EXPECT_EQ(other.Width(), 7);
  EXPECT_EQ(other.BandTypeName(), "Float32");
  EXPECT_EQ(other.GeoReference().Projection, whole32.GeoReference().Projection);
  EXPECT_EQ(other.GeoReference().NoData, -9999);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  other.FoldHeightRange(0, 0, 7, 3, lo, hi);
  whole32.FoldHeightRange(0, 3, 7, 2, lo, hi);
  EXPECT_EQ(lo, -13);
  EXPECT_EQ(hi, 1987);
  EXPECT_TRUE(other.SetHeightRange(lo, hi));
  EXPECT_TRUE(whole32.ComputeHeightRange());
  EXPECT_EQ(whole32.GeoReference().HeightMin, whole16.GeoReference().HeightMin);
  EXPECT_EQ(whole32.GeoReference().HeightMax, whole16.GeoReference().HeightMax);

  const auto heights = [](TKQGDALRaster& r) {
    std::vector<uint16_t> h(35);
    std::vector<uint8_t> m(35);
    r.ReadHeights16(0, 0, 7, 5, h.data(), 7, m.data(), 7);
    return std::pair{h, m};
  };
  EXPECT_EQ(heights(whole16), heights(whole32));
  EXPECT_EQ(heights(other), heights(whole32));
  // a range narrower than the data: heights beyond it clamp to 0 and 65535 either way
  for (TKQGDALRaster* r : {&whole16, &whole32}) r->SetHeightRange(100, 900);
  EXPECT_EQ(heights(whole16), heights(whole32));
  EXPECT_EQ(heights(whole16).first[7 * 3], 65535); // 1987
  EXPECT_EQ(heights(whole16).first[0], 0);         // 10

  // A window read as a picture, at a place of a larger one, and the whole load.
  TKQGDALRaster again(dir.File("i16.tif"));
  TKQBitmap loaded, picture(9, 4);
  loaded.LoadFromFile(dir.File("i16.tif"));
  picture.AllocateHeights16();
  again.ReadHeightPicture(2, 1, 5, 3, picture, 4, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      SCOPED_TRACE(::testing::Message() << "x " << x << " y " << y);
      EXPECT_EQ(picture.GetPixel(x + 4, y + 1), loaded.GetPixel(x + 2, y + 1));
      EXPECT_EQ(picture.HeightScanLine(y + 1)[x + 4], loaded.HeightScanLine(y + 1)[x + 2]);
    }
  EXPECT_EQ(picture.GetPixel(6, 1).Alpha, 0); // the nodata hole, column 4 of row 1
  EXPECT_THROW(again.ReadHeightPicture(2, 1, 5, 3, picture, 5, 1), std::out_of_range);
}

TEST(GDALRaster, FlatMapsAllNoDataAndRefusals) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  TAsciiGrid flat;
  flat.W = 3;
  flat.H = 2;
  flat.HasNoData = true;
  flat.Values = {42, 42, -9999, 42, 42, 42};
  flat.Write(dir.File("flat.asc"));
  TKQGDALRaster r(dir.File("flat.asc"));
  EXPECT_TRUE(r.ComputeHeightRange());
  std::vector<uint16_t> h(6, 7);
  std::vector<uint8_t> m(6, 7);
  r.ReadHeights16(0, 0, 3, 2, h.data(), 3, m.data(), 3);
  EXPECT_EQ(h, std::vector<uint16_t>(6, 0));
  EXPECT_EQ(m, (std::vector<uint8_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_THROW(r.ReadHeights16(1, 0, 3, 1, h.data(), 3), std::out_of_range);

  flat.Values.assign(6, -9999);
  flat.Write(dir.File("empty.asc"));
  TKQGDALRaster none(dir.File("empty.asc"));
  EXPECT_FALSE(none.ComputeHeightRange());
  none.ReadHeights16(0, 0, 3, 2, h.data(), 3, m.data(), 3);
  EXPECT_EQ(m, std::vector<uint8_t>(6, 1));

  TTestTempDir::WriteFile(dir.File("junk.tif"), "II*\0junk");
  for (const std::string& name : {dir.File("junk.tif"), dir.File("missing.tif")}) {
    SCOPED_TRACE(name);
    try {
      TKQGDALRaster bad(name);
      ADD_FAILURE() << "opened";
    } catch (const EKQGDALError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("GDAL ne peut pas ouvrir le fichier : ", 0), 0u) << e.what();
    }
  }
}

TEST(GeoTIFFWriter, WindowsInAnyOrderMakeTheFileGdalReads) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  struct TCase {
    TKQGeoTIFFSamples Samples;
    const char* Type;
    int Bands;
  };
  const TCase cases[] = {{TKQGeoTIFFSamples::Grey8, "Byte", 1},
                         {TKQGeoTIFFSamples::RGB8, "Byte", 3},
                         {TKQGeoTIFFSamples::UInt16, "UInt16", 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type + std::to_string(c.Bands));
    // 300 × 270: two by two tiles of 256, the last ones partial.
    TKQGeoTIFFLayout l;
    l.Width = 300;
    l.Height = 270;
    l.Samples = c.Samples;
    l.Geo.HasGeoTransform = true;
    l.Geo.GeoTransform = {600000, 5, 0, 5000000, 0, -5};
    l.Geo.Projection =
        "PROJCS[\"WGS 84 / UTM zone 31N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
        "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
        "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",3],PARAMETER[\"scale_factor\",0.9996],"
        "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32631\"]]";
    l.HasNoData = true;
    l.NoData = 0;
    const auto sample = [](int x, int y, int b) { return (x * 7 + y * 3 + b * 50) % 251; };
    const std::string file = dir.File(std::to_string(c.Bands) + c.Type + ".tif");
    {
      TKQGeoTIFFWriter w(file, l);
      // Bottom half first, then the top half in two column windows.
      const int windows[][4] = {{0, 135, 300, 135}, {150, 0, 150, 135}, {0, 0, 150, 135}};
      for (const auto& win : windows) {
        const int wx = win[0], wy = win[1], ww = win[2], wh = win[3];
        if (c.Samples == TKQGeoTIFFSamples::UInt16) {
          std::vector<uint16_t> s(size_t(ww) * wh);
          std::vector<uint8_t> m(size_t(ww) * wh);
          for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x) {
              s[size_t(y) * ww + x] = uint16_t(sample(wx + x, wy + y, 0) * 257);
              m[size_t(y) * ww + x] = (wx + x) == 5 && (wy + y) == 6;
            }
          w.WriteHeights16(wx, wy, ww, wh, s.data(), ww, m.data(), ww);
        } else {
          std::vector<TKQColor> p(size_t(ww) * wh);
          for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x) {
              const int gx = wx + x, gy = wy + y;
              p[size_t(y) * ww + x] = TKQColor{uint8_t(sample(gx, gy, 2)), uint8_t(sample(gx, gy, 1)),
                                               uint8_t(sample(gx, gy, 0)), uint8_t(gx == 5 && gy == 6 ? 0 : 255)};
            }
          w.WritePixels(wx, wy, ww, wh, p.data(), ww);
        }
      }
      EXPECT_FALSE(std::filesystem::exists(file)); // nothing in place before Commit
      w.Commit();
    }
    // Size, geotransform, coordinate system, bands, type, nodata, tiles and compression as GDAL reads them.
    EXPECT_EQ(GdalInfoField(file, "(d['size'], d['geoTransform'], 'WGS 84 / UTM zone 31N' in d['coordinateSystem']['wkt'], "
                                  "len(d['bands']), d['bands'][0]['type'], d['bands'][-1]['noDataValue'], "
                                  "d['bands'][0]['block'], d['metadata']['IMAGE_STRUCTURE']['COMPRESSION'])"),
              "([300, 270], [600000.0, 5.0, 0.0, 5000000.0, 0.0, -5.0], True, " + std::to_string(c.Bands) + ", '" +
                  c.Type + "', 0.0, [256, 256], 'DEFLATE')");
    for (int b = 0; b < c.Bands; ++b) {
      const std::vector<double> v = GdalValues(dir, file, b + 1);
      ASSERT_EQ(v.size(), 300u * 270u);
      int wrong = 0;
      for (int y = 0; y < 270; ++y)
        for (int x = 0; x < 300; ++x) {
          const int s = sample(x, y, b);
          // Nodata where alpha or the mask said; a valid 0 moved to 1.
          const double want = (x == 5 && y == 6) ? 0 : c.Samples == TKQGeoTIFFSamples::UInt16 ? (s ? s * 257 : 1) : (s ? s : 1);
          wrong += v[size_t(y) * 300 + x] != want;
        }
      EXPECT_EQ(wrong, 0) << "band " << b + 1;
    }
  }
}

TEST(GeoTIFFWriter, NothingReplacedWithoutCommitOrOnFailure) {
  TTestTempDir dir;
  const std::string file = dir.File("keep.tif");
  TTestTempDir::WriteFile(file, "precious");
  TKQGeoTIFFLayout l;
  l.Width = 40;
  l.Height = 30;
  {
    TKQGeoTIFFWriter w(file, l);
    std::vector<uint8_t> row(40, 9);
    w.WriteWindow(0, 0, 40, 1, row.data(), 40);
    EXPECT_THROW(w.WriteWindow(1, 0, 40, 1, row.data(), 40), std::out_of_range);
    EXPECT_THROW(w.WritePixels(0, 30, 1, 1, nullptr, 1), std::out_of_range);
  }
  EXPECT_EQ(TTestTempDir::ReadFile(file), "precious");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
  // A folder that does not exist, a bad level: refused at creation.
  EXPECT_THROW(TKQGeoTIFFWriter(dir.File("no/such/dir/x.tif"), l), Exception);
  l.DeflateLevel = 12;
  EXPECT_THROW(TKQGeoTIFFWriter(dir.File("x.tif"), l), Exception);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.tif")));
}

// ---------------------------------------------------------------- through the registry

TEST(GDALReader, GeoreferencedHeightsAndPicturesLoadThroughTheRegistry) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  const TAsciiGrid g = Terrain();
  g.Write(dir.File("terrain.asc"));
  // Heights: Int16 GeoTIFF, SRTM's layout, a USGS DEM, each with its georeference and nodata.
  ASSERT_TRUE(GdalTranslate("-ot Int16 -a_srs EPSG:32631", dir.File("terrain.asc"), dir.File("t.tif")));
  TKQBitmap b;
  b.LoadFromFile(dir.File("t.tif"));
  ASSERT_TRUE(b.HasHeights16());
  const TKQGeoReference* geo = b.GeoReference();
  ASSERT_NE(geo, nullptr);
  EXPECT_TRUE(geo->IsGeoreferenced());
  EXPECT_FALSE(geo->Geographic);
  EXPECT_EQ(geo->Driver, "GTiff");
  EXPECT_EQ(geo->SampleType, "Int16");
  EXPECT_EQ(geo->HeightMin, -13);
  EXPECT_EQ(geo->HeightMax, 1987);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      double v = g.Values[size_t(y) * 7 + x];
      const bool missing = v == -9999;
      v = std::round(v);
      const uint16_t h = missing ? 0 : Expected16(v, -13, 1987);
      EXPECT_EQ(b.HeightScanLine(y)[x], h) << x << "," << y;
      const uint8_t grey = uint8_t((h + 128) / 257);
      EXPECT_EQ(b.GetScanLine(y)[x], missing ? (TKQColor{0, 0, 0, 0}) : (TKQColor{grey, grey, grey, 255}));
    }

  // A picture: Byte RGB and UInt16 without georeferencing, as gdal_create writes them.
  ASSERT_TRUE(ToolWorks("gdal_create -q -of GTiff -ot Byte -bands 3 -outsize 5 4 -burn 10 -burn 200 -burn 30 " +
                        ShellQuote(dir.File("rgb.tif"))));
  ASSERT_TRUE(ToolWorks("gdal_create -q -of GTiff -ot UInt16 -bands 1 -outsize 5 4 -burn 40000 " +
                        ShellQuote(dir.File("u16.tif"))));
  TKQBitmap rgb, u16;
  rgb.LoadFromFile(dir.File("rgb.tif"));
  u16.LoadFromFile(dir.File("u16.tif"));
  EXPECT_FALSE(rgb.HasHeights16());
  EXPECT_FALSE(rgb.GeoReference()->IsGeoreferenced());
  EXPECT_EQ(rgb.GetScanLine(3)[4], (TKQColor{30, 200, 10, 255}));
  ASSERT_TRUE(u16.HasHeights16());
  EXPECT_FALSE(u16.GeoReference()->HasHeightRange);
  EXPECT_EQ(u16.HeightScanLine(3)[4], 40000);
  EXPECT_EQ(u16.GetScanLine(3)[4], (TKQColor{156, 156, 156, 255}));
}

TEST(GDALReader, DamagedAndHostileFilesAreRefusedInTheReadersWords) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  // A tiled GeoTIFF of noise (it does not compress), cut in the middle of its tiles.
  TAsciiGrid noise;
  noise.W = noise.H = 200;
  uint32_t state = 12345;
  for (int i = 0; i < 200 * 200; ++i) noise.Values.push_back((state = state * 1103515245u + 12345u) >> 20);
  noise.Write(dir.File("noise.asc"));
  ASSERT_TRUE(GdalTranslate("-ot Int16 -co TILED=YES -co COMPRESS=DEFLATE", dir.File("noise.asc"), dir.File("noise.tif")));
  const std::string whole = TTestTempDir::ReadFile(dir.File("noise.tif"));
  TTestTempDir::WriteFile(dir.File("cut.tif"), whole.substr(0, whole.size() / 2));
  // Little-endian TIFFs of 300 bytes with one directory of (tag, type, value) entries, the data at 200.
  const auto tiff = [&](const std::string& name, const std::vector<std::array<uint32_t, 3>>& entries) {
    std::string bytes = std::string("II*\0\x08\0\0\0", 8);
    const auto put16 = [&](uint32_t v) { bytes += char(v & 255), bytes += char(v >> 8 & 255); };
    const auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    put16(uint32_t(entries.size()));
    for (const auto& e : entries) {
      put16(e[0]), put16(e[1]), put32(1);
      e[1] == 3 ? (put16(e[2]), put16(0)) : put32(e[2]);
    }
    put32(0);
    bytes.resize(300, '\0');
    TTestTempDir::WriteFile(dir.File(name), bytes);
  };
  // 65535 × 65535 pixels of 8 bits, one strip.
  tiff("huge.tif", {{256, 3, 65535}, {257, 3, 65535}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {273, 4, 200}, {277, 3, 1},
                    {278, 3, 65535}, {279, 4, 0xFFFE0001u}});
  // One DEFLATE tile of 32768 × 32768 pixels (1 GiB that GDAL would allocate for any pixel of it).
  tiff("tile.tif", {{256, 4, 32768}, {257, 4, 32768}, {258, 3, 8}, {259, 3, 8}, {262, 3, 1}, {277, 3, 1},
                    {322, 4, 32768}, {323, 4, 32768}, {324, 4, 200}, {325, 4, 100}});
  // VRTs of 10 × 10 pixels whose source is missing, themselves, that tile, or a VRT of that tile.
  const std::string vrt = "<VRTDataset rasterXSize=\"10\" rasterYSize=\"10\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename relativeToVRT=\"1\">%s</SourceFilename><SourceBand>1</SourceBand>"
                          "</SimpleSource></VRTRasterBand></VRTDataset>";
  for (const auto& [name, source] : {std::pair{"missing.vrt", "missing.tif"}, {"self.vrt", "self.vrt"},
                                     {"tile.vrt", "tile.tif"}, {"nested.vrt", "tile.vrt"}})
    TTestTempDir::WriteFile(dir.File(name), vrt.substr(0, vrt.find("%s")) + source + vrt.substr(vrt.find("%s") + 2));
  // That tile beside one file of 120 kB named ten ways (./f, .//f, …): counted once, its bytes
  // cannot make room for the tile's block.
  {
    std::string sources;
    const auto source = [&](const std::string& file) {
      sources += "<SimpleSource><SourceFilename relativeToVRT=\"1\">" + file +
                 "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>";
    };
    source("tile.tif");
    for (std::string spelling = "filler.tif"; spelling.size() < 30; spelling = "./" + spelling) source(spelling);
    TTestTempDir::WriteFile(dir.File("filler.tif"), std::string(120000, 'x'));
    TTestTempDir::WriteFile(dir.File("spelled.vrt"), "<VRTDataset rasterXSize=\"10\" rasterYSize=\"10\"><VRTRasterBand "
                                                     "dataType=\"Byte\" band=\"1\">" + sources +
                                                         "</VRTRasterBand></VRTDataset>");
  }
  TTestTempDir::WriteFile(dir.File("empty.tif"), "");

  struct TCase {
    const char* File;
    uint64_t MaxPixels;
    const char* Message;
  };
  const TCase cases[] = {
      {"cut.tif", kDefaultMaxPicturePixels, "Lecture impossible des pixels"},
      {"huge.tif", kDefaultMaxPicturePixels, "L'image de 65535 × 65535 pixels dépasse la limite de 268435456 pixels"},
      // Without the pixel limit, the bound from the data: 300 bytes make at most 2 476 800 pixels.
      {"huge.tif", 0, "ne peut pas être faite des données du fichier, qui en donnent au plus 2476800"},
      {"missing.vrt", kDefaultMaxPicturePixels, "missing.tif: No such file or directory"},
      {"self.vrt", kDefaultMaxPicturePixels, "Recursion detected"},
      {"tile.vrt", kDefaultMaxPicturePixels, "tile.tif : Blocs de 32768x32768 pixels sur 1 bande(s) : 1073741824 octets"},
      {"nested.vrt", 0, "tile.tif : Blocs de 32768x32768 pixels sur 1 bande(s) : 1073741824 octets"},
      {"spelled.vrt", 0, "tile.tif : Blocs de 32768x32768 pixels sur 1 bande(s) : 1073741824 octets"},
      {"empty.tif", kDefaultMaxPicturePixels, "GDAL ne peut pas ouvrir le fichier"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TPixelLimitGuard limit(c.MaxPixels);
    TKQBitmap b(3, 2);
    try {
      b.LoadFromFile(dir.File(c.File));
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidImageFile& e) {
      const std::string m = e.what();
      // "En-tête du fichier : NAME" for what GDAL cannot open, "Erreur lors du chargement du
      // fichier : NAME" for what it cannot read.
      EXPECT_NE(m.find(" du fichier : " + std::string(c.File) + "\r\nau format"), std::string::npos) << m;
      EXPECT_NE(m.find(c.Message), std::string::npos) << m;
    }
    // The bitmap is as it was.
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.GeoReference(), nullptr);
  }
}

// The bytes that may make a block are those of every file the raster reaches, down through a VRT
// of a VRT (GDAL lists a VRT's own sources only): one honest DEFLATE strip of 6000 × 3000 pixels
// (18 MB in 18 KB) is read through two VRTs as it is read alone.
TEST(GDALReader, ABlockIsMeasuredAgainstTheBytesOfEveryLevelOfSources) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin (gdal_translate, gdalinfo, gdaldem) is not installed";
  TTestTempDir dir;
  ASSERT_TRUE(ToolWorks("gdal_create -q -of GTiff -outsize 6000 3000 -bands 1 -ot Byte -burn 7 -co COMPRESS=DEFLATE "
                        "-co BLOCKYSIZE=3000 " + ShellQuote(dir.File("strip.tif"))));
  for (const auto& [name, source] : {std::pair{"one.vrt", "strip.tif"}, {"two.vrt", "one.vrt"}})
    TTestTempDir::WriteFile(dir.File(name), std::string("<VRTDataset rasterXSize=\"6000\" rasterYSize=\"3000\">"
                                                        "<VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>"
                                                        "<SourceFilename relativeToVRT=\"1\">") +
                                                source + "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>"
                                                         "</VRTRasterBand></VRTDataset>");
  for (const char* name : {"strip.tif", "one.vrt", "two.vrt"}) {
    SCOPED_TRACE(name);
    TKQBitmap b;
    ASSERT_NO_THROW(b.LoadFromFile(dir.File(name)));
    ASSERT_EQ(b.Width(), 6000);
    EXPECT_EQ(b.GetScanLine(2999)[5999].Red, 7);
  }
}

// A raster names files, never a place on the network: a VRT whose source is a URL, fetched by the
// network file system or by an HTTP driver, is refused without a connection being made.
TEST(GDALReader, ASourceOnTheNetworkIsRefusedWithoutAConnection) {
  TTestTempDir dir;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/dem.tif";
  std::atomic<int> connections{0};
  std::atomic<bool> done{false};
  // Every connection is counted and closed at once, so that a fetch fails fast instead of waiting.
  const auto acceptWithin = [&](int milliseconds) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ++connections, ::close(c);
    return true;
  };
  std::thread server([&] {
    while (!done) acceptWithin(20);
    while (acceptWithin(0)) {
    }
  });
  const std::string vrt = "<VRTDataset rasterXSize=\"10\" rasterYSize=\"10\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                          "<SimpleSource><SourceFilename relativeToVRT=\"0\">%s</SourceFilename><SourceBand>1</SourceBand>"
                          "</SimpleSource></VRTRasterBand></VRTDataset>";
  for (const std::string& source :
       {"/vsicurl/" + url, url, "/vsicurl_streaming/" + url, "/vsizip//vsicurl/" + url + ".zip/dem.tif"}) {
    SCOPED_TRACE(source);
    const std::string file = dir.File("remote.vrt");
    TTestTempDir::WriteFile(file, vrt.substr(0, vrt.find("%s")) + source + vrt.substr(vrt.find("%s") + 2));
    TKQBitmap b(3, 2);
    EXPECT_THROW(b.LoadFromFile(file), EInvalidImageFile);
  }
  done = true;
  server.join();
  ::close(listener);
  EXPECT_EQ(connections.load(), 0);
}

TEST(GDALReader, ConvertedToGeoTIFFAndBackTheHeightsStay) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  Terrain().Write(dir.File("terrain.asc"));
  TKQBitmap b;
  b.LoadFromFile(dir.File("terrain.asc"));
  TKQImageWriteOptions heights;
  heights.Heights16 = true;
  SaveImageFile(b, dir.File("h16.tif"), heights);
  SaveImageFile(b, dir.File("grey.tif"));
  // UInt16 heights with nodata 0 (a valid 0 moved to 1), the 8-bit grey picture beside.
  const std::vector<double> h = GdalValues(dir, dir.File("h16.tif")), grey = GdalValues(dir, dir.File("grey.tif"));
  ASSERT_EQ(h.size(), 35u);
  ASSERT_EQ(grey.size(), 35u);
  for (int i = 0; i < 35; ++i) {
    const int y = i / 7, x = i % 7;
    const bool missing = b.GetScanLine(y)[x].Alpha == 0;
    const uint16_t v = b.HeightScanLine(y)[x];
    EXPECT_EQ(h[i], missing ? 0 : std::max<int>(v, 1)) << i;
    EXPECT_EQ(grey[i], missing ? 0 : std::max<int>(b.GetScanLine(y)[x].Red, 1)) << i;
  }
  EXPECT_EQ(GdalInfoField(dir.File("h16.tif"), "(d['bands'][0]['type'], d['bands'][0]['noDataValue'], d['geoTransform'])"),
            "('UInt16', 0.0, [500000.0, 30.0, 0.0, 4100150.0, 0.0, -30.0])");
}
