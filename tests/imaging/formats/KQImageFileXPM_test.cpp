/*
 * Runs the XPM reader over pixmaps built as strings and over files written by ImageMagick and
 * netpbm. Hand-made text is loaded from memory, and the pixels, fields, messages or failure that
 * come out are compared with values spelled out in the cases. Input without an XPM signature must
 * load without an exception and be marked as not accepted, while input that begins as XPM and then
 * goes wrong must throw. The tool tests generate a picture, let a shell command convert it, and
 * judge the reader by ImageMagick's decode for hexadecimal colours and by a fixed table for names.
 */
#include "KQImageFileXPM.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ReaderTesting.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "TestTempDir.h"
#include "platform/Ascii.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace {

// ---------------------------------------------------------------- helpers

std::unique_ptr<TKQBitmapXPMImage> Load(const std::string& bytes) { return LoadReaderFromBytes<TKQBitmapXPMImage>(bytes); }

using TFailure = TLoadFailure;
TFailure LoadFailure(const std::string& bytes) { return LoadFailureOf<TKQBitmapXPMImage>(bytes); }

const std::string kInvalidHeader = "En-tête du fichier : \r\nau format : XPM - X Window Pixmap. Invalide.\r\n";
// Wraps the reader's text the way "data" failures carry it; "general" failures come bare, as the
// hexadecimal cases in Errors show.
std::string DataMessage(const std::string& msg) {
  return "Erreur lors du chargement du fichier : \r\nau format XPM - X Window Pixmap\r\nMessage : " + msg;
}
const std::string kInvalidXPM = DataMessage("Fichier au format XPM invalide");

// A C-source pixmap: the values string, then the definitions and rows, each quoted on its line.
std::string Xpm(const std::string& values, const std::vector<std::string>& strings) {
  // Nothing is escaped, so the strings must hold no quote or backslash. The counts in values are
  // not checked against strings, which lets the error cases announce more rows or colours than
  // they give.
  std::string s = "/* XPM */\nstatic char *picture[] = {\n\"" + values + "\",\n";
  for (size_t i = 0; i < strings.size(); ++i) s += "\"" + strings[i] + (i + 1 < strings.size() ? "\",\n" : "\"\n");
  return s + "};\n";
}

constexpr TKQColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }
constexpr TKQColor Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return TKQColor::Create(r, g, b, a); }
const TKQColor kRed = Rgb(255, 0, 0);

std::string Describe(const std::vector<TKQColor>& pixels) {
  std::string s;
  for (const TKQColor& c : pixels) s += Format("(%d,%d,%d,%d)", int(c.Red), int(c.Green), int(c.Blue), int(c.Alpha));
  return s;
}
std::vector<TKQColor> AllPixels(const TKQCustomBitmap& b) {
  std::vector<TKQColor> out;
  for (int32_t y = 0; y < b.Height(); ++y) out.insert(out.end(), b.GetScanLine(y), b.GetScanLine(y) + b.Width());
  return out;
}

// ---------------------------------------------------------------- descriptor and names

// The descriptor itself: ReaderDescriptions_test.cpp.
TEST(XpmReader, RegisteredForItsExtension) {
  // Compares addresses: the lookup must return the reader's own class object, and the upper-case
  // extension must not matter.
  EXPECT_EQ(&GetImageFileFormats().FindFromFileName("icon.XPM"), &TKQBitmapXPMImage::ClassType());
}

