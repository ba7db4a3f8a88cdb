#pragma once
// Rasters the GIS tools read, through GDAL: GeoTIFF (also BigTIFF and cloud-optimised), ASCII
// grids, SRTM .hgt, .dem, .bil, .flt, .img, .vrt, NetCDF; and GeoTIFF written back.
//
// Three pieces, usable on their own:
//
// - TKQGDALRaster: one raster opened read-only. Its size, driver, band type and georeference
//   (KQGeoReference.h), the range of band 1's heights (one pass over the data, nodata left out),
//   and any window of band 1 read as 16-bit heights by the whole-file load's mapping
//     h16 = round((h − min) × 65535 / (max − min))   (0 everywhere when max = min)
//   with a nodata mask beside it. It applies no pixel limit: a caller reading windows of a raster
//   larger than memory decides what it takes. GDAL's warnings are collected (Warnings()); what GDAL
//   cannot open or read raises EKQGDALError with GDAL's own reason.
//
// - TKQGeoTIFFWriter: a GeoTIFF created at its full size (tiled 256 × 256, DEFLATE, BigTIFF when
//   it might pass 4 GiB), 8-bit grey, 8-bit RGB or UInt16, with a geotransform, a coordinate
//   system and a nodata value, written window by window in any order and then committed with the
//   library's save safety: the bytes go to a hidden temporary file beside the target (the safe
//   writer, platform/SafeFile.h), which Commit renames over it; a writer destroyed without Commit,
//   or any failure, leaves an existing target as it was. A target that is not a regular file
//   (a FIFO, the standard output) is built in memory and copied into it at Commit.
//
// - TKQBitmapGDALImage: the reader and writer class the format registry uses for the extensions
//   above (the writer for .tif and .tiff). A georeferenced band 1, or one of any type but Byte and
//   UInt16, becomes 16-bit heights by the mapping above with min, max and unit kept in the
//   picture's GeoReference; its 8-bit picture is grey round(h16 / 257), nodata pixels transparent
//   black (alpha 0). A TIFF without georeferencing is a picture like the other formats: Byte bands
//   as the 8-bit picture (grey, grey and alpha, RGB, RGBA, or a palette), UInt16 as 16-bit heights
//   taken as they are.
//
// - TKQBitmapGeoTIFFWriter: the writer the registry uses for .tif and .tiff (SaveGeoTIFF).
//
// Every use goes through KQInitGDAL (called by the classes themselves): GDAL's drivers registered
// once and its block cache capped at kGDALCacheBytes, so no file makes GDAL hold more.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KQGeoReference.h"
#include "KQImageFileIO.h"

// GDAL's block cache for the whole process.
constexpr int64_t kGDALCacheBytes = int64_t(16) << 20;

// Loads GDAL (dlopen, on first use: the program does not pay for it otherwise), registers its
// drivers and caps its cache; once per process, thread-safe. Raises EKQGDALError when GDAL's
// library cannot be loaded.
void KQInitGDAL();
// Caps GDAL's block cache at `bytes` instead (a program that streams a large raster window by window
// needs no more than a window's blocks).
void KQSetGDALCacheBytes(int64_t bytes);

// A warning GDAL gave, as a load problem says it: "Avertissement de GDAL : WARNING".
std::string KQGDALWarningText(const std::string& warning);

// What GDAL could not open or read; the message is GDAL's reason, in the library's words.
class EKQGDALError : public EInvalidImageFile {
public:
  using EInvalidImageFile::EInvalidImageFile;
};

// ================================================================ reading

class TKQGDALRaster {
public:
  // Opens the raster read-only (raster drivers only). Raises EKQGDALError when GDAL cannot, or
  // when it has no band or a size outside 1..2^31 − 1.
  explicit TKQGDALRaster(const std::string& fileName);
  // Another handle on the file `sameFile` reads (a GDAL handle serves one thread at a time): its
  // description and height range taken from it, not read again. Raises EKQGDALError when the file
  // no longer has its size and band type.
  TKQGDALRaster(const TKQGDALRaster& sameFile, const std::string& fileName);
  ~TKQGDALRaster();
  TKQGDALRaster(const TKQGDALRaster&) = delete;
  TKQGDALRaster& operator=(const TKQGDALRaster&) = delete;

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int32_t BandCount() const { return FBandCount; }
  // GDAL's short and long driver names ("GTiff", "GeoTIFF").
  const std::string& DriverName() const { return FDriverName; }
  const std::string& DriverDescription() const { return FDriverDescription; }
  // Band 1's sample type as GDAL names it ("Byte", "UInt16", "Int16", "Int32", "Float32"...).
  const std::string& BandTypeName() const { return FBandTypeName; }
  // Bits of band 1's samples (8 for Byte).
  int32_t BandBits() const { return FBandBits; }
  // The bytes of every file the raster is made of (itself, its sidecars, a VRT's sources and theirs).
  uint64_t FileBytes() const { return FFileBytes; }

