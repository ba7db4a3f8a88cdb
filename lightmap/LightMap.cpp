#include "LightMap.h"

#include "platform/Format.h"

namespace {

[[noreturn]] void UnknownModel(TLightModel model) {
  throw ELightMapError(Format("Modèle de lumière inconnu : %d", int(model)));
}

} // namespace

const char* LightModelName(TLightModel model) { return model == TLightModel::Sun ? "sun" : "edge"; }

std::optional<TLightModel> LightModelFromName(std::string_view name) {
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
  switch (settings.Model) {
  case TLightModel::Edge: CastLightRays(source, result, settings.Edge, progress); return;
  case TLightModel::Sun: CastSunLight(source, result, settings.Sun, progress); return;
  }
  UnknownModel(settings.Model);
}

// The edge model's struct forms, beside the positional ones of CastLightRays.cpp.
void CheckLightMapParameters(const TKQCustomBitmap& source, const TKQCustomBitmap& result, const TEdgeLightParams& p) {
  CheckLightMapParameters(source, result, p.Angle, p.RayMaxHeight, p.HMax);
}

void CastLightRays(const TKQCustomBitmap& source, TKQCustomBitmap& result, const TEdgeLightParams& p,
                   TLightMapProgress* progress) {
  CastLightRays(source, result, p.Shadow, p.Angle, p.RayMaxHeight, p.HMax, p.Light, p.ExpMode, progress);
}