TEST(XpmReader, ColorNames) {
  // Some values are easy to get wrong: "green" is 0,128,0 like "dkgreen", full green is "lime",
  // and "gray" equals "silver". Names outside the table, such as "grey" and "background", give
  // transparent instead of an error, and case is ignored.
  const std::pair<const char*, TKQColor> table[] = {
      {"transparent", Rgba(0, 0, 0, 0)}, {"none", Rgba(0, 0, 0, 0)},    {"black", Rgb(0, 0, 0)},
      {"blue", Rgb(0, 0, 255)},          {"green", Rgb(0, 128, 0)},     {"cyan", Rgb(0, 255, 255)},
      {"red", Rgb(255, 0, 0)},           {"magenta", Rgb(255, 0, 255)}, {"yellow", Rgb(255, 255, 0)},
      {"white", Rgb(255, 255, 255)},     {"gray", Rgb(192, 192, 192)},  {"dkblue", Rgb(0, 0, 128)},
      {"dkgreen", Rgb(0, 128, 0)},       {"dkcyan", Rgb(0, 128, 128)},  {"dkred", Rgb(128, 0, 0)},
      {"dkmagenta", Rgb(128, 0, 128)},   {"dkyellow", Rgb(128, 128, 0)}, {"maroon", Rgb(128, 0, 0)},
      {"olive", Rgb(128, 128, 0)},       {"navy", Rgb(0, 0, 128)},      {"purple", Rgb(128, 0, 128)},
      {"teal", Rgb(0, 128, 128)},        {"silver", Rgb(192, 192, 192)}, {"lime", Rgb(0, 255, 0)},
      {"fuchsia", Rgb(255, 0, 255)},     {"aqua", Rgb(0, 255, 255)},    {"NaVy", Rgb(0, 0, 128)},
      {"None", Rgba(0, 0, 0, 0)},        {"background", Rgba(0, 0, 0, 0)}, {"grey", Rgba(0, 0, 0, 0)},
      {"", Rgba(0, 0, 0, 0)},
  };
  for (const auto& [name, color] : table) EXPECT_EQ(TKQBitmapXPMImage::ColorFromName(name), color) << name;
}

// ---------------------------------------------------------------- decoding

struct TDecodeCase {
  const char* Name;
  std::string File;
  int32_t Width, Height;
  std::vector<TKQColor> Pixels;
  // Holds for the C-source form; the cases in the "! XPM2" line form override it with "2.0".
  const char* Version = "3.0";
};

