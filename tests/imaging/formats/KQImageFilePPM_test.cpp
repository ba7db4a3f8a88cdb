/*
 * Builds small Netpbm and float map files, mostly as strings in memory, loads them through
 * TKQBitmapPPMImage and compares pixels, header fields and failure messages with written-out
 * expectations. Table-driven cases go through Load when decoding should succeed and through
 * LoadFailure when it should throw, with DataMessage adding the wrapper that data failures carry.
 * The last test has netpbm and ImageMagick write files into a temporary directory and holds the
 * reader's result against ImageMagick's own 16-bit decode. That test is skipped where the tools
 * are not installed; the others need no external program.
 */
#include "KQImageFilePPM.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CeilingGuard.h"
#include "ReaderTesting.h"
#include "ExternalTools.h"
#include "KQBitmap.h"
#include "KQSystem.h"
#include "TestTempDir.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace {

// ---------------------------------------------------------------- helpers

std::unique_ptr<TKQBitmapPPMImage> Load(const std::string& bytes) { return LoadReaderFromBytes<TKQBitmapPPMImage>(bytes); }

using TFailure = TLoadFailure;
TFailure LoadFailure(const std::string& bytes) { return LoadFailureOf<TKQBitmapPPMImage>(bytes); }

// Failures of kind "data" arrive wrapped in this text, while those of kind "general" are compared
// without it. A case that pairs the wrong kind with this helper therefore fails on the message as
// well.
std::string DataMessage(const std::string& msg) {
  return "Erreur lors du chargement du fichier : \r\nau format Portable PixMap - Netpbm format\r\nMessage : " + msg;
}

const std::string kDataEnded = "Fin prématurée des données de l'image";
// The offending word follows the colon. When the input ends before any word begins, nothing
// follows it, which is why EndlessComments compares with this constant alone.
const std::string kInvalidNumber = "Lecture d'un nombre invalide : ";

// Takes integers instead of a string literal because a literal converted to std::string stops at
// its first zero byte, and rasters are full of zeros. Each value is cut to its low 8 bits.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(uint8_t(b)));
  return s;
}
// Writes the four bytes of the float's bit pattern by shifting, so the result does not depend on
// the byte order of the machine running the test. 0.5f is 0x3F000000: big-endian gives 3F 00 00
// 00, little-endian 00 00 00 3F.
std::string F32(float f, bool bigEndian) {
  const uint32_t v = std::bit_cast<uint32_t>(f);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint8_t(v >> (bigEndian ? 24 - 8 * i : 8 * i)));
  return s;
}
std::string F32LE(float f) { return F32(f, false); }
std::string F32BE(float f) { return F32(f, true); }
// Names a float by its exact bits, for the rounding cases where a decimal literal would hide which
// neighbouring value is meant.
float FloatOfBits(uint32_t bits) { return std::bit_cast<float>(bits); }

constexpr TKQColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }
constexpr TKQColor Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return TKQColor::Create(r, g, b, a); }
constexpr TKQColor Grey(uint8_t v) { return Rgb(v, v, v); }
// White and black as the tables below use them. In P1 and P4 a 0 bit is W and a 1 bit is K,
// whereas P7 BLACKANDWHITE has it the other way round.
const TKQColor W = Grey(255), K = Grey(0);

// Collects the rows in the order of their index, so expected pixel lists are written top row first
// whatever row order the file has.
std::vector<TKQColor> AllPixels(const TKQCustomBitmap& b) {
  std::vector<TKQColor> out;
  for (int32_t y = 0; y < b.Height(); ++y) out.insert(out.end(), b.GetScanLine(y), b.GetScanLine(y) + b.Width());
  return out;
}

// Turns pixels into text so that a failed comparison prints readable channel values, and so that
// lists of different length can be compared in one expectation.
std::string Describe(const std::vector<TKQColor>& pixels) {
  std::string s;
  for (const TKQColor& c : pixels)
    s += Format("(%d,%d,%d,%d)", int(c.Red), int(c.Green), int(c.Blue), int(c.Alpha));
  return s;
}

// ---------------------------------------------------------------- descriptor

// The descriptor itself: ReaderDescriptions_test.cpp.
TEST(PpmReader, RegisteredForItsExtensions) {
  // The mixed case of the names checks that the lookup ignores case. Comparing addresses proves
  // that one and the same class description serves all six extensions.
  for (const char* name : {"a.pbm", "a.PGM", "a.pnm", "a.ppm", "a.pam", "a.pfm"})
    EXPECT_EQ(&GetImageFileFormats().FindFromFileName(name), &TKQBitmapPPMImage::ClassType()) << name;
}

// ---------------------------------------------------------------- decoding

