#pragma once
// Heights in true units and the sun from a date and a place, for light and sky: the relief in
// pixel widths from a raster's height range, z-factor and pixel size, as `gdaldem hillshade` takes
// -z and -s, and the sun's azimuth and elevation at the map's centre by NOAA's formulas.
#include <functional>
#include <string>

#include "KQCustomBitmap.h"
#include "LightMap.h"

struct TTerrainOptions {
  double ZFactor = 1;        // --z-factor
  bool ZFactorGiven = false;
  double PixelSize = 0;      // --pixel-size; 0: the file's pixel size, else 1
  bool ReliefGiven = false;  // --relief-height given: it stands, whatever the heights' units
  bool SunTimeGiven = false; // --sun-time, as seconds since 1970-01-01T00:00 UTC
  double SunTime = 0;
  bool PlaceGiven = false;   // --latitude and --longitude
  double Latitude = 0, Longitude = 0;
};

// The settings for one picture: `settings` with the relief from the picture's heights in true
// units (HMax = (max − min) × Z / S pixel widths, when it has them and --relief-height was not
// given), and the sun from --sun-time at its centre (or at --latitude/--longitude). `note`
// receives the lines -v prints, `warn` what the user should know. Raises Exception (French) when
// the sun cannot be placed or stands outside 1..89° above the horizon.
LightMapSettings TerrainSettings(const TKQCustomBitmap& picture, const LightMapSettings& settings,
                                 const TTerrainOptions& terrain, const std::function<void(const std::string&)>& note,
                                 const std::function<void(const std::string&)>& warn);
// The same for a map of width × height pixels described by `geo` (null: a plain picture), such as
// a raster lit tile by tile.
LightMapSettings TerrainSettings(const TKQGeoReference* geo, int32_t width, int32_t height,
                                 const LightMapSettings& settings, const TTerrainOptions& terrain,
                                 const std::function<void(const std::string&)>& note,
                                 const std::function<void(const std::string&)>& warn);

// Lines of `info` about a raster read through GDAL (driver, band type, heights and unit, pixel
// size, georeferenced or not); empty for other pictures.
std::string TerrainInfo(const TKQCustomBitmap& picture);