TEST(XpmReader, DecodesDefinitionsAndRows) {
  const TKQColor none = Rgba(0, 0, 0, 0);
  // Some values worked out: #F00 doubles its digits to FF, 00, 00; #12345678ABCD splits into 1234,
  // 5678 and ABCD and keeps 12, 56 and AB. In "  c red" the first blank is the key and the second
  // separates it, so the row " aA" is red, blue, lime. Surplus characters after a row's last
  // pixel, and extension strings after the last row, are tolerated without a load error.
  const TDecodeCase cases[] = {
      {"hexadecimal of two and one digits, None and a name",
       Xpm("4 1 4 1", {"a c #FF0000", "b c #F00", "c c None", "d c Navy", "abcd"}), 4, 1,
       {kRed, kRed, none, Rgb(0, 0, 128)}},
      {"four-digit components keep their first two digits", Xpm("1 1 1 1", {"a c #12345678ABCD", "a"}), 1, 1,
       {Rgb(0x12, 0x56, 0xAB)}},
      {"symbolic type s with a name not in the table", Xpm("1 1 1 1", {"a s background", "a"}), 1, 1, {none}},
      {"only the first type and value pair counts", Xpm("2 1 2 1", {"a c red m white", "b m white c red", "ab"}), 2,
       1, {kRed, Rgb(255, 255, 255)}},
      {"types g, g4 and upper-case C", Xpm("3 1 3 1", {"a g #808080", "b g4 black", "c C lime", "abc"}), 3, 1,
       {Rgb(128, 128, 128), Rgb(0, 0, 0), Rgb(0, 255, 0)}},
      {"two characters per pixel", Xpm("2 2 2 2", {"aa c red", "bb c blue", "aabb", "bbaa"}), 2, 2,
       {kRed, Rgb(0, 0, 255), Rgb(0, 0, 255), kRed}},
      {"keys with blanks, case kept", Xpm("3 1 3 1", {"  c red", "a c blue", "A c lime", " aA"}), 3, 1,
       {kRed, Rgb(0, 0, 255), Rgb(0, 255, 0)}},
      {"a key defined twice takes its later colour", Xpm("1 1 2 1", {"a c red", "a c blue", "a"}), 1, 1,
       {Rgb(0, 0, 255)}},
      {"three characters per pixel", Xpm("2 1 2 3", {"a.b c red", "xyz c #00FF00", "xyza.b"}), 2, 1,
       {Rgb(0, 255, 0), kRed}},
      {"comments before the values, the definitions and the rows",
       "/* XPM */\nstatic char *x[] = {\n/* columns rows colors chars-per-pixel */\n\"2 1 2 1 \",\n"
       "/* colours */\n\"a c red\", /* red */\n\"b c blue\",\n/* pixels */\n\"ab\"\n};\n",
       2, 1, {kRed, Rgb(0, 0, 255)}},
      {"declaration and first string on one line, CR LF line ends",
       "/* XPM */\r\nstatic char *x[] = {\"1 1 1 1\",\r\n\"a c red\",\r\n\"a\"};\r\n", 1, 1, {kRed}},
      {"a definition split into two quoted pieces", "/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a c \" \"red\",\n\"a\"\n};",
       1, 1, {kRed}},
      {"hot spot", Xpm("1 1 1 1 0 0", {"a c red", "a"}), 1, 1, {kRed}},
      {"XPMEXT", Xpm("1 1 1 1 XPMEXT", {"a c red", "a", "XPMEXT ext", "data", "XPMENDEXT"}), 1, 1, {kRed}},
      {"hot spot and xpmext", Xpm("1 1 1 1 3 4 xpmext", {"a c red", "a"}), 1, 1, {kRed}},
      {"a row longer than its pixels", Xpm("1 1 1 1", {"a c red", "aaaa"}), 1, 1, {kRed}},
      {"the line form", "! XPM2\n2 2 2 1\na c #FF0000\nb c None\nab\nba\n", 2, 2, {kRed, none, none, kRed}, "2.0"},
      {"the line form with comment lines, blank keys and no last line end",
       "! XPM2\n! a comment\n2 1 2 1\n  c red\n. c blue\n .", 2, 1, {kRed, Rgb(0, 0, 255)}, "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TKQBitmapXPMImage> r;
    ASSERT_NO_THROW(r = Load(c.File));
    // Checked before the pixels because text not recognised as XPM also loads without throwing, so
    // the absence of an exception proves nothing by itself.
    ASSERT_TRUE(r->FormatAccepted());
    EXPECT_EQ(r->Width(), c.Width);
    EXPECT_EQ(r->Height(), c.Height);
    EXPECT_EQ(Describe(AllPixels(*r)), Describe(c.Pixels));
    EXPECT_EQ(r->DataFormatDesc().Version(), c.Version);
    EXPECT_TRUE(r->LoadErrors().empty());
  }
}

TEST(XpmReader, ValuesStringFields) {
  auto r = Load(Xpm("2 1 2 1 7 9 XPMEXT", {"a c red", "b c None", "ab"}));
  EXPECT_EQ(r->ImageWidth(), 2);
  EXPECT_EQ(r->ImageHeight(), 1);
  EXPECT_EQ(r->ColorCount(), 2);
  EXPECT_EQ(r->CharsPerPixel(), 1);
  EXPECT_EQ(r->HotSpotX(), 7);
  EXPECT_EQ(r->HotSpotY(), 9);
  EXPECT_TRUE(r->HasExtensions());
  EXPECT_TRUE(r->ImageDescription().HasAlpha());
  ASSERT_EQ(r->ColorTable().Count(), 2);
  EXPECT_EQ(r->ColorTable().IndexOfName("b"), 1);
  // Keys are case-sensitive, unlike colour names; -1 is the answer for a key that is not there.
  EXPECT_EQ(r->ColorTable().IndexOfName("B"), -1);

  r = Load(Xpm("1 1 1 1", {"a c red", "a"}));
  EXPECT_EQ(r->HotSpotX(), -1);
  EXPECT_FALSE(r->HasExtensions());
  EXPECT_FALSE(r->ImageDescription().HasAlpha());
}

TEST(XpmReader, UndefinedKeysTakeTheFirstColourWithOneErrorEach) {
  auto r = Load(Xpm("4 2 2 1", {"a c red", "b c blue", "axxb", "yxba"}));
  // x occurs three times over the two rows and is reported once. Unknown pixels take red, the
  // colour of the first definition.
  EXPECT_EQ(Describe(AllPixels(*r)), Describe({kRed, kRed, kRed, Rgb(0, 0, 255), kRed, kRed, Rgb(0, 0, 255), kRed}));
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{"Clé de pixel non définie : \"x\"",
                                                        "Clé de pixel non définie : \"y\""}));
  // Longer keys go through the colour table itself.
  r = Load(Xpm("3 1 1 3", {"abc c red", "abcxyzxyz"}));
  EXPECT_EQ(Describe(AllPixels(*r)), Describe({kRed, kRed, kRed}));
  EXPECT_EQ(r->LoadErrors(), std::vector<std::string>{"Clé de pixel non définie : \"xyz\""});
  // A picture of nothing but unknown keys names only the first hundred.
  std::string row;
  // Builds the keys 000 to 999, none of them the defined "---", so a thousand distinct keys are
  // unknown and the cap on messages has to act.
  for (int i = 0; i < 1000; ++i) row += Format("%03d", i);
  r = Load(Xpm("1000 1 1 3", {"--- c red", row}));
  EXPECT_EQ(r->LoadErrors().size(), 100u);
}

