// relumina-cli choosing its writer: by extension, --format and -o -, --depth 16, --png-level, the
// RAW layout options, and info's height precision.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CastLightRays.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "CliRun.h"
#include "TestTempDir.h"
#include "platform/ByteOrder.h"

#ifdef RELUMINA_CLI

namespace {

// A 48 × 40 RAW heightmap (square, little-endian) of a smooth hill with 16-bit detail.
std::vector<uint16_t> WriteRaw(const std::string& name, int32_t w = 48, int32_t h = 48, bool bigEndian = false) {
  // Heights are kept row by row, so the sample at (x, y) has index y × w + x; the tests rely on
  // that order when they compare a decoded picture with this vector.
  std::vector<uint16_t> heights;
  std::string bytes;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // The modulo makes the wrap explicit: at (47, 47) the sum is 61100 + 799 + 11045 = 72944,
      // stored as 7408. Neighbouring heights differ in their low byte too, so a writer that kept
      // only 8 bits could not give them back.
      const uint16_t v = uint16_t((x * 1300 + y * 17 + x * y * 5) % 65536);
      heights.push_back(v);
      // The file is bare samples of two bytes with no header, so its size alone, 2 × w × h, has to
      // tell a reader the layout.
      bytes += bigEndian ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
    }
  TTestTempDir::WriteFile(name, bytes);
  return heights;
}

// A file shorter than n bytes gives a shorter string, so a truncated output fails the comparison
// instead of throwing.
std::string Head(const std::string& file, size_t n) { return TTestTempDir::ReadFile(file).substr(0, n); }

TEST(ReluminaCliFormats, LightChoosesTheWriterFromTheOutputsExtension) {
  TTestTempDir dir;
  WriteRaw(dir.File("hill.r16"));
  struct TCase {
    const char* Args;
    const char* File;
    // Compared over its own length, from 2 bytes for BMP to 4 for PNG, so it must hold no zero
    // byte.
    const char* Magic;
  };
  // All cases write into the same directory, and their outputs stay there for the pixel comparison
  // after the loop.
  const TCase cases[] = {
      {"-o $D/a.png", "a.png", "\x89PNG"},
      {"-o $D/a.PGM", "a.PGM", "P5\n"},
      {"-o $D/a.ppm", "a.ppm", "P6\n"},
      {"-o $D/a.bmp", "a.bmp", "BM"},
      {"-o $D/noext", "noext", "BM"},                    // no extension: BMP
      {"-o $D/forced.bmp --format png", "forced.bmp", "\x89PNG"}, // --format wins
      {"", "hill_lightmap.bmp", "BM"},                   // the default name
      {"--format png", "hill_lightmap.png", "\x89PNG"},  // the default name follows --format
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    std::string args = c.Args;
    // $D stands for the test's directory, known only at run time. The quoted path is followed
    // directly by the file name, which the shell joins into one word. Each search starts again
    // from the beginning, so the path itself must not contain $D.
    for (size_t at; (at = args.find("$D")) != std::string::npos;) args.replace(at, 2, ShellQuote(dir.Path().string()));
    const TCliRun r = RunCli(dir, "light -q " + ShellQuote(dir.File("hill.r16")) + " " + args);
    // An assertion rather than an expectation, since the comparison below needs these files to
    // exist.
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Head(dir.File(c.File), std::string(c.Magic).size()), c.Magic);
  }
  // Every writer writes the same lightmap (grey light: the PNG is 8-bit grey).
  TKQBitmap source, expected;
  source.LoadFromFile(dir.File("hill.r16"));
  expected.SetSize(source.Width(), source.Height());
  // The light runs above gave no lighting options, so these arguments have to equal the command's
  // defaults; changing a default there means changing it here.
  CastLightRays(source, expected, 127, 45, 400, 40, TKQColor::Create(79, 79, 79), false, nullptr);
  for (const char* f : {"a.png", "a.PGM", "a.ppm", "a.bmp", "hill_lightmap.png"}) {
    TKQBitmap back;
    back.LoadFromFile(dir.File(f));
    ASSERT_EQ(back.Width(), 48) << f;
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 48; ++x) ASSERT_EQ(back.GetPixel(x, y), expected.GetPixel(x, y)) << f << " " << x << "," << y;
  }
}

