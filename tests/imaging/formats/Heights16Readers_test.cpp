// Heights at the file's full precision from the Netpbm, PNG and RAW readers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "KQBitmap.h"
#include "KQImageFilePPM.h"
#include "KQImageFileRAW.h"
#include "ReaderTesting.h"
#include "TestTempDir.h"
#include "platform/ByteOrder.h"

namespace {

// Checks that readers give 16-bit heights next to the 8-bit picture, using small files built in
// memory whose right answers are worked out by hand. The helpers at the top and RawLe turn numbers
// into sample bytes in a chosen byte order. A test joins them to a header, or for RAW to nothing,
// loads the result and compares both planes. One Netpbm test takes its reference from ImageMagick
// instead, and the last tests cover RAW sizes that must be refused.
std::string Be16(std::initializer_list<uint16_t> values) {
  std::string s;
  // The braces append exactly two characters, so a zero byte stays in the string instead of ending
  // it: 500 gives 01 F4.
  for (uint16_t v : values) s += {char(v >> 8), char(v & 0xFF)};
  return s;
}

// Shifting the bit pattern makes the order independent of the machine running the test: 1.0f is
// 0x3F800000 and gives 00 00 80 3F.
std::string Le32(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return {char(b), char(b >> 8), char(b >> 16), char(b >> 24)};
}

// ---------------------------------------------------------------- Netpbm

TEST(Heights16Netpbm, EveryTypeAboveEightBitsGivesRoundedHeightsOfTheFirstSample) {
  // The expected values show that heights round while bytes truncate: 999 of 1000 is 65469.465, so
  // 65469, and 254.745, so 254. A sample above the maximum, 1200 of 1000, ends at the top of both
  // ranges. In the colour and alpha cases the other channels hold very different values, so a
  // height taken from the wrong one would show.
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::vector<uint16_t> Heights;
    std::vector<uint8_t> Reds;
  };
  // maximum 1000: h = round(v × 65535 / 1000), byte = v × 255 div 1000
  const TCase cases[] = {
      {"P2", "P2 3 1 1000\n0 1 999\n", {0, 66, 65469}, {0, 0, 254}},
      {"P5", "P5 3 1 1000\n" + Be16({500, 1000, 1200}), {32768, 65535, 65535}, {127, 255, 255}},
      {"P3 red", "P3 2 1 1000\n10 900 900  999 0 0\n", {655, 65469}, {2, 254}},
      {"P6 red", "P6 2 1 4095\n" + Be16({4095, 0, 0, 1, 4095, 4095}), {65535, 16}, {255, 0}},
      {"P7 grey+alpha", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                            Be16({1234, 0, 65535, 7}),
       {1234, 65535}, {4, 255}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = LoadReaderFromBytes<TKQBitmapPPMImage>(c.Bytes);
    ASSERT_TRUE(r->HasHeights16());
    for (size_t x = 0; x < c.Heights.size(); ++x) {
      EXPECT_EQ(r->HeightScanLine(0)[x], c.Heights[x]) << x;
      EXPECT_EQ(r->GetScanLine(0)[x].Red, c.Reds[x]) << x; // the 8-bit picture as before
    }
  }
}

// What counts is the declared maximum, not the format: a P5 of maximum 200 has no plane either,
// though its samples do not fill the byte range.
TEST(Heights16Netpbm, EightBitSamplesCarryNoPlane) {
  for (const std::string& bytes : {std::string("P2 1 1 255\n7\n"), std::string("P5 1 1 200\nx"),
                                  std::string("P1 1 1\n1\n"), std::string("P6 1 1 255\nabc")}) {
    SCOPED_TRACE(bytes.substr(0, 2));
    EXPECT_FALSE(LoadReaderFromBytes<TKQBitmapPPMImage>(bytes)->HasHeights16());
  }
}

TEST(Heights16Netpbm, FloatMapsClampToZeroOneAndKeepTheirBottomUpRows) {
  // Pf little-endian, 4 × 2: the first stored row is the bottom row.
  std::string bytes = "Pf\n4 2\n-1.0\n";
  // Each row has values inside the range and values that must be clamped: 2.0 goes to 65535, -0.5
  // and NaN go to 0. The smallest step, 1/65535, must still give 1.
  const float bottom[4] = {0.0f, 0.5f, 1.0f, 2.0f};
  const float top[4] = {-0.5f, 0.25f, std::numeric_limits<float>::quiet_NaN(), 1.0f / 65535.0f};
  for (float f : bottom) bytes += Le32(f);
  for (float f : top) bytes += Le32(f);
  const auto r = LoadReaderFromBytes<TKQBitmapPPMImage>(bytes);
  ASSERT_TRUE(r->HasHeights16());
  const uint16_t wantBottom[4] = {0, 32768, 65535, 65535}; // 32767.5 rounds to even
  const uint16_t wantTop[4] = {0, 16384, 0, 1};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(r->HeightScanLine(1)[x], wantBottom[x]) << x;
    EXPECT_EQ(r->HeightScanLine(0)[x], wantTop[x]) << x;
  }
  // PF: the red float
  std::string colour = "PF\n1 1\n-1\n" + Le32(0.75f) + Le32(0.0f) + Le32(0.0f);
  EXPECT_EQ(LoadReaderFromBytes<TKQBitmapPPMImage>(colour)->HeightScanLine(0)[0], 49151); // 49151.25
}