  // Geotransform, coordinate system, nodata and unit at once; the height range once
  // ComputeHeightRange has run.
  const TKQGeoReference& GeoReference() const { return FGeo; }
  // Band 1 holds heights to be mapped by their range: the raster is georeferenced, or its samples
  // are of a type other than Byte and UInt16.
  bool HoldsHeights() const;

  // One pass over band 1: the least and greatest sample that is not nodata (nor NaN, nor
  // infinite), stored in GeoReference(). Answers false, leaving the range 0..0, when every sample
  // is nodata. Done once; later calls answer from the first. Raises EKQGDALError when a read fails.
  bool ComputeHeightRange();
  // The same pass over the window (x, y, w, h) only, its least and greatest samples folded into
  // lo and hi (nothing stored): parts of the raster read apart, on several handles at once.
  void FoldHeightRange(int32_t x, int32_t y, int32_t w, int32_t h, double& lo, double& hi);
  // Takes lo..hi as the height range, as ComputeHeightRange would have found it (lo > hi: no sample
  // but nodata; 0..0 is stored), and marks it computed; answers whether a sample was found.
  bool SetHeightRange(double lo, double hi);
  // Band 1's blocks, the unit GDAL decodes (a tile, or a strip of whole rows).
  void BlockSize(int32_t& width, int32_t& height) const;

  // The window (x, y, w, h) of band 1 as 16-bit heights by the mapping above (the range computed
  // first when it was not): heights[r × heightStride + c] for row r and column c of the window.
  // noData, when not null, gets 1 for pixels that are nodata (their height is 0) and 0 for the
  // others, at noData[r × noDataStride + c]. The window must lie inside the raster (else
  // std::out_of_range). Raises EKQGDALError when GDAL cannot read it.
  void ReadHeights16(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* heights, int64_t heightStride,
                     uint8_t* noData = nullptr, int64_t noDataStride = 0);
  // The window (x, y, w, h) of band 1 as the whole-file load gives it, into `picture` at (px, py)
  // (its heights plane allocated; std::out_of_range when either window does not fit): the 16-bit
  // heights by the mapping above, the 8-bit picture grey round(h16 / 257), nodata transparent black.
  void ReadHeightPicture(int32_t x, int32_t y, int32_t w, int32_t h, TKQCustomBitmap& picture, int32_t px, int32_t py);
  // The whole of band 1 into `target` (of the raster's size, its heights plane allocated) in one
  // pass, for samples of at most 16 bits (Byte, UInt16, Int16): the range found as the samples
  // are read, then the same mapping and nodata as ReadHeights16, the 8-bit picture grey
  // round(h16 / 257) and nodata transparent black. Answers false, touching nothing, for other
  // types or a target that does not fit.
  bool LoadHeights16(TKQCustomBitmap& target);
  // The window of band `band` (1-based) as it is, converted to 8 or 16 bits by GDAL (values
  // clamped to the type); `stride` in samples.
  void ReadBand8(int32_t band, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* samples, int64_t stride);
  void ReadBand16(int32_t band, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* samples, int64_t stride);

  // Band `band`'s colour as GDAL interprets it ("Gray", "Red", "Alpha", "Palette"...).
  std::string BandColorName(int32_t band) const;
  // Band 1's palette as opaque-or-not RGBA entries, empty when it has none.
  std::vector<TKQColor> Palette() const;

  // The warnings GDAL gave since the raster was opened, each once, in order.
  const std::vector<std::string>& Warnings() const { return FWarnings; }

private:
  void Open(const std::string& fileName, const TKQGDALRaster* sameFile);
  void ReadWindow(int32_t band, int32_t x, int32_t y, int32_t w, int32_t h, void* data, int type, int64_t stride,
                  int32_t sampleBytes);
  // Band 1's samples of a window as doubles, in chunks of about a MiB: use(c0, r0, cols, rows, v)
  // for each, v holding `rows` rows of `cols` samples from (x + c0, y + r0).
  void ReadFloat64Chunks(int32_t x, int32_t y, int32_t w, int32_t h,
                         const std::function<void(int32_t c0, int32_t r0, int32_t cols, int32_t rows, const double* v)>& use);
  // Band 1 holds Byte, UInt16 or Int16 samples, read as 16 bits of GDAL's `type` (Int16 or
  // UInt16): each sample a pattern p of 16 bits, the value PatternValue(p), the height
  // FHeightTable[p] once the range is known.
  bool Samples16(int& type) const;
  int32_t PatternValue(uint16_t p) const;
  // The pattern of the nodata value, -1 when no pattern stands for it.
  int32_t NoDataPattern() const;
  // Folds the values of `n` patterns, nodata left out, into lo and hi.
  void FoldPatterns(const uint16_t* p, int64_t n, int32_t& lo, int32_t& hi) const;