struct TDecodeCase {
  const char* Name;
  std::string File;
  int32_t Width, Height;
  std::vector<TKQColor> Pixels;
  // The digit of the magic number for P1 to P7. Both float map kinds, Pf and PF, report "8", since
  // they have no digit of their own.
  const char* Version;
  // Bits of a whole pixel as stored, not as decoded: P6 with 16-bit samples gives 48, PF with
  // three floats gives 96. Integer maps with a maximum up to 255 count 8 bits a sample, even when
  // the maximum is 1 or 15; only P1 and P4 count 1.
  int32_t BitsPerPixel;
};

// Integer samples are clamped to 0..maximum and scaled as v * 255 / maximum, rounded down: 7 of 15
// gives 119, 50 of 100 gives 127, 0x8000 of 65535 gives 127. Float samples are rounded to nearest
// instead, so 0.5 * 255 = 127.5 gives 128 and 0.25 * 255 = 63.75 gives 64. A new case has to
// follow the rule of its kind.
TEST(PpmReader, DecodesEveryTypeByTheRules) {
  const std::string pamRgbaHeader = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  // In the P4 case 10 pixels take two bytes a row: 0xB0 is 10110000, giving K W K K W W W W, and
  // the top two bits of 0x40 give W K; the other six bits are padding. In the compact P1 case the
  // digits 0 1 0 1 2 0 give W K W K K W, the comment in between being skipped.
  const TDecodeCase cases[] = {
      {"P1 with separated samples", "P1\n2 1\n0 1\n", 2, 1, {W, K}, "1", 1},
      // Netpbm writes plain bitmaps without blanks between the samples; any other digit is black.
      {"P1 compact, with comments and other digits", "P1\n3 2\n01# note\n0\n120", 3, 2, {W, K, W, K, K, W}, "1", 1},
      {"comment line between width and height", "P2\n2\n# a comment\n1\n255\n0 255\n", 2, 1, {K, W}, "2", 8},
      {"P2 scaled from maximum 15", "P2 2 1 15\n15 7\n", 2, 1, {W, Grey(119)}, "2", 8},
      {"P2 samples outside 0..maximum are clamped", "P2 3 1 100\n150 -3 +50\n", 3, 1, {W, K, Grey(127)}, "2", 8},
      // The last sample ends with the data, without a blank after it.
      {"P3 at maximum 255", "P3\n1 1\n255\n10 20 30", 1, 1, {Rgb(10, 20, 30)}, "3", 24},
      {"P3 at maximum 1", "P3 2 1 1\n1 0 1 0 1 0\n", 2, 1, {Rgb(255, 0, 255), Rgb(0, 255, 0)}, "3", 24},
      {"P4 rows padded to bytes, most significant bit first",
       "P4\n10 2\n" + Bytes({0xB0, 0x40, 0xFF, 0xFF}), 10, 2,
       {K, W, K, K, W, W, W, W, W, K, K, K, K, K, K, K, K, K, K, K}, "4", 1},
      {"P5 16-bit", "P5 1 1 65535\n" + Bytes({0xFF, 0x00}), 1, 1, {Grey(254)}, "5", 16},
      // The raster starts right after the one blank that ends the header, whatever its bytes.
      {"P5 raster beginning with blank bytes", "P5\n4 1\n255\n" + Bytes({10, 32, 9, 13}), 4, 1,
       {Grey(10), Grey(32), Grey(9), Grey(13)}, "5", 8},
      {"P5 8-bit from maximum 15", "P5 3 1 15\n" + Bytes({15, 7, 20}), 3, 1, {W, Grey(119), W}, "5", 8},
      {"P6 8-bit", "P6 1 1 255\n" + Bytes({10, 20, 30}), 1, 1, {Rgb(10, 20, 30)}, "6", 24},
      {"P6 16-bit at maximum 65535",
       "P6 2 1 65535\n" + Bytes({0xFF, 0xFF, 0x80, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}), 2, 1,
       {Rgb(255, 127, 0), Rgb(18, 86, 154)}, "6", 48},
      {"P6 16-bit at maximum 1000", "P6 1 1 1000\n" + Bytes({0x03, 0xE8, 0x01, 0xF4, 0x07, 0xD0}), 1, 1,
       {Rgb(255, 127, 255)}, "6", 48},
      {"Pf little-endian", "Pf\n1 1\n-1.0\n" + F32LE(0.5f), 1, 1, {Grey(128)}, "8", 32},
      {"PF big-endian", "PF\n1 1\n1.0\n" + F32BE(0.25f) + F32BE(1.0f) + F32BE(0.0f), 1, 1, {Rgb(64, 255, 0)}, "8",
       96},
      {"float map stores its bottom row first", "Pf 1 2 -1\n" + F32LE(0.0f) + F32LE(1.0f), 1, 2, {W, K}, "8", 32},
      // × 255 in single precision, halves to even: these two land exactly on 126.5 and 2.5.
      {"float samples rounded half to even in single precision",
       "Pf 2 1 -1\n" + F32LE(FloatOfBits(0x3efdfdfe)) + F32LE(FloatOfBits(0x3c20a0a1)), 2, 1,
       {Grey(126), Grey(2)}, "8", 32},
      {"float samples clamped", "Pf 4 1 -1\n" + F32LE(2.0f) + F32LE(-0.5f) + F32LE(0.001f) + F32LE(3e38f), 4, 1,
       {W, K, K, W}, "8", 32},
      {"a scale that is no number reads little-endian", "Pf 1 1 abc\n" + F32LE(1.0f), 1, 1, {W}, "8", 32},
      {"P7 RGB_ALPHA", pamRgbaHeader + Bytes({255, 0, 0, 128}), 1, 1, {Rgba(255, 0, 0, 128)}, "7", 32},
      {"P7 GRAYSCALE_ALPHA 16-bit",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
           Bytes({0xFF, 0xFF, 0x80, 0x00}),
       1, 1, {Rgba(255, 255, 255, 127)}, "7", 32},
      {"P7 BLACKANDWHITE (0 is black)",
       "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" + Bytes({0, 1}), 2, 1, {K, W},
       "7", 8},
      {"P7 BLACKANDWHITE_ALPHA",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n" + Bytes({1, 0}), 1, 1,
       {Rgba(255, 255, 255, 0)}, "7", 16},
      {"P7 GRAYSCALE at maximum 15 with comments",
       "P7\n# one\nWIDTH 2\nHEIGHT 1 # two\nDEPTH 1\nMAXVAL 15\nTUPLTYPE GRAYSCALE\n#three\nENDHDR\n" +
           Bytes({15, 7}),
       2, 1, {W, Grey(119)}, "7", 8},
      {"P7 RGB 16-bit", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n" +
                            Bytes({0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00}),
       1, 1, {Rgb(255, 0, 127)}, "7", 48},
      {"P7 without tuple type, depth 1", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + Bytes({77}), 1, 1,
       {Grey(77)}, "7", 8},
      {"P7 without tuple type, depth 2", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n" + Bytes({77, 5}), 1,
       1, {Rgba(77, 77, 77, 5)}, "7", 16},
      {"P7 without tuple type, depth 3", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + Bytes({1, 2, 3}),
       1, 1, {Rgb(1, 2, 3)}, "7", 24},
      {"P7 without tuple type, depth 4",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n" + Bytes({1, 2, 3, 4}), 1, 1, {Rgba(1, 2, 3, 4)}, "7",
       32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TKQBitmapPPMImage> r;
    // ASSERT, because r stays null when loading throws and the lines below dereference it.
    ASSERT_NO_THROW(r = Load(c.File));
    // A file whose magic is refused does not throw but leaves a small blank picture, so acceptance
    // is checked before the size and pixels are judged.
    ASSERT_TRUE(r->FormatAccepted());
    EXPECT_EQ(r->Width(), c.Width);
    EXPECT_EQ(r->Height(), c.Height);
    EXPECT_EQ(Describe(AllPixels(*r)), Describe(c.Pixels));
    EXPECT_EQ(r->DataFormatDesc().Version(), c.Version);
    EXPECT_EQ(r->BitsPerPixel(), c.BitsPerPixel);
    // Decoding may finish and still note problems; a well-formed file must leave none.
    EXPECT_TRUE(r->LoadErrors().empty());
  }
}

TEST(PpmReader, HeaderFieldsAndDescription) {
  // Three floats of four bytes make 12 bytes a pixel, hence 3 * 2 * 12 zeros. The scale 1.0 is
  // positive, which marks the samples as big-endian.
  auto r = Load("PF\n3 2\n1.0\n" + std::string(3 * 2 * 12, '\0'));
  EXPECT_EQ(r->ImageType(), 'F');
  EXPECT_TRUE(r->Binary());
  EXPECT_TRUE(r->BigEndian());
  EXPECT_EQ(r->ImageDescription().Width(), 3);
  EXPECT_EQ(r->ImageDescription().Height(), 2);
  EXPECT_EQ(r->ImageDescription().BitsPerPixel(), 96);

  r = Load("P2 1 1 15\n3\n");
  EXPECT_FALSE(r->Binary());
  // The reader keeps the maximum the file states, although the samples it hands out are already
  // scaled to 0..255.
  EXPECT_EQ(r->MaxValue(), 15);
  // Grey maps describe themselves with their grey ramp.
  ASSERT_EQ(r->ImageDescription().PaletteCount(), 256);
  // The ramp covers the decoded range 0..255, not the file's range 0..15, so entry 200 exists and
  // is grey 200. The assertion on the count comes first because the index would otherwise run
  // outside the table.
  EXPECT_EQ(r->ImageDescription().PaletteEntries()[200], Grey(200));

  r = Load("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" + Bytes({1, 2}));
  EXPECT_EQ(r->Depth(), 2);
  EXPECT_EQ(r->TupleType(), "GRAYSCALE_ALPHA");
  EXPECT_EQ(r->TupleKind(), ptkGrayscaleAlpha);
  EXPECT_TRUE(r->ImageDescription().HasAlpha());
}

TEST(PpmReader, WrongMagicIsSilentlyNotDecoded) {
  // Covers input too short for a magic, digits outside 1 to 7, a lower-case p, a wrong first
  // letter, and a magic not followed by a blank. A bare "P6" belongs here, while "P6" plus a line
  // end counts as recognised and fails later with an exception, as EndlessComments shows.
  for (const std::string& file : {std::string(""), std::string("P"), std::string("P6"), std::string("P8\n1 1 1\n"),
                                  std::string("p6\n1 1 255\n"), std::string("P6x1 1 255\n"), std::string("Q6 1 1 255\n"),
                                  std::string("P0 1 1 1\n"), std::string("BM6 1 1\n")}) {
    SCOPED_TRACE(file);
    std::unique_ptr<TKQBitmapPPMImage> r;
    ASSERT_NO_THROW(r = Load(file));
    EXPECT_FALSE(r->FormatAccepted());
    // A refused reader holds a picture of a single pixel, not an empty one.
    EXPECT_EQ(r->Width() * r->Height(), 1);
  }
}

// ---------------------------------------------------------------- header errors

struct TErrorCase {
  const char* Name;
  std::string File;
  // "data" for contents the format does not allow or that end early, "general" for a word that
  // does not parse as a number and for lack of memory.
  const char* Kind;
  std::string Message;
};

// Uses EXPECT throughout, so one wrong message does not keep the remaining cases from running; the
// trace names the case that failed.
void ExpectFailures(const std::vector<TErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFailure f = LoadFailure(c.File);
    EXPECT_EQ(f.Kind, c.Kind);
    EXPECT_EQ(f.Message, c.Message);
  }
}