// A sample that is no finite number becomes the nearest end of the range (+Inf the top, -Inf and
// NaN the bottom), in the picture and in the heights alike, and the load says how many there were.
TEST(Heights16Netpbm, NonFiniteFloatsGoToAnEndAndAreCounted) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Reverses the little-endian bytes for the file whose positive scale announces big-endian
  // floats.
  const auto be32 = [](float f) { std::string s = Le32(f); return std::string(s.rbegin(), s.rend()); };
  // Only infinities and NaN are counted. 1e30 and 3e38 are finite, so they are clamped to the top
  // without a message; the first case therefore reports 3 and the last reports nothing. The case
  // with a single bad sample pins the singular wording.
  const struct {
    const char* Name;
    std::string File;
    std::vector<uint16_t> Heights;
    std::vector<uint8_t> Reds;
    std::vector<std::string> Errors;
  } cases[] = {
      {"grey, little-endian", "Pf 5 1 -1\n" + Le32(inf) + Le32(nan) + Le32(-inf) + Le32(1e30f) + Le32(0.5f),
       {65535, 0, 0, 65535, 32768}, {255, 0, 0, 255, 128}, {"3 échantillons non finis ramenés à 0 ou 65535"}},
      // Every channel counts; the height is the red one's.
      {"colour, big-endian", "PF 2 1 1\n" + be32(inf) + be32(nan) + be32(0.5f) + be32(nan) + be32(1.0f) + be32(-inf),
       {65535, 0}, {255, 0}, {"4 échantillons non finis ramenés à 0 ou 65535"}},
      {"one", "Pf 2 1 -1\n" + Le32(0.25f) + Le32(-inf), {16384, 0}, {64, 0},
       {"1 échantillon non fini ramené à 0 ou 65535"}},
      {"none", "Pf 1 1 -1\n" + Le32(3e38f), {65535}, {255}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = LoadReaderFromBytes<TKQBitmapPPMImage>(c.File);
    ASSERT_TRUE(r->HasHeights16());
    for (size_t x = 0; x < c.Heights.size(); ++x) {
      EXPECT_EQ(r->HeightScanLine(0)[x], c.Heights[x]) << x;
      EXPECT_EQ(r->GetPixel(int32_t(x), 0).Red, c.Reds[x]) << x;
    }
    // Compares the whole list, so an extra problem fails the test as much as a missing one.
    EXPECT_EQ(r->LoadErrors(), c.Errors);
  }
  // The colour case's other channels: green NaN and 1.0, blue 0.5 and -Inf.
  const auto colour = LoadReaderFromBytes<TKQBitmapPPMImage>(cases[1].File);
  EXPECT_EQ(colour->GetPixel(0, 0), TKQColor::Create(255, 0, 128));
  EXPECT_EQ(colour->GetPixel(1, 0), TKQColor::Create(0, 255, 0));
}