  void* FDataset = nullptr;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  int32_t FBandCount = 0;
  int32_t FBandBits = 0;
  int FBandType = 0;
  std::string FDriverName;
  std::string FDriverDescription;
  std::string FBandTypeName;
  uint64_t FFileBytes = 0;
  TKQGeoReference FGeo;
  bool FRangeDone = false;
  bool FRangeFound = false;
  // The height of each 16-bit pattern, for samples of at most 16 bits.
  std::vector<uint16_t> FHeightTable;
  std::vector<std::string> FWarnings;
};

// ================================================================ places on the Earth

// The latitude and longitude (degrees, WGS 84) of the centre of a georeferenced picture of
// width × height pixels, through its coordinate system (none: taken as degrees already). Answers
// false when the coordinate system cannot be turned into latitude and longitude.
bool KQGeoCentre(const TKQGeoReference& geo, int32_t width, int32_t height, double& latitude, double& longitude);

// The length of a degree of latitude and of longitude in metres at a latitude (WGS 84 ellipsoid).
double KQMetresPerDegreeLatitude(double latitude);
double KQMetresPerDegreeLongitude(double latitude);

// A pixel's size on the ground, the mean of its two axes: in the map's units for a projected
// raster, in metres at the centre's latitude for a geographic one (degrees).
double KQGroundPixelSize(const TKQGeoReference& geo, int32_t width, int32_t height);

// ================================================================ writing

enum class TKQGeoTIFFSamples {
  Grey8,  // one byte a pixel
  RGB8,   // three bytes a pixel, red first
  UInt16  // one unsigned 16-bit sample a pixel
};

struct TKQGeoTIFFLayout {
  int32_t Width = 1;
  int32_t Height = 1;
  TKQGeoTIFFSamples Samples = TKQGeoTIFFSamples::Grey8;
  // The georeference written: its geotransform (when HasGeoTransform) and coordinate system.
  // Its nodata and height range are not written; the nodata below is.
  TKQGeoReference Geo;
  // The output's nodata value (every band), e.g. 0 for a lightmap.
  bool HasNoData = false;
  double NoData = 0;
  // zlib level of the DEFLATE tiles, 1..9. 1, the fastest: on a smooth 2048² lightmap 6 times faster
  // than 6, for 5 % more bytes (2 % more for its heights).
  int32_t DeflateLevel = 1;
  // Threads compressing the tiles GDAL flushes, at once (GeoTIFF's NUM_THREADS); the file's bytes
  // are the same for any count.
  int32_t Threads = 1;
};

class TKQGeoTIFFWriter {
public:
  // Creates the temporary file beside the target and the GeoTIFF in it at its full size. Raises
  // EKQBitmapException (the target named) when it cannot; nothing of the target is touched.
  TKQGeoTIFFWriter(const std::string& fileName, const TKQGeoTIFFLayout& layout);
  // The same into a stream (not owned, alive until Commit): the file is built in memory and
  // copied into it by Commit.
  TKQGeoTIFFWriter(TStream& target, const TKQGeoTIFFLayout& layout);
  // Without Commit: the temporary file is removed, the target stays as it was.
  ~TKQGeoTIFFWriter();
  TKQGeoTIFFWriter(const TKQGeoTIFFWriter&) = delete;
  TKQGeoTIFFWriter& operator=(const TKQGeoTIFFWriter&) = delete;

  const TKQGeoTIFFLayout& Layout() const { return FLayout; }

