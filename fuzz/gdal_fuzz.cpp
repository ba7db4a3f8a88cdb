// The GDAL-backed reader on arbitrary bytes, handed to GDAL as an in-memory file: GeoTIFF,
// ASCII grids, VRT and the other rasters it recognises by their content.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQImageFileGDAL.h"

namespace {

// GDAL builds an object per band of a TIFF (one per sample of a pixel) before the reader sees the
// file: tens of thousands of them cost a tenth of a second an input under the sanitizers, GDAL's
// time and not the reader's, and the fuzzer soon breeds such inputs. Inputs whose first directory
// declares more samples than this are skipped (the reader's refusal of them is kept in
// fuzz/regressions/gdal and loaded by the unit tests).
constexpr uint32_t kFuzzMaxTiffSamples = 64;

uint32_t Load(const uint8_t* p, int bytes, bool bigEndian) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(p[bigEndian ? bytes - 1 - i : i]) << (8 * i);
  return v;
}

bool TooManyTiffSamples(const uint8_t* data, size_t size) {
  if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) return false;
  const bool be = data[0] == 'M';
  if (Load(data + 2, 2, be) != 42) return false;
  const uint64_t ifd = Load(data + 4, 4, be);
  if (ifd + 2 > size) return false;
  const uint32_t entries = Load(data + ifd, 2, be);
  for (uint64_t e = ifd + 2, n = 0; n < entries && e + 12 <= size; ++n, e += 12) {
    if (Load(data + e, 2, be) != 277) continue; // SamplesPerPixel
    const uint32_t type = Load(data + e + 2, 2, be);
    const uint32_t samples = type == 3 ? Load(data + e + 8, 2, be) : type == 4 ? Load(data + e + 8, 4, be) : 0;
    if (samples > kFuzzMaxTiffSamples) return true;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (TooManyTiffSamples(data, size)) return 0;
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
