// The command line, run as users run it: exit codes, messages, and the files it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "BmpBuilder.h"
#include "CastLightRays.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "CliRun.h"
#include "TestTempDir.h"
#include "platform/Timing.h"

#ifdef RELUMINA_CLI

namespace {

// A small heightmap with relief, saved as a 24-bit BMP by the library.
std::string MakeHeightmap(const TTestTempDir& dir, const std::string& name, int w = 40, int h = 12) {
  // Red wraps at 256, which gives steep drops even in a small picture: along row 0 it climbs to
  // 222 at x = 6 and falls to 3 at x = 7.
  TKQBitmap map(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      map.SetPixel(x, y, TKQColor::Create(uint8_t((x * 37 + y * 91) % 256), uint8_t(x), uint8_t(y), 255));
  // Must precede SaveToFile, which takes the depth of the file from this description.
  map.ImageDescription().Init(w, h, 24);
  const std::string path = dir.File(name);
  map.SaveToFile(path);
  return path;
}

// An 8 × 6 24-bit BMP holding only two of its six rows: it loads, with one problem listed.
std::string MakeTruncatedBmp(const TTestTempDir& dir, const std::string& name) {
  TBmpBuilder b;
  b.Width = 8;
  b.Height = 6;
  // A row of 8 pixels takes 24 bytes and needs no padding, so these 48 bytes are exactly two rows,
  // while the header still announces six.
  b.Pixels.assign(2 * 8 * 3, 0x80);
  const TBytes bytes = b.Build();
  const std::string path = dir.File(name);
  TTestTempDir::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool SamePixels(const TKQCustomBitmap& a, const TKQCustomBitmap& b) {
  // Comparing the sizes first keeps GetPixel inside both pictures.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (a.GetPixel(x, y) != b.GetPixel(x, y)) return false;
  return true;
}

TEST(ReluminaCli, HelpAndVersionSucceed) {
  TTestTempDir dir;
  for (const char* args : {"--help", "light --help", "convert --help", "info --help"}) {
    const TCliRun r = RunCli(dir, args);
    EXPECT_EQ(r.ExitCode, 0) << args;
    EXPECT_NE(r.Out.find("Utilisation: relumina-cli"), std::string::npos) << args;
  }
  const TCliRun v = RunCli(dir, "--version");
  EXPECT_EQ(v.ExitCode, 0);
  EXPECT_NE(v.Out.find("relumina-cli"), std::string::npos);
}

TEST(ReluminaCli, UsageErrorsExitTwoAndNameTheOption) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "a.bmp");
  const std::string other = MakeHeightmap(dir, "b.bmp");
  struct Case {
    std::string args, mention;
  } cases[] = {
      {"", ""},
      {"frobnicate", ""},
      {"light", "IN"},
      {"light " + in + " --angle 90", "--angle"},
      {"light " + in + " --angle 0.5", "--angle"},
      {"light " + in + " --shadow 256", "--shadow"},
      {"light " + in + " --shadow 1.5", "--shadow"},
      {"light " + in + " --ray-height 9", "--ray-height"},
      {"light " + in + " --relief-height 0", "--relief-height"},
      {"light " + in + " --relief-height 4,5", "--relief-height"},
      {"light " + in + " --light 12345G", "--light"},
      {"light " + in + " --blur 0", "--blur"},
      {"light " + in + " --jobs 0", "--jobs"},
      {"light " + in + " --threads 0", "--threads"},
      {"convert " + in + " x.bmp --threads 1025", "--threads"},
      {"info " + in + " --threads two", "--threads"},
      {"light " + in + " --memory-budget 0", "--memory-budget"},
      {"light " + in + " --memory-budget 12X", "--memory-budget"},
      {"light " + in + " --memory-budget 9G9", "--memory-budget"},
      {"light " + in + " --memory-budget 99999999999G", "--memory-budget"},
      {"light " + in + " " + other, "--output-dir"},
      {"light " + in + " " + other + " -o x.bmp", "-o"},
      {"convert " + in, "OUT"},
  };
  for (const Case& c : cases) {
    const TCliRun r = RunCli(dir, c.args);
    EXPECT_EQ(r.ExitCode, 2) << c.args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.mention), std::string::npos) << c.args << "\n" << r.Err;
  }
}

// The parser's own usage errors, the help's labels and the system's error codes reach the user in
// French, each usage error followed by the pointer to --help.
TEST(ReluminaCli, ParserAndSystemTextsAreFrench) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "a.bmp");
  const struct {
    std::string Args, Line;
  } usage[] = {
      {"", "relumina-cli: une commande est obligatoire (convert, info, light"},
      {"light", "relumina-cli: IN est obligatoire\n"},
      {"convert " + in, "relumina-cli: OUT est obligatoire\n"},
      {"light " + in + " --shadow", "relumina-cli: --shadow : il manque sa valeur (0..255)\n"},
      {"light " + in + " -o", "relumina-cli: --output : il manque sa valeur (FICHIER)\n"},
      {"info " + in + " " + in, "relumina-cli: argument inattendu : " + in + "\n"},
      // An unknown option is named before the argument it stands in front of.
      {"light --bogus", "relumina-cli: argument inattendu : --bogus\n"},
      {"--bogus", "relumina-cli: argument inattendu : --bogus\n"},
      {"convert --bogus -x", "relumina-cli: arguments inattendus : --bogus -x\n"},
      {"light " + in + " --bogus -x", "relumina-cli: arguments inattendus : --bogus -x\n"},
      {"light " + in + " --strict=maybe", "relumina-cli: --strict : la valeur 'maybe' ne convient pas\n"},
      {"light " + in + " --shadow 300", "relumina-cli: --shadow : 300 est hors de l'intervalle 0..255\n"},
  };
  for (const auto& c : usage) {
    const TCliRun r = RunCli(dir, c.Args);
    EXPECT_EQ(r.ExitCode, 2) << c.Args;
    EXPECT_EQ(r.Err.find(c.Line), 0u) << c.Args << "\n" << r.Err;
    EXPECT_NE(r.Err.find("\nLancez la commande avec --help pour plus d'informations.\n"), std::string::npos) << r.Err;
  }
  for (const char* command : {"", "light", "convert", "info"}) {
    const std::string help = RunCli(dir, std::string(command) + " --help").Out;
    for (const char* english : {"Usage", "Positionals", "Subcommands", "REQUIRED", "Print this help", "FILE"})
      EXPECT_EQ(help.find(english), std::string::npos) << command << ": " << english << "\n" << help;
  }
  // A picture refused because it is cut short says so, by every command.
  const std::string whole = TTestTempDir::ReadFile(std::string(RELUMINA_SOURCE_DIR) + "/fuzz/corpus/png/im_2_8_0.png");
  const std::string cut = dir.File("cut.png");
  TTestTempDir::WriteFile(cut, whole.substr(0, whole.size() / 10));
  for (const std::string& args : {"info --decode " + cut, "light " + cut + " -o " + dir.File("o.bmp")}) {
    const TCliRun r = RunCli(dir, args);
    EXPECT_EQ(r.ExitCode, 1) << args;
    EXPECT_NE(r.Err.find("unexpected end of file (fichier tronqué ou endommagé)\n"), std::string::npos) << r.Err;
    // The library's line breaks (CR LF) reach the terminal as plain line feeds.
    EXPECT_EQ(r.Err.find('\r'), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("\nau format"), std::string::npos) << r.Err;
  }
  // A full disk, in the system's words translated.
  if (std::filesystem::exists("/dev/full")) {
    const TCliRun full = RunCli(dir, "convert " + in + " /dev/full");
    EXPECT_EQ(full.ExitCode, 1);
    EXPECT_NE(full.Err.find("Erreur d'écriture du fichier \"/dev/full\" : plus d'espace libre sur le périphérique"),
              std::string::npos) << full.Err;
    const TCliRun pipe = RunCli(dir, "light " + in + " -o - >/dev/full");
    EXPECT_NE(pipe.Err.find("impossible d'écrire sur la sortie standard : plus d'espace libre sur le périphérique"),
              std::string::npos) << pipe.Err;
  }
}

