// Damaged copies of the repository's pictures (the sample heightmap and the fuzz seeds, written by
// ImageMagick, Pillow, netpbm, libjpeg's tools and our own builders): each one cut short at many
// points and with single bits flipped. A copy that loads with other pixels than the intact file
// must say so (a listed problem) or be refused: no damage goes unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "TestTempDir.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What a load gave: a refusal, or the picture (size, pixels, heights) and its problems.
struct TOutcome {
  bool Refused = false;
  std::string Refusal;
  int32_t Width = 0, Height = 0;
  std::vector<TKQColor> Pixels;
  std::vector<uint16_t> Heights;
  std::vector<std::string> Problems;

  bool SamePicture(const TOutcome& o) const {
    return Width == o.Width && Height == o.Height && Pixels == o.Pixels && Heights == o.Heights;
  }
};

TOutcome LoadCopy(const std::string& extension, const std::string& bytes) {
  TOutcome out;
  const std::unique_ptr<TKQCustomImageFileIO> reader =
      GetImageFileFormats().FindFromFileName("copy." + extension).Create(0, 0);
  try {
    TMemoryStream stream(bytes.data(), int64_t(bytes.size()));
    reader->LoadFromStream(stream);
    if (!reader->FormatAccepted()) reader->RaiseFormatRefused();
  } catch (const Exception& e) {
    out.Refused = true;
    out.Refusal = e.Message();
    return out;
  }
  out.Width = reader->Width();
  out.Height = reader->Height();
  for (int32_t y = 0; y < out.Height; ++y)
    out.Pixels.insert(out.Pixels.end(), reader->GetScanLine(y), reader->GetScanLine(y) + out.Width);
  if (reader->HasHeights16())
    for (int32_t y = 0; y < out.Height; ++y)
      out.Heights.insert(out.Heights.end(), reader->HeightScanLine(y), reader->HeightScanLine(y) + out.Width);
  out.Problems = reader->LoadErrors();
  return out;
}