TEST(PpmReader, HeaderErrors) {
  // Supplies the first two header lines, so a case built on it goes wrong at DEPTH or later.
  const std::string pam = "P7\nWIDTH 2\nHEIGHT 2\n";
  const std::string p = "Portable Arbitrary Map : ";
  // P7 header lines must come in the fixed order WIDTH, HEIGHT, DEPTH, MAXVAL, and the message
  // names the keyword expected at that place, not the word found: a file starting with HEIGHT is
  // told that WIDTH is invalid. A line starting with TUPLETYPE is reported under that spelling,
  // while FOO in the same place is reported as a wrong ENDHDR. The size message prints width, an
  // x, then height, so "0x5" is width 0 and height 5, not a hexadecimal number.
  ExpectFailures({
      {"a word where a number belongs", "P2\n2 x 255\n", "general", kInvalidNumber + "x"},
      {"a number with trailing letters", "P5 2 2 255abc\n", "general", kInvalidNumber + "255abc"},
      {"width 0", "P5 0 5 255\n", "data", DataMessage("Dimension de l'image Invalides : 0x5")},
      {"negative height", "P6 3 -1 255\n", "data", DataMessage("Dimension de l'image Invalides : 3x-1")},
      {"float map of width 0", "PF 0 1 1.0\n", "data", DataMessage("Dimension de l'image Invalides : 0x1")},
      {"P7 starting with HEIGHT", "P7\nHEIGHT 2\nWIDTH 2\n", "data", DataMessage(p + "En-tête \"WIDTH\" invalide")},
      {"P7 HEIGHT missing", "P7\nWIDTH 2\nDEPTH 1\n", "data", DataMessage(p + "En-tête \"HEIGHT\" invalide")},
      {"P7 DEPTH missing", pam + "MAXVAL 255\n", "data", DataMessage(p + "En-tête \"DEPTH\" invalide")},
      {"P7 MAXVAL missing", pam + "DEPTH 1\nTUPLTYPE GRAYSCALE\n", "data",
       DataMessage(p + "En-tête \"MAXVAL\" invalide")},
      {"P7 misspelt TUPLTYPE", pam + "DEPTH 1\nMAXVAL 255\nTUPLETYPE GRAYSCALE\nENDHDR\n", "data",
       DataMessage(p + "En-tête \"TUPLETYPE\" invalide")},
      {"P7 ENDHDR misspelt after TUPLTYPE", pam + "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nEND\n", "data",
       DataMessage(p + "En-tête \"ENDHDR\" invalide")},
      // The tuple type line is optional: what stands in its place is a missing ENDHDR.
      {"P7 ENDHDR missing, no TUPLTYPE", pam + "DEPTH 1\nMAXVAL 255\nFOO\n", "data",
       DataMessage(p + "En-tête \"ENDHDR\" invalide")},
      {"P7 cut after MAXVAL", pam + "DEPTH 1\nMAXVAL 255\n", "data", DataMessage(p + "En-tête \"ENDHDR\" invalide")},
      {"P7 pixels straight after MAXVAL", pam + "DEPTH 1\nMAXVAL 255\n\x80\x81\x82\x83", "data",
       DataMessage(p + "En-tête \"ENDHDR\" invalide")},
      {"P7 unknown tuple type", pam + "DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", "data",
       DataMessage(p + "Type de tuple non supporté : CMYK")},
      {"P7 depth not fitting the tuple type", pam + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", "data",
       DataMessage(p + "Profondeur 4 incompatible avec le type de tuple \"RGB\"")},
      {"P7 depth 5 without tuple type", pam + "DEPTH 5\nMAXVAL 255\nENDHDR\n", "data",
       DataMessage(p + "Profondeur non supportée : 5")},
      {"P7 maximum above 65535", pam + "DEPTH 1\nMAXVAL 65536\nTUPLTYPE GRAYSCALE\nENDHDR\n", "data",
       DataMessage(p + "Valeur maximale non supportée : 65536")},
      {"P7 number expected", "P7\nWIDTH two\n", "general", kInvalidNumber + "two"},
  });
}