TEST(ReluminaCli, LightWritesWhatTheLibraryComputes) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "terrain.bmp");
  // Each value differs from its default, so an option that was parsed but not passed on would
  // change the pixels.
  const TCliRun r = RunCli(dir, "light '" + in + "' --shadow 20 --angle 60 --ray-height 300 --relief-height 50 --light 80C0FF --exp");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // Without -o the lightmap goes beside its input, under the input's name with _lightmap added.
  const std::string out = dir.File("terrain_lightmap.bmp");
  EXPECT_NE(r.Out.find(out), std::string::npos);
  // With the picture going to a file, the timing line is on standard output; it moves to standard
  // error when the picture itself takes standard output.
  EXPECT_NE(r.Out.find("Temps : "), std::string::npos);
  EXPECT_NE(r.Out.find(" ms"), std::string::npos);

  TKQBitmap source, expected, written;
  source.LoadFromFile(in);
  // The result needs its size before the call, which lights into the picture it is given.
  expected.SetSize(source.Width(), source.Height());
  CastLightRays(source, expected, 20, 60, 300, 50, TKQColor::Create(0x80, 0xC0, 0xFF, 255), true, nullptr);
  written.LoadFromFile(out);
  EXPECT_TRUE(SamePixels(expected, written));
}

// The lightmap is computed in place in the loaded picture and written from it; whatever the
// heightmap's format (palette, grey, frames), ImageMagick reads the file as the pixels the library
// computes into a separate result.
TEST(ReluminaCli, LightmapsOfEveryKindOfHeightmapReadBackInImageMagick) {
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTestTempDir dir;
  // The width of 37 is deliberate for the size check below: a row is 111 bytes and has to be
  // padded to 112.
  const std::string base = MakeHeightmap(dir, "base.bmp", 37, 21);
  // Options are ImageMagick arguments that turn the base picture into the kind under test; a last
  // word ending in a colon is a format prefix for the output name.
  const struct {
    const char* Name;
    const char* Options;
  } cases[] = {
      {"same.bmp", ""},
      {"palette.bmp", "-colors 16 -type Palette BMP3:"},
      {"grey.pgm", "-colorspace Gray"},
      {"frames.gif", "\\( +clone -negate \\) -colors 64"},
      {"plain.png", ""},
  };
  for (const auto& c : cases) {
    const std::string in = dir.File(c.Name);
    std::string options = c.Options;
    std::string target = in;
    // The prefix has to touch the file name, so it is cut from the options and put before the
    // path: "-colors 16 -type Palette BMP3:" becomes "-colors 16 -type Palette" with the target
    // BMP3: followed by the path.
    if (const size_t colon = options.find(':'); colon != std::string::npos) {
      target = options.substr(options.rfind(' ') + 1) + in;
      options = options.substr(0, options.rfind(' '));
    }
    ASSERT_TRUE(ToolWorks("convert " + ShellQuote(base) + " " + options + " " + ShellQuote(target))) << c.Name;
    const std::string out = dir.File(std::string(c.Name) + ".lit.bmp");
    const TCliRun r = RunCli(dir, "light " + ShellQuote(in) + " -o " + ShellQuote(out) + " -q --light 60A0E0");
    ASSERT_EQ(r.ExitCode, 0) << c.Name << "\n" << r.Err;
    TKQBitmap source;
    // The expected lightmap starts from the converted file, not from the base, because reducing
    // colours or turning to grey changes the heights.
    source.LoadFromFile(in);
    TKQBitmap expected(source.Width(), source.Height());
    CastLightRays(source, expected, 127, 45, 400, 40, TKQColor::Create(0x60, 0xA0, 0xE0, 255), false, nullptr);
    // rgb:- is a headerless stream of three bytes per pixel, row by row from the top.
    const std::string rgb = CaptureOutput("convert " + ShellQuote(out) + " -depth 8 rgb:-");
    // The indexing below relies on this size, so a mismatch ends the test here.
    ASSERT_EQ(rgb.size(), size_t(source.Width()) * size_t(source.Height()) * 3) << c.Name;
    size_t differences = 0;
    for (int32_t y = 0; y < source.Height(); ++y)
      for (int32_t x = 0; x < source.Width(); ++x) {
        const TKQColor e = expected.GetPixel(x, y);
        // For x = 2, y = 1 and a width of 37 this is (37 + 2) × 3 = 117.
        const size_t at = (size_t(y) * size_t(source.Width()) + size_t(x)) * 3;
        if (uint8_t(rgb[at]) != e.Red || uint8_t(rgb[at + 1]) != e.Green || uint8_t(rgb[at + 2]) != e.Blue)
          ++differences;
      }
    EXPECT_EQ(differences, 0u) << c.Name;
    // Opaque: 24 bits per pixel, rows padded to 4 bytes.
    const std::string bytes = TTestTempDir::ReadFile(out);
    // 54 bytes are the 14-byte file header and the 40-byte information header; the bit depth sits
    // at offset 28.
    ASSERT_GE(bytes.size(), 54u);
    EXPECT_EQ(uint8_t(bytes[28]), 24) << c.Name;
    // For the 37 × 21 pictures: 54 + 112 × 21 = 2406 bytes.
    EXPECT_EQ(bytes.size(), 54u + size_t((source.Width() * 3 + 3) / 4 * 4) * size_t(source.Height())) << c.Name;
  }
}