TEST(XpmReader, NotAnXpmFileIsSilentlyNotDecoded) {
  // These fail at the opening signature: it is cut short, has text after it on its line, carries
  // another number or belongs to another format. Once the signature is accepted, a missing values
  // string throws a "header" failure instead, as in Errors.
  for (const char* file : {"", "/* XPM", "/* XPM */x\n\"1 1 1 1\"", "! XPM3\n1 1 1 1\n", "XPM\n", "\x89PNG\r\n"}) {
    SCOPED_TRACE(file);
    std::unique_ptr<TKQBitmapXPMImage> r;
    ASSERT_NO_THROW(r = Load(file));
    EXPECT_FALSE(r->FormatAccepted());
  }
}

// ---------------------------------------------------------------- errors

struct TErrorCase {
  const char* Name;
  std::string File;
  const char* Kind;
  std::string Message;
};

void ExpectFailures(const std::vector<TErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto start = std::chrono::steady_clock::now();
    const TFailure f = LoadFailure(c.File);
    EXPECT_EQ(f.Kind, c.Kind);
    EXPECT_EQ(f.Message, c.Message);
    // The limit catches a reader that loops over an announced count or keeps rescanning its input:
    // some cases announce 2^31 - 1 rows or colours in a file of a few dozen bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(XpmReader, Errors) {
  // The kind tells where reading failed: "header" when the values string is missing or has stray
  // trailing fields, "data" when a count, definition or row is wrong, and "general" for
  // hexadecimal errors. With three colours announced and two defined, the row "a" sits in the
  // place of the third definition.
  ExpectFailures({
      {"extra fields without XPMEXT", Xpm("1 1 1 1 foo", {"a c red", "a"}), "header", kInvalidHeader},
      {"a hot spot missing its y", Xpm("1 1 1 1 5 XPMEXT", {"a c red", "a"}), "header", kInvalidHeader},
      {"no values string", "/* XPM */\nstatic char *x[] = {\n};\n", "header", kInvalidHeader},
      {"unknown colour type", Xpm("1 1 1 1", {"a x red", "a"}), "data", kInvalidXPM},
      {"definition without a type", Xpm("1 1 1 1", {"a", "a"}), "data", kInvalidXPM},
      {"HSV value", Xpm("1 1 1 1", {"a c %120 50 50", "a"}), "data", kInvalidXPM},
      {"bad hexadecimal digit", Xpm("1 1 1 1", {"a c #GG0000", "a"}), "general",
       "Wrong character (G) in hexadecimal number"},
      {"too many hexadecimal digits", Xpm("1 1 1 1", {"a c #1234567890ABCDEF", "a"}), "general",
       "Too many bytes for color (1234567890ABCDEF)"},
      {"zero colours", Xpm("1 1 0 1", {"a"}), "data", kInvalidXPM},
      {"zero characters per pixel", Xpm("1 1 1 0", {"a c red", "a"}), "data", kInvalidXPM},
      {"a number missing", Xpm("1 1 1", {"a c red", "a"}), "data", kInvalidXPM},
      {"fewer definitions than announced", Xpm("1 1 3 1", {"a c red", "b c blue", "a"}), "data", kInvalidXPM},
      {"fewer rows than announced", Xpm("1 3 1 1", {"a c red", "a", "a"}), "data", kInvalidXPM},
      {"ending inside a row", "/* XPM */\nstatic char *x[] = {\n\"3 1 1 1\",\n\"a c red\",\n\"aa", "data",
       kInvalidXPM},
      {"the line form ending early", "! XPM2\n2 2 1 1\na c red\naa\n", "data", kInvalidXPM},
  });
}

