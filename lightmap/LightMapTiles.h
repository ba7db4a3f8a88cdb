#pragma once
// Lighting a map tile by tile, with a result identical byte for byte to lighting it whole.
//
// A tile of the result needs the heights of its own pixels and of a halo around it: as far as anything that
// can change its pixels. Every model states its halo beside its own rule (in its header: CastLightRaysHalo,
// SunLightHalo); a model without a bounded halo says so with TLightMapHalo::Whole(), and its tiles then need
// the whole map. The engine below reads each tile with its halo (clipped to the map), lights that window as
// if it were the map, with the window's place in the map as the model's origin, and keeps the tile's own
// pixels.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KQBitmap.h"

// Pixels on each side of a tile that can change it. ToEdge: up to the map's edge on that side.
struct TLightMapHalo {
  static constexpr int64_t ToEdge = int64_t(1) << 40;
  int64_t Left = 0, Top = 0, Right = 0, Bottom = 0;

  static TLightMapHalo Whole() { return {ToEdge, ToEdge, ToEdge, ToEdge}; }
  // The larger of the two on each side (a pixel needs both).
  TLightMapHalo Union(const TLightMapHalo& other) const;
  // r more on every side (a filter of radius r applied after the lighting), ToEdge staying ToEdge.
  TLightMapHalo Grown(int64_t r) const;
  bool operator==(const TLightMapHalo&) const = default;
};

// A rectangle of the map, in pixels.
struct TLightMapWindow {
  int64_t X = 0, Y = 0, Width = 0, Height = 0;
  int64_t Pixels() const { return Width * Height; }
  bool operator==(const TLightMapWindow&) const = default;
};

struct TLightMapTile {
  int64_t Index = 0, Row = 0, Column = 0;
  TLightMapWindow Tile; // the pixels of the result it gives
  TLightMapWindow Read; // the tile and its halo, within the map: the heights it needs
  // The pixels Read holds beyond Tile on each side (the halo clipped to the map).
  TLightMapHalo Margins() const {
    return {Tile.X - Read.X, Tile.Y - Read.Y, Read.X + Read.Width - Tile.X - Tile.Width,
            Read.Y + Read.Height - Tile.Y - Tile.Height};
  }
};

// Tile sizes: 256 to 65536 pixels a side. Tests lower the minimum to light small maps in many tiles
// (SetLightMapMinTileSizeForTesting); 0 puts the default back.
constexpr int64_t kLightMapMaxTileSize = 65536;
constexpr int64_t kLightMapDefaultMinTileSize = 256;
int64_t LightMapMinTileSize();
void SetLightMapMinTileSizeForTesting(int64_t n);
// Raises ELightMapError (in French) for a size outside LightMapMinTileSize() .. 65536.
void CheckLightMapTileSize(int64_t n);

// The tiles of a map, row-major: tile (row, column) covers [column × N, ...) × [row × N, ...), the last ones
// cut at the map's edges.
class TLightMapTiling {
public:
  // Raises ELightMapError for a tile size out of range or an empty map.
  TLightMapTiling(int64_t mapWidth, int64_t mapHeight, int64_t tileSize, const TLightMapHalo& halo);
  int64_t MapWidth() const { return FMapWidth; }
  int64_t MapHeight() const { return FMapHeight; }
  int64_t TileSize() const { return FTileSize; }
  int64_t Rows() const { return FRows; }
  int64_t Columns() const { return FColumns; }
  int64_t Count() const { return FRows * FColumns; }
  const TLightMapHalo& Halo() const { return FHalo; }
  // 0 <= index < Count(); raises ELightMapError otherwise.
  TLightMapTile Tile(int64_t index) const;
  // The largest read window of any tile, in pixels.
  int64_t LargestRead() const;

private:
  int64_t FMapWidth, FMapHeight, FTileSize, FRows, FColumns;
  TLightMapHalo FHalo;
};

// The heights of a map, window by window.
class TLightMapTileReader {
public:
  virtual ~TLightMapTileReader() = default;
  virtual int64_t Width() const = 0;
  virtual int64_t Height() const = 0;
  // The lowest and highest fixed-point height T of the whole map (LightMapHeights.h).
  virtual void HeightRange(int32_t& lowest, int32_t& highest) = 0;
  // Fills `into` with the window (inside the map): its red levels, and its 16-bit heights when the map has
  // them, exactly as a load of the whole map would give them there.
  virtual void Read(const TLightMapWindow& window, TKQBitmap& into) = 0;
};

// Where the lit tiles go.
class TLightMapTileWriter {
public:
  virtual ~TLightMapTileWriter() = default;
  // `lit` holds the lightmap of tile.Read; the tile's pixels start at (dx, dy) in it.
  virtual void Write(const TLightMapTile& tile, const TKQBitmap& lit, int32_t dx, int32_t dy) = 0;
};

// Lights `picture` in place (heights in, lightmap out) as the part of a map whose left-top pixel is at
// (originX, originY) of the map.
using TLightMapTileLight = std::function<void(TKQBitmap& picture, int64_t originX, int64_t originY)>;

struct TLightMapTileRun {
  int32_t Blur = 0; // box blur radius after the lighting (the halo must include it)
  // Called after each tile is written, with the tile and how many of the run's tiles are done.
  std::function<void(const TLightMapTile&, size_t done)> TileDone;
  // Called before each tile is lit, with its number among the run's tiles (for progress).
  std::function<void(const TLightMapTile&, size_t position)> TileStart;
};

// Lights the tiles `indices` of `tiling` one after another: reads each tile's window from `reader`, lights it
// with `light`, blurs it when asked, and hands it to `writer`. The pixel limit (GetMaxPicturePixels) applies
// to each read window, not to the map: a window beyond it is refused (ELightMapError, in French) before its
// tile is read. Memory: one window at a time.
void LightMapTiles(TLightMapTileReader& reader, TLightMapTileWriter& writer, const TLightMapTiling& tiling,
                   const std::vector<int64_t>& indices, const TLightMapTileLight& light, const TLightMapTileRun& run);

// A reader of a map held whole in memory (a picture of a format that cannot be read by windows).
class TLightMapBitmapReader : public TLightMapTileReader {
public:
  explicit TLightMapBitmapReader(const TKQCustomBitmap& map) : FMap(map) {}
  int64_t Width() const override { return FMap.Width(); }
  int64_t Height() const override { return FMap.Height(); }
  void HeightRange(int32_t& lowest, int32_t& highest) override;
  void Read(const TLightMapWindow& window, TKQBitmap& into) override;

private:
  const TKQCustomBitmap& FMap;
};

// The heights' range of a whole map read in strips of whole rows (about 4 Mi pixels each): the first pass
// over a map whose file states no exact range.
void LightMapHeightRangeByStrips(TLightMapTileReader& reader, int32_t& lowest, int32_t& highest);

// The fixed-point heights' range of the rows of a picture, folded into lowest and highest.
void LightMapHeightRangeOf(const TKQCustomBitmap& picture, int32_t& lowest, int32_t& highest);
