// relumina-cli light --tile, --tile-index and the tiles command.
#include "TiledLight.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KQBitmap.h"
#include "KQImageFileGDAL.h"
#include "KQImageFileIO.h"
#include "KQImageLimits.h"
#include "KQImageWindow.h"
#include "KQParallel.h"
#include "KQStopWatch.h"
#include "LightMap.h"
#include "LightMapTiles.h"
#include "LoadReport.h"
#include "Options.h"
#include "ProgressLine.h"
#include "MemoryBudget.h"
#include "platform/Format.h"
#include "platform/SafeFile.h"
#include "platform/SystemError.h"

namespace fs = std::filesystem;

namespace {

// GDAL's cache in a tiled run: a tile's blocks when GDAL only writes, more when it also reads.
constexpr int64_t kTiledGDALCacheBytes = int64_t(16) << 20;
constexpr int64_t kTiledGDALReadCacheBytes = int64_t(64) << 20;

std::string LowerExtension(const std::string& name) {
  std::string ext = ExtractImageFileExtension(name);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

bool IsGDALExtension(const std::string& ext) {
  for (const char* e : {"tif", "tiff", "vrt", "asc", "hgt", "dem", "bil", "flt", "img", "nc"})
    if (ext == e) return true;
  return false;
}

// A map read by seeks (RAW, binary PGM/PPM, uncompressed BMP).
class TWindowTileReader : public TLightMapTileReader {
public:
  explicit TWindowTileReader(std::unique_ptr<TKQImageWindowReader> r) : FReader(std::move(r)) {}
  int64_t Width() const override { return FReader->Width(); }
  int64_t Height() const override { return FReader->Height(); }
  void HeightRange(int32_t& lowest, int32_t& highest) override { LightMapHeightRangeByStrips(*this, lowest, highest); }
  void Read(const TLightMapWindow& w, TKQBitmap& into) override { FReader->Read(w.X, w.Y, w.Width, w.Height, into); }

private:
  std::unique_ptr<TKQImageWindowReader> FReader;
};

// A raster read by GDAL's windows, as the whole-file load maps it: heights by their range (or UInt16 as they
// are) into the 16-bit plane, else band 1's bytes (through its palette) as red.
class TGDALTileReader : public TLightMapTileReader {
public:
  // Opens the raster; its heights' range is found by the first read, or by ComputeHeightRange.
  explicit TGDALTileReader(const std::string& file) : FRaster(file) {
    FMapped = FRaster.HoldsHeights();
    FHeights = FMapped || FRaster.BandTypeName() == "UInt16";
    if (!FHeights) FPalette = FRaster.Palette();
  }
  // The first pass over a raster of heights in true units: their range (then in Geo()).
  void ComputeHeightRange() {
    if (FMapped) FRaster.ComputeHeightRange();
  }
  int64_t Width() const override { return FRaster.Width(); }
  int64_t Height() const override { return FRaster.Height(); }
  TKQGDALRaster& Raster() { return FRaster; }
  const TKQGeoReference& Geo() const { return FRaster.GeoReference(); }
  // GDAL's warnings as the load problems of the whole-map reader say them.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> texts;
    for (const std::string& w : FRaster.Warnings()) texts.push_back(KQGDALWarningText(w));
    return texts;
  }
  void HeightRange(int32_t& lowest, int32_t& highest) override {
    if (!FMapped) return LightMapHeightRangeByStrips(*this, lowest, highest);
    // the mapping spans 0 .. 65535 exactly (the range is the data's own), nodata being 0
    const TKQGeoReference& g = FRaster.GeoReference();
    lowest = 0;
    highest = g.HeightMax > g.HeightMin ? 65280 : 0;
  }
  void Read(const TLightMapWindow& w, TKQBitmap& into) override {
    const int32_t x = int32_t(w.X), y = int32_t(w.Y), width = int32_t(w.Width), height = int32_t(w.Height);
    into.SetSize(width, height);
    into.DropHeights16();
    if (FMapped) {
      into.AllocateHeights16();
      FRaster.ReadHeightPicture(x, y, width, height, into, 0, 0);
      return;
    }
    if (FHeights) {
      // UInt16 samples as they are
      into.AllocateHeights16();
      FRaster.ReadBand16(1, x, y, width, height, into.HeightScanLine(0), width);
      for (int32_t r = 0; r < height; ++r) {
        const uint16_t* h = into.HeightScanLine(r);
        TKQColor* p = into.GetScanLine(r);
        for (int32_t c = 0; c < width; ++c) {
          const uint8_t g = uint8_t((uint32_t(h[c]) + 128) / 257);
          p[c] = TKQColor{g, g, g, 255};
        }
      }
      return;
    }
    FBytes.resize(size_t(width) * size_t(height));
    FRaster.ReadBand8(1, x, y, width, height, FBytes.data(), width);
    for (int32_t r = 0; r < height; ++r) {
      const uint8_t* s = FBytes.data() + size_t(r) * size_t(width);
      TKQColor* p = into.GetScanLine(r);
      for (int32_t c = 0; c < width; ++c) {
        const uint8_t v = FPalette.empty() ? s[c] : (s[c] < FPalette.size() ? FPalette[s[c]].Red : 0);
        p[c] = TKQColor{v, v, v, 255};
      }
    }
  }

private:
  TKQGDALRaster FRaster;
  bool FMapped = false, FHeights = false;
  std::vector<TKQColor> FPalette;
  std::vector<uint8_t> FBytes;
};

// A map held whole: a format without windows, loaded within the pixel limit.
class TLoadedTileReader : public TLightMapBitmapReader {
public:
  explicit TLoadedTileReader(std::unique_ptr<TKQBitmap> map) : TLightMapBitmapReader(*map), FMap(std::move(map)) {}

private:
  std::unique_ptr<TKQBitmap> FMap;
};

struct TTiledMap {
  std::unique_ptr<TLightMapTileReader> Reader;
  const TKQGeoReference* Geo = nullptr; // the input's georeferencing, when it has a geotransform
  const TKQGeoReference* Terrain = nullptr; // a GDAL raster's description (heights in true units)
};

TTiledMap OpenTiledMap(const std::string& input, bool strict) {
  TTiledMap map;
  if (std::unique_ptr<TKQImageWindowReader> w = OpenImageWindowReader(input)) {
    map.Reader = std::make_unique<TWindowTileReader>(std::move(w));
    return map;
  }
  if (IsGDALExtension(LowerExtension(input))) {
    auto gdal = std::make_unique<TGDALTileReader>(input);
    gdal->ComputeHeightRange();
    if (!gdal->Warnings().empty()) {
      std::fputs(FormatLoadWarnings(input, gdal->Warnings()).c_str(), stderr);
      if (strict) RaiseStrictLoadFailure(gdal->Warnings());
    }
    if (gdal->Geo().IsGeoreferenced()) map.Geo = &gdal->Geo();
    map.Terrain = &gdal->Geo();
    map.Reader = std::move(gdal);
    return map;
  }
  auto picture = std::make_unique<TKQBitmap>();
  const std::vector<std::string> problems = LoadPictureWithProblems(*picture, input);
  if (!problems.empty()) std::fputs(FormatLoadWarnings(input, problems).c_str(), stderr);
  if (strict && !problems.empty()) RaiseStrictLoadFailure(problems);
  picture->SetUsePalette(false);
  picture->Layers().Clear();
  map.Reader = std::make_unique<TLoadedTileReader>(std::move(picture));
  return map;
}

// The halo of the settings on this map (a first pass over the heights only when it needs them).
TLightMapHalo HaloFor(const LightMapSettings& settings, int32_t blur, TLightMapTileReader& reader) {
  int32_t lowest = 0, highest = 0;
  if (LightMapHaloNeedsHeights(settings)) reader.HeightRange(lowest, highest);
  return LightMapHalo(settings, lowest, highest).Grown(blur);
}

// Where the window (x0, y0) of the map lies: the input's geotransform shifted to it, or, for a picture
// without any, pixel units north up: (x0, 1, 0, −y0, 0, −1).
TKQGeoReference GeoOfWindow(const TKQGeoReference* geo, int64_t x0, int64_t y0) {
  TKQGeoReference out;
  out.HasGeoTransform = true;
  if (geo) {
    out.Projection = geo->Projection;
    out.Geographic = geo->Geographic;
    const auto& g = geo->GeoTransform;
    out.GeoTransform = {g[0] + double(x0) * g[1] + double(y0) * g[2], g[1], g[2],
                        g[3] + double(x0) * g[4] + double(y0) * g[5], g[4], g[5]};
  } else {
    out.GeoTransform = {double(x0), 1, 0, -double(y0), 0, -1};
  }
  return out;
}

bool LightIsGrey(const LightMapSettings& s) {
  const auto grey = [](TKQColor c) { return c.Red == c.Green && c.Green == c.Blue; };
  return s.Model == TLightModel::Edge ? grey(s.Edge.Light) : grey(s.Sun.Light) && grey(s.Sun.SkyLight);
}

// The tiles' pixels into a GeoTIFF whose left-top pixel is the map's (x0, y0).
class TGeoTIFFTileWriter : public TLightMapTileWriter {
public:
  TGeoTIFFTileWriter(const std::string& file, const TKQGeoTIFFLayout& layout, int64_t x0, int64_t y0)
      : FWriter(file, layout), FX0(x0), FY0(y0) {}
  void Write(const TLightMapTile& tile, const TKQBitmap& lit, int32_t dx, int32_t dy) override {
    FWriter.WritePixels(int32_t(tile.Tile.X - FX0), int32_t(tile.Tile.Y - FY0), int32_t(tile.Tile.Width),
                        int32_t(tile.Tile.Height), lit.GetScanLine(dy) + dx, lit.Width());
  }
  void Commit() { FWriter.Commit(); }

private:
  TKQGeoTIFFWriter FWriter;
  int64_t FX0, FY0;
};

// The process's peak resident memory so far, in bytes (VmHWM).
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class TTileRowProgress : public TLightMapProgress {
public:
  TTileRowProgress(ProgressLine& line) : FLine(line) {}
  void Start(size_t position, int32_t rows) {
    FPosition = position;
    FRows = std::max(rows, 1);
  }
  void SetPosition(int32_t row) override {
    if ((row & 63) == 0) FLine.Set(FPosition, double(row) / double(FRows));
  }

private:
  ProgressLine& FLine;
  size_t FPosition = 0;
  int32_t FRows = 1;
};

std::string TileFileName(const std::string& input, const TLightMapTile& t) {
  return Format("%s_tile_%lld_%lld.tif", fs::path(input).stem().string().c_str(), (long long)t.Row,
                (long long)t.Column);
}

} // namespace