// ---------------------------------------------------------------- bad input

TEST(XpmBadInput, UnclosedComments) {
  // A mebibyte of asterisks, any of which might begin the closing mark. A search restarted at each
  // of them would take quadratic time and run into the limit in ExpectFailures. Before the values
  // string the failure is "header", after it "data".
  const std::string open = "/* never closed " + std::string(1 << 20, '*');
  ExpectFailures({
      {"before the values", "/* XPM */\n" + open, "header", kInvalidHeader},
      {"among the definitions", "/* XPM */\nstatic char *x[] = {\n\"1 1 2 1\",\n\"a c red\",\n" + open, "data",
       kInvalidXPM},
      {"before the rows", "/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a c red\",\n" + open, "data",
       kInvalidXPM},
      {"a slash that starts no comment", "/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n/" + std::string(1000, '/'),
       "data", kInvalidXPM},
  });
}

TEST(XpmBadInput, WidthZeroWithHugeHeight) {
  // 0 × 2147483647 is 0, so a check of the pixel count alone would let the picture through to a
  // loop over all those rows. 99999999999 does not fit a 32-bit integer and fails with the general
  // XPM message, not the one for dimensions.
  ExpectFailures({
      {"width 0", Xpm("0 2147483647 1 1", {"a c red"}), "data",
       DataMessage("Dimension de l'image Invalides : 0x2147483647")},
      {"height 0", Xpm("5 0 1 1", {"a c red"}), "data", DataMessage("Dimension de l'image Invalides : 5x0")},
      {"huge width and height", Xpm("99999999999 99999999999 1 1", {"a c red", "a"}), "data", kInvalidXPM},
  });
}

TEST(XpmBadInput, MoreCharactersPerPixelThanTheRowHolds) {
  // Two keys of five need 10 characters where the row has 5; "ab c red" is 8 characters, one less
  // than its key of 9. 2147483647 is the largest signed 32-bit integer, so adding to such a key
  // length in that type would overflow.
  ExpectFailures({
      {"two keys of five in a row of five", Xpm("2 1 1 5", {"abcde c red", "abcde"}), "data", kInvalidXPM},
      {"a definition shorter than its key", Xpm("1 1 1 9", {"ab c red", "abcdefghi"}), "data", kInvalidXPM},
      {"2^31-1 characters per pixel", Xpm("1 1 1 2147483647", {"a c red", "a"}), "data", kInvalidXPM},
  });
}

TEST(XpmBadInput, RowShorterThanTheWidth) {
  // A row must hold at least width × characters per pixel: the third case needs 2 × 2 = 4 and has
  // 3. Longer rows pass, as the decoding cases show.
  ExpectFailures({
      {"second row short", Xpm("3 2 1 1", {"a c red", "aaa", "aa"}), "data", kInvalidXPM},
      {"empty row", Xpm("3 1 1 1", {"a c red", ""}), "data", kInvalidXPM},
      {"two-character keys, half a key short", Xpm("2 1 1 2", {"aa c red", "aaa"}), "data", kInvalidXPM},
  });
}

TEST(XpmBadInput, ColourCountFarBeyondTheFile) {
  // Some twenty bytes follow the values string, so 40 definitions cannot fit in them. A table
  // sized from the announced 2147483647 would ask for gigabytes before the first definition was
  // read.
  ExpectFailures({
      {"2^31-1 colours", Xpm("1 1 2147483647 1", {"a c red", "a"}), "data", kInvalidXPM},
      {"more colours than bytes left", Xpm("1 1 40 1", {"a c red", "a"}), "data", kInvalidXPM},
  });
}

// ---------------------------------------------------------------- other tools' files

