/*
 * Completes light settings from a raster's description and a date, and formats that description as
 * text. TerrainSettings works on a copy of the settings: first the relief, then the sun, reporting
 * through the note and warn callbacks and throwing when the sun cannot be used. The overload that
 * takes a picture only unpacks its georeference and size. TerrainInfo is independent of both and
 * changes nothing.
 */
#include "TerrainOptions.h"

#include <cmath>

#include "KQImageFileGDAL.h"
#include "KQSunPosition.h"
#include "TerrainRelief.h"
#include "platform/Exception.h"
#include "platform/Format.h"

namespace {

// Numbers as the command line prints them: the C locale, up to 6 significant digits.
std::string Num(double v) { return Format("%.6g", v); }

} // namespace

LightMapSettings TerrainSettings(const TKQCustomBitmap& picture, const LightMapSettings& settings,
                                 const TTerrainOptions& terrain, const std::function<void(const std::string&)>& note,
                                 const std::function<void(const std::string&)>& warn) {
  return TerrainSettings(picture.GeoReference(), picture.Width(), picture.Height(), settings, terrain, note, warn);
}

LightMapSettings TerrainSettings(const TKQGeoReference* geo, int32_t width, int32_t height,
                                 const LightMapSettings& settings, const TTerrainOptions& terrain,
                                 const std::function<void(const std::string&)>& note,
                                 const std::function<void(const std::string&)>& warn) {
  LightMapSettings s = settings;
  const TTerrainRelief relief = TerrainRelief(geo, width, height, terrain.ZFactor, terrain.PixelSize);
  const bool trueUnits = relief.TrueUnits;
  // A relief height given by the user outranks the computed one. The branch dereferences geo
  // without a test, so TrueUnits has to imply a non-null geo.
  if (trueUnits && !terrain.ReliefGiven) {
    const char* how = "donnée par --pixel-size";
    switch (relief.PixelSizeFrom) {
    case TReliefPixelSize::Given: break;
    case TReliefPixelSize::File: how = "celle du fichier"; break;
    case TReliefPixelSize::GroundAtCentre: how = "en mètres au centre de la carte (moyenne des deux axes)"; break;
    case TReliefPixelSize::NoGeoreference: how = "1 faute de géoréférencement"; break;
    }
    // Both light models get the relief, so it holds whichever one the settings select.
    s.Edge.HMax = s.Sun.HMax = relief.HMax;
    const std::string unit = geo->HeightUnit.empty() ? "" : " " + geo->HeightUnit;
    note(Format("hauteurs de %s à %s%s, taille de pixel %s (%s), facteur z %s : relief de %s largeurs de pixel",
                Num(geo->HeightMin), Num(geo->HeightMax), unit, Num(relief.PixelSize), how, Num(terrain.ZFactor),
                Num(relief.HMax)));
  } else if (terrain.ZFactorGiven || terrain.PixelSize > 0) {
    // Two cases end here: true units overridden by --relief-height, or heights without true units.
    // Either way the two options change nothing, and the message says which case it is.
    warn(trueUnits ? "--relief-height donné : --z-factor et --pixel-size sont sans effet"
                   : "ces hauteurs ne sont pas en unités réelles : --z-factor et --pixel-size sont sans effet "
                     "(--relief-height donne le relief)");
  }

  if (relief.Rotated) warn(kTerrainRotationNotApplied);

  if (terrain.SunTimeGiven) {
    double latitude = terrain.Latitude, longitude = terrain.Longitude;
    if (!terrain.PlaceGiven) {
      // Without a given place, the map's centre supplies the latitude and longitude; a null geo is
      // caught before it is dereferenced.
      if (!geo || !KQGeoCentre(*geo, width, height, latitude, longitude))
        throw Exception("--sun-time : la carte n'est pas géoréférencée, donnez --latitude et --longitude");
    }
    const TKQSunPosition sun = KQSunPositionAt(terrain.SunTime, latitude, longitude);
    note(Format("soleil à %s, %s (latitude, longitude) : azimut %s°, élévation %s°", Num(latitude), Num(longitude),
                Format("%.2f", sun.Azimuth), Format("%.2f", sun.Elevation)));
    // The negated range also refuses a NaN elevation. The note above comes first, so the computed
    // position is reported even when it is refused.
    if (!(sun.Elevation >= 1 && sun.Elevation <= 89))
      throw Exception(Format("--sun-time : le soleil est à %.2f° au-dessus de l'horizon (il faut de 1 à 89°)",
                             sun.Elevation));
    // 360 and 0 are the same direction; this keeps the azimuth below 360.
    s.Sun.Azimuth = sun.Azimuth >= 360 ? 0 : sun.Azimuth;
    // The angle is counted from the vertical: an elevation of 30° gives 60, and the accepted 1..89
    // gives 89..1.
    s.Sun.Angle = s.Edge.Angle = float(90.0 - sun.Elevation);
  }
  return s;
}

std::string TerrainInfo(const TKQCustomBitmap& picture) {
  const TKQGeoReference* geo = picture.GeoReference();
  if (!geo || geo->Driver.empty()) return {};
  // "Label :" padded to the width of info's other labels, in characters (not bytes).
  const auto line = [](const std::string& label, const std::string& value) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted. "Géoréférencé :" has 18 bytes but 14
    // characters, so it gets 3 spaces; counting bytes would give it 1 and break the alignment. A
    // label of 17 characters or more still gets one space.
    size_t characters = 0;
    for (const unsigned char c : label) characters += (c & 0xC0) != 0x80;
    return label + std::string(characters < 17 ? 17 - characters : 1, ' ') + value + "\n";
  };
  std::string text = line("Pilote GDAL :", Format("%s, bande 1 : %s", geo->Driver, geo->SampleType));
  if (geo->HasHeightRange) {
    std::string range = Format("de %s à %s%s", Num(geo->HeightMin), Num(geo->HeightMax),
                               geo->HeightUnit.empty() ? " (unité non précisée)" : " " + geo->HeightUnit);
    if (geo->HasNoData) range += Format(", nodata %s", Num(geo->NoData));
    text += line("Altitudes :", range);
  }
  if (geo->IsGeoreferenced()) {
    std::string size = Format("%s x %s %s", Num(geo->PixelSizeX()), Num(geo->PixelSizeY()),
                              geo->Geographic ? "degrés" : "unités de la carte");
    // Degrees do not tell a length on the ground, so a geographic raster also shows its pixel in
    // metres.
    if (geo->Geographic) size += Format(" (%s m au sol)", Num(KQGroundPixelSize(*geo, picture.Width(), picture.Height())));
    text += line("Pixel :", size);
  }
  text += line("Géoréférencé :", geo->IsGeoreferenced() ? "oui" : "non");
  return text;
}
