#pragma once
// relumina-cli light --tile and the tiles command: one map of any size lit tile by tile, each tile read with
// its halo only, the result identical to lighting the map whole.
#include <cstdint>
#include <optional>
#include <string>

#include "Commands.h"

// light IN --tile N [-o OUT.tif]: every tile into one tiled GeoTIFF; with --tile-index K only tile K, into
// --output-dir as NAME_tile_ROW_COL.tif with its own georeferencing.
int RunTiledLight(const LightOptions& options);

// light IN -o OUT.tif for a raster of heights read through GDAL: lit in bands of whole rows, each read
// with its halo, into the GeoTIFF band by band, in the memory of a band: the file the whole map lit
// at once gives. Nothing when the run is not one it streams, or the raster is one the whole map's
// load refuses, warns about or cannot read (the caller then lights the map whole, which says why).
std::optional<int> RunStreamedLight(const LightOptions& options, const std::string& input, const std::string& output);

struct TilesOptions {
  std::string input;    // the map (not with --join)
  bool indices = false; // the indices alone, one a line
  std::string join;     // a folder of NAME_tile_ROW_COL.tif to mosaic
  std::string output;   // the mosaic's VRT (with --join)
  LightOptions light;   // the tile size and the lighting that decides the halos
};

// tiles BIG --tile N: one line per tile on stdout (index, window, halo), the count on stderr; tiles --join
// DIR -o OUT.vrt: the tiles of DIR as one VRT mosaic.
int RunTiles(const TilesOptions& options);