// The keys and colour values of a pixmap written by ImageMagick or netpbm (one quoted string per
// line), and the key of every pixel.
struct TParsedXpm {
  int32_t Width = 0, Height = 0, CharsPerPixel = 0;
  // Maps a key to the colour text as written, such as "#FF0000" or "None", not to a decoded
  // colour.
  std::map<std::string, std::string> Values;
  std::vector<std::string> PixelKeys;
};
// Works apart from the reader under test, so that a mistake in the reader is not repeated in the
// expectation. It relies on one quoted string to a line, which some hand-made cases above do not
// keep.
TParsedXpm ParseToolXpm(const std::string& text) {
  std::vector<std::string> strings;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find('"'), b = line.rfind('"');
    if (a != std::string::npos && b > a) strings.push_back(line.substr(a + 1, b - a - 1));
  }
  TParsedXpm p;
  if (strings.empty()) return p;
  int32_t colors = 0;
  std::istringstream(strings[0]) >> p.Width >> p.Height >> colors >> p.CharsPerPixel;
  for (int32_t i = 1; i <= colors && i < int32_t(strings.size()); ++i) {
    const std::string& d = strings[size_t(i)];
    // The key is cut by length since it may itself be a blank, and the value is what follows the
    // last blank: ". c #FF0000" with one character per pixel gives "." and "#FF0000".
    p.Values[d.substr(0, size_t(p.CharsPerPixel))] = d.substr(d.rfind(' ') + 1);
  }
  for (size_t i = size_t(colors) + 1; i < strings.size() && int32_t(i) <= colors + p.Height; ++i)
    for (int32_t x = 0; x < p.Width; ++x)
      p.PixelKeys.push_back(strings[i].substr(size_t(x * p.CharsPerPixel), size_t(p.CharsPerPixel)));
  return p;
}

// A w × h picture of seeded random picks from a palette of `colors` random colours, one of them
// transparent, and the named colours below, as a PAM file.
void WriteSource(const std::string& name, int w, int h, int colors) {
  std::mt19937 rng(99);
  // 190,190,190 is X11's "gray", so that a tool can write that name; the last entry is the
  // transparent one. These eight stay in the palette even if colors is smaller.
  std::vector<std::array<uint8_t, 4>> palette = {{255, 0, 0, 255},   {0, 0, 255, 255},   {0, 0, 0, 255},
                                                 {255, 255, 255, 255}, {0, 255, 0, 255}, {0, 0, 128, 255},
                                                 {190, 190, 190, 255}, {0, 0, 0, 0}};
  while (int(palette.size()) < colors)
    palette.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255});
  std::string data = Format("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h);
  for (int i = 0; i < w * h; ++i) {
    // The first pixels take the palette entries in order, and later ones are drawn at random. Of
    // the 23 × 11 = 253 pixels used below, the first 40 use up a palette of 40, while a palette of
    // 300 contributes entries 0 to 252.
    const auto& c = palette[size_t(i < int(palette.size()) ? i : int(rng() % palette.size()))];
    data.append(reinterpret_cast<const char*>(c.data()), 4);
  }
  TTestTempDir::WriteFile(name, data);
}

struct TToolCase {
  // More than a label: a name containing "names" makes ExpectToolFilesMatch demand that the tool
  // wrote at least one colour name.
  const char* Name;
  // Shell command writing $OUT from $SRC (a picture of the given colour count).
  const char* Command;
  int Colors;
  int32_t CharsPerPixel;
};

// The names the tools write for the source's named colours, and the colour the XPM format's name
// table gives each (not X11's: "green" is 0,128,0 and "gray" 192,192,192 there).
TKQColor ExpectedNamedColor(const std::string& name) {
  static const std::map<std::string, TKQColor> names = {
      {"none", clrTransparent},        {"black", Rgba(0, 0, 0, 255)},       {"white", Rgba(255, 255, 255, 255)},
      {"red", Rgba(255, 0, 0, 255)},   {"blue", Rgba(0, 0, 255, 255)},     {"navy", Rgba(0, 0, 128, 255)},
      {"green", Rgba(0, 128, 0, 255)}, {"gray", Rgba(192, 192, 192, 255)}, {"lime", Rgba(0, 255, 0, 255)},
  };
  const auto it = names.find(AsciiLower(name));
  // An unknown name fails the test but still returns a colour, so the caller can go on with the
  // remaining pixels.
  if (it == names.end()) ADD_FAILURE() << "the tool wrote a name this test does not know: " << name;
  return it == names.end() ? clrTransparent : it->second;
}