TEST(ReluminaCli, BlurMatchesTheLibrarysBoxBlur) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "t.bmp");
  ASSERT_EQ(RunCli(dir, "light '" + in + "' -o '" + dir.File("out.bmp") + "' --blur 3 -q").ExitCode, 0);
  TKQBitmap source, expected, written;
  source.LoadFromFile(in);
  expected.SetSize(source.Width(), source.Height());
  CastLightRays(source, expected, 127, 45, 400, 40, TKQColor::Create(79, 79, 79, 255), false, nullptr);
  // The blur is applied to the finished lightmap; blurring the heights before lighting would give
  // other pixels.
  expected.BlurFilter().BoxBlur(3);
  written.LoadFromFile(dir.File("out.bmp"));
  EXPECT_TRUE(SamePixels(expected, written));
}

TEST(ReluminaCli, SeveralInputsInParallelAndFailuresReported) {
  TTestTempDir dir;
  // The output folder does not exist yet, so the command has to create it while three workers
  // share it.
  std::string args = "light --jobs 3 --output-dir '" + dir.File("out") + "'";
  for (int i = 0; i < 5; ++i) {
    std::string name = "m"; // built in steps: GCC 12 warns falsely about "m" + to_string(i)
    name += std::to_string(i);
    name += ".bmp";
    args += " '";
    // Each input has its own width, 30 to 34, so a result saved under another input's name would
    // be noticed.
    args += MakeHeightmap(dir, name, 30 + i, 9);
    args += "'";
  }
  args += " '" + dir.File("missing.bmp") + "'";
  const TCliRun r = RunCli(dir, args);
  // One missing input makes the whole run return 1, yet the five others must still be written,
  // which the loop below checks.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("missing.bmp"), std::string::npos) << r.Err;
  for (int i = 0; i < 5; ++i) {
    TKQBitmap written;
    written.LoadFromFile(dir.File("out/m" + std::to_string(i) + "_lightmap.bmp"));
    EXPECT_EQ(written.Width(), 30 + i);
  }
}

// "Budget de mémoire : B octets, au plus P réservés à la fois" of --verbose, as {B, P}.
std::pair<uint64_t, uint64_t> MemoryFigures(const std::string& out) {
  unsigned long long budget = 0, peak = 0;
  const size_t at = out.find("Budget de mémoire : ");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "Budget de mémoire : %llu octets, au plus %llu réservés à la fois", &budget, &peak) != 2)
    return {0, 0};
  return {budget, peak};
}

TEST(ReluminaCli, ABatchLargerThanItsMemoryBudgetStaysWithinIt) {
  TTestTempDir dir;
  // Six 64 × 64 maps need about 29 kB each (4 bytes a pixel, lit in place, and the 12 kB file):
  // two fit in the budget at once. The 128 × 128 one needs more than all of it and runs alone.
  const uint64_t budget = 60000;
  std::string args = "light -v --jobs 4 --memory-budget " + std::to_string(budget) + " --output-dir '" + dir.File("o") + "'";
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    names.push_back(name);
    // The large map is the fourth of seven, so it has to wait for memory held by earlier ones, and
    // later ones have to wait for it.
    args += " '" + MakeHeightmap(dir, name + ".bmp", i == 3 ? 128 : 64, i == 3 ? 128 : 64) + "'";
  }
  const TCliRun r = RunCli(dir, args);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  for (const std::string& n : names) EXPECT_TRUE(std::filesystem::exists(dir.File("o/" + n + "_lightmap.bmp"))) << n;
  // The figures are read from standard error, where --verbose reports.
  const auto [limit, peak] = MemoryFigures(r.Err);
  // The budget reported must be the one given, byte for byte, without rounding to a larger unit.
  EXPECT_EQ(limit, budget) << r.Err;
  // The 128 × 128 map needs 65536 bytes for its pixels alone, more than the 60000 allowed, so its
  // reservation is cut down to the budget; otherwise it could never start.
  EXPECT_EQ(peak, budget) << r.Err;  // the large map took all of it, never more

  // The default budget is the available memory less 10 %: far more than these maps need.
  const TCliRun d = RunCli(dir, "light -v -q '" + dir.File("m0.bmp") + "' -o '" + dir.File("d.bmp") + "'");
  ASSERT_EQ(d.ExitCode, 0) << d.Err;
  const auto [defaultLimit, defaultPeak] = MemoryFigures(d.Err);
  // 64u << 20 is 64 MiB, a floor low enough for small machines and still far above the budget of
  // the batch.
  EXPECT_GT(defaultLimit, 64u << 20) << d.Err;
  // One map reserves its pixels, 64 × 64 × 4 = 16384 bytes, plus the size of its file. There is no
  // second picture, because the lighting is done in place.
  EXPECT_EQ(defaultPeak, 64u * 64u * 4u + TTestTempDir::ReadFile(dir.File("m0.bmp")).size()) << d.Err;
}

// A worker that keeps one picture's buffers for the next reserves what it holds, not the kept
// blocks on top of the next picture's need: at the default budget, three maps of 1024² (blocks of
// MiBs, which are kept) one after another reserve at most what one of them does alone.
TEST(ReluminaCli, AWorkerReservesItsKeptBlocksOnce) {
  TTestTempDir dir;
  std::string inputs;
  for (int i = 0; i < 3; ++i) inputs += " '" + MakeHeightmap(dir, "k" + std::to_string(i) + ".bmp", 1024, 1024) + "'";
  const auto peakOf = [&](const std::string& maps) {
    const TCliRun r = RunCli(dir, "light -v -q --no-sync --jobs 1 --output-dir '" + dir.File("lit") + "'" + maps);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return MemoryFigures(r.Err).second;
  };
  const uint64_t alone = peakOf(" '" + dir.File("k0.bmp") + "'");
  EXPECT_GT(alone, uint64_t(1024) * 1024 * 4);
  EXPECT_EQ(peakOf(inputs), alone);
}

