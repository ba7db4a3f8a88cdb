#pragma once
// The relief of a raster whose heights are in true units (metres, feet…), in pixel widths: the
// relief height HMax every light model takes, as `gdaldem hillshade` takes -z and -s. The window
// and the command line both take it from here, so that one file is lit the same in both.
#include <cstdint>

#include "KQGeoReference.h"

// Where the pixel size of TTerrainRelief came from.
enum class TReliefPixelSize {
  Given,          // given by the user (--pixel-size)
  File,           // the file's, in the map's units (a projected raster)
  GroundAtCentre, // a geographic raster's pixel in metres at the map's centre, mean of both axes
  NoGeoreference, // 1: the raster has no georeference and no size was given
};

struct TTerrainRelief {
  bool TrueUnits = false; // the heights are in true units: HMax below stands for the relief
  double PixelSize = 1;   // ground size of a pixel, in the heights' unit
  TReliefPixelSize PixelSizeFrom = TReliefPixelSize::NoGeoreference;
  // (HeightMax − HeightMin) × the z factor / PixelSize; a flat map (relief 0) takes 1, which lights it
  // the same as any other relief.
  float HMax = 1;
  // The geotransform turns or shears the map (its row or column terms): the lighting does not
  // apply it, the picture's top is taken for the north.
  bool Rotated = false;
};

// What the command line warns and the window's status says of a Rotated map.
extern const char* const kTerrainRotationNotApplied;

// The relief of a map of width × height pixels described by `geo` (null or without a height range:
// its heights are not in true units, TrueUnits is false and only Rotated applies). `pixelSize` > 0
// is the user's pixel size, else the file's (1 without a georeference).
TTerrainRelief TerrainRelief(const TKQGeoReference* geo, int32_t width, int32_t height, double zFactor = 1,
                             double pixelSize = 0);
