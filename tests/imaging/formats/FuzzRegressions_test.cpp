// Every input a fuzzer or an attack found, kept in fuzz/regressions/READER/, loads as expected
// through its reader: refused with a known message, or loaded with a known problem.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "KQImageFileIO.h"
#include "platform/Exception.h"

namespace {

namespace fs = std::filesystem;

struct TOutcome {
  bool Refused;
  std::string Text; // part of the refusal, or of one of the load's problems
};

const char* const kTooLarge = "dépasse la limite de 268435456 pixels";
const char* const kNotBacked = "ne peut pas être faite des données du fichier";
const char* const kNoData = "Le fichier ne contient aucune donnée d'image";

const std::map<std::string, TOutcome>& Expected() {
  static const std::map<std::string, TOutcome> expected = {
      // width × height × 4 once overflowed 64 bits
      {"bmp/dimensions-near-2-31.bmp", {true, "Dimension de l'image Invalides"}},
      {"bmp/dimensions-near-2-31-top-down.bmp", {true, "Dimension de l'image Invalides"}},
      {"bmp/bomb-16384.bmp", {true, kNotBacked}},
      {"bmp/bomb-rle8-16384.bmp", {true, kNotBacked}},
      {"bmp/offset-past-end.bmp", {true, kNoData}},
      // a few hundred bytes declaring blocks (or pixel-interleaved samples) of gigabytes, which
      // GDAL would allocate whole for the first pixel
      {"gdal/block-536870928x16.tif", {true, "plus que les données du fichier"}},
      {"gdal/samples-per-pixel-24577.tif", {true, "plus que les données du fichier"}},
      {"gdal/samples-per-pixel-65535.tif", {true, "plus que les données du fichier"}},
      {"gif/bomb-16384.gif", {true, kNotBacked}},
      {"gif/bomb-65535.gif", {true, kTooLarge}},
      {"gif/frame-flood-short-data.gif", {false, "les données s'arrêtent après 1 pixels sur 256"}},
      {"jpeg/bomb-16384.jpg", {true, kNotBacked}},
      {"jpeg/bomb-65500.jpg", {true, kTooLarge}},
      {"pcx/bomb-16384.pcx", {true, kNotBacked}},
      {"png/bomb-16384.png", {true, kNotBacked}},
      {"ppm/bomb-16384.pgm", {true, "Fin prématurée des données de l'image"}},
      {"tga/bomb-16384.tga", {true, kNotBacked}},
      {"tga/bomb-rle-16384.tga", {true, kNotBacked}},
      // two opaque pixels, the rest missing: once said to have no alpha while holding transparent
      // pixels
      {"tga/truncated-32-bit-transparent.tga", {false, "Fin prématurée des données de l'image"}},
      {"tga/type-0.tga", {true, kNoData}},
      {"xpm/bomb-16384.xpm", {true, "Fichier au format XPM invalide"}},
      // 2^31 - 1 characters per pixel once overflowed 32 bits
      {"xpm/chars-per-pixel-2-31.xpm", {true, "Fichier au format XPM invalide"}},
  };
  return expected;
}

} // namespace

TEST(FuzzRegressions, EveryKeptInputLoadsAsExpectedAtTheDefaultLimits) {
  const fs::path root = fs::path(RELUMINA_SOURCE_DIR) / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int seen = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), root).generic_string();
    SCOPED_TRACE(name);
    const auto it = Expected().find(name);
    ASSERT_NE(it, Expected().end()) << "a kept input without its expected outcome";
    ++seen;
    const std::unique_ptr<TKQCustomImageFileIO> reader =
        GetImageFileFormats().FindFromFileName(e.path().string()).Create(0, 0);
    std::string refusal;
    bool refused = false;
    try {
      reader->LoadFromFile(e.path().string());
      if (!reader->FormatAccepted()) reader->RaiseFormatRefused();
    } catch (const Exception& ex) {
      refused = true;
      refusal = ex.Message();
    }
    EXPECT_NE(refusal, "Out of Memory");
    EXPECT_EQ(refused, it->second.Refused) << refusal;
    if (refused) {
      EXPECT_NE(refusal.find(it->second.Text), std::string::npos) << refusal;
      continue;
    }
    bool listed = false;
    for (const std::string& problem : reader->LoadErrors()) listed = listed || problem.find(it->second.Text) != std::string::npos;
    EXPECT_TRUE(listed) << ::testing::PrintToString(reader->LoadErrors());
    // A picture said to have no alpha is opaque everywhere.
    if (!reader->ImageDescription().HasAlpha()) {
      for (int32_t y = 0; y < reader->Height(); ++y)
        for (int32_t x = 0; x < reader->Width(); ++x) ASSERT_EQ(reader->GetScanLine(y)[x].Alpha, 255);
    }
  }
  EXPECT_EQ(seen, int(Expected().size()));
}