TEST(ReluminaCliFormats, UnwritableOutputsAreRefusedBeforeAnyWork) {
  TTestTempDir dir;
  WriteRaw(dir.File("hill.r16"));
  // A file already present under a refused name shows whether the refusal comes before the output
  // is opened: opening it for writing would empty it.
  TTestTempDir::WriteFile(dir.File("keep.gif"), "precious");
  struct TCase {
    std::string Args;
    // Searched for as a substring, so a case may give just the start of the message; the first one
    // spells out the whole list of formats.
    const char* Message;
  };
  const std::string in = ShellQuote(dir.File("hill.r16"));
  // The input is valid in every case, which leaves the output name or an option as the sole reason
  // to refuse.
  const TCase cases[] = {
      {"light " + in + " -o " + ShellQuote(dir.File("keep.gif")), "aucun écrivain pour .gif (formats écrits : bmp, dib, rle, png, pgm, ppm, tif, tiff)"},
      {"light " + in + " -o " + ShellQuote(dir.File("x.jpg")), "aucun écrivain pour .jpg"},
      {"light " + in + " --format tga", "--format : aucun écrivain pour tga"},
      {"light " + in + " --png-level 10", "--png-level : 10 est hors de l'intervalle 0..9"},
      {"convert " + in + " " + ShellQuote(dir.File("keep.gif")), "aucun écrivain pour .gif"},
      {"convert " + in + " " + ShellQuote(dir.File("h.ppm")) + " --depth 16", "--depth 16 écrit les hauteurs en gris 16 bits : en PNG, PGM ou TIF seulement"},
      {"convert " + in + " " + ShellQuote(dir.File("h.png")) + " --depth 12", "--depth : 12 n'est ni 8 ni 16"},
      {"convert " + in + " " + ShellQuote(dir.File("h.png")) + " --raw-size 48", "--raw-size : '48' n'est pas LARGEURxHAUTEUR"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    const TCliRun r = RunCli(dir, c.Args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
  EXPECT_EQ(TTestTempDir::ReadFile(dir.File("keep.gif")), "precious");
  // The cases without -o would have written to this default name.
  EXPECT_FALSE(std::filesystem::exists(dir.File("hill_lightmap.bmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("h.ppm")));
}

TEST(ReluminaCliFormats, ConvertDepth16IsLosslessForHeightmaps) {
  TTestTempDir dir;
  const std::vector<uint16_t> heights = WriteRaw(dir.File("map.r16"));
  for (const char* out : {"map.png", "map.pgm"}) {
    SCOPED_TRACE(out);
    const TCliRun r = RunCli(dir, "convert " + ShellQuote(dir.File("map.r16")) + " " + ShellQuote(dir.File(out)) + " --depth 16 --png-level 9");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TKQBitmap back;
    back.LoadFromFile(dir.File(out));
    // Checked before the 16-bit rows are read, as a picture reduced to 8 bits would have no such
    // heights to compare.
    ASSERT_TRUE(back.HasHeights16());
    // One index walks both layouts: i = 100 is row 2, column 4.
    for (int32_t i = 0; i < 48 * 48; ++i) ASSERT_EQ(back.HeightScanLine(i / 48)[i % 48], heights[size_t(i)]) << i;
    // and back to RAW-equal heights through the CLI's own info
    const TCliRun info = RunCli(dir, "info --decode " + ShellQuote(dir.File(out)));
    EXPECT_NE(info.Out.find("Hauteurs :       16 bits"), std::string::npos) << info.Out;
  }
  // The same source without --depth gives 8-bit heights, so 16 bits must be asked for.
  const TCliRun converted = RunCli(dir, "convert " + ShellQuote(dir.File("map.r16")) + " " + ShellQuote(dir.File("eight.png")));
  ASSERT_EQ(converted.ExitCode, 0) << converted.Err;
  EXPECT_NE(RunCli(dir, "info --decode " + ShellQuote(dir.File("eight.png"))).Out.find("Hauteurs :       8 bits"), std::string::npos);
  // ImageMagick reads the 16-bit PNG as the same heights.
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed: the 16-bit PNG was not read back by it";
  // The gray format is headerless samples, and MSB puts the high byte first, hence 4608 bytes read
  // with LoadBE16.
  const std::string grey = CaptureOutput("convert " + ShellQuote(dir.File("map.png")) + " -depth 16 -endian MSB gray:-");
  ASSERT_EQ(grey.size(), 48u * 48u * 2u);
  for (size_t i = 0; i < 48 * 48; ++i)
    ASSERT_EQ(LoadBE16(reinterpret_cast<const uint8_t*>(grey.data()) + 2 * i), heights[i]) << i;
}

TEST(ReluminaCliFormats, StandardOutputCarriesThePictureAlone) {
  TTestTempDir dir;
  WriteRaw(dir.File("hill.r16"));
  const std::string in = ShellQuote(dir.File("hill.r16"));
  // PNG by default, any writer by --format; the timing line goes to stderr.
  const TCliRun png = RunCli(dir, "light " + in + " -o -");
  ASSERT_EQ(png.ExitCode, 0) << png.Err;
  EXPECT_EQ(png.Out.substr(0, 4), "\x89PNG");
  EXPECT_NE(png.Err.find("Temps : "), std::string::npos);
  TTestTempDir::WriteFile(dir.File("piped.png"), png.Out);
  TKQBitmap piped, file;
  piped.LoadFromFile(dir.File("piped.png"));
  ASSERT_EQ(RunCli(dir, "light -q " + in + " -o " + ShellQuote(dir.File("file.png"))).ExitCode, 0);
  file.LoadFromFile(dir.File("file.png"));
  // Decoded pixels are compared, not file bytes.
  ASSERT_EQ(0, std::memcmp(piped.Pixels(), file.Pixels(), size_t(file.Size())));

  const TCliRun bmp = RunCli(dir, "light -q " + in + " -o - --format bmp");
  ASSERT_EQ(bmp.ExitCode, 0) << bmp.Err;
  EXPECT_EQ(bmp.Out.substr(0, 2), "BM");
  const TCliRun pgm = RunCli(dir, "convert " + in + " - --format pgm --depth 16");
  ASSERT_EQ(pgm.ExitCode, 0) << pgm.Err;
  // The header is 3 + 6 + 6 = 15 bytes, and the exact size below leaves no room for stray text on
  // standard output.
  EXPECT_EQ(pgm.Out.substr(0, 15), "P5\n48 48\n65535\n");
  EXPECT_EQ(pgm.Out.size(), 15u + 48u * 48u * 2u);
  // A pipeline: ImageMagick reads the PNG from the pipe.
  if (!ToolWorks("identify -version")) GTEST_SKIP() << "ImageMagick's identify is not installed: the pipeline was not tried";
  // Run directly rather than through RunCli, which sends the outputs to files and would leave
  // nothing in the pipe.
  const std::string size = CaptureOutput("'" RELUMINA_CLI "' light -q " + in + " -o - | identify -format '%w %h %m' -");
  EXPECT_EQ(size, "48 48 PNG");
}

TEST(ReluminaCliFormats, RawLayoutOptions) {
  TTestTempDir dir;
  // 30 × 7 samples make 420 bytes; 210 is not a perfect square, so no side can be deduced from the
  // size.
  const std::vector<uint16_t> heights = WriteRaw(dir.File("wide.raw"), 30, 7, true);
  const std::string in = ShellQuote(dir.File("wide.raw"));
  const TCliRun refused = RunCli(dir, "convert " + in + " " + ShellQuote(dir.File("w.png")));
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Err.find("Fichier RAW de 420 octets : ce n'est pas une image carrée"), std::string::npos) << refused.Err;
  const TCliRun wrong = RunCli(dir, "convert " + in + " " + ShellQuote(dir.File("w.png")) + " --raw-size 30x8");
  // A well-formed size that the file contradicts exits with 1, whereas a malformed --raw-size is a
  // usage error and exits with 2.
  EXPECT_EQ(wrong.ExitCode, 1);
  EXPECT_NE(wrong.Err.find("une image de 30x8 en 16 bits en demande 480"), std::string::npos) << wrong.Err;
  const TCliRun ok = RunCli(dir, "convert " + in + " " + ShellQuote(dir.File("w.png")) + " --raw-size 30x7 --raw-big-endian --depth 16");
  ASSERT_EQ(ok.ExitCode, 0) << ok.Err;
  TKQBitmap back;
  back.LoadFromFile(dir.File("w.png"));
  ASSERT_EQ(back.Width(), 30);
  ASSERT_EQ(back.Height(), 7);
  // This also proves the byte order: the height 1300 at (1, 0), bytes 05 14, would read as 5125 if
  // swapped.
  for (int32_t i = 0; i < 30 * 7; ++i) ASSERT_EQ(back.HeightScanLine(i / 30)[i % 30], heights[size_t(i)]) << i;
  const TCliRun lit = RunCli(dir, "light -q " + in + " --raw-size 30x7 --raw-big-endian -o " + ShellQuote(dir.File("w_lit.png")));
  EXPECT_EQ(lit.ExitCode, 0) << lit.Err;
  // info takes the same layout, and without it refuses the file as convert does.
  const TCliRun infoRefused = RunCli(dir, "info " + in);
  EXPECT_EQ(infoRefused.ExitCode, 1);
  EXPECT_NE(infoRefused.Err.find("ce n'est pas une image carrée"), std::string::npos) << infoRefused.Err;
  const TCliRun described = RunCli(dir, "info " + in + " --raw-size 30x7 --raw-big-endian --decode");
  ASSERT_EQ(described.ExitCode, 0) << described.Err;
  EXPECT_NE(described.Out.find("Taille :         30 x 7"), std::string::npos) << described.Out;
  EXPECT_NE(described.Out.find("gros-boutiste"), std::string::npos) << described.Out;
}

} // namespace

#endif