int RunTiledLight(const LightOptions& o) {
  if (o.inputs.size() != 1) throw UsageError("--tile éclaire une seule carte à la fois");
  if (o.tileIndex >= 0 && o.outputDir.empty())
    throw UsageError("--tile-index écrit sa tuile dans un dossier : indiquez --output-dir DOSSIER");
  if (o.tileIndex >= 0 && !o.output.empty())
    throw UsageError("--tile-index écrit NOM_tile_LIGNE_COLONNE.tif dans --output-dir, pas dans -o");
  const std::string ext = LowerExtension(o.output);
  if (o.picture.ToStandardOutput || (!o.output.empty() && ext != "tif" && ext != "tiff"))
    throw UsageError("--tile écrit un GeoTIFF tuilé : la sortie doit se terminer par .tif ou .tiff");
  const std::string& input = o.inputs[0];
  GetImageFileFormats();
  // When GDAL only writes, its cache needs no more than a tile's blocks of 256 × 256: the tiles stream
  // through it. A raster read through GDAL gets 64 MiB: its blocks serve the halos of
  // neighbouring tiles and the rows of a window read in bands (measured: 165 s instead of about 75 s for
  // a 32768² GeoTIFF at --tile 4096 with the smaller cache).
  KQSetGDALCacheBytes(IsGDALExtension(LowerExtension(o.inputs[0])) ? kTiledGDALReadCacheBytes : kTiledGDALCacheBytes);
  TTiledMap map = OpenTiledMap(input, o.strict);
  TLightMapTileReader& reader = *map.Reader;
  // The relief of heights in true units and the sun of --sun-time, as for the map lit whole.
  const LightMapSettings settings = TerrainSettings(
      map.Terrain, int32_t(reader.Width()), int32_t(reader.Height()), o.settings, o.terrain,
      [&](const std::string& text) {
        if (o.verbose) std::fprintf(stderr, "%s : %s\n", input.c_str(), text.c_str());
      },
      [&](const std::string& text) { std::fputs(FormatLoadWarnings(input, {text}).c_str(), stderr); });
  const TLightMapHalo halo = HaloFor(settings, o.blur, reader);
  // a light without a bounded halo (the sky, a repeating map) needs the whole map for every tile
  const uint64_t limit = GetMaxPicturePixels();
  if (halo == TLightMapHalo::Whole() && limit != 0 && uint64_t(reader.Width()) * uint64_t(reader.Height()) > limit)
    throw Exception(Format("%s : la lumière du ciel et une carte raccordable (--wrap) n'ont pas de halo borné : chaque "
                           "tuile lirait toute la carte (%lldx%lld), qui dépasse la limite de %llu pixels (option "
                           "--max-pixels ou variable RELUMINA_MAX_PIXELS, 0 = sans limite)",
                           input.c_str(), (long long)reader.Width(), (long long)reader.Height(),
                           (unsigned long long)limit));
  const TLightMapTiling tiling(reader.Width(), reader.Height(), o.tile, halo);
  std::vector<int64_t> indices;
  if (o.tileIndex >= 0) {
    tiling.Tile(o.tileIndex); // raises for an index past the last tile
    indices.push_back(o.tileIndex);
  } else {
    for (int64_t i = 0; i < tiling.Count(); ++i) indices.push_back(i);
  }

  TKQGeoTIFFLayout layout;
  layout.Samples = LightIsGrey(settings) ? TKQGeoTIFFSamples::Grey8 : TKQGeoTIFFSamples::RGB8;
  std::string output;
  int64_t x0 = 0, y0 = 0;
  if (o.tileIndex >= 0) {
    const TLightMapTile t = tiling.Tile(o.tileIndex);
    std::error_code ec;
    fs::create_directories(o.outputDir, ec);
    if (ec) throw Exception("impossible de créer le dossier '" + o.outputDir + "' : " + SystemErrorText(ec.value()));
    output = (fs::path(o.outputDir) / TileFileName(input, t)).string();
    x0 = t.Tile.X;
    y0 = t.Tile.Y;
    layout.Width = int32_t(t.Tile.Width);
    layout.Height = int32_t(t.Tile.Height);
  } else {
    output = !o.output.empty() ? o.output : LightMapPathFor(input, o.outputDir, "tif");
    layout.Width = int32_t(reader.Width());
    layout.Height = int32_t(reader.Height());
  }
  layout.Geo = GeoOfWindow(map.Geo, x0, y0);
  layout.HasNoData = map.Terrain && map.Terrain->HasNoData;
  TGeoTIFFTileWriter writer(output, layout, x0, y0);

  ProgressLine progress(indices.size(), !o.quiet);
  TTileRowProgress rows(progress);
  double lightingMs = 0; // the lighting's own time, summed over the tiles
  const TLightMapTileLight light = [&](TKQBitmap& picture, int64_t originX, int64_t originY) {
    // a raster with nodata: its tiles' lightmaps have no data where the whole map's has
    if (map.Terrain && map.Terrain->HasNoData) picture.SetGeoReference(*map.Terrain);
    LightMapSettings s = settings;
    s.Sun.OriginX = originX;
    s.Sun.OriginY = originY;
    const auto start = std::chrono::steady_clock::now();
    GenerateLightMap(picture, picture, s, &rows);
    lightingMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  TLightMapTileRun run;
  run.Blur = o.blur;
  run.TileStart = [&](const TLightMapTile& t, size_t position) { rows.Start(position, int32_t(t.Read.Height)); };
  run.TileDone = [&](const TLightMapTile& t, size_t done) {
    progress.Set(done - 1, 1.0);
    if (!o.verbose) return;
    progress.Clear();
    const TLightMapHalo m = t.Margins();
    std::fprintf(stderr,
                 "relumina-cli: tuile %lld (ligne %lld, colonne %lld) : %lldx%lld en (%lld, %lld), halo gauche %lld, "
                 "haut %lld, droite %lld, bas %lld ; mémoire de pointe %.1f Mio\n",
                 (long long)t.Index, (long long)t.Row, (long long)t.Column, (long long)t.Tile.Width,
                 (long long)t.Tile.Height, (long long)t.Tile.X, (long long)t.Tile.Y, (long long)m.Left,
                 (long long)m.Top, (long long)m.Right, (long long)m.Bottom,
                 double(PeakResidentBytes()) / 1048576.0);
  };
  LightMapTiles(reader, writer, tiling, indices, light, run);
  writer.Commit();
  progress.Clear();
  // Written like a whole run's time: the user's decimal separator, " ms".
  if (!o.quiet)
    std::printf("%s  Temps : %s\n", output.c_str(),
                TKQStopWatch::FormatMilliseconds(lightingMs, 12, TKQStopWatch::UserDecimalSeparator()).c_str());
  return 0;
}

namespace {

// A raster of heights read through GDAL, lit into a GeoTIFF, can be streamed: what the whole
// map's run gives in other cases (the sky, normals, 16-bit output, the standard output, a
// picture) it still gives.
bool StreamsLight(const LightOptions& o, const std::string& input) {
  if (o.sky || o.normals || o.tile > 0 || o.bandRows == 0 || o.inputs.size() != 1) return false;
  const std::string& format = o.picture.Extension;
  if ((format != "tif" && format != "tiff") || o.picture.ToStandardOutput || o.picture.Options.Heights16) return false;
  return IsGDALExtension(LowerExtension(input));
}

// Rows of a band: at least twice its halo (at most a third of what is read and lit is halo), at
// least about a million pixels, in whole rows of the GeoTIFF's 256-row tiles.
int64_t StreamBandRows(int64_t width, int64_t height, const TLightMapHalo& halo) {
  const int64_t rows = std::max<int64_t>(2 * (halo.Top + halo.Bottom), (int64_t(1) << 20) / width);
  return std::min(height, std::max<int64_t>(1, (rows + 255) / 256) * 256);
}

// A raster of heights read on several GDAL handles at once (a handle serves one thread at a time),
// each its own blocks of a window: columns of blocks when they are narrower than the map, else rows
// of them. Its heights and pixels are those of TGDALTileReader.
class TStreamedRaster {
public:
  TStreamedRaster(const std::string& file, size_t handles) : FFile(file), FHandles(std::max<size_t>(handles, 1)) {
    FHandles[0] = std::make_unique<TKQGDALRaster>(file);
    FHandles[0]->BlockSize(FBlockWidth, FBlockHeight);
  }
  TKQGDALRaster& First() { return *FHandles[0]; }
  int32_t Width() const { return FHandles[0]->Width(); }
  int32_t Height() const { return FHandles[0]->Height(); }

  // The first pass: the heights' range over every handle's part of the map, then given to each.
  // Each part is read from its last row of blocks up: the blocks left in GDAL's cache are the map's
  // first, which the first bands read again.
  void ComputeHeightRange(const TKQThreadLoan& loan) {
    std::vector<double> lo(FHandles.size(), std::numeric_limits<double>::infinity()), hi(FHandles.size(), -lo[0]);
    ForParts(loan, 0, Height(), [&](TKQGDALRaster& r, size_t part, int32_t x, int32_t y, int32_t w, int32_t h) {
      // whole rows of blocks, about 2^17 samples at a time
      const int64_t step = int64_t(FBlockHeight) * std::max<int64_t>(1, (int64_t(1) << 17) / (int64_t(w) * FBlockHeight));
      for (int32_t end = y + h; end > y;) {
        const int32_t start = int32_t(std::max<int64_t>(y, (end - 1) / step * step));
        r.FoldHeightRange(x, start, w, end - start, lo[part], hi[part]);
        end = start;
      }
    });
    const double low = *std::min_element(lo.begin(), lo.end()), high = *std::max_element(hi.begin(), hi.end());
    for (const std::unique_ptr<TKQGDALRaster>& r : FHandles)
      if (r) r->SetHeightRange(low, high);
  }

  // Rows top .. top + rows of the map into `into` (resized), as TGDALTileReader::Read gives them.
  void Read(const TKQThreadLoan& loan, int32_t top, int32_t rows, TKQBitmap& into) {
    const int32_t width = Width();
    into.SetSize(width, rows);
    if (!into.HasHeights16()) into.AllocateHeights16();
    ForParts(loan, top, rows, [&](TKQGDALRaster& r, size_t, int32_t x, int32_t y, int32_t w, int32_t h) {
      r.ReadHeightPicture(x, y, w, h, into, x, y - top);
    });
  }

  // GDAL's cache for windows of `windowRows` rows: the rows of blocks a window spans and the next
  // (whose first rows a window's lower halo reads), and two rows of the GeoTIFF's 256 × 256 tiles of
  // `outputBands` bytes a pixel, so that no block is decoded twice.
  int64_t CacheBytes(int64_t windowRows, int64_t outputBands) const {
    const int64_t blockRows = FBlockHeight, rows = std::min<int64_t>(windowRows, Height());
    const int64_t input = ((rows + blockRows - 1) / blockRows + 1) * blockRows * Width() *
                          ((FHandles[0]->BandBits() + 7) / 8);
    return std::clamp<int64_t>(input + 2 * 256 * outputBands * Width(), int64_t(1) << 20, int64_t(64) << 20);
  }

  // What GDAL warned about on every handle, each once.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> all;
    for (const std::unique_ptr<TKQGDALRaster>& r : FHandles)
      if (r)
        for (const std::string& w : r->Warnings())
          if (std::find(all.begin(), all.end(), w) == all.end()) all.push_back(w);
    return all;
  }

private:
  using TPart = std::function<void(TKQGDALRaster&, size_t part, int32_t x, int32_t y, int32_t w, int32_t h)>;

  // body(handle, part, x, y, w, h) over the parts of rows top .. top + rows, part k on handle k.
  void ForParts(const TKQThreadLoan& loan, int32_t top, int32_t rows, const TPart& body) {
    const bool byColumns = FBlockWidth < Width();
    const int64_t unit = byColumns ? FBlockWidth : FBlockHeight;
    const int64_t first = byColumns ? 0 : top / unit;
    const int64_t last = byColumns ? (int64_t(Width()) - 1) / unit : (int64_t(top) + rows - 1) / unit;
    // the loan's bands of blocks, band k on handle k (there are no more bands than threads)
    loan.For(last - first + 1, [&](int64_t part, int64_t begin, int64_t end) {
      const int64_t b0 = first + begin, b1 = first + end;
      if (size_t(part) >= FHandles.size()) throw std::logic_error("TStreamedRaster: more bands than handles");
      std::unique_ptr<TKQGDALRaster>& r = FHandles[size_t(part)];
      if (!r) r = std::make_unique<TKQGDALRaster>(*FHandles[0], FFile);
      if (byColumns) {
        const int32_t x0 = int32_t(b0 * unit), x1 = int32_t(std::min<int64_t>(b1 * unit, Width()));
        body(*r, size_t(part), x0, top, x1 - x0, rows);
      } else {
        const int32_t y0 = int32_t(std::max<int64_t>(b0 * unit, top));
        const int32_t y1 = int32_t(std::min<int64_t>(b1 * unit, int64_t(top) + rows));
        body(*r, size_t(part), 0, y0, Width(), y1 - y0);
      }
    });
  }

  std::string FFile;
  std::vector<std::unique_ptr<TKQGDALRaster>> FHandles;
  int32_t FBlockWidth = 1, FBlockHeight = 1;
};

// The bands' samples written into the GeoTIFF on a thread of its own, in the order they come, while
// the next band is read and lit: two buffers of a band's samples, the GDAL dataset used by that
// thread alone.
class TBandWriter {
public:
  explicit TBandWriter(TKQGeoTIFFWriter& writer) : FWriter(writer), FThread([this] { Run(); }) {}
  ~TBandWriter() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TBandWriter(const TBandWriter&) = delete;
  TBandWriter& operator=(const TBandWriter&) = delete;

  // The buffer for the next band, once the band that used it last is written. Raises the writer's
  // failure.
  std::vector<uint8_t>& Next() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FFailure || FWritten + 2 > FPosted; });
    if (FFailure) std::rethrow_exception(FFailure);
    return FBuffers[FPosted % 2].Samples;
  }
  // Next()'s buffer, rows y .. y + rows of the map, to be written.
  void Post(int32_t y, int32_t rows) {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FBuffers[FPosted % 2].Y = y;
      FBuffers[FPosted % 2].Rows = rows;
      ++FPosted;
    }
    FChanged.notify_all();
  }
  // Waits until every band posted is written; raises the writer's failure.
  void Finish() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FFailure || FWritten == FPosted; });
    if (FFailure) std::rethrow_exception(FFailure);
  }

