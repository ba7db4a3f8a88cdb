// relumina-cli on rasters GDAL writes: the sun model's slope shading beside `gdaldem hillshade`
// on the same elevation models, the georeferencing carried to the GeoTIFF result, nodata where
// gdaldem puts it, `info`, and damaged or hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CliRun.h"
#include "GdalTools.h"
#include "TestTempDir.h"

#ifdef RELUMINA_CLI

namespace {

#define REQUIRE_GDAL_TOOLS() \
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin (gdal_translate, gdalinfo, gdaldem) is not installed"

// A smooth terrain of hills and a slope, 0..~700 height units, with two nodata pixels.
TAsciiGrid Hills(int w, int h, double cell, double xll, double yll) {
  TAsciiGrid g;
  g.W = w;
  g.H = h;
  g.Cell = cell;
  g.XLL = xll;
  g.YLL = yll;
  g.HasNoData = true;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      g.Values.push_back(std::round((350 + 300 * std::sin(x / 7.0) * std::cos(y / 5.0) + 1.5 * x) * 100) / 100);
  g.Values[size_t(20) * w + 30] = -9999;
  g.Values[size_t(40) * w + 10] = -9999;
  return g;
}

// Hills in metres at 30 m pixels (UTM 31N) with nodata over columns x0..x1 − 1 of rows y0..y1 − 1,
// written as a GeoTIFF of `type` samples; the file's name, empty when gdal_translate failed.
std::string UtmHillsWithNoData(const TTestTempDir& dir, TAsciiGrid& g, int w, int h, int x0, int x1, int y0, int y1,
                               const char* type) {
  g = Hills(w, h, 30, 600000, 5000000);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) g.Values[size_t(y) * size_t(w) + size_t(x)] = -9999;
  g.Write(dir.File("dem.asc"));
  const std::string dem = dir.File("dem.tif");
  return GdalTranslate(std::string("-ot ") + type + " -a_srs EPSG:32631", dir.File("dem.asc"), dem) ? dem : "";
}

} // namespace

struct THillshadeCase {
  const char* Type;
  double Pixel;    // in the coordinate system's units
  double Z;
  bool Geographic; // EPSG:4326, else UTM 31N
};

class ReluminaCliHillshade : public ::testing::TestWithParam<THillshadeCase> {};

// Int16 and Float32 models, pixels of 1, 5 and 30 m and of 1″, -z 1 and 2.
INSTANTIATE_TEST_SUITE_P(Dems, ReluminaCliHillshade,
                         ::testing::Values(THillshadeCase{"Int16", 30, 1, false}, THillshadeCase{"Float32", 5, 2, false},
                                           THillshadeCase{"Float32", 1, 1, false},
                                           THillshadeCase{"Int16", 1.0 / 3600, 2, true},
                                           THillshadeCase{"Float32", 1.0 / 3600, 1, true}));

