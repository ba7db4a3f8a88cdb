/*
 * Cuts a map into square tiles, works out for each the larger window it must read, and lights
 * these windows one at a time. TLightMapTiling turns an index into a tile and its read window, the
 * halo being clipped to the map. LightMapTiles then takes each index through reader, light,
 * optional blur and writer, reusing a single bitmap. The rest finds the range of heights, over a
 * whole picture or strip by strip, and serves windows from a map in memory.
 */
#include "LightMapTiles.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "CastLightRays.h"
#include "KQImageLimits.h"
#include "LightMapHeights.h"
#include "platform/Format.h"

namespace {

std::atomic<int64_t> gMinTileSize{kLightMapDefaultMinTileSize};

// Capping the sum keeps ToEdge a fixed point: ToEdge + 5 gives ToEdge, while 3 + 5 gives 8.
int64_t AddHalo(int64_t a, int64_t b) { return std::min(a + b, TLightMapHalo::ToEdge); }

// [start, end) of the tile's span grown by `before` and `after`, within [0, size).
void Span(int64_t start, int64_t length, int64_t before, int64_t after, int64_t size, int64_t& from, int64_t& count) {
  // With start 256, length 256, a halo of 10 on both sides and size 520, from is 246, the end is
  // min(520, 522) = 520 and count is 274. A ToEdge halo is simply clamped to 0 and size.
  from = std::max<int64_t>(0, start - before);
  const int64_t to = std::min(size, start + length + after);
  count = to - from;
}

} // namespace

TLightMapHalo TLightMapHalo::Union(const TLightMapHalo& o) const {
  return {std::max(Left, o.Left), std::max(Top, o.Top), std::max(Right, o.Right), std::max(Bottom, o.Bottom)};
}

TLightMapHalo TLightMapHalo::Grown(int64_t r) const {
  // A negative radius counts as 0, so growing never shrinks a halo.
  r = std::max<int64_t>(r, 0);
  return {AddHalo(Left, r), AddHalo(Top, r), AddHalo(Right, r), AddHalo(Bottom, r)};
}

int64_t LightMapMinTileSize() { return gMinTileSize.load(); }

void SetLightMapMinTileSizeForTesting(int64_t n) { gMinTileSize = n > 0 ? n : kLightMapDefaultMinTileSize; }

void CheckLightMapTileSize(int64_t n) {
  const int64_t lo = LightMapMinTileSize();
  if (n < lo || n > kLightMapMaxTileSize)
    throw ELightMapError(Format("Taille de tuile invalide : %lld (elle doit "
                                "être comprise entre %lld et %lld pixels)",
                                (long long)n, (long long)lo, (long long)kLightMapMaxTileSize));
}

TLightMapTiling::TLightMapTiling(int64_t mapWidth, int64_t mapHeight, int64_t tileSize, const TLightMapHalo& halo)
    : FMapWidth(mapWidth), FMapHeight(mapHeight), FTileSize(tileSize), FHalo(halo) {
  // Must come before the divisions below: the minimum size is at least 1, so a tile size of 0 is
  // refused here.
  CheckLightMapTileSize(tileSize);
  if (mapWidth < 1 || mapHeight < 1)
    throw ELightMapError(Format("Carte vide : %lldx%lld", (long long)mapWidth, (long long)mapHeight));
  // Rounded up so that a partial tile covers the remainder: a width of 1000 with tiles of 256
  // gives 1255 / 256 = 4 columns, the last one 232 pixels wide.
  FRows = (mapHeight + tileSize - 1) / tileSize;
  FColumns = (mapWidth + tileSize - 1) / tileSize;
}

TLightMapTile TLightMapTiling::Tile(int64_t index) const {
  if (index < 0 || index >= Count())
    throw ELightMapError(Format("Tuile %lld inexistante : la carte en compte %lld (0 à %lld)", (long long)index,
                                (long long)Count(), (long long)(Count() - 1)));
  TLightMapTile t;
  t.Index = index;
  t.Row = index / FColumns;
  t.Column = index % FColumns;
  t.Tile.X = t.Column * FTileSize;
  t.Tile.Y = t.Row * FTileSize;
  t.Tile.Width = std::min(FTileSize, FMapWidth - t.Tile.X);
  t.Tile.Height = std::min(FTileSize, FMapHeight - t.Tile.Y);
  Span(t.Tile.X, t.Tile.Width, FHalo.Left, FHalo.Right, FMapWidth, t.Read.X, t.Read.Width);
  Span(t.Tile.Y, t.Tile.Height, FHalo.Top, FHalo.Bottom, FMapHeight, t.Read.Y, t.Read.Height);
  return t;
}

