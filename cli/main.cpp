// relumina-cli: batch lightmaps, picture conversion and inspection, without a window.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "Commands.h"
#include "KQImageFileIO.h"
#include "KQImageLimits.h"
#include "KQParallel.h"
#include "Options.h"
#include "ThreadsOption.h"

namespace {

constexpr int kExitUsage = 2;

struct LightTexts {
  std::string Shadow = "127", Angle = "45", RayMaxHeight = "400", HMax = "40", Light = "4F4F4F",
              blur, jobs, memoryBudget, format, pngLevel, rawSize;
  std::string model = "edge", azimuth, elevation, shading; // empty: not given
  bool ExpMode = false, angleGiven = false, rayMaxHeightGiven = false, noCastShadows = false, rawBigEndian = false;
};

// The light model and its options: the sun's own options are refused with the edge model, and the
// ray height with the sun. The options both models have go to both.
void ParseModelOptions(const LightTexts& t, LightMapSettings& s) {
  s.Edge.Shadow = s.Sun.Shadow = uint8_t(ParseIntegerOption("--shadow", t.Shadow, 0, 255));
  s.Edge.Angle = s.Sun.Angle = float(ParseNumberOption("--angle", t.Angle, 1, 89));
  if (!t.elevation.empty()) {
    if (t.angleGiven) throw UsageError("--angle and --elevation give the same angle: use one of them");
    s.Edge.Angle = s.Sun.Angle = float(90.0 - ParseNumberOption("--elevation", t.elevation, 1, 89));
  }
  s.Edge.RayMaxHeight = float(ParseNumberOption("--ray-height", t.RayMaxHeight, 10, 10000));
  s.Edge.HMax = s.Sun.HMax = float(ParseNumberOption("--relief-height", t.HMax, 1, 255));
  s.Edge.Light = s.Sun.Light = ParseColourOption("--light", t.Light);
  s.Edge.ExpMode = s.Sun.ExpMode = t.ExpMode;
  const std::optional<TLightModel> model = LightModelFromName(t.model);
  if (!model) throw UsageError("--model: '" + t.model + "' is neither edge nor sun");
  s.Model = *model;
  if (s.Model == TLightModel::Edge) {
    for (const auto& [given, name] : {std::pair{!t.azimuth.empty(), "--azimuth"}, {!t.shading.empty(), "--shading"},
                                      {t.noCastShadows, "--no-cast-shadows"}})
      if (given) throw UsageError(std::string(name) + " applies to the sun model only (--model sun)");
    return;
  }
  if (t.rayMaxHeightGiven) throw UsageError("--ray-height applies to the edge model only (the sun has no ray fan)");
  if (!t.azimuth.empty()) {
    s.Sun.Azimuth = ParseNumberOption("--azimuth", t.azimuth, 0, 360);
    if (s.Sun.Azimuth >= 360)
      throw UsageError("--azimuth: " + t.azimuth + " is outside its range 0..360 (360 excluded)");
  }
  if (!t.shading.empty() && t.shading != "none" && t.shading != "diffuse")
    throw UsageError("--shading: '" + t.shading + "' is neither none nor diffuse");
  s.Sun.Shading = t.shading == "none" ? TSunShading::None : TSunShading::Diffuse;
  s.Sun.CastShadows = !t.noCastShadows;
}

LightOptions ParseLightOptions(const LightTexts& t, LightOptions o) {
  ParseModelOptions(t, o.settings);
  if (!t.blur.empty()) o.blur = int32_t(ParseIntegerOption("--blur", t.blur, 1, 255));
  if (!t.jobs.empty()) o.jobs = unsigned(ParseIntegerOption("--jobs", t.jobs, 1, 1024));
  if (!t.memoryBudget.empty()) o.memoryBudget = ParseByteCountOption("--memory-budget", t.memoryBudget);
  if (!o.output.empty() && !o.outputDir.empty()) throw UsageError("-o and --output-dir exclude each other");
  if (o.inputs.size() > 1 && !o.output.empty())
    throw UsageError("-o names one output: with several inputs, use --output-dir");
  if (o.inputs.size() > 1 && o.outputDir.empty()) throw UsageError("several inputs need --output-dir DIR");
  // The writer is settled before any work: by --format, else by -o's extension, else BMP.
  o.picture = ChoosePictureOutput(o.output, t.format, "", t.pngLevel);
  SetRawLayoutOptions(t.rawSize, t.rawBigEndian);
  return o;
}

} // namespace

