#pragma once
// Named settings that give a known look in one choice. The window offers them ("Préréglage :") beside
// the user's own, the command line takes `--preset NAME`; the other options given with a preset
// change its values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LightMap.h"

// The name of the preset a front end starts from: "lightmap", the rays from the left edge at their
// defaults (LightMapSettings{}).
inline constexpr const char* kDefaultLightMapPreset = "lightmap";

// The presets' names, in the order they are offered, the default first:
// - "lightmap": the defaults;
// - "hillshade": the sun with the look of gdaldem's hillshade: shadow 0, light FFFFFF, diffuse
//   shading, no cast shadows (the relief height stays the user's: 255 for a 16-bit map's full range);
// - "soleil-et-ciel": the sun with shadow 0, light C0C0C0, cast shadows, a sun 1.5° wide and a sky
//   light 505050.
// In every preset, the values both models have (shadow, angle, relief height, light, blend rule) are
// the same in both, so that changing the model keeps them.
std::vector<std::string> LightMapPresetNames();

// The settings of the preset of that name; nothing for any other name.
std::optional<LightMapSettings> LightMapPreset(std::string_view name);
