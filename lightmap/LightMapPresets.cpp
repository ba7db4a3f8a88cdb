/*
 * Holds one table of named settings, built on first use, from which both the list of names and the
 * lookup by name are served, so the table's order is the order offered. A lookup returns a copy,
 * which callers can change without touching the table.
 */
#include "LightMapPresets.h"

namespace {

// A sun preset: its shadow and light go to both models.
LightMapSettings SunPreset(uint8_t shadow, TKQColor light, TSunLightParams sun) {
  // Replaces any Shadow or Light already set in `sun`, so a preset gives these two through the
  // arguments.
  sun.Shadow = shadow;
  sun.Light = light;
  LightMapSettings s{.Model = TLightModel::Sun, .Sun = sun};
  s.Edge.Shadow = shadow;
  s.Edge.Light = light;
  return s;
}

struct TNamedPreset {
  const char* Name;
  LightMapSettings Settings;
};

const std::vector<TNamedPreset>& Presets() {
  // Fields a preset does not name keep their struct's defaults.
  static const std::vector<TNamedPreset> presets{
      {kDefaultLightMapPreset, LightMapSettings{}},
      {"hillshade", SunPreset(0, TKQColor::Create(255, 255, 255, 255),
                              {.Shading = TSunShading::Diffuse, .CastShadows = false})},
      {"soleil-et-ciel", SunPreset(0, TKQColor::Create(192, 192, 192, 255),
                                   {.CastShadows = true, .SunSize = 1.5, .SkyLight = TKQColor::Create(80, 80, 80, 255)})},
  };
  return presets;
}

} // namespace

std::vector<std::string> LightMapPresetNames() {
  std::vector<std::string> names;
  for (const TNamedPreset& p : Presets()) names.emplace_back(p.Name);
  return names;
}

std::optional<LightMapSettings> LightMapPreset(std::string_view name) {
  for (const TNamedPreset& p : Presets())
    if (name == p.Name) return p.Settings;
  return std::nullopt;
}