// A GIF of `frames` frames of w x h pixels, all of index 0, coded as 9-bit literals (a clear code
// every 250 codes keeps the codes 9 bits wide).
std::string MakeFramesGif(const TTestTempDir& dir, const std::string& name, int w, int h, int frames) {
  std::string b = "GIF89a";
  const auto u16 = [&b](int v) {
    b += char(v & 255);
    b += char(v >> 8);
  };
  u16(w);
  u16(h);
  b += std::string("\xF7\0\0", 3); // a global table of 256 colours
  for (int i = 0; i < 256; ++i) b += std::string{char(i), char(i), char(i)};
  for (int f = 0; f < frames; ++f) {
    b += ',';
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    b += std::string("\0\x08", 2); // no local table, LZW code size 8
    std::string data;
    uint32_t bits = 0, held = 0;
    const auto code = [&](uint32_t c) {
      bits |= c << held;
      for (held += 9; held >= 8; held -= 8, bits >>= 8) data += char(bits & 255);
    };
    for (int i = 0; i < w * h; ++i) {
      if (i % 250 == 0) code(256);
      code(0);
    }
    code(257);
    if (held > 0) data += char(bits & 255);
    for (size_t i = 0; i < data.size(); i += 255) {
      const size_t n = std::min<size_t>(255, data.size() - i);
      b += char(n);
      b += data.substr(i, n);
    }
    b += '\0';
  }
  b += ';';
  const std::string path = dir.File(name);
  TTestTempDir::WriteFile(path, b);
  return path;
}

// The budget counts every frame a GIF holds while it loads, not its first one only: five GIFs of
// 60 frames (about 16 MB each once loaded) with a budget of 24 MB load one at a time.
TEST(ReluminaCli, ABatchOfManyFramedGifsStaysWithinItsMemoryBudget) {
  if (!ToolWorks("/usr/bin/time -f %M true")) GTEST_SKIP() << "GNU time is not installed";
  TTestTempDir dir;
  const std::string gif = MakeFramesGif(dir, "g0.gif", 256, 256, 60);
  std::string inputs = " " + ShellQuote(gif);
  for (int i = 1; i < 5; ++i) {
    const std::string copy = dir.File("g" + std::to_string(i) + ".gif");
    TTestTempDir::WriteFile(copy, TTestTempDir::ReadFile(gif));
    inputs += " " + ShellQuote(copy);
  }
  const uint64_t budget = 24u << 20;
  const TCliRun r = RunCli(dir, "light -v -q --no-sync --jobs 5 --memory-budget " + std::to_string(budget) + " --output-dir " +
                                    ShellQuote(dir.File("lit")) + inputs,
                           "/usr/bin/time -o " + ShellQuote(dir.File("rss")) + " -f %M");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const auto [limit, peak] = MemoryFigures(r.Err);
  EXPECT_EQ(limit, budget);
  EXPECT_GT(peak, uint64_t(60) * 256 * 256 * 4) << "each GIF reserves all its frames";
  EXPECT_LE(peak, budget);
  // What the process held at its peak: the budget, and the program itself with its libraries
  // (measured alone; AddressSanitizer's own memory comes on top under the sanitizer build).
#if !defined(__SANITIZE_ADDRESS__)
  ASSERT_EQ(RunCli(dir, "--version", "/usr/bin/time -o " + ShellQuote(dir.File("rss0")) + " -f %M").ExitCode, 0);
  const uint64_t program = std::stoull(TTestTempDir::ReadFile(dir.File("rss0"))) * 1024;
  const uint64_t rss = std::stoull(TTestTempDir::ReadFile(dir.File("rss"))) * 1024;
  EXPECT_LT(rss, program + budget + (8u << 20)) << r.Err;
#endif
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::filesystem::exists(dir.File("lit/g" + std::to_string(i) + "_lightmap.bmp")));
}

// The sync calls a command makes, counted by strace.
int CountSyncCalls(const TTestTempDir& dir, const std::string& args) {
  // strace writes to its own file, which keeps its lines apart from what the command prints.
  const std::string trace = dir.File("trace.txt");
  // LeakSanitizer cannot run under a tracer; the sanitizer build skips only the leak check here.
  const TCliRun r = RunCli(dir, args,
                             "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o '" + trace +
                                 "' -e trace=fsync,fdatasync,syncfs,sync");
  EXPECT_EQ(r.ExitCode, 0) << args << "\n" << r.Err;
  // A call another thread interrupts shows twice: "<unfinished ...>", then "<... resumed>".
  const std::string text = TTestTempDir::ReadFile(trace);
  // An interrupted call leaves two lines with "sync" and one "<unfinished", so the subtraction
  // counts it once: three calls, one of them interrupted, give 4 − 1 = 3.
  return int(CountOf(text, "sync") - CountOf(text, "<unfinished"));
}

TEST(ReluminaCli, SavesAreSyncedOncePerFileAndFolderUnlessNoSync) {
  // Running strace on a trivial command tests the permission to trace as well as the installation;
  // containers often forbid it.
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is missing or may not trace here";
  TTestTempDir dir;
  std::string inputs;
  for (const char* n : {"a.bmp", "b.bmp", "c.bmp"}) inputs += " '" + MakeHeightmap(dir, n) + "'";
  const std::string out = " --output-dir '" + dir.File("o") + "'";
  // A batch: each lightmap synced by its worker, the folder they share synced once at the end.
  EXPECT_EQ(CountSyncCalls(dir, "light -q --jobs 3" + inputs + out), 3 + 1);
  EXPECT_EQ(CountSyncCalls(dir, "light -q --jobs 3 --no-sync" + inputs + out), 0);
  // A single conversion syncs its file and then the folder that holds the new name.
  EXPECT_EQ(CountSyncCalls(dir, "convert '" + dir.File("a.bmp") + "' '" + dir.File("a32.bmp") + "'"), 1 + 1);
  EXPECT_EQ(CountSyncCalls(dir, "convert --no-sync '" + dir.File("a.bmp") + "' '" + dir.File("a32.bmp") + "'"), 0);
  // The --no-sync batch wrote to the same folder after the synced one, so this reads a lightmap
  // saved without syncing.
  TKQBitmap written;
  written.LoadFromFile(dir.File("o/c_lightmap.bmp"));
  EXPECT_EQ(written.Width(), 40);
}

