/*
 * Routes parameter checks, lighting and halo queries to the edge or the sun model by a switch on
 * settings.Model. Lighting is wrapped in a nodata step: a mask is taken from the source, the model
 * lights the result, then the mask is applied over it. A model value outside the enum ends in
 * UnknownModel, which throws ELightMapError. The edge model's struct forms are also here and
 * unpack into the positional ones.
 */
#include "LightMap.h"

#include "LightMapNoData.h"

#include "platform/Format.h"

namespace {

[[noreturn]] void UnknownModel(TLightModel model) {
  throw ELightMapError(Format("Modèle de lumière inconnu : %d", int(model)));
}

} // namespace

const char* LightModelName(TLightModel model) { return model == TLightModel::Sun ? "sun" : "edge"; }

std::optional<TLightModel> LightModelFromName(std::string_view name) {
  // The match is exact, case included. A model missing from this list cannot be found by name,
  // even if LightModelName knows it.
  for (const TLightModel model : {TLightModel::Edge, TLightModel::Sun})
    if (name == LightModelName(model)) return model;
  return std::nullopt;
}

void CheckLightMapSettings(const TKQCustomBitmap& source, const TKQCustomBitmap& result,
                           const LightMapSettings& settings) {
  switch (settings.Model) {
  case TLightModel::Edge: CheckLightMapParameters(source, result, settings.Edge); return;
  case TLightModel::Sun: CheckSunLightParameters(source, result, settings.Sun); return;
  }
  UnknownModel(settings.Model);
}

void GenerateLightMap(const TKQCustomBitmap& source, TKQCustomBitmap& result, const LightMapSettings& settings,
                      TLightMapProgress* progress) {
  // Found before the lighting, which may overwrite the source.
  const bool sun = settings.Model == TLightModel::Sun;
  // Only diffuse sun shading reads neighbouring pixels, so only then is the mask grown by one; for
  // the edge model both flags are false and the mask is the nodata pixels alone.
  const TLightMapNoData noData(source, sun && settings.Sun.Shading == TSunShading::Diffuse, sun && settings.Sun.Wrap);
  switch (settings.Model) {
  case TLightModel::Edge: CastLightRays(source, result, settings.Edge, progress); break;
  case TLightModel::Sun: CastSunLight(source, result, settings.Sun, progress); break;
  default: UnknownModel(settings.Model);
  }
  // Not reached when the model throws, for instance from Progress: the result then keeps whatever
  // the lighting had left.
  noData.Apply(result);
}

TLightMapHalo LightMapHalo(const LightMapSettings& settings, int32_t lowest, int32_t highest) {
  switch (settings.Model) {
  case TLightModel::Edge: return CastLightRaysHalo(settings.Edge);
  case TLightModel::Sun: return SunLightHalo(settings.Sun, lowest, highest);
  }
  UnknownModel(settings.Model);
}

bool LightMapHaloNeedsHeights(const LightMapSettings& settings) {
  // The sky light counts as off when its three colours are 0; its alpha is not looked at.
  return settings.Model == TLightModel::Sun && settings.Sun.CastShadows && !settings.Sun.Wrap &&
         settings.Sun.SkyLight.Red == 0 && settings.Sun.SkyLight.Green == 0 && settings.Sun.SkyLight.Blue == 0;
}

// The edge model's struct forms, beside the positional ones of CastLightRays.cpp.
void CheckLightMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TEdgeLightParams& p) {
  CheckLightMapParameters(source, result, p.Angle, p.RayMaxHeight, p.HMax);
}

void CastLightRays(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TEdgeLightParams& p,
                   TLightMapProgress* progress) {
  CastLightRays(source, result, p.Shadow, p.Angle, p.RayMaxHeight, p.HMax, p.Light, p.ExpMode, progress);
}
