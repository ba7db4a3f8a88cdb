#pragma once
// The light models behind one call. Each model has a header of its own in this folder holding its
// parameter struct, the check of its parameters, its rule (the cast function) and its halo; its
// oracle lives in tests/support. LightMapSettings names the model and holds every model's
// parameters, so that switching models keeps the values of each; GenerateLightMap lights with the
// model it names. The window and the command line both go through it (README.md in this folder
// tells how to add a model and where each parameter comes from).
#include <optional>
#include <string_view>

#include "CastLightRays.h"
#include "KQCustomBitmap.h"
#include "SunLight.h"

enum class TLightModel {
  Edge, // rays from the left edge of every row: CastLightRays.h
  Sun,  // a light from any azimuth, shadows over the whole map: SunLight.h
};

struct LightMapSettings {
  TLightModel Model = TLightModel::Edge;
  TEdgeLightParams Edge;
  TSunLightParams Sun;
};

// The names users give the models ("edge", "sun": the command line's --model and the window's
// stored settings). LightModelFromName gives nothing for any other text.
const char* LightModelName(TLightModel model);
std::optional<TLightModel> LightModelFromName(std::string_view name);

// Raises ELightMapError, before anything is computed, when the chosen model's parameters cannot
// produce a lightmap of Source into Result (the other models' parameters are not looked at).
void CheckLightMapSettings(const TKQCustomBitmap& source, const TKQCustomBitmap& result,
                           const LightMapSettings& settings);

// Lights Result from the heights of Source with the chosen model and its parameters; Progress
// (may be null) receives each row's index before the row is lit. A source with a nodata value
// gives a result with no data where LightMapNoData.h says. What each model does when Progress
// raises, or when Source is Result itself, is said in its header.
void GenerateLightMap(const TKQCustomBitmap& source, TKQCustomBitmap& result, const LightMapSettings& settings,
                      TLightMapProgress* progress);

// The halo of a tile of a map whose heights T lie within lowest .. highest, by the chosen model's
// own rule (its header); LightMapHaloNeedsHeights tells whether the rule looks at the heights at all
// (otherwise any range will do and no pass over the map is needed).
TLightMapHalo LightMapHalo(const LightMapSettings& settings, int32_t lowest, int32_t highest);
bool LightMapHaloNeedsHeights(const LightMapSettings& settings);
