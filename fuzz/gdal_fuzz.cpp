// The GDAL-backed reader on arbitrary bytes, handed to GDAL as an in-memory file: GeoTIFF,
// ASCII grids, VRT and the other rasters it recognises by their content.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileGDAL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reader = FuzzLoad(TKQBitmapGDALImage::ClassType(), data, size);
  if (!reader) return 0;
  // A decoded raster always carries where it came from; heights mapped by their range show
  // round(h16 / 257) as grey, nodata transparent.
  const TKQGeoReference* geo = reader->GeoReference();
  if (!geo) __builtin_trap();
  if (geo->HasHeightRange) {
    if (!reader->HasHeights16()) __builtin_trap();
    const TKQColor p = reader->GetScanLine(0)[0];
    if (p.Alpha != 0 && p.Red != uint8_t((reader->HeightScanLine(0)[0] + 128u) / 257u)) __builtin_trap();
  }
  return 0;
}