// An input a fuzzing run found and a merge kept (fuzz/corpus/bmp/bmp-042.bmp): no picture of any
// program, often damaged already (cut inside a CRC, a stream that never ends), so a second damage
// cannot be told from the first; the fuzz runs mutate it far more than the sweep would.
bool FoundByFuzzing(const fs::path& file) {
  const std::string stem = file.stem().string(), prefix = file.parent_path().filename().string() + "-";
  return stem.size() > prefix.size() && stem.starts_with(prefix) &&
         stem.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The pictures the sweep damages: every file of samples/ and the hand-made seeds of fuzz/corpus/,
// except the headerless RAW heightmaps (any length of samples is a picture: nothing can tell a cut
// one). scripts/damage-sweep.sh adds a folder of pictures made by other programs
// (RELUMINA_DAMAGE_SWEEP_DIR) and more copies of each (RELUMINA_DAMAGE_SWEEP_SCALE).
std::vector<fs::path> Originals() {
  std::vector<fs::path> files;
  const fs::path root(RELUMINA_SOURCE_DIR);
  std::vector<fs::path> dirs{root / "samples", root / "fuzz" / "corpus"};
  if (const char* extra = std::getenv("RELUMINA_DAMAGE_SWEEP_DIR")) dirs.emplace_back(extra);
  for (const fs::path& dir : dirs)
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
      // Inputs a fuzzing run added (SHA-1 names, without extension, or kept by a merge) are no seeds.
      if (e.is_regular_file() && e.path().has_extension() && e.path().parent_path().filename() != "raw" &&
          !FoundByFuzzing(e.path()))
        files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Where a copy is cut: every length up to 40 bytes (the headers), 24 points spread over the
// file, and the last 8 lengths (the trailers and end markers). The sanitizer tree takes fewer.
size_t SweepScale() {
  const char* scale = std::getenv("RELUMINA_DAMAGE_SWEEP_SCALE");
  return scale ? std::max<size_t>(1, size_t(std::atoi(scale))) : 1;
}

std::vector<size_t> CutPoints(size_t size) {
  std::set<size_t> cuts;
  const size_t head = kSanitized ? 16 : 40, spread = (kSanitized ? 8 : 24) * SweepScale(), tail = kSanitized ? 3 : 8;
  for (size_t n = 0; n < std::min(size, head); ++n) cuts.insert(n);
  for (size_t k = 1; k < spread; ++k) cuts.insert(size * k / spread);
  for (size_t d = 1; d <= std::min(size, tail); ++d) cuts.insert(size - d);
  return {cuts.begin(), cuts.end()};
}

// A fixed sequence of bit positions for the flips (splitmix64), so a failure names its copy.
uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct TDamage {
  std::string Name;
  std::string Bytes;
  bool Flip = false;
};

// A flipped bit in a format without a checksum can give another valid sample, header value or
// code (no reader can tell one, ImageMagick's neither): such copies must load or be refused cleanly,
// but only PNG's CRCs let every changed picture be told from the intact one.
bool FlipsAreDetectable(const std::string& extension) { return extension == "png"; }

// A text raster (P1, P2, P3, an ESRI ASCII grid) cut inside its last number: the shorter number is
// a whole sample and a file need not end with a separator, so nothing tells the cut.
bool CutInsideTheLastNumber(const std::string& extension, const std::string& whole, size_t n) {
  const auto digit = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  const bool netpbmText = whole.size() >= 2 && whole[0] == 'P' && whole[1] >= '1' && whole[1] <= '3';
  if (!netpbmText && extension != "asc") return false;
  if (n == 0 || n >= whole.size() || !digit(whole[n - 1]) || !digit(whole[n])) return false;
  size_t end = n;
  while (end < whole.size() && digit(whole[end])) ++end;
  return whole.find_first_not_of(" \t\r\n", end) == std::string::npos;
}

std::vector<TDamage> Copies(const std::string& whole) {
  std::vector<TDamage> copies;
  for (size_t n : CutPoints(whole.size())) copies.push_back({"cut to " + std::to_string(n) + " bytes", whole.substr(0, n)});
  uint64_t state = whole.size();
  const int flips = (kSanitized ? 8 : 32) * int(SweepScale());
  for (int i = 0; i < flips && !whole.empty(); ++i) {
    const uint64_t r = NextRandom(state);
    const size_t at = size_t(r % whole.size());
    const int bit = int((r >> 40) & 7);
    std::string copy = whole;
    copy[at] = char(uint8_t(copy[at]) ^ (1u << bit));
    copies.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped", copy, true});
  }
  return copies;
}

} // namespace

TEST(DamagedCopies, EveryCopyThatLoadsOtherPixelsSaysSo) {
  const std::vector<fs::path> originals = Originals();
  ASSERT_GT(originals.size(), 50u);
  int swept = 0, held = 0, silent = 0; // held: copies the rule holds to (cuts, PNG flips)
  for (const fs::path& file : originals) {
    const std::string extension = file.extension().string().substr(1);
    const std::string whole = TTestTempDir::ReadFile(file.string());
    const TOutcome intact = LoadCopy(extension, whole);
    // A seed that is damaged itself (some are, on purpose) is no reference.
    if (intact.Refused || !intact.Problems.empty()) continue;
    for (const TDamage& d : Copies(whole)) {
      ++swept;
      const bool exempt = d.Flip ? !FlipsAreDetectable(extension) : false;
      held += exempt ? 0 : 1;
      const TOutcome copy = LoadCopy(extension, d.Bytes);
      if (copy.Refused || !copy.Problems.empty() || copy.SamePicture(intact)) continue;
      if (d.Flip ? !FlipsAreDetectable(extension) : CutInsideTheLastNumber(extension, whole, d.Bytes.size())) continue;
      ++silent;
      ADD_FAILURE() << file.filename().string() << ", " << d.Name << ": other pixels, no problem listed";
    }
  }
  EXPECT_EQ(silent, 0) << "of " << swept << " damaged copies";
  std::printf("%d damaged copies of %zu pictures, %d of them held to the rule, %d silent\n", swept,
              originals.size(), held, silent);
}

// PNG, Netpbm and XPM files cut short stay refused, with the format's own message (zlib's for a
// deflate stream), and what the user reads says what happened beside it. Other refusals keep
// their message alone.
TEST(DamagedCopies, CutFilesThatStayRefusedSaySo) {
  const fs::path corpus = fs::path(RELUMINA_SOURCE_DIR) / "fuzz" / "corpus";
  const std::string said = " (fichier tronqué ou endommagé)";
  const struct {
    const char* File;
    double Kept; // the share of the file left
    const char* Message;
  } cases[] = {
      {"png/im_2_8_0.png", 0.6, "Erreur de lecture : Taille des donnée du chunk = IDAT incorrecte"},
      {"png/im_2_8_0.png", 0.1, "unexpected end of file"}, // before the image data
      {"ppm/p6.ppm", 0.7, "Fin prématurée des données de l'image"},
      {"ppm/p2.pgm", 0.7, "Fin prématurée des données de l'image"},
      {"xpm/grad.xpm", 0.8, "Fichier au format XPM invalide"},
  };
  TTestTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " " + std::to_string(c.Kept));
    const std::string whole = TTestTempDir::ReadFile((corpus / c.File).string());
    const std::string cut = dir.File("cut" + fs::path(c.File).extension().string());
    TTestTempDir::WriteFile(cut, whole.substr(0, size_t(double(whole.size()) * c.Kept)));
    TKQBitmap picture;
    try {
      picture.LoadFromFile(cut);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.ends_with(std::string("Message : ") + c.Message)) << message;
      EXPECT_EQ(LoadFailureText(e), message + said);
    }
  }
  const std::string bad = dir.File("bad.ppm");
  TTestTempDir::WriteFile(bad, "P6 0 1 255\n");
  TKQBitmap picture;
  try {
    picture.LoadFromFile(bad);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(LoadFailureText(e), e.what());
  }
}
