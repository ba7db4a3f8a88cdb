// relumina-cli: batch lightmaps, picture conversion and inspection, without a window.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "CliTexts.h"
#include "Commands.h"
#include "KQImageFileIO.h"
#include "KQImageLimits.h"
#include "KQParallel.h"
#include "LightMapPresets.h"
#include "LoadReport.h"
#include "KQSunPosition.h"
#include "Options.h"
#include "TerrainOptions.h"
#include "TiledLight.h"
#include "ThreadsOption.h"

namespace {

// The code for a command line that cannot be run as written: main returns it for a parse error and
// for a UsageError, while other exceptions end with 1, so a script can tell a wrong option from a
// failed picture.
constexpr int kExitUsage = 2;

// The texts CLI11 writes during parsing, kept as strings so that the Parse functions below do the
// number checks and word their own errors. An empty string means not given. A field with a default
// here is never empty by itself, so for those only `given` tells a typed value from the default.
struct LightTexts {
  // The defaults of light are here for the help. ParseModelOptions ignores these five unless the
  // option was typed, so that "127" does not undo the shadow of a chosen preset. Sky and normals
  // do parse HMax each time, so "40" is their real default.
  std::string Shadow = "127", Angle = "45", RayMaxHeight = "400", HMax = "40", Light = "4F4F4F",
              blur, jobs, memoryBudget, format, pngLevel, rawSize, tile, tileIndex, bandRows;
  std::string model = "edge", preset, azimuth, elevation, shading; // empty: not given
  std::string sunSize, skyLight, skyDirections, depth;              // empty: not given
  std::string normalsY = "up";
  std::string zFactor, pixelSize, sunTime, latitude, longitude;     // empty: not given
  bool ExpMode = false, noCastShadows = false, castShadows = false, rawBigEndian = false, wrap = false;
  // Filled by main after parsing, with the leading dashes: `-o x.tif` is recorded as "--output".
  // Lookups must use the first long name the option was declared with.
  std::set<std::string> given; // the options given on the command line, by their long name
};

// The horizons' options: the sun's size, the sky light and its directions, a repeating map.
void ParseHorizonOptions(const LightTexts& t, TSunLightParams& p) {
  // A range of 0 to 30 cannot express the gap between a point sun and the smallest disc, hence the
  // second test: 0 passes, 0.05 is inside the range but refused, 0.1 passes.
  if (!t.sunSize.empty()) {
    p.SunSize = ParseNumberOption("--sun-size", t.sunSize, 0, 30);
    if (p.SunSize > 0 && p.SunSize < 0.1)
      throw UsageError("--sun-size : " + t.sunSize + " n'est ni 0 ni compris entre 0,1 et 30 degrés");
  }
  // Without the option, the colour already in p stays, which for light is the one of the preset.
  if (!t.skyLight.empty()) p.SkyLight = ParseColourOption("--sky-light", t.skyLight);
  if (!t.skyDirections.empty())
    p.SkyDirections = int32_t(ParseIntegerOption("--sky-directions", t.skyDirections, 1, 1024));
  // Assigned without a test, unlike the fields above: when --wrap is absent this sets false,
  // whatever the preset held.
  p.Wrap = t.wrap;
}

// The light model and its options, from the preset (the default one unless --preset names another)
// changed by the options given: the sun's own options are refused with the edge model, and the ray
// height with the sun. The options both models have go to both.
void ParseModelOptions(const LightTexts& t, LightMapSettings& s) {
  // Asks whether the option was typed, not whether its text is empty; the texts with defaults
  // would otherwise look given on each run.
  const auto given = [&](const char* name) { return t.given.count(name) > 0; };
  // Testing `given` means that a typed but empty --preset is looked up as a name, instead of
  // passing for the default one.
  const std::string presetName = given("--preset") ? t.preset : kDefaultLightMapPreset;
  const std::optional<LightMapSettings> preset = LightMapPreset(presetName);
  // The message lists the names from LightMapPresetNames, so it follows the presets without an
  // edit here.
  if (!preset) {
    std::string names;
    for (const std::string& n : LightMapPresetNames()) names += (names.empty() ? "" : ", ") + n;
    throw UsageError("--preset : « " + presetName + " » n'est pas un préréglage (" + names + ")");
  }
  // Replaces the settings whole, the model included, so it has to come before every option below:
  // anything set earlier would be lost.
  s = *preset;
  // Written to both models because --model is only read further down; at this point s.Model may
  // still be the one of the preset.
  if (given("--shadow")) s.Edge.Shadow = s.Sun.Shadow = uint8_t(ParseIntegerOption("--shadow", t.Shadow, 0, 255));
  if (given("--angle")) s.Edge.Angle = s.Sun.Angle = float(ParseNumberOption("--angle", t.Angle, 1, 89));
  // The angle is measured from the vertical and the elevation from the horizon, so one is 90 minus
  // the other: an elevation of 30 gives an angle of 60. The range 1 to 89 maps onto itself, 1
  // giving 89 and 89 giving 1.
  if (!t.elevation.empty()) {
    if (given("--angle")) throw UsageError("--angle et --elevation donnent le même angle : n'en donnez qu'un");
    s.Edge.Angle = s.Sun.Angle = float(90.0 - ParseNumberOption("--elevation", t.elevation, 1, 89));
  }
  // Only the edge model has this field. Whether the option is allowed at all is decided after the
  // model is known, so with the sun a value out of range is reported before the misuse.
  if (given("--ray-height"))
    s.Edge.RayMaxHeight = float(ParseNumberOption("--ray-height", t.RayMaxHeight, 10, 10000));
  if (given("--light")) s.Edge.Light = s.Sun.Light = ParseColourOption("--light", t.Light);
  // The flag can only switch the mode on; without it the choice of the preset stands.
  if (t.ExpMode) s.Edge.ExpMode = s.Sun.ExpMode = true;
  // The text holds "edge" even when nothing was typed, so it counts only if given; otherwise a
  // preset that picks the sun would be turned back to the edge model. This must precede the relief
  // height, whose upper limit depends on s.Model.
  if (given("--model")) {
    const std::optional<TLightModel> model = LightModelFromName(t.model);
    if (!model) throw UsageError("--model : '" + t.model + "' n'est ni edge ni sun");
    s.Model = *model;
  }
  // 1..255 for the edge model; the sun takes the relief of tall mountains at fine pixels.
  if (given("--relief-height"))
    s.Edge.HMax = s.Sun.HMax =
        float(ParseNumberOption("--relief-height", t.HMax, 1, s.Model == TLightModel::Edge ? 255 : kSunMaxRelief));
  // Options that the edge model would ignore are refused rather than dropped in silence. Latitude
  // and longitude need no test here: ParseTerrainOptions refuses them without --sun-time, and
  // --sun-time is refused on the next line.
  if (s.Model == TLightModel::Edge) {
    if (!t.sunTime.empty()) throw UsageError("--sun-time ne s'applique qu'au modèle du soleil (--model sun)");
    // The first element is spelled std::pair so that the compiler can deduce the list's type; the
    // braced ones after it take that type. Inside the loop `given` is the bool of the pair and
    // hides the lambda of the same name.
    for (const auto& [given, name] : {std::pair{!t.azimuth.empty(), "--azimuth"}, {!t.shading.empty(), "--shading"},
                                      {t.noCastShadows, "--no-cast-shadows"}, {t.castShadows, "--cast-shadows"}})
      if (given) throw UsageError(std::string(name) + " ne s'applique qu'au modèle du soleil (--model sun)");
    for (const auto& [given, name] : {std::pair{!t.sunSize.empty(), "--sun-size"}, {!t.skyLight.empty(), "--sky-light"},
                                      {!t.skyDirections.empty(), "--sky-directions"}, {t.wrap, "--wrap"}})
      if (given) throw UsageError(std::string(name) + " ne s'applique qu'au modèle du soleil (--model sun)");
    // Leaves before ParseHorizonOptions, so s.Sun keeps the horizon values of the preset when the
    // edge model is used.
    return;
  }
  if (given("--ray-height")) throw UsageError("--ray-height ne s'applique qu'au modèle des rayons depuis le bord (le soleil n'a pas d'éventail de rayons)");
  if (!t.azimuth.empty()) {
    // The range check accepts both ends, so 360 needs its own test: 359.5 passes, and 360, the
    // same direction as 0, is refused.
    s.Sun.Azimuth = ParseNumberOption("--azimuth", t.azimuth, 0, 360);
    if (s.Sun.Azimuth >= 360)
      throw UsageError("--azimuth : " + t.azimuth + " est hors de l'intervalle 0..360 (360 exclu)");
  }
  if (!t.shading.empty()) {
    // The words are checked first, so the choice below may treat everything but "none" as diffuse.
    if (t.shading != "none" && t.shading != "diffuse")
      throw UsageError("--shading : '" + t.shading + "' n'est ni none ni diffuse");
    s.Sun.Shading = t.shading == "none" ? TSunShading::None : TSunShading::Diffuse;
  }
  // Two flags rather than one because a preset may have cast shadows on or off: each flag forces
  // one state, and with neither the preset decides.
  if (t.noCastShadows && t.castShadows)
    throw UsageError("--cast-shadows et --no-cast-shadows se contredisent : n'en donnez qu'une");
  if (t.noCastShadows) s.Sun.CastShadows = false;
  if (t.castShadows) s.Sun.CastShadows = true;
  ParseHorizonOptions(t, s.Sun);
}

// Outputs, workers and the writer, the same for light and sky.
void ParseOutputOptions(const LightTexts& t, LightOptions& o) {
  // An absent --jobs or --memory-budget leaves the field of o as it came, so the defaults are
  // settled by the code that runs the batch.
  if (!t.jobs.empty()) o.jobs = unsigned(ParseIntegerOption("--jobs", t.jobs, 1, 1024));
  if (!t.memoryBudget.empty()) o.memoryBudget = ParseByteCountOption("--memory-budget", t.memoryBudget);
  // The three tests together leave two valid forms: one input with -o, --output-dir or neither,
  // and several inputs with --output-dir alone. For example, `a.png b.png -o c.png` stops at the
  // second test.
  if (!o.output.empty() && !o.outputDir.empty()) throw UsageError("-o et --output-dir s'excluent l'un l'autre");
  if (o.inputs.size() > 1 && !o.output.empty())
    throw UsageError("-o nomme une seule sortie : avec plusieurs entrées, utilisez --output-dir");
  if (o.inputs.size() > 1 && o.outputDir.empty()) throw UsageError("plusieurs entrées demandent --output-dir DOSSIER");
  if (!t.tile.empty()) {
    // The parse only keeps the number positive and within 32 bits; which sizes are allowed is left
    // to CheckLightMapTileSize. Its ELightMapError becomes a UsageError, so a bad size ends with
    // the usage code and the pointer to the help.
    o.tile = ParseIntegerOption("--tile", t.tile, 1, INT32_MAX);
    try {
      CheckLightMapTileSize(o.tile);
    } catch (const ELightMapError& e) {
      throw UsageError(std::string("--tile : ") + e.what());
    }
  }
  // A parsed tile size is at least 1, so 0 can stand for no --tile. This has to follow the block
  // that reads --tile.
  if (!t.tileIndex.empty()) {
    if (o.tile == 0) throw UsageError("--tile-index demande --tile N (la taille des tuiles)");
    // Only the sign and the type's limit are checked: the number of tiles depends on the size of
    // the map, which has not been read at this point.
    o.tileIndex = ParseIntegerOption("--tile-index", t.tileIndex, 0, INT64_MAX);
  }
  // The writer is settled before any work: by --format, else by -o's extension, else BMP.
  o.picture = ChoosePictureOutput(o.output, t.format, t.depth, t.pngLevel);
  // Goes to a shared setting and not into o, so it must run before the first picture is loaded;
  // RunLight and RunTiles are called only after the options are parsed.
  SetRawLayoutOptions(t.rawSize, t.rawBigEndian);
}

// Heights in true units and the sun from a date and a place (TerrainOptions.h).
void ParseTerrainOptions(const LightTexts& t, TTerrainOptions& terrain) {
  // Taken from the typed names because the text of the relief height is never empty. It lets an
  // explicit height win over the one that heights in true units would give.
  terrain.ReliefGiven = t.given.count("--relief-height") > 0;
  // The lower bound is above zero, so a factor can neither flatten the relief nor turn it upside
  // down. The separate flag tells a typed factor of 1 from no factor.
  if (!t.zFactor.empty()) {
    terrain.ZFactor = ParseNumberOption("--z-factor", t.zFactor, 1e-9, 1e9);
    terrain.ZFactorGiven = true;
  }
  // The bound of 1e-12 keeps out zero and negative sizes. Without the option the field keeps its
  // initial value.
  if (!t.pixelSize.empty()) terrain.PixelSize = ParseNumberOption("--pixel-size", t.pixelSize, 1e-12, 1e12);
  // True when exactly one of the two is missing; after it, testing the latitude alone is enough to
  // know that both are there.
  if (t.latitude.empty() != t.longitude.empty()) throw UsageError("--latitude et --longitude vont ensemble");
  if (!t.latitude.empty()) {
    if (t.sunTime.empty()) throw UsageError("--latitude et --longitude placent le soleil de --sun-time");
    terrain.Latitude = ParseNumberOption("--latitude", t.latitude, -90, 90);
    terrain.Longitude = ParseNumberOption("--longitude", t.longitude, -180, 180);
    // A flag is needed because latitude 0 and longitude 0 are a valid place and could not double
    // as a mark for not given.
    terrain.PlaceGiven = true;
  }
  if (!t.sunTime.empty()) {
    // Looks at the typed names, since the text of --angle holds "45" even when the user wrote
    // nothing; testing for an empty string would refuse each run with --sun-time.
    for (const char* name : {"--azimuth", "--elevation", "--angle"})
      if (t.given.count(name)) throw UsageError(std::string("--sun-time donne la position du soleil : ") + name + " est de trop");
    std::string error;
    // The parser reports by its return value and fills `error`, which is turned here into the
    // exception the other options use. Only the time is stored; the angles of the sun are not
    // worked out in this function.
    if (!KQParseSunTime(t.sunTime, terrain.SunTime, error)) throw UsageError("--sun-time : " + error);
    terrain.SunTimeGiven = true;
  }
}

// Takes o by value: it arrives with the fields CLI11 filled directly (inputs, output, flags) and
// leaves with those read from the texts. Both the light and the tiles commands come through here,
// so a map is cut under the same checks as it is lit.
LightOptions ParseLightOptions(const LightTexts& t, LightOptions o) {
  ParseModelOptions(t, o.settings);
  ParseTerrainOptions(t, o.terrain);
  if (!t.blur.empty()) o.blur = int32_t(ParseIntegerOption("--blur", t.blur, 1, 255));
  // Unlike the blur, 0 is a meaningful value here, the whole map in memory, and differs from
  // leaving the option out, which lets the program choose by the map.
  if (!t.bandRows.empty()) o.bandRows = ParseIntegerOption("--band-rows", t.bandRows, 0, INT32_MAX);
  ParseOutputOptions(t, o);
  return o;
}

// Sky has no preset and no choice of model, so ParseModelOptions is skipped and the sun model is
// set by hand. Of the horizon options only the directions and the wrap can be filled: the command
// does not declare the sun's size or the sky light.
LightOptions ParseSkyOptions(const LightTexts& t, LightOptions o) {
  o.sky = true;
  o.settings.Model = TLightModel::Sun;
  // Parsed whether typed or not: the default text "40" goes through the same check as a typed
  // value.
  o.settings.Sun.HMax = float(ParseNumberOption("--relief-height", t.HMax, 1, kSunMaxRelief));
  ParseHorizonOptions(t, o.settings.Sun);
  ParseTerrainOptions(t, o.terrain);
  ParseOutputOptions(t, o);
  return o;
}

// The normals command: the relief height and the way green points, then the outputs.
LightOptions ParseNormalsOptions(const LightTexts& t, LightOptions o) {
  // The flag selects the normals in RunLight, which light, sky and normals all share.
  o.normals = true;
  o.normalMap.HMax = float(ParseNumberOption("--relief-height", t.HMax, 1, kSunMaxRelief));
  // Heights in true units give their own relief, as for light, unless --relief-height is given.
  o.settings.Sun.HMax = o.normalMap.HMax;
  // Set by hand because this command does not declare the terrain options and so does not call
  // ParseTerrainOptions.
  o.terrain.ReliefGiven = t.given.count("--relief-height") > 0;
  if (t.normalsY != "up" && t.normalsY != "down")
    throw UsageError("--normals-y : '" + t.normalsY + "' n'est ni up ni down");
  o.normalMap.Y = t.normalsY == "down" ? TNormalsY::Down : TNormalsY::Up;
  ParseOutputOptions(t, o);
  return o;
}

// The layout of RAW heightmaps, the same two options on every command that reads a picture.
void AddRawLayoutOptions(CLI::App& command, std::string& size, bool& bigEndian) {
  // CLI11 keeps references to these variables and writes them while parsing, so the caller's
  // `size` and `bigEndian` must outlive the parse.
  command.add_option("--raw-size", size, "Disposition des cartes de hauteurs RAW (.r16, .raw) (par défaut : carrée)")->type_name("WxH");
  command.add_flag("--raw-big-endian", bigEndian, "Les cartes de hauteurs RAW ont des échantillons gros-boutistes (par défaut : petit-boutistes)");
}

// What the commands that write one picture per heightmap share (light has texts of its own): the
// inputs and outputs, the writer, the RAW layout, the limit, the workers, the memory, the sync and
// the messages. `suffix` ends the default output names.
void AddBatchOptions(CLI::App& command, LightOptions& o, LightTexts& t, const std::string& suffix,
                     std::string& maxPixels, const std::string& maxPixelsHelp) {
  // The options write into o and t by reference, both owned by main. The Parse functions copy o,
  // so they may only be called after app.parse, or the copy would lack the inputs.
  command.add_option("IN", o.inputs, "Cartes de hauteurs")->required()->type_name("FILE");
  command.add_option("-o,--output", o.output,
                     "Fichier du résultat pour une seule entrée, son extension choisit le format ('-' : sortie "
                     "standard, PNG ; par défaut : IN avec " + suffix + ".bmp)")->type_name("FILE");
  command.add_option("--output-dir", o.outputDir, "Dossier des résultats (nécessaire avec plusieurs entrées)")->type_name("DIR");
  command.add_option("--format", t.format, "Format d'écriture, quelle que soit l'extension du résultat")->type_name("bmp|png|pgm|ppm|tif");
  command.add_option("--png-level", t.pngLevel, "Niveau zlib des fichiers PNG (par défaut 6)")->type_name("0..9");
  AddRawLayoutOptions(command, t.rawSize, t.rawBigEndian);
  command.add_option("--max-pixels", maxPixels, maxPixelsHelp)->type_name("N");
  command.add_option("--jobs", t.jobs, "Images traitées à la fois (par défaut : une par processeur que ce processus peut utiliser)")->type_name("N");
  command.add_option("--memory-budget", t.memoryBudget,
                     "Mémoire que les images en cours peuvent occuper ensemble, en octets (suffixe K, M ou G "
                     "possible ; par défaut : la mémoire disponible moins 10 %)")->type_name("N[K|M|G]");
  command.add_flag("--no-sync", o.noSync,
                   "Ne pas forcer l'écriture sur le disque : plus rapide, mais PAS sûr en cas de panne ; pour des "
                   "fichiers jetables seulement");
  command.add_flag("-q,--quiet", o.quiet, "N'afficher que les erreurs et les avertissements");
  command.add_flag("-v,--verbose", o.verbose, "Indiquer sur stderr le nombre d'images, de travailleurs et le budget mémoire");
  command.add_flag("--strict", o.strict, "Échouer (code 1) pour une entrée qui se charge avec des problèmes, au lieu d'avertir");
  command.add_flag("--force", o.force, "Permettre qu'un résultat remplace une entrée (aussi par des liens)");
}

void AddTerrainOptions(CLI::App& command, LightTexts& t, bool sunTime) {
  command.add_option("--z-factor", t.zFactor, "Hauteurs en unités réelles : facteur appliqué aux hauteurs (par défaut 1), comme -z de gdaldem")->type_name("Z");
  command.add_option("--pixel-size", t.pixelSize, "Hauteurs en unités réelles : taille d'un pixel dans les unités des hauteurs (par défaut celle du fichier, en mètres pour les cartes en degrés, sinon 1), comme -s de gdaldem")->type_name("S");
  // Sky passes false: its result does not depend on where the sun stands. The texts of the three
  // options below then stay empty, and the matching branches of ParseTerrainOptions do nothing.
  if (!sunTime) return;
  command.add_option("--sun-time", t.sunTime, "Soleil : azimut et élévation au centre de la carte pour cette date et heure (formules de la NOAA), sans décalage : UTC")->type_name("AAAA-MM-JJTHH:MM[+HH:MM]");
  command.add_option("--latitude", t.latitude, "Soleil : latitude du lieu de --sun-time, en degrés (carte non géoréférencée)")->type_name("DEG");
  command.add_option("--longitude", t.longitude, "Soleil : longitude du lieu de --sun-time, en degrés, est positif")->type_name("DEG");
}

} // namespace