  // Writes the window (x, y, w, h), which must lie inside the picture (else std::out_of_range):
  // rows of pixels one after the other, `lineStride` bytes apart, each pixel its samples in band
  // order (Grey8 1 byte, RGB8 3 bytes, UInt16 2 bytes in the machine's order).
  void WriteWindow(int32_t x, int32_t y, int32_t w, int32_t h, const void* data, int64_t lineStride);
  // The window from 32-bit pixels (`pixelStride` pixels apart row to row): Grey8 takes red, RGB8
  // red, green and blue; raises for UInt16. With a nodata value, a pixel of alpha 0 is written as
  // nodata, and a sample of another pixel that equals the nodata value one level away from it
  // (above, below for 255), so that no pixel of the picture reads as nodata.
  void WritePixels(int32_t x, int32_t y, int32_t w, int32_t h, const TKQColor* pixels, int64_t pixelStride);
  // The samples WritePixels writes for w × h pixels, into `samples` (rows one after the other,
  // w × bands bytes each), for WriteWindow later: the pixels may change meanwhile. Touches no file
  // (any thread may call it while another writes).
  void SamplesOfPixels(int32_t w, int32_t h, const TKQColor* pixels, int64_t pixelStride, uint8_t* samples) const;
  // The same from 16-bit samples for UInt16 (a mask, when given, 1 = nodata, as ReadHeights16
  // gives it); values equal to the nodata value of valid pixels move one level away from it.
  void WriteHeights16(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* samples, int64_t stride,
                      const uint8_t* noData = nullptr, int64_t noDataStride = 0);

  // Finishes the file (every tile flushed, the directory written) and puts it in the target's
  // place. Raises EKQBitmapException on any failure, the target then unchanged. Once only.
  void Commit();

private:
  struct TState;
  std::unique_ptr<TState> F;
  TKQGeoTIFFLayout FLayout;
};

// The layout of a picture of width × height lying where `geo` (when not null) says: its geotransform
// and coordinate system; nodata 0 when `noDataZero`.
TKQGeoTIFFLayout KQGeoTIFFLayout(int32_t width, int32_t height, TKQGeoTIFFSamples samples, const TKQGeoReference* geo,
                                 bool noDataZero);

// Writes a whole bitmap as a GeoTIFF through TKQGeoTIFFWriter: Grey8 when every pixel is grey
// (red = green = blue), else RGB8; UInt16 from its 16-bit heights (Red × 257 without them) when
// `heights16`. Its GeoReference, when it has one, gives the geotransform and coordinate system.
// With `noDataFromAlpha` the output's nodata is 0 and pixels of alpha 0 are nodata.
void SaveGeoTIFF(const TKQCustomBitmap& picture, const std::string& fileName, bool heights16, bool noDataFromAlpha);
void SaveGeoTIFF(const TKQCustomBitmap& picture, TStream& stream, bool heights16, bool noDataFromAlpha);

// ================================================================ mosaics

// Writes `vrt`, a VRT mosaic of the rasters `sources`, each at the place its geotransform gives it
// (what gdalbuildvrt does), their paths relative to the VRT: built in a hidden file beside the target
// and renamed over it, so a failure leaves an existing target as it was. Raises EKQGDALError with
// GDAL's reason.
void KQBuildVRT(const std::vector<std::string>& sources, const std::string& vrt);

// ================================================================ the registry's class

class TKQBitmapGDALImage : public TKQImageFileFormatBase<TKQBitmapGDALImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  ~TKQBitmapGDALImage() override;

  static const TKQImageFileDescriptor& Descriptor();

  // A file stream is opened again by GDAL by its name (sidecar files, a VRT's sources); any other
  // stream (the fuzz targets, pipes): its bytes copied to an in-memory file of GDAL's.
  void LoadFromStream(TStream& stream) override;
  std::string GetImageInfo() override;

  // What `info` shows, valid after a load.
  const std::string& DriverName() const { return FDriverName; }
  const std::string& BandTypeName() const { return FBandTypeName; }

private:
  void LoadFromGDALName(const std::string& gdalName);
  // The raster's driver, band type and georeference as the picture's (again once loaded: the
  // load finds the height range).
  void DescribeFrom(const TKQGDALRaster& raster);
  // Lists a load error when a text grid holds fewer values than its size asks.
  void CheckTextGridValues(const std::string& gdalName, uint64_t expected);

  std::string FDriverName;
  std::string FDriverDescription;
  std::string FBandTypeName;
};

// The GeoTIFF writer of the registry: SaveGeoTIFF with the save's Heights16 (UInt16), and nodata 0
// from alpha when the picture's GeoReference has a nodata value. Write only.
class TKQBitmapGeoTIFFWriter : public TKQImageFileFormatBase<TKQBitmapGeoTIFFWriter> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;

  static const TKQImageFileDescriptor& Descriptor();

  bool ValidateFormat() override { return false; }
  void SaveToFile(const std::string& fileName) override;
  void SaveToStream(TStream& stream) override;
  bool CanWriteHeights16() const override { return true; }
};
