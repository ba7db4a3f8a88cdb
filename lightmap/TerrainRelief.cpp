#include "TerrainRelief.h"

#include "KQImageFileGDAL.h"

TTerrainRelief TerrainRelief(const TKQGeoReference* geo, int32_t width, int32_t height, double zFactor,
                             double pixelSize) {
  TTerrainRelief r;
  r.ZFactor = zFactor;
  if (!geo || !geo->HasHeightRange) return r;
  r.TrueUnits = true;
  double size = pixelSize;
  r.PixelSizeFrom = TReliefPixelSize::Given;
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
  r.HMax = relief > 0 ? float(relief) : 1.0f;
  return r;
}