TEST_P(ReluminaCliHillshade, SlopeShadingMatchesGdaldemWithGeoreferenceAndNoData) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  const THillshadeCase& c = GetParam();
  constexpr int W = 64, H = 56;
  const TAsciiGrid g = c.Geographic ? Hills(W, H, c.Pixel, 6.5, 45.0) : Hills(W, H, c.Pixel, 600000, 5000000);
  g.Write(dir.File("dem.asc"));
  const std::string dem = dir.File("dem.tif"), ref = dir.File("ref.tif"), ours = dir.File("ours.tif");
  ASSERT_TRUE(GdalTranslate(std::string("-ot ") + c.Type + " -a_srs EPSG:" + (c.Geographic ? "4326" : "32631"),
                            dir.File("dem.asc"), dem));
  // gdaldem counts a degree as 111120 m on both axes; the same pixel size is given to ours.
  const std::string scale = c.Geographic ? " -s 111120" : "";
  ASSERT_TRUE(ToolWorks("gdaldem hillshade -q -z " + std::to_string(c.Z) + scale + " " + ShellQuote(dem) + " " +
                        ShellQuote(ref)));
  const std::string pixelSize = c.Geographic ? " --pixel-size " + std::to_string(c.Pixel * 111120) : "";
  const TCliRun r = RunCli(dir, "light " + ShellQuote(dem) + " -o " + ShellQuote(ours) +
                                    " --model sun --shading diffuse --no-cast-shadows --shadow 0 --light FFFFFF"
                                    " --z-factor " + std::to_string(c.Z) + pixelSize + " -q");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // The result lies where its source lay, its nodata 0.
  const std::string where = "d['size'], d['geoTransform'], d['coordinateSystem']['wkt']";
  EXPECT_EQ(GdalInfoField(ours, "(" + where + ", d['bands'][0]['type'], d['bands'][0]['noDataValue'])"),
            GdalInfoField(dem, "(" + where + ", 'Byte', 0.0)"));

  const std::vector<double> a = GdalValues(dir, ref), b = GdalValues(dir, ours);
  ASSERT_EQ(a.size(), size_t(W * H));
  ASSERT_EQ(b.size(), size_t(W * H));
  double worst = 0;
  int noDataMismatches = 0, noData = 0;
  // gdaldem leaves its outer ring without data (no -compute_edges); inside it, nodata where a
  // 3 × 3 window holds one, 1..255 elsewhere.
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const double va = a[size_t(y) * W + x], vb = b[size_t(y) * W + x];
      noData += va == 0;
      if ((va == 0) != (vb == 0)) ++noDataMismatches;
      else if (va != 0) worst = std::max(worst, std::abs(va - vb));
    }
  EXPECT_EQ(noData, 18);
  EXPECT_EQ(noDataMismatches, 0);
  EXPECT_LE(worst, 2);
}

TEST(ReluminaCliGdal, InfoReliefAndSunTimeFromTheRaster) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  // 1 arc-second pixels around Grenoble, heights in metres.
  Hills(64, 56, 1.0 / 3600, 5.7, 45.17).Write(dir.File("dem.asc"));
  const std::string dem = dir.File("dem.tif");
  ASSERT_TRUE(GdalTranslate("-ot Float32 -a_srs EPSG:4326", dir.File("dem.asc"), dem));
  const TCliRun info = RunCli(dir, "info " + ShellQuote(dem));
  ASSERT_EQ(info.ExitCode, 0) << info.Err;
  for (const char* line : {"Pilote GDAL :    GTiff, bande 1 : Float32", "Géoréférencé :   oui", "degrés"})
    EXPECT_NE(info.Out.find(line), std::string::npos) << line << "\n" << info.Out;

  // -v says the relief: the range over the pixel's metres at 45.17° N (mean of both axes).
  const TCliRun light = RunCli(dir, "light " + ShellQuote(dem) + " -o " + ShellQuote(dir.File("x.png")) +
                                        " --model sun --sun-time 2027-06-21T15:00+02:00 -v");
  ASSERT_EQ(light.ExitCode, 0) << light.Err;
  EXPECT_NE(light.Err.find("(en mètres au centre de la carte (moyenne des deux axes))"), std::string::npos) << light.Err;
  // The map's centre: 5.7 + 32″ east, 45.17 + 28″ north; the sun there at 13:00 UTC on 21 June.
  EXPECT_NE(light.Err.find("soleil à 45.1778, 5.70889"), std::string::npos) << light.Err;
  EXPECT_NE(light.Err.find("azimut 223."), std::string::npos) << light.Err;
  EXPECT_NE(light.Err.find("élévation 62."), std::string::npos) << light.Err;

  struct TCase {
    std::string Args;
    int Exit;
    const char* Message;
  };
  const std::string in = ShellQuote(dem), png = " -o " + ShellQuote(dir.File("y.png"));
  const TCase refusals[] = {
      {"light " + in + png + " --model sun --sun-time 2027-06-21T03:00Z", 1, "le soleil est à -"},
      {"light " + in + png + " --sun-time 2027-06-21T12:00Z", 2, "--sun-time ne s'applique qu'au modèle du soleil"},
      {"light " + in + png + " --model sun --sun-time 2027-06-31T12:00Z", 2, "n'est pas une date et heure"},
      {"light " + in + png + " --model sun --sun-time 2027-06-21T12:00Z --azimuth 10", 2, "--azimuth est de trop"},
      {"light " + in + png + " --model sun --latitude 45", 2, "--latitude et --longitude vont ensemble"},
      {"light " + in + png + " --relief-height 256", 2, "--relief-height"},
      {"light " + in + png + " --model sun --relief-height 1000001", 2, "--relief-height"},
  };
  for (const TCase& c : refusals) {
    SCOPED_TRACE(c.Args);
    const TCliRun r = RunCli(dir, c.Args);
    EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
  // The sun model takes a relief of 1 000 000 pixel widths.
  EXPECT_EQ(RunCli(dir, "light " + in + png + " --model sun --relief-height 1000000").ExitCode, 0);
}