TEST(Heights16Netpbm, OddMaximaMatchImageMagicksSixteenBitDecode) {
  if (!ToolWorks("convert -version") || !ToolWorks("pnmdepth -version"))
    GTEST_SKIP() << "ImageMagick's convert or netpbm is not installed";
  TTestTempDir dir;
  const std::string ramp = dir.File("ramp.pgm");
  // A left-to-right ramp, 61 wide and 5 high, stretched to 16 bits so that each recipe starts from
  // many different levels.
  ASSERT_TRUE(ToolWorks("pgmramp -lr 61 5 | pnmdepth 65535 > " + ShellQuote(ramp)));
  for (const char* recipe : {"pnmdepth 1000 $IN", "pnmdepth 4095 $IN | pnmtoplainpnm", "pnmdepth 300 $IN | pgmtoppm rgb:ff/80/00",
                             "pnmdepth 65535 $IN | pamtopfm", "pnmdepth 777 $IN | pamtopam"}) {
    SCOPED_TRACE(recipe);
    std::string cmd = recipe;
    cmd.replace(cmd.find("$IN"), 3, ShellQuote(ramp));
    // The recipe is searched, not the command, so the temporary path cannot affect the choice. pfm
    // must be tried first because pamtopfm also contains pam.
    const std::string file = dir.File(std::string("out.") + (std::strstr(recipe, "pfm") ? "pfm" : std::strstr(recipe, "pam") ? "pam" : "pnm"));
    ASSERT_TRUE(ToolWorks(cmd + " > " + ShellQuote(file))) << cmd;
    // Writes the red channel alone as headerless big-endian 16-bit samples, which is the sample
    // the heights are taken from.
    const std::string red = CaptureOutput("convert " + ShellQuote(file) + " -depth 16 -endian MSB -channel R -separate gray:-");
    // Two bytes for each of the 305 pixels, 610 in all; the indexing below relies on it.
    ASSERT_EQ(red.size(), 61u * 5u * 2u);
    TKQBitmap b;
    b.LoadFromFile(file);
    ASSERT_TRUE(b.HasHeights16());
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 61; ++x) {
        const size_t i = size_t(y * 61 + x) * 2;
        ASSERT_EQ(b.HeightScanLine(y)[x], LoadBE16(reinterpret_cast<const uint8_t*>(red.data()) + i)) << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------- RAW

std::string RawLe(const std::vector<uint16_t>& v, bool bigEndian = false) {
  std::string s;
  // Both branches build a string from a list of two characters, so zero samples keep their bytes.
  for (uint16_t h : v) s += bigEndian ? std::string{char(h >> 8), char(h)} : std::string{char(h), char(h >> 8)};
  return s;
}

TEST(RawHeightmap, SquareLittleEndianSamplesTopRowFirst) {
  // Nine samples make 18 bytes, from which the reader must find the side of 3 by itself. Several
  // values sit next to a rounding boundary of the 8-bit picture.
  const std::vector<uint16_t> h = {0, 257, 128, 65535, 1000, 65407, 384, 2, 770};
  const auto r = LoadReaderFromBytes<TKQBitmapRAWImage>(RawLe(h));
  ASSERT_EQ(r->Width(), 3);
  ASSERT_EQ(r->Height(), 3);
  ASSERT_TRUE(r->HasHeights16());
  for (int32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(r->HeightScanLine(i / 3)[i % 3], h[size_t(i)]);
    // The sum is done in int, so 65535 + 128 does not wrap: 65663 / 257 gives 255.
    const uint8_t g = uint8_t((h[size_t(i)] + 128) / 257); // 128 -> 0 (0.498), 384 -> 1 (1.494), 65407 -> 255 (254.5)
    EXPECT_EQ(r->GetScanLine(i / 3)[i % 3], TKQColor::Create(g, g, g, 255)) << i;
  }
  EXPECT_EQ(r->GetScanLine(0)[1].Red, 1);  // 257: the ×257 identity
  EXPECT_EQ(r->GetScanLine(1)[2].Red, 255); // 65407 = 254.5 × 257
}

TEST(RawHeightmap, GivenLayoutAndByteOrder) {
  TKQRAWLayout layout;
  layout.Width = 3;
  layout.Height = 2;
  layout.BigEndian = true;
  TKQBitmapRAWImage r;
  r.SetLayout(layout);
  // Six samples form no square, so the load can succeed only through the given layout. 0x1234 is
  // the fourth sample, row 1, column 0, and would read as 0x3412 in the other byte order.
  const std::string bytes = RawLe({1, 2, 3, 0x1234, 5, 65535}, true);
  TMemoryStream stream(bytes.data(), int64_t(bytes.size()));
  r.LoadFromStream(stream);
  ASSERT_EQ(r.Width(), 3);
  ASSERT_EQ(r.Height(), 2);
  EXPECT_EQ(r.HeightScanLine(1)[0], 0x1234);
  EXPECT_EQ(r.HeightScanLine(1)[2], 65535);

  // The process-wide default is what the load dispatch's readers start with; put back even when
  // the load throws, or every later RAW load in the process would take this layout.
  struct TDefaultLayoutGuard {
    ~TDefaultLayoutGuard() { SetDefaultRAWLayout(TKQRAWLayout{}); }
  } restore;
  // Set only once the guard above exists, so every way out of the test resets it.
  SetDefaultRAWLayout(layout);
  TTestTempDir dir;
  TTestTempDir::WriteFile(dir.File("m.raw"), bytes);
  TKQBitmap b;
  // No layout is passed here: the bitmap's own loading has to pick it up from the default.
  b.LoadFromFile(dir.File("m.raw"));
  ASSERT_EQ(b.Width(), 3);
  ASSERT_TRUE(b.HasHeights16());
  EXPECT_EQ(b.HeightScanLine(1)[0], 0x1234);
}

TEST(RawHeightmap, SizesThatFitNoPictureAreRefusedWithTheReason) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    TKQRAWLayout Layout;
    const char* Message;
  };
  // A given layout must match the size exactly: 12 bytes are too few for 4x2 (16) and too many for
  // 2x2 (8). In the last case 2 x 2 x 2 is just the 8 bytes present, so the negative width itself
  // has to be refused.
  const TCase cases[] = {
      {"empty", "", {}, "Fichier RAW vide"},
      {"odd size", std::string(3, '\0'), {}, "Fichier RAW de 3 octets : ce n'est pas une image carrée"},
      {"no square", std::string(12, '\0'), {}, "Fichier RAW de 12 octets : ce n'est pas une image carrée"},
      {"layout too big", std::string(12, '\0'), {4, 2, false}, "Fichier RAW de 12 octets : une image de 4x2 en 16 bits en demande 16"},
      {"layout too small", std::string(12, '\0'), {2, 2, false}, "une image de 2x2 en 16 bits en demande 8"},
      {"bad layout", std::string(8, '\0'), {-2, 2, false}, "Taille d'image RAW invalide : -2x2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKQBitmapRAWImage r;
    r.SetLayout(c.Layout);
    TMemoryStream stream(c.Bytes.data(), int64_t(c.Bytes.size()));
    // Only EInvalidImageData is caught, so a refusal of another type fails the test too.
    try {
      r.LoadFromStream(stream);
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidImageData& e) {
      EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.Message();
    }
  }
}

TEST(RawHeightmap, HugeSquareIsRefusedBeforeAllocation) {
  // 2 × 200000² bytes declared by the size alone (a sparse file gives the size cheaply): the pixel
  // limit users get refuses it, and with the limit lifted the guarded allocation does, before any
  // pixel exists. Either way the bitmap stays as it was.
  TTestTempDir dir;
  const std::string name = dir.File("huge.r16");
  { TTestTempDir::WriteFile(name, ""); }
  // The file must exist before it can be resized. The uint64_t comes first so that the whole
  // product, 80,000,000,000, is computed in 64 bits.
  std::filesystem::resize_file(name, uint64_t(2) * 200000 * 200000);
  for (auto [limit, refusal] : {std::pair{GetMaxPicturePixels(), "dépasse la limite de 268435456 pixels"},
                                std::pair{uint64_t(0), ""}}) {
    SCOPED_TRACE(limit);
    const TPixelLimitGuard guard(limit);
    // A small bitmap without heights serves as the witness: a load that changed it before failing
    // would show in the width or the plane.
    TKQBitmap b(2, 2);
    ExpectRefusedOrOutOfMemory([&] { b.LoadFromFile(name); }, refusal);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_FALSE(b.HasHeights16());
  }
}

} // namespace