private:
  struct TBand {
    std::vector<uint8_t> Samples;
    int32_t Y = 0, Rows = 0;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
      FChanged.wait(lock, [&] { return FStop || FWritten < FPosted; });
      if (FWritten == FPosted || FFailure) {
        if (FStop) return;
        // a failed writer takes no more bands: they are counted written
        FWritten = FPosted;
        FChanged.notify_all();
        continue;
      }
      TBand& band = FBuffers[FWritten % 2];
      lock.unlock();
      std::exception_ptr failure;
      try {
        FWriter.WriteWindow(0, band.Y, FWriter.Layout().Width, band.Rows, band.Samples.data(), FWriter.Layout().Width);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !FFailure) FFailure = failure;
      ++FWritten;
      FChanged.notify_all();
    }
  }

  TKQGeoTIFFWriter& FWriter;
  TBand FBuffers[2];
  uint64_t FPosted = 0, FWritten = 0;
  bool FStop = false;
  std::exception_ptr FFailure;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::thread FThread;
};

} // namespace

std::optional<int> RunStreamedLight(const LightOptions& o, const std::string& input, const std::string& output) {
  if (!StreamsLight(o, input)) return std::nullopt;
  const unsigned threads = o.threads ? o.threads : KQAvailableProcessors();
  KQUseThreads(threads, 1);
  // The threads share two heaps: a heap of its own for each would keep the blocks it decoded and
  // freed out of the others' reach (measured: 2 MB more at 7 threads).
  mallopt(M_ARENA_MAX, 2);

  // Whatever the whole map's load refuses, warns about or fails on, it says in its own words: such
  // a raster is not streamed. The first pass reads every sample, so a read that fails fails there.
  std::unique_ptr<TStreamedRaster> raster;
  LightMapSettings settings;
  TLightMapHalo halo;
  std::vector<std::string> notes, warnings;
  // A raster not streamed after all is loaded whole with GDAL's usual cache.
  struct TCacheBack {
    bool Changed = false, Streamed = false;
    ~TCacheBack() {
      if (Changed && !Streamed) KQSetGDALCacheBytes(kGDALCacheBytes);
    }
  } cacheBack;
  try {
    raster = std::make_unique<TStreamedRaster>(input, threads);
    TKQGDALRaster& first = raster->First();
    if (!first.HoldsHeights() || first.DriverName() == "AAIGrid" || first.DriverName() == "GRASSASCIIGrid" ||
        !first.Warnings().empty() ||
        !PictureRequestRefusal({uint64_t(first.Width()), uint64_t(first.Height()), KQMulSat(first.FileBytes(), 8 * 1032)})
             .empty())
      return std::nullopt;
    // The first pass needs a row of blocks in the cache, the bands those of their windows: it is
    // given the bands' cache at once (no larger, since the memory it reaches stays taken).
    KQSetGDALCacheBytes(raster->CacheBytes(StreamBandRows(first.Width(), first.Height(), TLightMapHalo{}), 1));
    cacheBack.Changed = true;
    {
      const TKQThreadLoan loan(uint64_t(first.Width()) * uint64_t(first.Height()), TKQLoopKind::ComputeBound);
      raster->ComputeHeightRange(loan);
    }
    if (!raster->Warnings().empty()) return std::nullopt;
    settings = TerrainSettings(
        &first.GeoReference(), first.Width(), first.Height(), o.settings, o.terrain,
        [&](const std::string& text) { notes.push_back(text); },
        [&](const std::string& text) { warnings.push_back(text); });
    // the mapping spans 0 .. 65535 exactly (the range is the data's own), nodata being 0
    const TKQGeoReference& g = first.GeoReference();
    halo = LightMapHalo(settings, 0, g.HeightMax > g.HeightMin ? 65280 : 0).Grown(o.blur);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Bands of whole rows need the halo above and below only; a coloured light may still give an
  // all-grey map, which the whole map's run writes as grey.
  if (halo.Top >= TLightMapHalo::ToEdge || halo.Bottom >= TLightMapHalo::ToEdge || !LightIsGrey(settings))
    return std::nullopt;
  cacheBack.Streamed = true;

  if (o.verbose) std::fprintf(stderr, "relumina-cli: 1 image sur 1 travailleur\n");
  for (const std::string& text : warnings) std::fputs(FormatLoadWarnings(input, {text}).c_str(), stderr);
  if (o.verbose)
    for (const std::string& text : notes) std::fprintf(stderr, "%s : %s\n", input.c_str(), text.c_str());
  SetSaveSync(o.noSync ? TSaveSync::None : TSaveSync::DeferFolders);

  const TKQGeoReference& geo = raster->First().GeoReference();
  const int64_t width = raster->Width(), height = raster->Height();
  const int64_t bandRows = o.bandRows > 0 ? std::min(o.bandRows, height) : StreamBandRows(width, height, halo);
  KQSetGDALCacheBytes(raster->CacheBytes(bandRows + halo.Top + halo.Bottom, 1));
  // A band's loops share the threads as the whole map's would.
  const uint64_t window = uint64_t(width) * uint64_t(std::min(height, bandRows + halo.Top + halo.Bottom));
  KQSetParallelMinPixels(std::min(KQParallelMinPixels(), window));
  ProgressLine progress(1, !o.quiet);
  double lightingTicks = 0;
  TKQStopWatch watch;
  try {
    TKQGeoTIFFLayout layout =
        KQGeoTIFFLayout(int32_t(width), int32_t(height), TKQGeoTIFFSamples::Grey8, &geo, geo.HasNoData);
    layout.Threads = int32_t(threads);
    TKQGeoTIFFWriter writer(output, layout);
    TKQBitmap picture;
    TBandWriter bands(writer);
    for (int64_t y0 = 0; y0 < height; y0 += bandRows) {
      const int64_t rows = std::min(bandRows, height - y0);
      const int64_t top = std::max<int64_t>(0, y0 - halo.Top), end = std::min(height, y0 + rows + halo.Bottom);
      {
        const TKQThreadLoan loan(window, TKQLoopKind::ComputeBound);
        raster->Read(loan, int32_t(top), int32_t(end - top), picture);
      }
      // nodata casts no shadow, and the lightmap has none where the whole map's has none
      if (geo.HasNoData) picture.SetGeoReference(geo);
      LightMapSettings s = settings;
      s.Sun.OriginY = top;
      watch.Start(false);
      GenerateLightMap(picture, picture, s, nullptr);
      watch.Stop();
      lightingTicks += watch.ElapsedTicks();
      picture.DropHeights16();
      if (o.blur > 0) picture.BlurFilter().BoxBlur(o.blur);
      std::vector<uint8_t>& samples = bands.Next();
      samples.resize(size_t(width) * size_t(rows));
      writer.SamplesOfPixels(int32_t(width), int32_t(rows), picture.GetScanLine(int32_t(y0 - top)), width, samples.data());
      bands.Post(int32_t(y0), int32_t(rows));
      progress.Set(0, double(y0 + rows) / double(height));
    }
    bands.Finish();
    writer.Commit();
  } catch (const std::exception& e) {
    progress.Clear();
    std::fprintf(stderr, "relumina-cli: %s: %s\n", input.c_str(), FailureText(e).c_str());
    return 1;
  }
  SyncPendingFolders();
  progress.Clear();
  if (o.verbose)
    std::fprintf(stderr,
                 "relumina-cli: %s : %lld bande%s de %lld lignes (halo de %lld en haut, %lld en bas) ; mémoire de "
                 "pointe %.1f Mio\n",
                 input.c_str(), (long long)((height + bandRows - 1) / bandRows), height > bandRows ? "s" : "",
                 (long long)bandRows, (long long)halo.Top, (long long)halo.Bottom,
                 double(PeakResidentBytes()) / 1048576.0);
  if (!o.quiet)
    std::printf("%s  Temps : %s\n", output.c_str(),
                TKQStopWatch::FormatTicksAsMilliseconds(lightingTicks, watch.Frequency(),
                                                        TKQStopWatch::UserDecimalSeparator())
                    .c_str());
  if (o.verbose)
    std::fprintf(stderr, "relumina-cli: Budget de mémoire : %llu octets, au plus %llu réservés à la fois\n",
                 (unsigned long long)(o.memoryBudget ? o.memoryBudget : DefaultMemoryBudget()),
                 (unsigned long long)(window * 7));
  return 0;
}

int RunTiles(const TilesOptions& t) {
  if (!t.join.empty()) {
    if (t.output.empty()) throw UsageError("--join assemble les tuiles dans un VRT : indiquez -o MOSAIQUE.vrt");
    if (LowerExtension(t.output) != "vrt") throw UsageError("--join écrit un VRT : -o doit se terminer par .vrt");
    std::vector<std::string> sources;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(t.join, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.find("_tile_") != std::string::npos && LowerExtension(name) == "tif")
        sources.push_back(e.path().string());
    }
    if (ec) throw Exception("impossible de lire le dossier '" + t.join + "' : " + SystemErrorText(ec.value()));
    if (sources.empty()) throw Exception("aucune tuile (NOM_tile_LIGNE_COLONNE.tif) dans '" + t.join + "'");
    std::sort(sources.begin(), sources.end());
    KQBuildVRT(sources, t.output);
    std::fprintf(stderr, "%zu tuile%s assemblée%s dans %s\n", sources.size(), sources.size() > 1 ? "s" : "",
                 sources.size() > 1 ? "s" : "", t.output.c_str());
    return 0;
  }
  if (t.input.empty()) throw UsageError("tiles : indiquez la carte (ou --join DOSSIER)");
  GetImageFileFormats();
  TTiledMap map = OpenTiledMap(t.input, t.light.strict);
  TLightMapTileReader& reader = *map.Reader;
  // the indices need no halo, hence no pass over the heights
  const TLightMapHalo halo = t.indices ? TLightMapHalo{} : HaloFor(t.light.settings, t.light.blur, reader);
  const TLightMapTiling tiling(reader.Width(), reader.Height(), t.light.tile, halo);
  for (int64_t i = 0; i < tiling.Count(); ++i) {
    if (t.indices) {
      std::printf("%lld\n", (long long)i);
      continue;
    }
    const TLightMapTile tile = tiling.Tile(i);
    const TLightMapHalo m = tile.Margins();
    std::printf("%lld %lld %lld %lld %lld %lld %lld %lld %lld\n", (long long)i, (long long)tile.Tile.X,
                (long long)tile.Tile.Y, (long long)tile.Tile.Width, (long long)tile.Tile.Height, (long long)m.Left,
                (long long)m.Top, (long long)m.Right, (long long)m.Bottom);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%lld tuile%s\n", (long long)tiling.Count(), tiling.Count() > 1 ? "s" : "");
  return 0;
}
