#pragma once
// The commands of relumina-cli. Each returns the process's exit code: 0 success, 1 failure (the
// library's message on stderr); usage errors are raised as UsageError (exit 2).
#include <cstdint>
#include <string>
#include <vector>

#include "LightMap.h"
#include "NormalMap.h"
#include "PictureOutput.h"
#include "TerrainOptions.h"

struct ConvertOptions {
  std::string input;
  std::string output;
  bool strict = false; // load problems fail the command
  bool force = false;  // allow the output to be the input
  bool noSync = false; // save without syncing (not crash-safe)
  // the writer and its options (--format, --depth, --png-level) and the RAW layout
  std::string format, depth, pngLevel, rawSize;
  bool rawBigEndian = false;
};

int RunConvert(const ConvertOptions& options);
// Without `decode`, what the header says (the load's header checks and limits apply, nothing is
// decoded); with it, the decoded picture's description, frames and load errors as well.
int RunInfo(const std::string& input, bool decode);

struct LightOptions {
  std::vector<std::string> inputs;
  std::string output;    // -o, one input only
  std::string outputDir; // --output-dir, any number of inputs
  LightMapSettings settings; // the model and its parameters
  bool sky = false;          // the sky command: the sky visibility V as grey instead of a lightmap
  bool normals = false;      // the normals command: the normal map instead of a lightmap
  TNormalMapParams normalMap;
  int32_t blur = 0; // 0: no blur
  int64_t tile = 0;       // --tile N: lit tile by tile, N pixels a side; 0: whole
  int64_t tileIndex = -1; // --tile-index K: that tile only; -1: every tile
  int64_t bandRows = -1;  // --band-rows N: a GDAL raster lit into a GeoTIFF in bands of N rows; -1: chosen
                          // by the map; 0: the whole map in memory
  unsigned jobs = 0; // 0: one per processor the command may use
  unsigned threads = 0; // --threads: processors the command may use in all; 0: those the process may use
  bool quiet = false;
  bool strict = false; // load problems fail the picture
  bool force = false;  // allow an output to be an input
  uint64_t memoryBudget = 0; // bytes the pictures in work may need at once; 0: available less 10 %
  bool verbose = false;      // the workers, the memory budget and the most reserved at once, on stderr
  bool noSync = false;       // save without syncing (not crash-safe)
  TPictureOutput picture;    // the writer the outputs go through (--format, --png-level)
  TTerrainOptions terrain;   // heights in true units, the sun from a date and a place
};

// Where a picture's lightmap goes by default: its name with the extension replaced by
// "_lightmap.bmp" (or the extension of the writer --format names), beside it or inside `folder`
// when one is given.
std::string LightMapPathFor(const std::string& input, const std::string& folder, const std::string& extension = "bmp",
                            const std::string& suffix = "_lightmap");

// Also the sky command (options.sky): the same batch, each output the sky visibility V of its
// heightmap (settings.Sun: HMax, SkyDirections, Wrap) as grey, round-half-even(V × 255), or
// round-half-even(V × 65535) as 16-bit grey with --depth 16; outputs named IN_sky.bmp by default.
// And the normals command (options.normals): each output the normal map of its heightmap
// (GenerateNormalMap with options.normalMap), IN_normals.bmp by default.
int RunLight(const LightOptions& options);