// The relief -v states for each kind of map: the range over the file's pixel (metres), over the
// pixel's metres at the centre (degrees), 1 for a flat map, the range itself without a
// georeference; the window takes the same figures (uMainForm_test).
TEST(ReluminaCliGdal, ReliefOfHeightsInTrueUnitsForEachKindOfMap) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  const auto grid = [&](const std::string& name, double cell, double xll, double yll, double min, double max) {
    TAsciiGrid g;
    g.W = 10;
    g.H = 10;
    g.Cell = cell;
    g.XLL = xll;
    g.YLL = yll;
    for (int i = 0; i < 100; ++i) g.Values.push_back(min + (max - min) * i / 99);
    g.Write(dir.File(name + ".asc"));
    return dir.File(name + ".asc");
  };
  ASSERT_TRUE(GdalTranslate("-ot Int16 -a_srs EPSG:32632", grid("m", 30, 500000, 4000000, 100, 350), dir.File("m.tif")));
  // 1″ pixels centred on 45° N (1″ at 45° N: 26.3859 m on average over both axes).
  ASSERT_TRUE(GdalTranslate("-ot Float32 -a_srs EPSG:4326", grid("deg", 1.0 / 3600, 6, 45 - 5.0 / 3600, 0, 1000),
                            dir.File("deg.tif")));
  ASSERT_TRUE(GdalTranslate("-ot Int16 -a_srs EPSG:32632", grid("flat", 30, 500000, 4000000, 120, 120),
                            dir.File("flat.tif")));
  // Without a geotransform: the grid through a VRT that names none.
  ASSERT_TRUE(GdalTranslate("-of VRT -ot Float32", grid("plain", 30, 0, 0, 100, 350), dir.File("plain.vrt")));
  std::string vrt = TTestTempDir::ReadFile(dir.File("plain.vrt"));
  const size_t gt = vrt.find("<GeoTransform>");
  ASSERT_NE(gt, std::string::npos);
  vrt.erase(gt, vrt.find("</GeoTransform>") + 15 - gt);
  TTestTempDir::WriteFile(dir.File("plain.vrt"), vrt);
  ASSERT_TRUE(GdalTranslate("", dir.File("plain.vrt"), dir.File("plain.tif")));
  ASSERT_EQ(GdalInfoField(dir.File("plain.tif"), "'geoTransform' in d"), "False");

  struct TCase {
    const char* Map;
    const char* How;
    double Relief;
  };
  const TCase cases[] = {
      {"m", "(celle du fichier)", 250.0 / 30},
      {"deg", "(en mètres au centre de la carte (moyenne des deux axes))", 1000 / 26.38592},
      {"flat", "(celle du fichier)", 1},
      {"plain", "(1 faute de géoréférencement)", 250},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Map);
    const TCliRun r = RunCli(dir, "light " + ShellQuote(dir.File(std::string(c.Map) + ".tif")) + " --model sun -v -o " +
                                      ShellQuote(dir.File("lit.png")));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find(c.How), std::string::npos) << r.Err;
    const size_t at = r.Err.find("relief de ");
    ASSERT_NE(at, std::string::npos) << r.Err;
    EXPECT_NEAR(std::stod(r.Err.substr(at + 10)), c.Relief, c.Relief * 2e-5) << r.Err;
  }
  // A geotransform that turns the map: lit as if north-up, which every way of lighting it says once
  // (whole, in bands into a GeoTIFF, tile by tile); a north-up map says nothing of it.
  ASSERT_TRUE(GdalTranslate("-of VRT", dir.File("m.tif"), dir.File("rot.vrt")));
  vrt = TTestTempDir::ReadFile(dir.File("rot.vrt"));
  const size_t from = vrt.find("<GeoTransform>"), to = vrt.find("</GeoTransform>");
  ASSERT_NE(from, std::string::npos);
  vrt.replace(from, to - from, "<GeoTransform>500000, 25.98076211353316, 15, 4000300, 15, -25.98076211353316");
  TTestTempDir::WriteFile(dir.File("rot.vrt"), vrt);
  ASSERT_TRUE(GdalTranslate("", dir.File("rot.vrt"), dir.File("rot.tif")));
  const std::string rotation = "warning: la géotransformation tourne ou cisaille la carte : l'éclairage n'en tient pas "
                               "compte (le haut de l'image est pris pour le nord)";
  for (const char* map : {"rot", "m"})
    for (const auto& [how, out] : {std::pair{"", "lit.png"}, {"", "lit.tif"}, {"--tile 256", "tiles.tif"}}) {
      SCOPED_TRACE(std::string(map) + " " + how + " " + out);
      const TCliRun r = RunCli(dir, "light " + ShellQuote(dir.File(std::string(map) + ".tif")) + " --model sun " + how +
                                        " -o " + ShellQuote(dir.File(out)));
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      const size_t at = r.Err.find(rotation);
      EXPECT_EQ(at != std::string::npos, *map == 'r') << r.Err;
      if (at != std::string::npos) {
        EXPECT_EQ(r.Err.find(rotation, at + 1), std::string::npos) << r.Err;
      }
    }

  // Heights that are not in true units keep their relief height, and say so of --z-factor.
  const std::string bmp = SaveHeightmapBmp(dir, "picture.bmp", 8, 8, [](int32_t x, int32_t) { return uint8_t(x * 30); });
  const TCliRun picture = RunCli(dir, "light " + ShellQuote(bmp) + " --model sun --z-factor 2 -o " + ShellQuote(dir.File("p.png")));
  EXPECT_EQ(picture.ExitCode, 0) << picture.Err;
  EXPECT_NE(picture.Err.find("ces hauteurs ne sont pas en unités réelles"), std::string::npos) << picture.Err;
}