// The default number of workers is the number of processors the process may run on.
TEST(ReluminaCli, JobsDefaultToTheProcessorsOfTheAffinityMask) {
  if (!ToolWorks("taskset -c 0 true")) GTEST_SKIP() << "taskset (util-linux) is not installed";
  TTestTempDir dir;
  std::string inputs;
  for (int i = 0; i < 4; ++i) inputs += " " + ShellQuote(MakeHeightmap(dir, "j" + std::to_string(i) + ".bmp", 9, 5));
  const unsigned available = AvailableProcessorCount();
  const struct {
    std::string Prefix, Options, Expected;
  } cases[] = {
      {"taskset -c 0", "", "4 images sur 1 travailleur\n"},
      {"taskset -c 0", "--jobs 3", "4 images sur 3 travailleurs\n"},
      {"", "--jobs 9", "4 images sur 4 travailleurs\n"},
      {"taskset -c 0,1", "", available >= 2 ? "4 images sur 2 travailleurs\n" : ""},
      // --threads counts the processors the command may use, beside the affinity mask.
      {"", "--threads 2", "4 images sur 2 travailleurs\n"},
      {"", "--threads 1", "4 images sur 1 travailleur\n"},
      {"taskset -c 0", "--threads 3", "4 images sur 3 travailleurs\n"},
      {"", "--threads 1 --jobs 3", "4 images sur 3 travailleurs\n"},
  };
  for (const auto& c : cases) {
    if (c.Expected.empty()) continue; // this process may not use two processors
    const TCliRun r =
        RunCli(dir, "light -v -q " + c.Options + " --output-dir " + ShellQuote(dir.File("lit")) + inputs, c.Prefix);
    ASSERT_EQ(r.ExitCode, 0) << c.Prefix << " " << c.Options << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.Expected), std::string::npos) << c.Prefix << " " << c.Options << "\n" << r.Err;
  }
}

// A picture large enough to share its rows among threads (2048 x 2048) gives the same files on
// one thread, two and seven: reading, lighting (both models), blurring and writing.
TEST(ReluminaCli, TheThreadCountNeverChangesTheBytes) {
  TTestTempDir dir;
  const int n = 2048;
  TKQBitmap map(n, n);
  for (int y = 0; y < n; ++y) {
    TKQColor* row = map.GetScanLine(y);
    for (int x = 0; x < n; ++x)
      row[x] = TKQColor::Create(uint8_t((x * x + y * 3) >> 9), uint8_t(x >> 3), uint8_t(y >> 3), 255);
  }
  map.ImageDescription().Init(n, n, 24);
  const std::string png = dir.File("map.png"), bmp = dir.File("map.bmp");
  map.SaveToFile(png);
  map.SaveToFile(bmp);
  const struct {
    std::string Args, Output;
  } commands[] = {
      {"light --no-sync -q " + ShellQuote(png) + " -o", "edge.png"},
      {"light --no-sync -q --model sun --blur 3 " + ShellQuote(bmp) + " -o", "sun.bmp"},
      {"convert --no-sync " + ShellQuote(png), "copy.png"},
      {"convert --no-sync " + ShellQuote(bmp), "copy.bmp"},
      {"convert --no-sync " + ShellQuote(png), "copy.ppm"},
      {"convert --no-sync " + ShellQuote(bmp), "grey.pgm"},
  };
  for (const auto& c : commands) {
    std::string first;
    for (const char* threads : {"1", "2", "7"}) {
      const std::string out = dir.File(std::string(threads) + c.Output);
      const TCliRun r = RunCli(dir, c.Args + " " + ShellQuote(out) + " --threads " + threads);
      ASSERT_EQ(r.ExitCode, 0) << c.Args << " --threads " << threads << "\n" << r.Err;
      const std::string bytes = TTestTempDir::ReadFile(out);
      ASSERT_GT(bytes.size(), 1000u) << out;
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << c.Args << ": --threads " << threads << " differs from --threads 1";
    }
  }
  const TCliRun info = RunCli(dir, "info --threads 2 " + ShellQuote(png));
  EXPECT_EQ(info.ExitCode, 0) << info.Err;
  EXPECT_NE(info.Out.find("2048 x 2048"), std::string::npos) << info.Out;
}

// The README's recipe for a batch over several machines, with this machine as the only one
// (-S : runs the jobs locally, the way the remote ones run: one picture per job).
TEST(ReluminaCli, GnuParallelRecipeLightsEveryPicture) {
  if (!ToolWorks("parallel --version")) GTEST_SKIP() << "GNU parallel is not installed";
  TTestTempDir dir;
  std::string names;
  for (int i = 0; i < 3; ++i) {
    std::string name = "tile" + std::to_string(i) + ".bmp";
    MakeHeightmap(dir, name, 20 + i, 7);
    // The names are relative, as in a real recipe; they work because the command first changes
    // into the folder.
    names += " " + name;
  }
  // GNU parallel puts one name at a time in place of {}, so three separate processes write into
  // the same lit folder. --will-cite silences its citation notice.
  const std::string command = "cd " + ShellQuote(dir.Path()) + " && parallel --will-cite -S : " +
                              ShellQuote(RELUMINA_CLI) + " light {} --output-dir lit -q :::" + names;
  ASSERT_TRUE(ToolWorks(command)) << command;
  for (int i = 0; i < 3; ++i) {
    TKQBitmap source, expected, written;
    // Each tile has its own width, 20 to 22, so a lightmap saved under the wrong name fails in
    // SamePixels.
    source.LoadFromFile(dir.File("tile" + std::to_string(i) + ".bmp"));
    expected.SetSize(source.Width(), source.Height());
    CastLightRays(source, expected, 127, 45, 400, 40, TKQColor::Create(79, 79, 79, 255), false, nullptr);
    written.LoadFromFile(dir.File("lit/tile" + std::to_string(i) + "_lightmap.bmp"));
    EXPECT_TRUE(SamePixels(expected, written)) << i;
  }
}