int main(int argc, char** argv) {
  // Registers the picture formats, which also connects the bitmaps' LoadFromFile and SaveToFile.
  GetImageFileFormats();
  CLI::App app{"Relumina: heightmaps to lightmaps, and picture conversion, from the command line", "relumina-cli"};
  app.set_version_flag("--version", std::string("relumina-cli ") + RELUMINA_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  ConvertOptions conv;
  CLI::App* convert = app.add_subcommand(
      "convert", "Load a picture (any supported format) and write it in the format OUT's extension names (BMP: 32 bits with alpha)");
  convert->add_option("IN", conv.input, "Picture to read; the reader is chosen by its extension")->required()->type_name("FILE");
  convert->add_option("OUT", conv.output, "File to write (bmp, png, pgm, ppm; no extension: BMP; '-': standard output, PNG)")->required()->type_name("FILE");
  convert->add_option("--format", conv.format, "Writer to use whatever OUT's extension")->type_name("bmp|png|pgm|ppm");
  convert->add_option("--depth", conv.depth, "16: write the 16-bit heights as grey (PNG, PGM); 8 (default): the picture")->type_name("8|16");
  convert->add_option("--png-level", conv.pngLevel, "zlib level of PNG files (default 6)")->type_name("0..9");
  convert->add_option("--raw-size", conv.rawSize, "Layout of RAW heightmaps (.r16, .raw) (default: square)")->type_name("WxH");
  convert->add_flag("--raw-big-endian", conv.rawBigEndian, "RAW heightmaps hold big-endian samples (default: little-endian)");
  convert->add_flag("--strict", conv.strict, "Fail (exit 1) when the input loads with problems, instead of warning");
  convert->add_flag("--force", conv.force, "Allow OUT to be IN itself (also through links)");
  convert->add_flag("--no-sync", conv.noSync,
                    "Do not force the file to the disk: faster, but NOT crash-safe (a crash or power cut may "
                    "leave OUT empty or lost); for scratch output only");

  std::string infoIn;
  CLI::App* info = app.add_subcommand("info", "Describe a picture: format, size, depth, alpha, palette, reader notes and load errors");
  info->add_option("IN", infoIn, "Picture to read")->required()->type_name("FILE");

  // One subcommand runs: they share the text of the pixel limit.
  std::string maxPixels;
  const std::string maxPixelsHelp =
      "Most pixels a picture may have (all frames together), 0 = no limit (default 268435456, a "
      "16384 x 16384 map, or RELUMINA_MAX_PIXELS)";
  for (CLI::App* command : {convert, info}) command->add_option("--max-pixels", maxPixels, maxPixelsHelp)->type_name("N");

  LightOptions light;
  LightTexts texts;
  CLI::App* lightCmd = app.add_subcommand("light", "Light heightmaps (red = height, or the 16-bit heights) from the left edge or from the sun, and save the lightmaps (BMP unless the output names another format)");
  lightCmd->add_option("IN", light.inputs, "Heightmap pictures")->required()->type_name("FILE");
  lightCmd->add_option("-o,--output", light.output,
                       "Lightmap file for a single input, its extension naming the writer ('-': standard output, PNG; "
                       "default: IN with _lightmap.bmp)")->type_name("FILE");
  lightCmd->add_option("--format", texts.format, "Writer to use whatever the output's extension")->type_name("bmp|png|pgm|ppm");
  lightCmd->add_option("--png-level", texts.pngLevel, "zlib level of PNG files (default 6)")->type_name("0..9");
  lightCmd->add_option("--raw-size", texts.rawSize, "Layout of RAW heightmaps (.r16, .raw) (default: square)")->type_name("WxH");
  lightCmd->add_flag("--raw-big-endian", texts.rawBigEndian, "RAW heightmaps hold big-endian samples (default: little-endian)");
  lightCmd->add_option("--output-dir", light.outputDir, "Folder for the lightmaps (needed with several inputs)")->type_name("DIR");
  lightCmd->add_option("--shadow", texts.Shadow, "Grey level of unlit pixels")->capture_default_str()->type_name("0..255");
  lightCmd->add_option("--model", texts.model, "Light model: edge (rays from the left edge) or sun (from any azimuth, shadows over the whole map)")->capture_default_str()->type_name("edge|sun");
  lightCmd->add_option("--angle", texts.Angle, "Angle between the rays and the vertical, 1..89 degrees")->capture_default_str()->type_name("DEG");
  lightCmd->add_option("--elevation", texts.elevation, "Or the rays' height above the horizon, 1..89 degrees (angle = 90 - elevation)")->type_name("DEG");
  lightCmd->add_option("--azimuth", texts.azimuth, "Sun: where the light comes from, clockwise from the top of the picture (0 top, 90 right), 0 <= DEG < 360 (default 315)")->type_name("DEG");
  lightCmd->add_option("--shading", texts.shading, "Sun: slope shading (default diffuse)")->type_name("none|diffuse");
  lightCmd->add_flag("--no-cast-shadows", texts.noCastShadows, "Sun: no cast shadows, every pixel lit (slope shading alone)");
  lightCmd->add_option("--ray-height", texts.RayMaxHeight, "Edge: height of the highest ray start")->capture_default_str()->type_name("10..10000");
  lightCmd->add_option("--relief-height", texts.HMax, "Relief height a red level of 255 stands for (a pixel is one unit wide)")->capture_default_str()->type_name("1..255");
  lightCmd->add_option("--light", texts.Light, "Light colour")->capture_default_str()->type_name("RRGGBB");
  lightCmd->add_flag("--exp", texts.ExpMode, "Exponential blending (each hit closes a quarter of the gap to the light)");
  lightCmd->add_option("--blur", texts.blur, "Box blur of this radius after the generation, 1..255")->type_name("N");
  lightCmd->add_option("--jobs", texts.jobs, "Pictures processed at once (default: one per processor this process may use)")->type_name("N");
  lightCmd->add_option("--memory-budget", texts.memoryBudget,
                       "Memory the pictures in work may need at once, in bytes (suffix K, M or G allowed); each "
                       "worker waits for its picture's share, a larger picture runs alone (default: the available "
                       "memory less 10 %)")
      ->type_name("N[K|M|G]");
  lightCmd->add_option("--max-pixels", maxPixels, maxPixelsHelp)->type_name("N");
  lightCmd->add_flag("--no-sync", light.noSync,
                     "Do not force the lightmaps to the disk: faster, but NOT crash-safe (a crash or power cut "
                     "may leave them empty or lost); for scratch output only");
  lightCmd->add_flag("-q,--quiet", light.quiet, "Print nothing but errors and warnings");
  lightCmd->add_flag("-v,--verbose", light.verbose, "Report on stderr how many pictures go to how many workers, the memory budget and the most reserved at once");
  lightCmd->add_flag("--strict", light.strict, "Fail (exit 1) for an input that loads with problems, instead of warning");
  lightCmd->add_flag("--force", light.force, "Allow a lightmap to replace an input (also through links)");

  // Every command takes --threads.
  std::string threads;
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) AddThreadsOption(*command, threads);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  texts.angleGiven = lightCmd->count("--angle") > 0;
  texts.rayMaxHeightGiven = lightCmd->count("--ray-height") > 0;
  try {
    if (!maxPixels.empty())
      SetMaxPicturePixels(uint64_t(ParseIntegerOption("--max-pixels", maxPixels, 0, INT64_MAX)));
    // One picture on the main thread, the rest of the processors in the pool (a batch sets it
    // again for its workers).
    light.threads = ParseThreadsOption(threads);
    KQUseThreads(light.threads);
    if (*convert) return RunConvert(conv);
    if (*info) return RunInfo(infoIn);
    return RunLight(ParseLightOptions(texts, light));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "relumina-cli: %s\nRun with --help for more information.\n", e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relumina-cli: %s\n", e.what());
    return 1;
  }
}