TEST(ReluminaCliGdal, TiledRunsOfARasterWithNoDataGiveTheWholeRunsFile) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  // 300 × 280 metres at 30 m (two tiles of 256 each way), heights in metres, nodata inside a tile
  // and on a tile border.
  TAsciiGrid g;
  const std::string dem = UtmHillsWithNoData(dir, g, 300, 280, 120, 140, 250, 262, "Float32");
  ASSERT_FALSE(dem.empty());
  for (const char* tile : {"", " --tile 256"}) {
    const TCliRun r = RunCli(dir, "light " + ShellQuote(dem) + " --model sun -q --no-sync" + tile + " -o " +
                                      ShellQuote(dir.File(*tile ? "tiled.tif" : "whole.tif")));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  const std::vector<double> whole = GdalValues(dir, dir.File("whole.tif")), tiled = GdalValues(dir, dir.File("tiled.tif"));
  ASSERT_EQ(whole.size(), 300u * 280u);
  EXPECT_TRUE(whole == tiled);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), 0.0), (12 + 2) * (20 + 2) + 2 * 3 * 3);
  EXPECT_EQ(GdalInfoField(dir.File("tiled.tif"), "d['bands'][0]['noDataValue']"), "0.0");
}

TEST(ReluminaCliGdal, SkyMapsKeepTheRastersNoData) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  // Hills in metres at 30 m with a block of nodata; the sky map, 8-bit and 16-bit, has no data
  // exactly there, and a value everywhere else.
  TAsciiGrid g;
  const std::string dem = UtmHillsWithNoData(dir, g, 64, 48, 40, 45, 10, 14, "Int16");
  ASSERT_FALSE(dem.empty());
  for (const char* depth : {"8", "16"}) {
    SCOPED_TRACE(depth);
    const std::string out = dir.File(std::string("sky") + depth + ".tif");
    const TCliRun r = RunCli(dir, "sky " + ShellQuote(dem) + " -q --no-sync --depth " + depth + " -o " + ShellQuote(out));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(GdalInfoField(out, "d['bands'][0]['noDataValue']"), "0.0");
    const std::vector<double> v = GdalValues(dir, out);
    ASSERT_EQ(v.size(), g.Values.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i] == 0, g.Values[i] == -9999) << "pixel " << i;
  }
}