int main(int argc, char** argv) {
  // Registers the picture formats, which also connects the bitmaps' LoadFromFile and SaveToFile.
  GetImageFileFormats();
  CLI::App app{"Relumina : des cartes de hauteurs aux lightmaps, et la conversion d'images, en ligne de commande", "relumina-cli"};
  UseFrenchTexts(app, std::string("relumina-cli ") + RELUMINA_VERSION);
  // Exactly one command must be named. The dispatch at the end relies on it: what is none of the
  // other commands has to be light.
  app.require_subcommand(1);
  app.fallthrough(false);

  // Handed to RunConvert as it is, numbers still in text form, with no Parse step in between as
  // for light.
  ConvertOptions conv;
  CLI::App* convert = app.add_subcommand(
      "convert", "Lire une image (tout format pris en charge) et l'écrire dans le format que nomme l'extension de OUT (BMP : 32 bits avec alpha)");
  convert->add_option("IN", conv.input, "Image à lire ; le lecteur est choisi par son extension")->required()->type_name("FILE");
  convert->add_option("OUT", conv.output, "Fichier à écrire (bmp, png, pgm, ppm, tif ; sans extension : BMP ; '-' : la sortie standard, en PNG)")->required()->type_name("FILE");
  convert->add_option("--format", conv.format, "Écrivain à utiliser quelle que soit l'extension de OUT")->type_name("bmp|png|pgm|ppm|tif");
  convert->add_option("--depth", conv.depth, "16 : écrire les hauteurs 16 bits en gris (PNG, PGM, TIF) ; 8 (par défaut) : l'image")->type_name("8|16");
  convert->add_option("--png-level", conv.pngLevel, "Niveau zlib des fichiers PNG (par défaut 6)")->type_name("0..9");
  AddRawLayoutOptions(*convert, conv.rawSize, conv.rawBigEndian);
  convert->add_flag("--strict", conv.strict, "Échouer (code 1) quand l'entrée se charge avec des problèmes, au lieu d'avertir");
  convert->add_flag("--force", conv.force, "Permettre que OUT soit IN lui-même (aussi par des liens)");
  convert->add_flag("--no-sync", conv.noSync,
                    "Ne pas forcer l'écriture du fichier sur le disque : plus rapide, mais PAS sûr en cas de panne (un "
                    "plantage ou une coupure de courant peut laisser OUT vide ou perdu) ; pour des sorties jetables seulement");

  std::string infoIn;
  CLI::App* info = app.add_subcommand("info", "Décrire une image : format, taille, profondeur, alpha, palette, notes du lecteur et erreurs de chargement");
  info->add_option("IN", infoIn, "Image à lire")->required()->type_name("FILE");
  std::string infoRawSize;
  bool infoRawBigEndian = false;
  AddRawLayoutOptions(*info, infoRawSize, infoRawBigEndian);
  bool infoDecode = false;
  info->add_flag("--decode", infoDecode,
                 "Décoder l'image pour donner aussi ses hauteurs, son alpha, sa palette, ses trames, les notes du "
                 "lecteur et les erreurs de chargement (par défaut : l'en-tête seul)");

  // One subcommand runs: they share the text of the pixel limit.
  std::string maxPixels;
  const std::string maxPixelsHelp =
      "Nombre maximal de pixels d'une image (toutes ses trames ensemble), 0 = sans limite (par défaut "
      "268435456, une carte de 16384 x 16384, ou RELUMINA_MAX_PIXELS)";
  // Light, sky and normals declare the option among their own. Tiles does not: there it is left
  // over as an extra word and read by the parser of light.
  for (CLI::App* command : {convert, info}) command->add_option("--max-pixels", maxPixels, maxPixelsHelp)->type_name("N");

  // Two halves of one command line: `light` receives what needs no checking (paths, flags),
  // `texts` what must be parsed. ParseLightOptions joins them. The tiles command fills the same
  // pair through the parser of light.
  LightOptions light;
  LightTexts texts;
  CLI::App* lightCmd = app.add_subcommand("light", "Éclairer des cartes de hauteurs (rouge = hauteur, ou les hauteurs 16 bits) depuis le bord gauche ou depuis le soleil, et enregistrer les lightmaps (en BMP sauf si la sortie nomme un autre format)");
  lightCmd->add_option("IN", light.inputs, "Cartes de hauteurs")->required()->type_name("FILE");
  lightCmd->add_option("-o,--output", light.output,
                       "Fichier de la lightmap d'une entrée unique, son extension nommant l'écrivain ('-' : la sortie "
                       "standard, en PNG ; par défaut : IN avec _lightmap.bmp)")->type_name("FILE");
  lightCmd->add_option("--format", texts.format, "Écrivain à utiliser quelle que soit l'extension de la sortie")->type_name("bmp|png|pgm|ppm|tif");
  lightCmd->add_option("--png-level", texts.pngLevel, "Niveau zlib des fichiers PNG (par défaut 6)")->type_name("0..9");
  AddRawLayoutOptions(*lightCmd, texts.rawSize, texts.rawBigEndian);
  lightCmd->add_option("--output-dir", light.outputDir, "Dossier des lightmaps (nécessaire avec plusieurs entrées)")->type_name("DIR");
  // capture_default_str copies the text held now into the help. Since the value used comes from
  // the default preset, a change to that preset needs the same change in LightTexts, or the help
  // shows a wrong default.
  lightCmd->add_option("--shadow", texts.Shadow, "Niveau de gris des pixels non éclairés")->capture_default_str()->type_name("0..255");
  // The help takes the accepted names from the same list as the parser, but the description of
  // each preset below is written by hand and needs its words when one is added.
  std::string presetNames;
  for (const std::string& n : LightMapPresetNames()) presetNames += (presetNames.empty() ? "" : "|") + n;
  lightCmd->add_option("--preset", texts.preset,
                       "Préréglage : lightmap (les valeurs par défaut), hillshade (le soleil à la façon de gdaldem "
                       "hillshade : ombre 0, lumière FFFFFF, pentes, sans ombres portées), soleil-et-ciel (ombre 0, "
                       "lumière C0C0C0, ombres portées, soleil de 1,5°, ciel 505050) ; les options données en plus "
                       "en changent les valeurs")
      ->type_name(presetNames);
  lightCmd->add_option("--model", texts.model, "Modèle de lumière : edge (rayons depuis le bord gauche) ou sun (soleil de tout azimut, ombres sur toute la carte)")->capture_default_str()->type_name("edge|sun");
  lightCmd->add_option("--angle", texts.Angle, "Angle entre les rayons et la verticale, de 1 à 89 degrés")->capture_default_str()->type_name("DEG");
  lightCmd->add_option("--elevation", texts.elevation, "Ou la hauteur des rayons au-dessus de l'horizon, de 1 à 89 degrés (angle = 90 - élévation)")->type_name("DEG");
  lightCmd->add_option("--azimuth", texts.azimuth, "Soleil : d'où vient la lumière, dans le sens horaire depuis le haut de l'image (0 en haut, 90 à droite), 0 <= DEG < 360 (par défaut 315)")->type_name("DEG");
  lightCmd->add_option("--shading", texts.shading, "Soleil : ombrage des pentes (par défaut diffuse)")->type_name("none|diffuse");
  lightCmd->add_flag("--cast-shadows", texts.castShadows, "Soleil : ombres portées (celles qu'un préréglage a ôtées)");
  lightCmd->add_flag("--no-cast-shadows", texts.noCastShadows, "Soleil : pas d'ombres portées, tout pixel éclairé (ombrage des pentes seul)");
  // Shared with sky, which shows the text as it is; light puts "Soleil : " in front because there
  // the option belongs to one model only.
  const std::string skyDirectionsHelp = "Nombre d'azimuts, également répartis, où l'horizon est cherché, de 1 à 1024 (par défaut 16)";
  const std::string wrapHelp =
      "La carte se répète dans les deux directions (terrain raccordable) : les rayons font le tour de la carte "
      "et une mosaïque 2 × 2 du résultat ne montre aucune couture";
  lightCmd->add_option("--sun-size", texts.sunSize,
                       "Soleil : diamètre apparent du soleil en degrés, 0 (un point, ombres nettes) ou de 0,1 à 30 ; "
                       "les ombres s'adoucissent avec la distance (par défaut 0)")
      ->type_name("DEG");
  lightCmd->add_option("--sky-light", texts.skyLight,
                       "Soleil : couleur de la lumière du ciel, chaque pixel en reçoit la part du ciel qu'il voit "
                       "(par défaut 000000 : aucune)")
      ->type_name("RRGGBB");
  lightCmd->add_option("--sky-directions", texts.skyDirections, "Soleil : " + skyDirectionsHelp)->type_name("D");
  lightCmd->add_flag("--wrap", texts.wrap, "Soleil : " + wrapHelp);
  lightCmd->add_option("--ray-height", texts.RayMaxHeight, "Bord : hauteur du départ du plus haut rayon")->capture_default_str()->type_name("10..10000");
  lightCmd->add_option("--relief-height", texts.HMax, "Hauteur du relief que représente un niveau de rouge de 255 (un pixel a une unité de large) ; de 1 à 255 pour le bord, jusqu'à 1 000 000 pour le soleil ; inutile pour des hauteurs en unités réelles (GeoTIFF...)")->capture_default_str()->type_name("1..255|1..1000000");
  AddTerrainOptions(*lightCmd, texts, true);
  lightCmd->add_option("--light", texts.Light, "Couleur de la lumière")->capture_default_str()->type_name("RRGGBB");
  lightCmd->add_flag("--exp", texts.ExpMode, "Mélange exponentiel (chaque impact comble un quart de l'écart à la lumière)");
  lightCmd->add_option("--blur", texts.blur, "Flou moyen de ce rayon après la génération, de 1 à 255")->type_name("N");
  lightCmd->add_option("--jobs", texts.jobs, "Images traitées à la fois (par défaut : une par processeur que ce processus peut utiliser)")->type_name("N");
  lightCmd->add_option("--memory-budget", texts.memoryBudget,
                       "Mémoire que les images en cours peuvent demander à la fois, en octets (suffixe K, M ou G permis) ; "
                       "chaque travailleur attend la part de son image, une image plus grande passe seule (par défaut : "
                       "la mémoire disponible moins 10 %)")
      ->type_name("N[K|M|G]");
  lightCmd->add_option("--max-pixels", maxPixels, maxPixelsHelp)->type_name("N");
  lightCmd->add_flag("--no-sync", light.noSync,
                     "Ne pas forcer l'écriture des lightmaps sur le disque : plus rapide, mais PAS sûr en cas de panne "
                     "(un plantage ou une coupure de courant peut les laisser vides ou perdues) ; pour des sorties "
                     "jetables seulement");
  lightCmd->add_flag("-q,--quiet", light.quiet, "N'afficher que les erreurs et les avertissements");
  lightCmd->add_flag("-v,--verbose", light.verbose, "Indiquer sur stderr combien d'images vont à combien de travailleurs, le budget de mémoire et le plus réservé à la fois");
  lightCmd->add_flag("--strict", light.strict, "Échouer (code 1) pour une entrée qui se charge avec des problèmes, au lieu d'avertir");
  lightCmd->add_flag("--force", light.force, "Permettre qu'une lightmap remplace une entrée (aussi par des liens)");
  lightCmd->add_option("--tile", texts.tile,
                       "Éclairer la carte par tuiles de N pixels de côté (256 à 65536), chacune lue avec son halo "
                       "seulement, dans un GeoTIFF tuilé (-o CARTE.tif) : le résultat de la carte entière, en mémoire "
                       "bornée ; la limite de pixels vaut pour une tuile")
      ->type_name("N");
  lightCmd->add_option("--band-rows", texts.bandRows,
                       "Raster SIG (GeoTIFF...) éclairé vers un GeoTIFF : lu et éclairé par bandes de N lignes, "
                       "chacune avec son halo, en mémoire bornée, pour le même fichier ; 0 : la carte entière en "
                       "mémoire (par défaut : selon la carte)")
      ->type_name("N");
  lightCmd->add_option("--tile-index", texts.tileIndex,
                       "Avec --tile : n'éclairer que la tuile K (0 en haut à gauche, ligne par ligne) et l'écrire dans "
                       "--output-dir sous NOM_tile_LIGNE_COLONNE.tif, géoréférencée à sa place")
      ->type_name("K");

  TilesOptions tiles;
  CLI::App* tilesCmd = app.add_subcommand(
      "tiles", "Découper une carte en tuiles : IN --tile N et les options d'éclairage de light (qui fixent les halos) ; "
               "une ligne par tuile sur la sortie standard (indice, x, y, largeur, hauteur, puis le halo à gauche, en "
               "haut, à droite, en bas), leur nombre sur la sortie d'erreur ; ou --join DOSSIER -o MOSAIQUE.vrt");
  tilesCmd->add_flag("--indices", tiles.indices, "N'écrire que les indices des tuiles, un par ligne (pour un ordonnanceur)");
  tilesCmd->add_option("--join", tiles.join, "Assembler les tuiles NOM_tile_LIGNE_COLONNE.tif de ce dossier en une mosaïque VRT (-o)")
      ->type_name("DOSSIER");
  // Tiles takes -o for itself, so it is not among the words passed on and light.output stays
  // empty.
  tilesCmd->add_option("-o,--output", tiles.output, "La mosaïque VRT que --join écrit")->type_name("FICHIER.vrt");
  // the map and the lighting options go to light's own parser
  tilesCmd->allow_extras();

  // Sky and normals each have their own options and texts, so a default or a typed name of one
  // command cannot leak into another.
  LightOptions skyOpts;
  LightTexts skyTexts;
  CLI::App* skyCmd = app.add_subcommand(
      "sky", "Écrire la part du ciel que voit chaque pixel des cartes de hauteurs, en gris (255 : tout le ciel)");
  AddBatchOptions(*skyCmd, skyOpts, skyTexts, "_sky", maxPixels, maxPixelsHelp);
  skyCmd->add_option("--depth", skyTexts.depth, "16 : gris sur 16 bits, V × 65535 (PNG, PGM) ; 8 (par défaut) : V × 255")->type_name("8|16");
  skyCmd->add_option("--sky-directions", skyTexts.skyDirections, skyDirectionsHelp)->type_name("D");
  skyCmd->add_option("--relief-height", skyTexts.HMax, "Hauteur du relief que représente un rouge de 255 (un pixel a une unité de large) ; inutile pour des hauteurs en unités réelles (GeoTIFF...)")->capture_default_str()->type_name("1..1000000");
  AddTerrainOptions(*skyCmd, skyTexts, false);
  skyCmd->add_flag("--wrap", skyTexts.wrap, wrapHelp);

  LightOptions normalsOpts;
  LightTexts normalsTexts;
  CLI::App* normalsCmd = app.add_subcommand(
      "normals", "Écrire la carte des normales (espace tangent) des cartes de hauteurs : rouge = x, vert = y, bleu = z");
  AddBatchOptions(*normalsCmd, normalsOpts, normalsTexts, "_normals", maxPixels, maxPixelsHelp);
  normalsCmd->add_option("--relief-height", normalsTexts.HMax, "Hauteur du relief que représente un rouge de 255 (un pixel a une unité de large)")->capture_default_str()->type_name("1..1000000");
  normalsCmd->add_option("--normals-y", normalsTexts.normalsY,
                         "Sens du vert : up (vers le haut de l'image, convention OpenGL) ou down (vers le bas, DirectX)")
      ->capture_default_str()->type_name("up|down");

  // Every command takes --threads: this loop stays after the last add_subcommand.
  std::string threads;
  // With a filter, get_subcommands returns the declared commands; without one it returns those
  // found by a parse, which are none yet.
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    AddThreadsOption(*command, threads);
    command->group("Commandes");
  }

  // For scripts (run.sh): the commands' names, one a line. Not in the help: no user needs it.
  if (argc == 2 && std::string(argv[1]) == "--list-commands") {
    // Answered before the parse, which would reject a lone option for want of a command, and after
    // the declarations, so the list is complete.
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
      std::printf("%s\n", command->get_name().c_str());
    return 0;
  }

  try {
    // CLI11 reports a request for help or the version by exceptions derived from ParseError. They
    // are caught first, or a plain --help would be printed as a mistake; app.exit prints the text
    // and gives 0.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The message and the code are the program's own, since app.exit would print CLI11's wording
    // and return one of its codes.
    std::fprintf(stderr, "relumina-cli: %s\n%s\n", ParseErrorText(app, e).c_str(), kMoreHelp);
    return kExitUsage;
  }

  // The commands that did not run have counts of 0 and add nothing. Positional arguments have no
  // long name, and the test for an empty list keeps front() off them. This must be done before a
  // Parse function reads `given`.
  for (const auto& [command, given] :
       {std::pair{lightCmd, &texts.given}, {skyCmd, &skyTexts.given}, {normalsCmd, &normalsTexts.given}})
    for (const CLI::Option* option : command->get_options())
      if (option->count() > 0 && !option->get_lnames().empty()) given->insert("--" + option->get_lnames().front());
  try {
    // Set before any command runs, so it holds for the first picture read. When the option is
    // absent nothing is called, and the limit in force stays.
    if (!maxPixels.empty())
      SetMaxPicturePixels(uint64_t(ParseIntegerOption("--max-pixels", maxPixels, 0, INT64_MAX)));
    // One picture on the main thread, the rest of the processors in the pool (a batch sets it
    // again for its workers).
    light.threads = skyOpts.threads = normalsOpts.threads = ParseThreadsOption(threads);
    KQUseThreads(light.threads);
    // An App converts to true when its command was found on the command line.
    if (*convert) return RunConvert(conv);
    if (*tilesCmd) {
      // The words tiles did not recognise, in the order typed: the map and the options of light.
      std::vector<std::string> args = tilesCmd->remaining();
      if (!tiles.join.empty()) {
        // Joining reads only the folder and writes only the mosaic, so a leftover word is refused:
        // `tiles --join DIR map.tif -o out.vrt` names map.tif as one too many.
        if (!args.empty()) throw UsageError("--join n'a besoin que du dossier et de -o : '" + args[0] + "' en trop");
        return RunTiles(tiles);
      }
      // Checked here because light itself does not require --tile. A missing map needs no test: IN
      // is required on light, so the second parse reports it.
      if (std::find(args.begin(), args.end(), "--tile") == args.end())
        throw UsageError("tiles : indiquez la carte et --tile N");
      // This overload of parse takes its words from the back of the vector, so they must be
      // reversed: map.tif, --tile, 512 becomes 512, --tile, map.tif. In the typed order, the
      // number would be read before its option.
      std::reverse(args.begin(), args.end());
      try {
        lightCmd->parse(args);
      } catch (const CLI::ParseError& e) {
        // The handlers around app.parse no longer apply here. Left alone, the error would reach
        // the general handler below and end with 1 instead of the usage code.
        throw UsageError(ParseErrorText(app, e));
      }
      // The collection above ran when light had parsed nothing, so its names are gathered again;
      // without this, ParseModelOptions would ignore typed options such as --shadow and the halos
      // would follow the preset.
      for (const CLI::Option* option : lightCmd->get_options())
        if (option->count() > 0 && !option->get_lnames().empty()) texts.given.insert("--" + option->get_lnames().front());
      // For tiles, --max-pixels is one of the words passed on, so maxPixels was still empty at the
      // first test and is only filled by the second parse.
      if (!maxPixels.empty())
        SetMaxPicturePixels(uint64_t(ParseIntegerOption("--max-pixels", maxPixels, 0, INT64_MAX)));
      tiles.light = ParseLightOptions(texts, light);
      // Several maps without --output-dir are already refused by ParseOutputOptions; this catches
      // several maps given with one.
      if (tiles.light.inputs.size() != 1) throw UsageError("tiles découpe une seule carte à la fois");
      tiles.input = tiles.light.inputs[0];
      return RunTiles(tiles);
    }
    if (*info) {
      // Info goes through none of the Parse functions, so it sets the RAW layout itself before the
      // picture is opened.
      SetRawLayoutOptions(infoRawSize, infoRawBigEndian);
      return RunInfo(infoIn, infoDecode);
    }
    if (*skyCmd) return RunLight(ParseSkyOptions(skyTexts, skyOpts));
    if (*normalsCmd) return RunLight(ParseNormalsOptions(normalsTexts, normalsOpts));
    // Reached only by light, the one command left once the others have returned.
    return RunLight(ParseLightOptions(texts, light));
  } catch (const UsageError& e) {
    // Wrong options found after the parse end as those found during it: the message, the pointer
    // to the help and the usage code. Failures of the work itself take the handler below, without
    // the pointer.
    std::fprintf(stderr, "relumina-cli: %s\n%s\n", e.what(), kMoreHelp);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relumina-cli: %s\n", FailureText(e).c_str());
    return 1;
  }
}
