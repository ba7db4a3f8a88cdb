#pragma once
// Where a picture lies on the Earth and what its heights stand for, as a GIS raster states it: the
// affine geotransform from pixel to map coordinates, the coordinate system, the nodata value, and
// the range of heights (in their own unit) the 16-bit heights plane spans. A bitmap carries one
// (TKQCustomBitmap::GeoReference) from the GDAL-backed reader to the GeoTIFF writer, so a result
// lies exactly over its source.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

struct TKQGeoReference {
  // Map coordinates of pixel corner (col, row):
  //   X = GeoTransform[0] + col × GeoTransform[1] + row × GeoTransform[2]
  //   Y = GeoTransform[3] + col × GeoTransform[4] + row × GeoTransform[5]
  bool HasGeoTransform = false;
  std::array<double, 6> GeoTransform{0, 1, 0, 0, 0, 1};
  // The coordinate system as WKT; empty when the file names none.
  std::string Projection;
  // The coordinate system counts in degrees of longitude and latitude (not a projection).
  bool Geographic = false;

  // The band's nodata value (pixels holding it are no data; so are NaN and infinite samples).
  bool HasNoData = false;
  double NoData = 0;

  // The heights the 16-bit plane spans: h16 = round((h − HeightMin) × 65535 / (HeightMax −
  // HeightMin)), 0 everywhere when HeightMax = HeightMin. HasHeightRange is false for pictures
  // (8-bit bands, UInt16 taken as heights as they are).
  bool HasHeightRange = false;
  double HeightMin = 0;
  double HeightMax = 0;
  // The heights' unit as the file names it ("m", "metre", "ft"...); empty when it names none.
  std::string HeightUnit;

  // Where it came from, for `info`: GDAL's driver ("GTiff") and band 1's sample type ("Int16").
  std::string Driver;
  std::string SampleType;

  // A geotransform places the picture (a coordinate system alone does not).
  bool IsGeoreferenced() const { return HasGeoTransform; }

  // Pixel width and height in the map's horizontal units (degrees for geographic rasters):
  // the lengths of the geotransform's column and row vectors.
  double PixelSizeX() const { return std::hypot(GeoTransform[1], GeoTransform[4]); }
  double PixelSizeY() const { return std::hypot(GeoTransform[2], GeoTransform[5]); }

  // Map coordinates of a point given in pixels (col, row), e.g. the centre (W / 2, H / 2).
  void PixelToMap(double col, double row, double& x, double& y) const {
    x = GeoTransform[0] + col * GeoTransform[1] + row * GeoTransform[2];
    y = GeoTransform[3] + col * GeoTransform[4] + row * GeoTransform[5];
  }

  bool operator==(const TKQGeoReference&) const = default;
};