int64_t TLightMapTiling::LargestRead() const {
  // A read window's width depends on its column only, its height on its row only.
  int64_t width = 0, height = 0;
  // Row 0 is enough to see every column's width, and column 0 every row's height. The grid is
  // full, so some tile has both maxima and the product is a real window's size.
  for (int64_t c = 0; c < FColumns; ++c) width = std::max(width, Tile(c).Read.Width);
  for (int64_t r = 0; r < FRows; ++r) height = std::max(height, Tile(r * FColumns).Read.Height);
  return width * height;
}

void LightMapTiles(TLightMapTileReader& reader, TLightMapTileWriter& writer, const TLightMapTiling& tiling,
                   const std::vector<int64_t>& indices, const TLightMapTileLight& light, const TLightMapTileRun& run) {
  const uint64_t limit = GetMaxPicturePixels();
  TKQBitmap picture;
  size_t done = 0;
  for (const int64_t index : indices) {
    const TLightMapTile tile = tiling.Tile(index);
    // Tested tile by tile, so tiles earlier in `indices` are already written when a later one is
    // refused. A limit of 0 turns the test off.
    if (limit != 0 && uint64_t(tile.Read.Pixels()) > limit)
      throw ELightMapError(Format("La tuile %lld avec son halo (%lldx%lld) "
                                  "dépasse la limite de %llu pixels "
                                  "(option --max-pixels ou variable "
                                  "RELUMINA_MAX_PIXELS, 0 = sans limite)",
                                  (long long)index, (long long)tile.Read.Width, (long long)tile.Read.Height,
                                  (unsigned long long)limit));
    if (run.TileStart) run.TileStart(tile, done);
    reader.Read(tile.Read, picture);
    light(picture, tile.Read.X, tile.Read.Y);
    // The 16-bit heights describe the relief, not the lightmap that now fills the picture.
    picture.DropHeights16();
    // Blurred before the tile is cut out, so that pixels at its border average their real
    // neighbours from the halo.
    if (run.Blur > 0) picture.BlurFilter().BoxBlur(run.Blur);
    // The tile's place inside its window: a tile at X = 256 read from X = 246 starts at column 10,
    // and one at the map's left edge at column 0.
    writer.Write(tile, picture, int32_t(tile.Tile.X - tile.Read.X), int32_t(tile.Tile.Y - tile.Read.Y));
    ++done;
    if (run.TileDone) run.TileDone(tile, done);
  }
}

void LightMapHeightRangeOf(const TKQCustomBitmap& picture, int32_t& lowest, int32_t& highest) {
  // At least one element, so that the iterators dereferenced below are valid even for a width of
  // 0.
  std::vector<int32_t> row(size_t(std::max(picture.Width(), 1)));
  for (int32_t y = 0; y < picture.Height(); ++y) {
    LightMapHeightRow(picture, y, row.data());
    const auto [lo, hi] = std::minmax_element(row.begin(), row.begin() + picture.Width());
    // Folds into the values passed in, so callers set them first and can add up several strips.
    lowest = std::min(lowest, *lo);
    highest = std::max(highest, *hi);
  }
}

void LightMapHeightRangeByStrips(TLightMapTileReader& reader, int32_t& lowest, int32_t& highest) {
  // An inverted range, so that the first height read replaces both ends.
  lowest = INT32_MAX;
  highest = INT32_MIN;
  // A width of 10000 gives strips of 419 rows; beyond 4194304 pixels the division gives 0, raised
  // to one row so that the loop advances.
  const int64_t rows = std::max<int64_t>(1, (int64_t(1) << 22) / reader.Width());
  TKQBitmap strip;
  for (int64_t y = 0; y < reader.Height(); y += rows) {
    reader.Read({0, y, reader.Width(), std::min(rows, reader.Height() - y)}, strip);
    LightMapHeightRangeOf(strip, lowest, highest);
  }
}

void TLightMapBitmapReader::HeightRange(int32_t& lowest, int32_t& highest) {
  lowest = INT32_MAX;
  highest = INT32_MIN;
  LightMapHeightRangeOf(FMap, lowest, highest);
}

void TLightMapBitmapReader::Read(const TLightMapWindow& w, TKQBitmap& into) {
  into.SetSize(int32_t(w.Width), int32_t(w.Height));
  // `into` may still carry the heights of an earlier window, and LightMapHeightRow prefers 16-bit
  // heights to the red level wherever they exist.
  into.DropHeights16();
  if (FMap.HasHeights16()) into.AllocateHeights16();
  for (int64_t y = 0; y < w.Height; ++y) {
    const int32_t sy = int32_t(w.Y + y);
    // Nothing is clipped here: the window must lie inside the map, as those made by
    // TLightMapTiling::Tile do.
    std::memcpy(into.GetScanLine(int32_t(y)), FMap.GetScanLine(sy) + w.X, size_t(w.Width) * sizeof(TKQColor));
    if (FMap.HasHeights16())
      std::memcpy(into.HeightScanLine(int32_t(y)), FMap.HeightScanLine(sy) + w.X, size_t(w.Width) * sizeof(uint16_t));
  }
}