// A raster of heights lit into a GeoTIFF is read and lit in bands of rows, each with its halo: the
// file is the whole map's, byte for byte, whatever the bands, the threads, the sun, the pixels, and
// whether the input is in strips or in tiles (which the bands need not align with).
TEST(ReluminaCliGdal, RasterLitInBandsGivesTheWholeMapsFile) {
  REQUIRE_GDAL_TOOLS();
  TTestTempDir dir;
  // Hills at 30 m (projected, Int16) made 2048 × 560 by cubic resampling: two bands of 512 rows at
  // the default band size; its corner of 600 × 280, and the same at 1″ (geographic, Float32), in
  // bands of a few rows. A nodata block lies across row 512 and across the small bands' boundaries.
  TAsciiGrid g = Hills(256, 70, 240, 600000, 5000000);
  for (int y = 60; y < 68; ++y)
    for (int x = 100; x < 110; ++x) g.Values[size_t(y) * 256 + x] = -9999;
  g.Write(dir.File("hills.asc"));
  const std::string utm = dir.File("utm.tif"), geo = dir.File("geo.tif");
  ASSERT_TRUE(GdalTranslate("-ot Int16 -a_srs EPSG:32631 -outsize 2048 560 -r cubic", dir.File("hills.asc"), utm));
  ASSERT_TRUE(GdalTranslate("-srcwin 400 300 600 280", utm, dir.File("corner.tif")));
  ASSERT_TRUE(GdalTranslate("-ot Float32 -a_srs EPSG:4326 -a_ullr 6.5 45.2 6.66667 45.12222", dir.File("corner.tif"),
                            geo));
  // The same maps tiled: 256² tiles, and tiles of 48 and 80 rows, which the bands' rows do not divide.
  ASSERT_TRUE(GdalTranslate("-co TILED=YES -co COMPRESS=DEFLATE", utm, dir.File("utm256.tif")));
  ASSERT_TRUE(GdalTranslate("-co TILED=YES -co BLOCKXSIZE=48 -co BLOCKYSIZE=48", dir.File("corner.tif"),
                            dir.File("corner48.tif")));
  ASSERT_TRUE(GdalTranslate("-co TILED=YES -co BLOCKXSIZE=80 -co BLOCKYSIZE=80 -co COMPRESS=DEFLATE", geo,
                            dir.File("geo80.tif")));
  ASSERT_EQ(GdalInfoField(dir.File("corner48.tif"), "d['bands'][0]['block']"), "[48, 48]");

  struct TCase {
    const char* Map;
    std::string Light; // the lighting, for both runs
    std::string Bands; // the banded run's own options
    const char* Said;  // what -v says of the bands
  };
  // Low suns cast shadows across the boundaries, from above (315°) and from below (135°).
  const TCase cases[] = {
      {"utm", "--model sun --elevation 12", "", "2 bandes de 512 lignes"},
      {"utm", "--model sun --elevation 12", "--threads 1", "2 bandes de 512 lignes"},
      {"corner", "--model sun --azimuth 135 --elevation 20 --blur 2", "--band-rows 37", "8 bandes de 37 lignes"},
      {"corner", "--model sun --azimuth 200 --no-cast-shadows --z-factor 3", "--band-rows 16", "18 bandes de 16 lignes"},
      {"corner", "--model edge", "--band-rows 100", "3 bandes de 100 lignes"},
      {"geo", "--model sun --azimuth 80 --elevation 25", "--band-rows 64 --threads 3", "5 bandes de 64 lignes"},
      {"utm256", "--model sun --elevation 12", "", "2 bandes de 512 lignes"},
      {"corner48", "--model sun --azimuth 135 --elevation 20 --blur 2", "--band-rows 37 --threads 3", "8 bandes de 37 lignes"},
      {"corner48", "--model sun --azimuth 315 --elevation 15", "--band-rows 64", "5 bandes de 64 lignes"},
      {"geo80", "--model sun --azimuth 80 --elevation 25", "--band-rows 100 --threads 7", "3 bandes de 100 lignes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Map) + " " + c.Light + " " + c.Bands);
    const std::string in = ShellQuote(dir.File(std::string(c.Map) + ".tif"));
    const TCliRun whole = RunCli(dir, "light " + in + " -q --no-sync --band-rows 0 " + c.Light + " -o " +
                                          ShellQuote(dir.File("whole.tif")));
    ASSERT_EQ(whole.ExitCode, 0) << whole.Err;
    const TCliRun bands = RunCli(dir, "light " + in + " -v --no-sync " + c.Light + " " + c.Bands + " -o " +
                                          ShellQuote(dir.File("bands.tif")));
    ASSERT_EQ(bands.ExitCode, 0) << bands.Err;
    EXPECT_NE(bands.Err.find(c.Said), std::string::npos) << bands.Err;
    EXPECT_EQ(whole.Err.find("bande"), std::string::npos) << whole.Err;
    const std::string a = TTestTempDir::ReadFile(dir.File("whole.tif")), b = TTestTempDir::ReadFile(dir.File("bands.tif"));
    EXPECT_GT(a.size(), 10000u);
    EXPECT_TRUE(a == b);
  }
  // The nodata block is nodata in the result, grown by the slope shading's 3 × 3.
  const std::vector<double> lit = GdalValues(dir, dir.File("bands.tif"));
  ASSERT_EQ(lit.size(), 600u * 280u);
  EXPECT_GT(std::count(lit.begin(), lit.end(), 0.0), 60 * 50);

  // What is not streamed is lit whole, and says the same: a coloured light (whose map could still be
  // all grey), a cut file (refused in the load's words either way).
  const std::string corner = ShellQuote(dir.File("corner.tif"));
  const TCliRun coloured = RunCli(dir, "light " + corner + " -v --no-sync --model sun --light FF8040 -o " +
                                           ShellQuote(dir.File("rgb.tif")));
  ASSERT_EQ(coloured.ExitCode, 0) << coloured.Err;
  EXPECT_EQ(coloured.Err.find("bande"), std::string::npos) << coloured.Err;
  const std::string bytes = TTestTempDir::ReadFile(dir.File("corner.tif"));
  TTestTempDir::WriteFile(dir.File("cut.tif"), bytes.substr(0, bytes.size() * 2 / 3));
  std::string said[2];
  for (int whole = 0; whole < 2; ++whole) {
    const TCliRun r = RunCli(dir, "light " + ShellQuote(dir.File("cut.tif")) + " -q --model sun" +
                                      (whole ? " --band-rows 0" : "") + " -o " + ShellQuote(dir.File("cut_lm.tif")));
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    said[whole] = r.Err;
  }
  EXPECT_EQ(said[0], said[1]);
  EXPECT_FALSE(std::filesystem::exists(dir.File("cut_lm.tif")));
}

#endif