TEST(ReluminaCli, TwoInputsWritingOneFileAreRefusedBeforeAnyWork) {
  TTestTempDir dir;
  std::filesystem::create_directory(dir.File("x"));
  const std::string a = MakeHeightmap(dir, "same.bmp");
  std::filesystem::copy_file(a, dir.File("x/same.bmp"));
  const TCliRun r = RunCli(dir, "light '" + a + "' '" + dir.File("x/same.bmp") + "' --output-dir '" + dir.File("o") + "'");
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.File("o/same_lightmap.bmp")));

  // Nor through an existing output that is a link to the other's output (the folder given
  // through a link too); other names in that folder are not refused.
  std::filesystem::create_directory(dir.File("o"));
  std::filesystem::create_directory_symlink(dir.File("o"), dir.File("l"));
  const std::string other = MakeHeightmap(dir, "other.bmp");
  std::filesystem::create_symlink("same_lightmap.bmp", dir.File("o/other_lightmap.bmp"));
  const TCliRun link = RunCli(dir, "light -q '" + a + "' '" + other + "' --output-dir '" + dir.File("l") + "'");
  EXPECT_EQ(link.ExitCode, 2) << link.Err;
  EXPECT_NE(link.Err.find("écriraient tous deux"), std::string::npos) << link.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("o/same_lightmap.bmp")));
  std::filesystem::remove(dir.File("o/other_lightmap.bmp"));
  const TCliRun apart = RunCli(dir, "light -q '" + a + "' '" + other + "' --output-dir '" + dir.File("l") + "'");
  EXPECT_EQ(apart.ExitCode, 0) << apart.Err;
}

TEST(ReluminaCli, NumbersAreReadInTheCLocaleAndTimeUsesTheUsersSeparator) {
  // Without the locale the C library falls back to "C" and the test would prove nothing.
  if (std::system("locale -a 2>/dev/null | grep -qi '^fr_FR.utf-\\?8$'") != 0)
    GTEST_SKIP() << "fr_FR.UTF-8 is not generated on this machine (scripts/setup-deps.sh generates it)";
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "t.bmp", 300, 20);
  // A whole run and a tiled one (whose time sums the tiles') alike.
  for (const char* tiles : {"", " --tile 256"}) {
    const TCliRun r = RunCli(dir, "light '" + in + "' --angle 45.5" + tiles, "LC_ALL=fr_FR.UTF-8");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find(","), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(" ms\n"), std::string::npos) << r.Out;
  }
}

TEST(ReluminaCli, ConvertWritesA32BitBmpThatKeepsAlpha) {
  TTestTempDir dir;
  // Three pixels by two with alphas of 128 and 0 among them, so the alpha channel holds something
  // to lose.
  TKQBitmap picture(3, 2);
  picture.SetPixel(0, 0, TKQColor::Create(255, 0, 0, 128));
  picture.SetPixel(2, 1, TKQColor::Create(1, 2, 3, 0));
  // The input has to be saved with 32 bits, or the alpha would be gone before the command sees it.
  picture.ImageDescription().Init(3, 2, 32);
  picture.SaveToFile(dir.File("in.bmp"));
  ASSERT_EQ(RunCli(dir, "convert '" + dir.File("in.bmp") + "' '" + dir.File("out.bmp") + "'").ExitCode, 0);
  const std::string bytes = TTestTempDir::ReadFile(dir.File("out.bmp"));
  ASSERT_GE(bytes.size(), 54u);
  EXPECT_EQ(uint8_t(bytes[14]), 108); // the header with the four masks
  EXPECT_EQ(uint8_t(bytes[28]), 32);
  if (!ToolWorks("convert -version"))
    GTEST_SKIP() << "ImageMagick's convert is not installed: the alpha was checked in the header only";
  const std::string rgba = dir.File("out.rgba");
  // rgba: writes bare bytes, four per pixel, so 3 × 2 pixels make the 24 bytes checked below;
  // bytes 0 and 3 are the red and the alpha of the first pixel.
  ASSERT_EQ(std::system(("convert '" + dir.File("out.bmp") + "' -depth 8 rgba:'" + rgba + "'").c_str()), 0);
  const std::string px = TTestTempDir::ReadFile(rgba);
  ASSERT_EQ(px.size(), 24u);
  EXPECT_EQ(uint8_t(px[0]), 255);
  EXPECT_EQ(uint8_t(px[3]), 128); // alpha survives in ImageMagick
}

// info reads the header alone, with every check a load makes before decoding; --decode decodes
// the picture and adds what only the pixels tell.
TEST(ReluminaCli, InfoReadsTheHeaderAndDecodesOnlyWhenAsked) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "t.bmp", 17, 5);
  const TCliRun header = RunCli(dir, "info '" + in + "'");
  ASSERT_EQ(header.ExitCode, 0) << header.Err;
  for (const char* text : {"bmp", "17 x 5", "Bits/pixel :     24", "Décodage :       non"})
    EXPECT_NE(header.Out.find(text), std::string::npos) << text << "\n" << header.Out;
  EXPECT_EQ(header.Out.find("Erreurs de chargement"), std::string::npos) << header.Out;
  const TCliRun decoded = RunCli(dir, "info --decode '" + in + "'");
  ASSERT_EQ(decoded.ExitCode, 0) << decoded.Err;
  for (const char* text : {"17 x 5", "Bits/pixel :     24", "Alpha :          non", "Erreurs de chargement : aucune"})
    EXPECT_NE(decoded.Out.find(text), std::string::npos) << text << "\n" << decoded.Out;
  EXPECT_EQ(decoded.Out.find("Décodage"), std::string::npos) << decoded.Out;
  EXPECT_EQ(decoded.Out.find('\r'), std::string::npos);

  // A truncated file still loads, and the decoding says what is missing.
  const std::string bytes = TTestTempDir::ReadFile(in);
  TTestTempDir::WriteFile(dir.File("cut.bmp"), bytes.substr(0, bytes.size() / 2));
  const TCliRun cut = RunCli(dir, "info --decode '" + dir.File("cut.bmp") + "'");
  ASSERT_EQ(cut.ExitCode, 0) << cut.Err;
  EXPECT_NE(cut.Out.find("Erreurs de chargement : 1"), std::string::npos) << cut.Out;
  EXPECT_NE(cut.Out.find("Fin prématurée"), std::string::npos) << cut.Out;

  // Image data that cannot be inflated: the header alone describes the picture; a decode refuses it.
  const std::string png = TTestTempDir::ReadFile(std::string(RELUMINA_SOURCE_DIR) + "/fuzz/corpus/png/im_2_8_0.png");
  TTestTempDir::WriteFile(dir.File("cut.png"), png.substr(0, png.size() / 10));
  EXPECT_EQ(RunCli(dir, "info '" + dir.File("cut.png") + "'").ExitCode, 0);
  EXPECT_EQ(RunCli(dir, "info --decode '" + dir.File("cut.png") + "'").ExitCode, 1);
  // What a load refuses from the header, info refuses without decoding: a 16384² picture the
  // file's bytes cannot make.
  const std::string bomb = std::string(RELUMINA_SOURCE_DIR) + "/fuzz/regressions/png/bomb-16384.png";
  const TCliRun refused = RunCli(dir, "info '" + bomb + "'");
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Err.find("ne peut pas être faite des données du fichier"), std::string::npos) << refused.Err;
}

