/*
 * Converts a raster's height range into HMax, the relief in pixel widths, and records which source
 * the pixel size came from.
 */
#include "TerrainRelief.h"

#include "KQImageFileGDAL.h"

const char* const kTerrainRotationNotApplied =
    "la géotransformation tourne ou cisaille la carte : l'éclairage n'en tient pas compte (le haut de l'image est "
    "pris pour le nord)";

TTerrainRelief TerrainRelief(const TKQGeoReference* geo, int32_t width, int32_t height, double zFactor,
                             double pixelSize) {
  TTerrainRelief r;
  r.Rotated = geo && geo->IsGeoreferenced() && (geo->GeoTransform[2] != 0 || geo->GeoTransform[4] != 0);
  if (!geo || !geo->HasHeightRange) return r;
  r.TrueUnits = true;
  double size = pixelSize;
  r.PixelSizeFrom = TReliefPixelSize::Given;
  // Written as a negation so that zero, negative and NaN sizes all fall through to the
  // georeference, then to 1.
  if (!(size > 0) && geo->IsGeoreferenced()) {
    size = KQGroundPixelSize(*geo, width, height);
    r.PixelSizeFrom = geo->Geographic ? TReliefPixelSize::GroundAtCentre : TReliefPixelSize::File;
  }
  if (!(size > 0)) {
    size = 1;
    r.PixelSizeFrom = TReliefPixelSize::NoGeoreference;
  }
  r.PixelSize = size;
  const double relief = (geo->HeightMax - geo->HeightMin) * zFactor / size;
  // Heights 200 to 1200 with zFactor 1 and 25-unit pixels give 1000 / 25 = 40.
  r.HMax = relief > 0 ? float(relief) : 1.0f;
  return r;
}