// ---------------------------------------------------------------- bad input

TEST(PpmBadInput, MaximumOfZero) {
  // A maximum below 1 is reported with the same message as a bad size, though 2 by 2 is a fine
  // size. It must be caught before decoding, since scaling divides by the maximum.
  const std::string msg = DataMessage("Dimension de l'image Invalides : 2x2");
  // The cases with maximum 0 carry a complete raster, so the maximum is their only fault and a
  // "data ended" message cannot stand in for the expected one.
  ExpectFailures({
      {"P2", "P2 2 2 0\n1 1 1 1\n", "data", msg},
      {"P5", "P5 2 2 0\n" + std::string(4, '\1'), "data", msg},
      {"P6", "P6 2 2 0\n" + std::string(12, '\1'), "data", msg},
      {"P7", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 0\nTUPLTYPE GRAYSCALE\nENDHDR\n" + std::string(4, '\1'), "data",
       msg},
      {"negative maximum", "P3 2 2 -255\n", "data", msg},
  });
}

TEST(PpmBadInput, SizesOverflowing) {
  // (2^31-1) squared times 8 bytes is about 2^65 and does not fit in 64 bits. Wrapped to a signed
  // 64-bit value it is -34359738360, which a plain "needed <= available" test would let through.
  // The expected result is the ordinary message for missing data, not a memory failure.
  ExpectFailures({
      {"P7 of 2^31-1 squared RGBA 16-bit",
       "P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
           std::string(64, '\xFF'),
       "data", DataMessage(kDataEnded)},
      {"PF of 2^31-1 squared", "PF 2147483647 2147483647 1\n" + std::string(64, '\0'), "data",
       DataMessage(kDataEnded)},
      {"P3 of 2^31-1 squared", "P3 2147483647 2147483647 255\n1 2 3\n", "data", DataMessage(kDataEnded)},
      {"P1 of 2^31-1 squared", "P1 2147483647 2147483647\n0101\n", "data", DataMessage(kDataEnded)},
  });
  // A picture the file does hold but whose pixels exceed the allocation limit is refused before
  // any pixel buffer is taken.
  // (The ceiling leaves room for the stream's window over the 1 MiB file.)
  const TFailure f = [] {
    // 1024 * 1024 pixels of four 8-bit channels take 4 MiB, twice this ceiling, while the 1 MiB
    // file fits below it. The lambda ends the guard's life before the expectations run, so they
    // are free to allocate.
    const CeilingGuard ceiling(2 << 20);
    return LoadFailure("P5 1024 1024 255\n" + std::string(1024 * 1024, '\x7F'));
  }();
  // The raster is complete here, so the failure must not be the data message of the cases above.
  EXPECT_EQ(f.Kind, "general");
  EXPECT_EQ(f.Message, "Out of Memory");
}