TEST(ReluminaCli, LoadProblemsAreWarningsUnlessStrict) {
  TTestTempDir dir;
  const std::string cut = MakeTruncatedBmp(dir, "cut.bmp");
  const std::string clean = MakeHeightmap(dir, "clean.bmp");
  const std::string out = dir.File("out.bmp");
  // damaged says which input the command line uses and strict whether it has --strict; only the
  // two together make the run fail.
  struct Case {
    std::string args;
    bool damaged, strict;
  } cases[] = {
      {"light '" + cut + "' -o '" + out + "'", true, false},
      {"light -q '" + cut + "' -o '" + out + "'", true, false},
      {"light --strict '" + cut + "' -o '" + out + "'", true, true},
      {"light --strict '" + clean + "' -o '" + out + "'", false, true},
      {"convert '" + cut + "' '" + out + "'", true, false},
      {"convert --strict '" + cut + "' '" + out + "'", true, true},
      {"convert --strict '" + clean + "' '" + out + "'", false, true},
  };
  for (const Case& c : cases) {
    // The cases share one output, so a file left by the previous case would hide whether this one
    // wrote anything.
    std::filesystem::remove(out);
    const TCliRun r = RunCli(dir, c.args);
    const std::string input = c.damaged ? cut : clean;
    const bool fails = c.damaged && c.strict;
    EXPECT_EQ(r.ExitCode, fails ? 1 : 0) << c.args << "\n" << r.Err;
    EXPECT_EQ(std::filesystem::exists(out), !fails) << c.args;
    if (!c.damaged) {
      // A clean input leaves standard error empty even without -q, because the timing line then
      // goes to standard output.
      EXPECT_EQ(r.Err, "") << c.args;
      continue;
    }
    // One line per problem, naming the input; the premature end is the BMP reader's problem.
    EXPECT_EQ(CountOf(r.Err, input + ": warning: "), 1u) << c.args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(input + ": warning: Fin prématurée"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find('\r'), std::string::npos);
    // The failure has to name --strict, so that the user knows why a loadable picture was refused.
    if (fails) {
      EXPECT_NE(r.Err.find("--strict"), std::string::npos) << r.Err;
    }
  }

  // In a batch, a damaged input fails alone under --strict; the others are written.
  const TCliRun batch = RunCli(dir, "light --strict --jobs 2 -q --output-dir '" + dir.File("o") + "' '" + cut + "' '" + clean + "'");
  // The batch returns 1 for the damaged input although the clean one succeeded.
  EXPECT_EQ(batch.ExitCode, 1);
  EXPECT_TRUE(std::filesystem::exists(dir.File("o/clean_lightmap.bmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("o/cut_lightmap.bmp")));
}

TEST(ReluminaCli, AnOutputThatIsAnInputIsRefusedUnlessForced) {
  TTestTempDir dir;
  const std::string self = MakeHeightmap(dir, "self.bmp");
  const std::string original = TTestTempDir::ReadFile(self);
  std::filesystem::create_hard_link(self, dir.File("hard.bmp"));
  // The link's target is relative and is resolved from the link's own folder, so it leads to
  // self.bmp.
  std::filesystem::create_symlink("self.bmp", dir.File("soft.bmp"));
  const std::string other = MakeHeightmap(dir, "other.bmp", 20, 7);
  // This copy has the very name that self.bmp's lightmap would get in the folder, which sets up
  // the batch case below.
  std::filesystem::copy_file(other, dir.File("self_lightmap.bmp"));
  // Hard and symbolic links reach the same file under other names, so comparing path texts would
  // miss these cases; the files themselves have to be compared.
  const std::string cases[] = {
      "light '" + self + "' -o '" + self + "'",
      "light '" + self + "' -o '" + dir.File("hard.bmp") + "'",
      "light '" + self + "' -o '" + dir.File("soft.bmp") + "'",
      "light '" + dir.File("soft.bmp") + "' -o '" + dir.File("hard.bmp") + "'",
      // another input of the batch would be replaced by self.bmp's lightmap
      "light '" + self + "' '" + dir.File("self_lightmap.bmp") + "' --output-dir '" + dir.Path().string() + "'",
      "convert '" + self + "' '" + self + "'",
      "convert '" + dir.File("hard.bmp") + "' '" + dir.File("soft.bmp") + "'",
  };
  for (const std::string& args : cases) {
    const TCliRun r = RunCli(dir, args);
    EXPECT_EQ(r.ExitCode, 2) << args << "\n" << r.Err;
    EXPECT_NE(r.Err.find("--force"), std::string::npos) << r.Err;
    // Checked after each case, so the first command that touched the heightmap is the one
    // reported.
    EXPECT_EQ(TTestTempDir::ReadFile(self), original) << args;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("soft.bmp")));

  // Forced, the lightmap replaces the heightmap, through the link as well.
  ASSERT_EQ(RunCli(dir, "light -q --force '" + self + "' -o '" + dir.File("soft.bmp") + "'").ExitCode, 0);
  // The output was named through the symbolic link, so the changed content shows that the link was
  // followed, and the next check that it was not replaced by a regular file.
  EXPECT_NE(TTestTempDir::ReadFile(self), original);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("soft.bmp")));
  const std::string lit = TTestTempDir::ReadFile(self);
  // Input and output are the same file, so the picture has to be read completely before the
  // writing starts.
  ASSERT_EQ(RunCli(dir, "convert --force '" + self + "' '" + self + "'").ExitCode, 0);
  TKQBitmap converted;
  converted.LoadFromFile(self);
  EXPECT_EQ(converted.Width(), 40);
  EXPECT_NE(TTestTempDir::ReadFile(self), lit);  // now 32 bits per pixel
}