// Each case's file is written by its tool and compared, pixel by pixel, with ImageMagick's decode
// (hexadecimal values) or with the name table above.
void ExpectToolFilesMatch(const std::vector<TToolCase>& cases) {
  TTestTempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir.File("src" + std::to_string(index) + ".pam");
    const std::string file = dir.File("out" + std::to_string(index++) + ".xpm");
    WriteSource(src, 23, 11, c.Colors);
    ASSERT_TRUE(ToolWorks(Format("SRC=%s; OUT=%s; %s", ShellQuote(src), ShellQuote(file), c.Command)))
        << c.Command;
    const std::string text = TTestTempDir::ReadFile(file);
    const TParsedXpm parsed = ParseToolXpm(text);
    ASSERT_EQ(parsed.CharsPerPixel, c.CharsPerPixel);
    ASSERT_EQ(parsed.PixelKeys.size(), 23u * 11u);
    const std::string decoded = CaptureOutput("convert " + ShellQuote(file) + " -depth 16 -endian MSB rgba:-");
    ASSERT_EQ(decoded.size(), 23u * 11u * 8u);

    TKQBitmap picture;
    ASSERT_NO_THROW(picture.LoadFromFile(file));
    ASSERT_EQ(picture.Width(), 23);
    ASSERT_EQ(picture.Height(), 11);
    bool sawName = false, sawHex = false;
    int mismatches = 0;
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 23; ++x) {
        const std::string& value = parsed.Values.at(parsed.PixelKeys[size_t(y * 23 + x)]);
        TKQColor want;
        if (value[0] == '#') {
          // Hexadecimal: the first two digits of each component, which ImageMagick's 16-bit
          // decode holds in its high byte.
          const uint8_t* e = reinterpret_cast<const uint8_t*>(decoded.data()) + (y * 23 + x) * 8;
          // Bytes 0, 2 and 4 are the high bytes of red, green and blue: #12345678ABCD decodes to
          // 12 34 56 78 AB CD and gives 12, 56, AB. Alpha is 255 because a hexadecimal value
          // carries none.
          want = Rgba(e[0], e[2], e[4], 255);
          sawHex = true;
        } else {
          want = ExpectedNamedColor(value);
          sawName = true;
        }
        const TKQColor p = picture.GetPixel(x, y);
        // The first three mismatches are printed and the rest only counted; the test has failed by
        // then, and a line for each of 253 pixels would bury the cause.
        if (p != want && mismatches++ < 3)
          ADD_FAILURE() << "(" << x << ", " << y << ") value " << value << " ours " << Describe({p}) << " expected "
                        << Describe({want});
      }
    // Without this a case could pass on names alone and never be compared with ImageMagick's
    // decode.
    EXPECT_TRUE(sawHex);
    if (std::string(c.Name).find("names") != std::string::npos) {
      EXPECT_TRUE(sawName);
    }
  }
}

TEST(XpmInterop, FilesOfImageMagickMatchItsDecode) {
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed (scripts/setup-deps.sh)";
  // The 300-colour palette fills the 253 pixels with different entries, more than single printable
  // characters can tell apart, hence keys of two. At depth 4 both digits of a component are the
  // same, which sed folds: #FF8800 becomes #F80.
  ExpectToolFilesMatch({
      {"one character, names, None and #RRGGBB", "convert $SRC $OUT", 40, 1},
      {"two characters", "convert $SRC $OUT", 300, 2},
      {"16-bit #RRRRGGGGBBBB", "convert $SRC -depth 16 $OUT", 60, 1},
      // ImageMagick reads #RGB but writes #RRGGBB: the 4-bit file gets its repeated digits folded.
      {"#RGB", "convert $SRC -depth 4 xpm:- | sed -E 's/#(.)\\1(.)\\2(.)\\3\"/#\\1\\2\\3\"/' > $OUT", 40, 1},
  });
}

TEST(XpmInterop, FilesOfNetpbmMatchImageMagicksDecode) {
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed (scripts/setup-deps.sh)";
  if (!ToolWorks("command -v ppmtoxpm")) GTEST_SKIP() << "netpbm's ppmtoxpm is not installed (scripts/setup-deps.sh)";
  // PPM carries no alpha, so the transparent entry reaches ppmtoxpm as an opaque colour and the
  // file needs no "None".
  ExpectToolFilesMatch({{"netpbm ppmtoxpm, names and #RRGGBB", "convert $SRC -alpha off ppm:- | ppmtoxpm > $OUT", 40, 1}});
}

} // namespace