TEST(PpmBadInput, RastersEndingEarly) {
  const std::string ended = DataMessage(kDataEnded);
  // Each binary case misses its need by a little: P6 2 by 2 needs 12 bytes and has 11, P5 needs 4
  // and has 3, P4 of width 9 needs two bytes a row and has 3 for two rows, PF needs 12 and has 8.
  // In text rasters, running out of samples is a data failure, but a word that is no number is a
  // general one that quotes the word.
  ExpectFailures({
      {"P6 one byte short", "P6 2 2 255\n" + std::string(11, '\1'), "data", ended},
      {"P5 16-bit, odd byte count", "P5 2 1 65535\n" + Bytes({1, 2, 3}), "data", ended},
      {"P4 last row missing a byte", "P4 9 2\n" + Bytes({1, 2, 3}), "data", ended},
      {"PF one float short", "PF 1 1 1.0\n" + F32BE(0.1f) + F32BE(0.2f), "data", ended},
      {"P7 empty raster", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", "data", ended},
      {"P3 far too short", "P3 2 1 255\n1 2 3 4 5", "data", ended},
      // long enough at first sight, but a comment takes the place of the last sample
      {"P2 sample replaced by a comment", "P2 2 1 255\n1\n# a comment, not a sample\n", "data", ended},
      {"P1 bit missing", "P1 3 1\n0 #\n1", "data", ended},
      {"P1 junk where a bit belongs", "P1 2 1\n0x", "general", kInvalidNumber + "x"},
      {"P3 junk where a sample belongs", "P3 1 1 255\n1 2 three\n", "general", kInvalidNumber + "three"},
  });
}

TEST(PpmBadInput, HugeNumbersInTheHeader) {
  // 2147483648 is one more than a signed 32-bit integer holds. 4294967296 and 8589934592 are
  // multiples of 2^32 and would become 0 if merely cut to 32 bits, so the message must quote the
  // number as written. By contrast the 65536 in HeaderErrors parses as a number and is refused
  // only for its range.
  ExpectFailures({
      {"20 digits", "P6 99999999999999999999 1 255\n", "general", kInvalidNumber + "99999999999999999999"},
      {"2^31", "P5 1 2147483648 255\n", "general", kInvalidNumber + "2147483648"},
      {"maximum beyond 32 bits", "P2 1 1 4294967296\n", "general", kInvalidNumber + "4294967296"},
      {"float map width beyond 32 bits", "Pf 8589934592 1 -1\n", "general", kInvalidNumber + "8589934592"},
      {"PAM depth beyond 32 bits", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 99999999999\n", "general",
       kInvalidNumber + "99999999999"},
  });
  // One endless word: read to its end, and only its start quoted.
  const TFailure f = LoadFailure("P6 " + std::string(4 << 20, '7') + " 1 255\n");
  EXPECT_EQ(f.Kind, "general");
  // Of the four million digits only the first 256 reach the message, which keeps its size bounded
  // whatever the file holds.
  EXPECT_EQ(f.Message, kInvalidNumber + std::string(256, '7'));
}

TEST(PpmBadInput, EndlessComments) {
  std::string lines;
  // 200000 lines of 15 bytes make about 3 MB. Skipping comments by recursion would nest that many
  // calls deep here.
  for (int i = 0; i < 200000; ++i) lines += "# comment line\n";
  // Where a header number is due, the end of the data leaves an empty word and so the bare
  // "general" message. In the raster the same situation counts as missing samples and gives the
  // "data" one.
  ExpectFailures({
      {"comment lines up to the end", "P6\n" + lines, "general", kInvalidNumber},
      {"one comment without a line end", "P6 2 # " + std::string(4 << 20, 'x'), "general", kInvalidNumber},
      {"comments in a text raster up to the end", "P2 1 1 255\n" + lines, "data", DataMessage(kDataEnded)},
  });
}

TEST(PpmBadInput, FailedLoadLeavesTheBitmapAsItWas) {
  TTestTempDir dir;
  const std::string file = dir.File("short.ppm");
  // The header promises 2 * 2 * 3 = 12 bytes and only 5 follow, so the header is accepted and the
  // failure comes while reading pixels.
  TTestTempDir::WriteFile(file, "P6 2 2 255\n" + std::string(5, '\1'));
  TKQBitmap picture;
  // 3 by 1 differs from the file's 2 by 2, so a bitmap resized before the load had succeeded would
  // show up in the width below.
  picture.SetSize(3, 1);
  picture.Clear(Rgb(1, 2, 3));
  EXPECT_THROW(picture.LoadFromFile(file), EInvalidImageData);
  EXPECT_EQ(picture.Width(), 3);
  EXPECT_EQ(picture.GetPixel(2, 0), Rgb(1, 2, 3));
}

// ---------------------------------------------------------------- other tools' files

// A 13 × 7 picture of seeded random samples as a PAM file of `depth` channels.
void WriteSource(const std::string& name, int depth, const char* tupleType) {
  // The fixed seed gives the same samples in each run, and the standard defines the output of
  // mt19937 exactly, so the sources match across platforms. depth must fit tupleType, as the
  // header is written from both without a check.
  std::mt19937 rng(4321);
  std::string data = "P7\nWIDTH 13\nHEIGHT 7\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " +
                     tupleType + "\nENDHDR\n";
  // Keeps the low 8 bits of each number, one byte per sample. The width of 13 is no multiple of 8,
  // so bitmaps made from these files have padding bits at the end of each row.
  for (int i = 0; i < 13 * 7 * depth; ++i) data.push_back(char(rng() & 0xFF));
  TTestTempDir::WriteFile(name, data);
}

struct TToolCase {
  const char* Name;
  // Shell command writing $OUT; $RGB, $RGBA, $GREY and $GREYA are the sources.
  const char* Command;
  // Selects the output format where ImageMagick writes the file, and the reader when the bitmap
  // loads it by name.
  const char* Extension;
  // The file's maximum: ImageMagick's 16-bit decode is turned back into samples with it.
  int32_t MaxValue;
  // The character after the P in the magic. Comparing it with ImageType() shows that the tool
  // really wrote the plain, raw or float variant the case is about.
  char Type;
};

std::string Substitute(std::string s, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that itself contains the key is not
  // expanded again and the loop ends. The key must not be empty, since an empty one would match at
  // each new position without end.
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
  return s;
}

TEST(PpmInterop, FilesOfNetpbmAndImageMagickMatchImageMagicksDecode) {
  if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  if (!ToolWorks("pamtopnm -version")) GTEST_SKIP() << "netpbm is not installed";
  // Float maps are listed with maximum 255 because they are made from 8-bit sources; the number
  // serves the comparison below and is not a field of those files.
  const TToolCase cases[] = {
      // netpbm
      {"pbmmake gray", "pbmmake -gray 13 7 > $OUT", "pbm", 1, '4'},
      {"plain pbm (compact)", "pbmmake -gray 13 7 | pnmtoplainpnm > $OUT", "pbm", 1, '1'},
      {"pgmramp", "pgmramp -diagonal 13 7 > $OUT", "pgm", 255, '5'},
      {"pgm at maximum 15", "pamtopnm $GREY | pnmdepth 15 > $OUT", "pgm", 15, '5'},
      {"plain pgm at maximum 15", "pamtopnm $GREY | pnmdepth 15 | pnmtoplainpnm > $OUT", "pgm", 15, '2'},
      {"pgm at maximum 65535", "pamtopnm $GREY | pnmdepth 65535 > $OUT", "pgm", 65535, '5'},
      {"ppmpat", "ppmpat -gingham3 13 7 > $OUT", "ppm", 255, '6'},
      {"ppm at maximum 1", "pamtopnm $RGB | pnmdepth 1 > $OUT", "ppm", 1, '6'},
      {"plain ppm at maximum 15", "pamtopnm $RGB | pnmdepth 15 | pnmtoplainpnm > $OUT", "ppm", 15, '3'},
      {"ppm at maximum 65535", "pamtopnm $RGB | pnmdepth 65535 > $OUT", "ppm", 65535, '6'},
      {"pamtopam of a bitmap", "pbmmake -gray 13 7 | pamtopam > $OUT", "pam", 1, '7'},
      {"pamtopam of a 16-bit pixmap", "pamtopnm $RGB | pnmdepth 65535 | pamtopam > $OUT", "pam", 65535, '7'},
      {"pngtopam with alpha", "convert $RGBA png:- | pngtopam -alphapam > $OUT", "pam", 255, '7'},
      {"pamtopfm big-endian", "pamtopnm $RGB | pamtopfm -endian=big > $OUT", "pfm", 255, 'F'},
      {"pamtopfm little-endian grey", "pamtopnm $GREY | pamtopfm -endian=little > $OUT", "pfm", 255, 'f'},
      // ImageMagick, with a comment in the header
      {"IM pbm", "convert $RGB -monochrome -set comment hello $OUT", "pbm", 1, '4'},
      {"IM plain pbm", "convert $RGB -monochrome -compress none $OUT", "pbm", 1, '1'},
      {"IM pgm", "convert $GREY -set comment hello $OUT", "pgm", 255, '5'},
      {"IM plain pgm", "convert $GREY -compress none $OUT", "pgm", 255, '2'},
      {"IM pgm 16-bit", "convert $GREY -depth 16 $OUT", "pgm", 65535, '5'},
      {"IM ppm", "convert $RGB -set comment 'a longer comment' $OUT", "ppm", 255, '6'},
      {"IM plain ppm 16-bit", "convert $RGB -depth 16 -compress none $OUT", "ppm", 65535, '3'},
      {"IM ppm 16-bit", "convert $RGB -depth 16 $OUT", "ppm", 65535, '6'},
      {"IM pam RGB", "convert $RGB -set comment hello $OUT", "pam", 255, '7'},
      {"IM pam RGB_ALPHA", "convert $RGBA $OUT", "pam", 255, '7'},
      {"IM pam RGB_ALPHA 16-bit", "convert $RGBA -depth 16 $OUT", "pam", 65535, '7'},
      {"IM pam GRAYSCALE", "convert $GREY $OUT", "pam", 255, '7'},
      {"IM pam GRAYSCALE_ALPHA", "convert $GREYA $OUT", "pam", 255, '7'},
      {"IM pfm", "convert $RGB -set comment hello $OUT", "pfm", 255, 'F'},
      {"IM pfm little-endian", "convert $RGB -endian LSB $OUT", "pfm", 255, 'F'},
      {"IM pfm grey", "convert $GREY $OUT", "pfm", 255, 'f'},
  };
  TTestTempDir dir;
  const std::string rgb = dir.File("rgb.pam"), rgba = dir.File("rgba.pam"), grey = dir.File("grey.pam"),
                    greya = dir.File("greya.pam");
  WriteSource(rgb, 3, "RGB");
  WriteSource(rgba, 4, "RGB_ALPHA");
  WriteSource(grey, 1, "GRAYSCALE");
  WriteSource(greya, 2, "GRAYSCALE_ALPHA");
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir.File("out" + std::to_string(index++) + "." + c.Extension);
    // The longer names go first: $RGB is the start of $RGBA and $GREY the start of $GREYA, so
    // replacing the short one first would leave a path with a stray A behind it.
    std::string cmd = Substitute(c.Command, "$OUT", ShellQuote(file));
    cmd = Substitute(cmd, "$RGBA", ShellQuote(rgba));
    cmd = Substitute(cmd, "$RGB", ShellQuote(rgb));
    cmd = Substitute(cmd, "$GREYA", ShellQuote(greya));
    cmd = Substitute(cmd, "$GREY", ShellQuote(grey));
    // This call is what runs the command and writes the file, not a mere check; the steps below
    // have nothing to read if it fails.
    ASSERT_TRUE(ToolWorks(cmd)) << cmd;
    // ImageMagick's decode at 16 bits: each sample v of maximum m comes as v × 65535 / m exactly
    // for the maxima used here, so v is recovered and scaled the reader's way.
    const std::string expected = CaptureOutput("convert " + ShellQuote(file) + " -depth 16 -endian MSB rgba:-");
    // 13 * 7 pixels of four 2-byte channels are 728 bytes. The pointer arithmetic below relies on
    // this size.
    ASSERT_EQ(expected.size(), 13u * 7u * 8u);

    TKQBitmap picture;
    ASSERT_NO_THROW(picture.LoadFromFile(file));
    ASSERT_EQ(picture.Width(), 13);
    ASSERT_EQ(picture.Height(), 7);
    int mismatches = 0;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        const uint8_t* e = reinterpret_cast<const uint8_t*>(expected.data()) + (y * 13 + x) * 8;
        uint8_t want[4];
        for (int ch = 0; ch < 4; ++ch) {
          const int64_t q = LoadBE16(e + 2 * ch);
          // With maximum 15 and sample 7, q is 30583; 30583 * 15 / 65535 gives back 7, and 7 * 255
          // / 15 gives 119. q is 64 bits wide because 65535 * 65535 exceeds a signed 32-bit
          // integer.
          want[ch] = uint8_t(q * c.MaxValue / 65535 * 255 / c.MaxValue);
        }
        const TKQColor p = picture.GetPixel(x, y);
        // Mismatches are counted but only the first three are printed, so one wrong case does not
        // flood the log. The count goes up only when the pixels differ.
        if (p != Rgba(want[0], want[1], want[2], want[3]) && mismatches++ < 3)
          ADD_FAILURE() << "(" << x << ", " << y << ") ours " << Describe({p}) << " ImageMagick "
                        << Describe({Rgba(want[0], want[1], want[2], want[3])});
      }
    // Samples above 8 bits also give the heights: the grey or red sample at 16 bits, as
    // ImageMagick scales it.
    const bool deep = c.MaxValue > 255 || c.Type == 'F' || c.Type == 'f';
    ASSERT_EQ(picture.HasHeights16(), deep);
    // The condition on deep skips the loop for 8-bit files, which have no heights to read.
    for (int y = 0; deep && y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        const uint8_t* e = reinterpret_cast<const uint8_t*>(expected.data()) + (y * 13 + x) * 8;
        ASSERT_EQ(picture.HeightScanLine(y)[x], LoadBE16(e)) << x << "," << y;
      }
    // The bitmap does not show the header fields compared here, so the file is loaded once more
    // with the reader itself.
    TKQBitmapPPMImage probe;
    probe.LoadFromFile(file);
    EXPECT_EQ(probe.ImageType(), c.Type);
    if (c.Type != 'F' && c.Type != 'f') {
      EXPECT_EQ(probe.MaxValue(), c.MaxValue);
    }
  }
}

} // namespace