TEST(ReluminaCli, AFifoOutputIsWrittenIntoAndStaysAFifo) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "t.bmp");
  const std::string fifo = dir.File("fifo.bmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each case runs the same command twice, into the pipe and into an ordinary file; the file's
  // bytes are the reference for what the reader received.
  struct Case {
    std::string toFifo, toFile, file;
  } cases[] = {
      {"convert '" + in + "' '" + fifo + "'", "convert '" + in + "' '" + dir.File("c.bmp") + "'", dir.File("c.bmp")},
      {"light -q '" + in + "' -o '" + fifo + "'", "light -q '" + in + "' -o '" + dir.File("l.bmp") + "'", dir.File("l.bmp")},
  };
  for (const Case& c : cases) {
    std::string received;
    // Opening a FIFO for writing blocks until somebody reads it, so the reader has to be running
    // before the command starts.
    std::thread reader([&] { received = TTestTempDir::ReadFile(fifo); });
    const TCliRun r = RunCli(dir, c.toFifo);
    // The thread fills received, so it must have ended before the string is compared.
    reader.join();
    EXPECT_EQ(r.ExitCode, 0) << c.toFifo << "\n" << r.Err;
    ASSERT_EQ(RunCli(dir, c.toFile).ExitCode, 0);
    EXPECT_EQ(received, TTestTempDir::ReadFile(c.file)) << c.toFifo;
    // lstat looks at the name itself: saving to a temporary file and renaming it over the output
    // would have left a regular file here.
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  // /dev/stdout on a pipe: a link the kernel resolves to the pipe itself.
  const std::string piped = dir.File("piped.bmp");
  ASSERT_EQ(std::system(("'" RELUMINA_CLI "' convert '" + in + "' /dev/stdout | cat >'" + piped + "'").c_str()), 0);
  // c.bmp comes from the first case above, the same conversion written to a file.
  EXPECT_EQ(TTestTempDir::ReadFile(piped), TTestTempDir::ReadFile(dir.File("c.bmp")));
}

TEST(ReluminaCli, MaxPixelsSetsThePictureLimit) {
  TTestTempDir dir;
  const std::string in = MakeHeightmap(dir, "t.bmp");  // 40 × 12 = 480 pixels
  // A 16385 × 16384 header and a few bytes: one pixel row more than the default limit allows.
  TBmpBuilder big;
  // 16385 × 16384 is 268451840 pixels, 16384 more than 16384 × 16384.
  big.Width = 16385;
  big.Height = 16384;
  // Only 64 bytes of pixels follow the header, so the refusal has to come from the announced
  // dimensions and not from the data.
  big.Pixels.assign(64, 0);
  const TBytes bigBytes = big.Build();
  TTestTempDir::WriteFile(dir.File("big.bmp"), std::string(bigBytes.begin(), bigBytes.end()));
  // The leading space lets the same text serve as convert's second argument and as the value after
  // -o.
  const std::string out = " '" + dir.File("o.bmp") + "'";
  // The limit is inclusive: 480 pixels pass at 480 and fail at 479. The environment variable sets
  // it too, and the option wins over it; 0 lifts the limit, since the 480 pixels then pass in
  // spite of the variable's 100.
  struct Case {
    std::string args, env;
    int exitCode;
  } cases[] = {
      {"info '" + in + "'", "", 0},
      {"info --max-pixels 479 '" + in + "'", "", 1},
      {"info --max-pixels 480 '" + in + "'", "", 0},
      {"convert --max-pixels 479 '" + in + "'" + out, "", 1},
      {"light -q --max-pixels 479 '" + in + "' -o" + out, "", 1},
      {"light -q --max-pixels 480 '" + in + "' -o" + out, "", 0},
      {"light -q '" + in + "' -o" + out, "RELUMINA_MAX_PIXELS=100", 1},
      {"light -q --max-pixels 0 '" + in + "' -o" + out, "RELUMINA_MAX_PIXELS=100", 0},
      {"info '" + dir.File("big.bmp") + "'", "", 1},
      {"convert '" + dir.File("big.bmp") + "'" + out, "", 1},
  };
  for (const Case& c : cases) {
    const TCliRun r = RunCli(dir, c.args, c.env);
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.env << " " << c.args << "\n" << r.Err;
    // The message must also name the option that raises the limit, for users who meet it with a
    // large but valid picture.
    if (c.exitCode == 1) {
      EXPECT_NE(r.Err.find("limite"), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find("--max-pixels"), std::string::npos) << r.Err;
    }
  }
  // A malformed limit is a usage error, exit code 2, unlike a picture that exceeds a valid one,
  // which gives 1.
  for (const char* bad : {"-1", "1.5", "many"}) EXPECT_EQ(RunCli(dir, std::string("info --max-pixels ") + bad + " '" + in + "'").ExitCode, 2) << bad;
}

TEST(ReluminaCli, UnreadableInputsFailWithTheLibrarysMessage) {
  TTestTempDir dir;
  // A known extension with foreign content fails in the reader, while the unknown extension below
  // fails because no reader is found for it.
  TTestTempDir::WriteFile(dir.File("garbage.bmp"), "this is not a bitmap at all, just text");
  TTestTempDir::WriteFile(dir.File("picture.xyz"), "whatever");
  struct Case {
    std::string args, mention;
  } cases[] = {
      {"info '" + dir.File("nothing.bmp") + "'", "nothing.bmp"},
      {"convert '" + dir.File("nothing.bmp") + "' '" + dir.File("o.bmp") + "'", "nothing.bmp"},
      {"info '" + dir.File("garbage.bmp") + "'", "garbage.bmp"},
      {"convert '" + dir.File("picture.xyz") + "' '" + dir.File("o.bmp") + "'", "XYZ"},
      {"light '" + dir.File("garbage.bmp") + "'", "garbage.bmp"},
  };
  for (const Case& c : cases) {
    const TCliRun r = RunCli(dir, c.args);
    // The command lines are valid and the inputs are at fault, so the code is 1 and not the 2 of
    // usage errors.
    EXPECT_EQ(r.ExitCode, 1) << c.args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.mention), std::string::npos) << c.args << "\n" << r.Err;
  }
  // Two of the cases name this output; a failed read must not leave an empty or partial file
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir.File("o.bmp")));
}

} // namespace

#endif
