// relumina-cli: batch lightmaps, picture conversion and inspection, without a window.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "KQImageFileIO.h"
#include "KQImageLimits.h"
#include "Options.h"

namespace {

constexpr int kExitUsage = 2;

struct LightTexts {
  std::string shadow = "127", angle = "45", rayHeight = "400", reliefHeight = "40", light = "4F4F4F",
              blur, jobs, memoryBudget;
};

LightOptions ParseLightOptions(const LightTexts& t, LightOptions o) {
  o.shadow = uint8_t(ParseIntegerOption("--shadow", t.shadow, 0, 255));
  o.angle = float(ParseNumberOption("--angle", t.angle, 1, 89));
  o.rayHeight = float(ParseNumberOption("--ray-height", t.rayHeight, 10, 10000));
  o.reliefHeight = float(ParseNumberOption("--relief-height", t.reliefHeight, 1, 255));
  o.light = ParseColourOption("--light", t.light);
  if (!t.blur.empty()) o.blur = int32_t(ParseIntegerOption("--blur", t.blur, 1, 255));
  if (!t.jobs.empty()) o.jobs = unsigned(ParseIntegerOption("--jobs", t.jobs, 1, 1024));
  if (!t.memoryBudget.empty()) o.memoryBudget = ParseByteCountOption("--memory-budget", t.memoryBudget);
  if (!o.output.empty() && !o.outputDir.empty()) throw UsageError("-o and --output-dir exclude each other");
  if (o.inputs.size() > 1 && !o.output.empty())
    throw UsageError("-o names one output: with several inputs, use --output-dir");
  if (o.inputs.size() > 1 && o.outputDir.empty()) throw UsageError("several inputs need --output-dir DIR");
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
  CLI::App* convert = app.add_subcommand("convert", "Load a picture (any supported format) and write it as a 32-bit BMP with alpha");
  convert->add_option("IN", conv.input, "Picture to read; the reader is chosen by its extension")->required();
  convert->add_option("OUT", conv.output, "BMP file to write")->required();
  convert->add_flag("--strict", conv.strict, "Fail (exit 1) when the input loads with problems, instead of warning");
  convert->add_flag("--force", conv.force, "Allow OUT to be IN itself (also through links)");
  convert->add_flag("--no-sync", conv.noSync,
                    "Do not force the file to the disk: faster, but NOT crash-safe (a crash or power cut may "
                    "leave OUT empty or lost); for scratch output only");

  std::string infoIn;
  CLI::App* info = app.add_subcommand("info", "Describe a picture: format, size, depth, alpha, palette, reader notes and load errors");
  info->add_option("IN", infoIn, "Picture to read")->required();

  // One subcommand runs: they share the text of the pixel limit.
  std::string maxPixels;
  const std::string maxPixelsHelp =
      "Most pixels a picture may have (all frames together), 0 = no limit (default 268435456, a "
      "16384 x 16384 map, or RELUMINA_MAX_PIXELS)";
  for (CLI::App* command : {convert, info}) command->add_option("--max-pixels", maxPixels, maxPixelsHelp);

  LightOptions light;
  LightTexts texts;
  CLI::App* lightCmd = app.add_subcommand("light", "Cast light rays over heightmaps (red = height) and save the lightmaps as BMP");
  lightCmd->add_option("IN", light.inputs, "Heightmap pictures")->required();
  lightCmd->add_option("-o,--output", light.output, "Lightmap file for a single input (default: IN with _lightmap.bmp)");
  lightCmd->add_option("--output-dir", light.outputDir, "Folder for the lightmaps (needed with several inputs)");
  lightCmd->add_option("--shadow", texts.shadow, "Grey level of unlit pixels, 0..255")->capture_default_str();
  lightCmd->add_option("--angle", texts.angle, "Angle between the rays and the vertical, 1..89 degrees")->capture_default_str();
  lightCmd->add_option("--ray-height", texts.rayHeight, "Height of the highest ray start, 10..10000")->capture_default_str();
  lightCmd->add_option("--relief-height", texts.reliefHeight, "Relief height a red level of 255 stands for, 1..255")->capture_default_str();
  lightCmd->add_option("--light", texts.light, "Light colour RRGGBB")->capture_default_str();
  lightCmd->add_flag("--exp", light.expMode, "Exponential blending (each hit closes a quarter of the gap to the light)");
  lightCmd->add_option("--blur", texts.blur, "Box blur of this radius after the generation, 1..255");
  lightCmd->add_option("--jobs", texts.jobs, "Pictures processed at once (default: one per processor this process may use)");
  lightCmd->add_option("--memory-budget", texts.memoryBudget,
                       "Memory the pictures in work may need at once, in bytes (suffix K, M or G allowed); each "
                       "worker waits for its picture's share, a larger picture runs alone (default: the available "
                       "memory less 10 %)");
  lightCmd->add_option("--max-pixels", maxPixels, maxPixelsHelp);
  lightCmd->add_flag("--no-sync", light.noSync,
                     "Do not force the lightmaps to the disk: faster, but NOT crash-safe (a crash or power cut "
                     "may leave them empty or lost); for scratch output only");
  lightCmd->add_flag("-q,--quiet", light.quiet, "Print nothing but errors and warnings");
  lightCmd->add_flag("-v,--verbose", light.verbose, "Report on stderr how many pictures go to how many workers, the memory budget and the most reserved at once");
  lightCmd->add_flag("--strict", light.strict, "Fail (exit 1) for an input that loads with problems, instead of warning");
  lightCmd->add_flag("--force", light.force, "Allow a lightmap to replace an input (also through links)");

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

  try {
    if (!maxPixels.empty())
      SetMaxPicturePixels(uint64_t(ParseIntegerOption("--max-pixels", maxPixels, 0, INT64_MAX)));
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
