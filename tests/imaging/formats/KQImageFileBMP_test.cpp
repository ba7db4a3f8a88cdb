/*
 * Feeds the BMP reader with files put together in memory by TBmpBuilder and compares the decoded
 * pixels, the descriptor texts and the list of load errors; a refused file is compared by its
 * exception text instead. Cases that share a shape sit in tables that a loop walks, each under its
 * own trace name. The writer is tested by looking at the saved bytes at fixed offsets and by
 * loading them back. Two tests exchange files with ImageMagick's convert and are skipped without
 * it. The last ones run the same work without and with helper threads and demand equal results.
 */
#include "KQImageFileBMP.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "CeilingGuard.h"
#include "ReaderTesting.h"
#include "BmpBuilder.h"
#include "KQBitmap.h"
#include "KQParallel.h"
#include "KQSystem.h"
#include "TestTempDir.h"
#include "ThreadsGuard.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace {

// ---------------------------------------------------------------- helpers

std::unique_ptr<TKQBitmapBMPImage> Load(const TBytes& bytes) { return LoadReaderFromBytes<TKQBitmapBMPImage>(bytes); }

// The message of the image exception the load raises ("" when it loads).
std::string LoadFailure(const TBytes& bytes) {
  try {
    // The picture is dropped at once, so a file that loads with entries in LoadErrors also gives
    // "". Only EInvalidImageFile is caught: an allocation refusal leaves this function, which is
    // why HugeDeclaredSizeInATinyFile has its own try block for it.
    Load(bytes);
  } catch (const EInvalidImageFile& e) {
    return e.Message();
  }
  return "";
}

// desc is the descriptor's text at the moment of the refusal. Until the header size has been read
// it is "Windows / OS2 Bitmap", afterwards "Microsoft / OSx Bitmap", so the caller has to pass the
// one that fits the stage reached.
std::string HeaderMessage(const std::string& desc, const std::string& msg) {
  return "En-tête du fichier : \r\nau format : BMP - " + desc + ". Invalide.\r\n" + msg;
}
// The description is fixed here because these refusals come after the header has been read, when
// the descriptor already has its second text.
std::string DataMessage(const std::string& msg) {
  return "Erreur lors du chargement du fichier : \r\nau format BMP - Microsoft / OSx Bitmap\r\nMessage : " + msg;
}

constexpr TKQColor Opaque(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }
const TKQColor kBlack = Opaque(0, 0, 0);

// The texts are compared exactly: both "corrompues." strings end with a full stop, the three
// premature-end strings do not.
const char* const kDataEnded = "Fin prématurée des données de l'image";
const char* const kRle8Premature = "Fin prématurée des données compressées au format RLE 8 bits";
const char* const kRle8Corrupt = "Données compressées au format RLE 8 bits corrompues.";
const char* const kRle4Premature = "Fin prématurée des données compressées au format RLE 4 bits";
const char* const kRle4Corrupt = "Données compressées au format RLE 4 bits corrompues.";

// An 8-bit Windows file with the given palette (colours used set) and pixel bytes.
TBmpBuilder Indexed8(int32_t w, int32_t h, const std::vector<TBmpPaletteEntry>& palette, TBytes pixels,
                     uint32_t compression = 0) {
  TBmpBuilder b;
  b.Width = w;
  b.Height = h;
  b.BitsPerPixel = 8;
  b.Compression = compression;
  b.ColorsUsed = uint32_t(palette.size());
  // The gap is what the builder puts between the header and the pixels, so the palette goes there.
  // Tests change fields of the returned builder, such as Height or ColorsUsed, before they call
  // Build().
  b.Gap = PaletteBytes(palette);
  b.Pixels = std::move(pixels);
  return b;
}

// Entries are in file order, blue first: {0, 0, 255, 255} is red. Index 0 is therefore black, 1
// red, 2 green and 3 blue, which is how the pixel bytes in the tests below are to be read.
const std::vector<TBmpPaletteEntry> kPal4 = {{0, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}};
const TKQColor kRed = Opaque(255, 0, 0), kGreen = Opaque(0, 255, 0), kBlue = Opaque(0, 0, 255);

// y counts from the top of the picture. In a bottom-up file of height h the first stored row is
// therefore Row(b, h - 1).
std::vector<TKQColor> Row(const TKQCustomBitmap& b, int32_t y) {
  return std::vector<TKQColor>(b.GetScanLine(y), b.GetScanLine(y) + b.Width());
}

// ---------------------------------------------------------------- header kinds

struct THeaderCase {
  // Bytes of the header after the 14-byte file header; this number alone decides which kind the
  // reader reports.
  uint32_t Size;
  TKQBMPHeaderKind Kind;
  const char* Version;
  // GetImageInfo names the version differently from the descriptor: the 12-byte header is "OS2x
  // Version 1" here and "OSx Bitmap 2.1" in Version.
  const char* InfoName;
};

TEST(BmpHeaders, EveryKindReadsTheSame24BitPicture) {
  const THeaderCase cases[] = {
      {12, bhkOS2V1, "OSx Bitmap 2.1", "OS2x Version 1"},   {64, bhkOS2V2, "OSx Bitmap 2.2", "OS2x Version 2"},
      {40, bhkWindowsV1, "Windows Bitmap 1.0", "Windows Version 1"},
      {52, bhkWindowsV2, "Windows Bitmap 2.0", "Windows Version 2"},
      {56, bhkWindowsV3, "Windows Bitmap 3.0", "Windows Version 3"},
      {108, bhkWindowsV4, "Windows Bitmap 4.0", "Windows Version 4"},
      {124, bhkWindowsV5, "Windows Bitmap 5.0", "Windows Version 5"},
  };
  for (const auto& c : cases) {
    for (bool array : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Size << (array ? " in an array" : ""));
      TBmpBuilder b;
      b.HeaderSize = c.Size;
      b.Array = array;
      b.Width = 2;
      // Two pixels of 3 bytes make 6, padded to 8 for a row. The last two bytes of each stored row
      // are padding; in the second one they are 255 and 0, and must not turn up in a pixel.
      b.Height = 2;
      // bottom row first: blue, green | red, white
      b.Pixels = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 0};
      auto r = Load(b.Build());
      EXPECT_EQ(r->HeaderKind(), c.Kind);
      EXPECT_EQ(r->DataFormatDesc().Version(), c.Version);
      EXPECT_EQ(r->DataFormatDesc().Desc(), "Microsoft / OSx Bitmap");
      EXPECT_EQ(r->DataFormatDesc().FormatCode(), 0);
      ASSERT_EQ(r->Width(), 2);
      // The second stored row is the top of the picture, because a positive height stores rows
      // bottom first.
      EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kRed, Opaque(255, 255, 255)}));
      EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kBlue, kGreen}));
      EXPECT_EQ(r->ImageDescription().LineOrder(), bloBottomToTop);
      EXPECT_FALSE(r->ImageDescription().HasAlpha());
      EXPECT_EQ(r->GetImageInfo(),
                std::string("Format de fichier : BMP\r\nVersion : ") + c.InfoName + "\r\nEncodage : Aucun");
    }
  }
}

TEST(BmpHeaders, AcceptedSignaturesAndTheFreshDescriptor) {
  TKQBitmapBMPImage fresh;
  EXPECT_EQ(fresh.DataFormatDesc().Name(), "BMP");
  // Loading replaces this description, which is why a refused signature still quotes it while
  // later refusals do not.
  EXPECT_EQ(fresh.DataFormatDesc().Desc(), "Windows / OS2 Bitmap");
  EXPECT_EQ(fresh.DataFormatDesc().FileMask(), "*.bmp;*.dib;*.rle");
  EXPECT_EQ(fresh.DataFormatDesc().Version(), "");
  EXPECT_EQ(fresh.Capabilities(), capRead | capWrite);
  EXPECT_EQ(fresh.GetImageInfo(), "Format de fichier : BMP\r\nVersion : Version Inconnue\r\nEncodage : Aucun");
  for (const char* sig : {"BM", "CI", "CP", "IC", "PT"}) {
    TBmpBuilder b;
    b.Signature = sig;
    // The builder's defaults describe a 1 × 1 picture at 24 bits: three bytes of pixel and one of
    // padding.
    b.Pixels = {1, 2, 3, 0};
    EXPECT_EQ(LoadFailure(b.Build()), "") << sig;
  }
}

TEST(BmpHeaders, TopDownRowsAndPixelOffsetBeyondThePalette) {
  TBmpBuilder b = Indexed8(2, 2, kPal4, {});
  // A negative height means that the rows are stored top first. The size stays 2, the direction
  // moves to TopDown and LineOrder, and the first stored row 1, 2 becomes Row 0: red, green.
  b.Height = -2;
  // 6 stray bytes between palette and pixels: the offset decides where the pixels are.
  b.Gap.insert(b.Gap.end(), {9, 9, 9, 9, 9, 9});
  b.Pixels = {1, 2, 0, 0, 3, 1, 0, 0};
  auto r = Load(b.Build());
  EXPECT_TRUE(r->TopDown());
  EXPECT_EQ(r->ImageDescription().LineOrder(), bloTopToBottom);
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kRed, kGreen}));
  EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kBlue, kRed}));
  // Extra bytes before the pixels are not a problem to report, as long as the colour count of 4
  // fits in the gap of 22 bytes.
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

// ---------------------------------------------------------------- depths

TEST(BmpDepths, OneBitWithAndWithoutPalette) {
  // 8 × 1, data byte 0x80: colour 1 then seven of colour 0.
  TBmpBuilder b;
  b.Width = 8;
  b.BitsPerPixel = 1;
  b.ColorsUsed = 2;
  // The fourth byte of both entries is 0, yet the colours below are expected opaque: the reader
  // does not take it as alpha here.
  b.Gap = PaletteBytes({{0, 0, 255, 0}, {255, 0, 0, 0}});
  b.Pixels = {0x80, 0, 0, 0};
  auto r = Load(b.Build());
  EXPECT_EQ(r->GetPixel(0, 0), kBlue);
  for (int x = 1; x < 8; ++x) EXPECT_EQ(r->GetPixel(x, 0), kRed);

  // OS/2 1.x without palette bytes: black and white.
  TBmpBuilder os2;
  os2.HeaderSize = 12;
  os2.Width = 8;
  os2.BitsPerPixel = 1;
  os2.Pixels = {0x80, 0, 0, 0};
  auto o = Load(os2.Build());
  // A 12-byte header has no colour count, so the palette can only be found from the bytes in the
  // gap. With none there, index 0 is black and index 1 white.
  EXPECT_FALSE(o->UsesPalette());
  EXPECT_EQ(o->GetPixel(0, 0), Opaque(255, 255, 255));
  EXPECT_EQ(o->GetPixel(1, 0), kBlack);

  // A single palette entry: colour 1 stays white.
  b.ColorsUsed = 1;
  b.Gap = PaletteBytes({{0, 0, 255, 255}});
  auto one = Load(b.Build());
  // Index 1 lies past the single entry, but at 1 bit it falls back on the black and white pair.
  // The deeper formats tested below leave such a pixel transparent instead.
  EXPECT_EQ(one->GetPixel(0, 0), Opaque(255, 255, 255));
  EXPECT_EQ(one->GetPixel(1, 0), kRed);
}

TEST(BmpDepths, TwoAndFourBitFieldsAndIndicesPastThePalette) {
  TBmpBuilder b;
  b.Width = 4;
  b.BitsPerPixel = 2;
  b.ColorsUsed = 4;
  b.Gap = PaletteBytes(kPal4);
  // 0x1B is 00 01 10 11 in binary; the leftmost pixel sits in the highest two bits.
  b.Pixels = {0x1B, 0, 0, 0}; // 0, 1, 2, 3
  auto r = Load(b.Build());
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kBlack, kRed, kGreen, kBlue}));

  // Two colours: indices 2 and 3 leave their pixels cleared (transparent).
  b.ColorsUsed = 2;
  b.Gap = PaletteBytes({kPal4[0], kPal4[1]});
  auto two = Load(b.Build());
  EXPECT_EQ(Row(*two, 0), (std::vector<TKQColor>{kBlack, kRed, clrTransparent, clrTransparent}));

  TBmpBuilder f;
  f.Width = 3;
  f.BitsPerPixel = 4;
  f.ColorsUsed = 4;
  f.Gap = PaletteBytes(kPal4);
  // The high nibble is the left pixel. Three pixels need two bytes, whose last nibble is unused,
  // and the row is padded to four.
  f.Pixels = {0x21, 0x90, 0, 0}; // 2, 1, 9 (past the palette)
  auto four = Load(f.Build());
  EXPECT_EQ(Row(*four, 0), (std::vector<TKQColor>{kGreen, kRed, clrTransparent}));
  // At 4 bits an index past the palette is cleared without a load error; the next test shows that
  // 8 bits do report it.
  EXPECT_EQ(four->LoadErrorCount(), 0);
}

TEST(BmpDepths, EightBitBadIndexIsReportedOncePerValue) {
  // The bottom row 3, 200, 200, 0 is read first, then 200, 7, 1, 0. The value 200 occurs three
  // times and is listed once, ahead of 7, because the list follows the order in which the file is
  // read. Indices 0 to 3 are valid.
  auto r = Load(Indexed8(4, 2, kPal4, {3, 200, 200, 0, 200, 7, 1, 0}).Build());
  EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kBlue, clrTransparent, clrTransparent, kBlack}));
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{clrTransparent, clrTransparent, kRed, kBlack}));
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{"Index de palette de couleur invalide : 200 ",
                                                       "Index de palette de couleur invalide : 7 "}));
}

TEST(BmpDepths, SixteenBitsWithoutCompressionUseTheTopBitAsAlpha) {
  TBmpBuilder b;
  b.Width = 2;
  b.BitsPerPixel = 16;
  // Little-endian words 0x001F and 0x03E0: five bits each for blue and green, and 31 widens to
  // 255. With the top bit clear in both pixels the reader takes the picture as opaque rather than
  // as fully transparent.
  b.Pixels = {0x1F, 0x00, 0xE0, 0x03}; // blue, green; top bits clear
  auto clear = Load(b.Build());
  EXPECT_EQ(Row(*clear, 0), (std::vector<TKQColor>{kBlue, kGreen}));
  EXPECT_FALSE(clear->ImageDescription().HasAlpha());

  // The first word becomes 0x801F. One set top bit is enough to make the bit count as alpha for
  // the whole picture, so the untouched green pixel now has alpha 0.
  b.Pixels = {0x1F, 0x80, 0xE0, 0x03}; // the first has the top bit set
  auto mixed = Load(b.Build());
  EXPECT_EQ(Row(*mixed, 0), (std::vector<TKQColor>{kBlue, TKQColor::Create(0, 255, 0, 0)}));
  EXPECT_TRUE(mixed->ImageDescription().HasAlpha());
}

TEST(BmpDepths, TwentyFourBitRowsArePaddedToFourBytes) {
  TBmpBuilder b;
  b.Width = 3;
  b.Height = 2;
  // Nine bytes of pixels round up to 12. The 0xEE filler would appear as a colour in the top row
  // if the reader went on right after the ninth byte.
  b.Pixels = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0xEE, 0xEE, 0xEE, // bottom: red green blue + pad
              1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE};
  auto r = Load(b.Build());
  EXPECT_EQ(r->FileRowSize(), 12);
  EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kRed, kGreen, kBlue}));
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{Opaque(3, 2, 1), Opaque(6, 5, 4), Opaque(9, 8, 7)}));
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

TEST(BmpDepths, ThirtyTwoBitAlphaRules) {
  TBmpBuilder b;
  b.Width = 2;
  b.BitsPerPixel = 32;
  // Fourth bytes that are 0 in both pixels are read as unused, not as transparent: the colours
  // come out with alpha 255 and HasAlpha stays false.
  b.Pixels = {10, 20, 30, 0, 40, 50, 60, 0};
  auto zero = Load(b.Build());
  EXPECT_EQ(Row(*zero, 0), (std::vector<TKQColor>{Opaque(30, 20, 10), Opaque(60, 50, 40)}));
  EXPECT_FALSE(zero->ImageDescription().HasAlpha());

  b.Pixels = {10, 20, 30, 128, 40, 50, 60, 255};
  auto some = Load(b.Build());
  EXPECT_EQ(Row(*some, 0), (std::vector<TKQColor>{TKQColor::Create(30, 20, 10, 128), Opaque(60, 50, 40)}));
  EXPECT_TRUE(some->ImageDescription().HasAlpha());

  // With 255 everywhere the alpha says nothing, so HasAlpha is false again; it takes a value such
  // as the 128 above to turn it on.
  b.Pixels = {10, 20, 30, 255, 40, 50, 60, 255};
  EXPECT_FALSE(Load(b.Build())->ImageDescription().HasAlpha());
}

// ---------------------------------------------------------------- bit fields

struct TMaskCase {
  const char* Name;
  uint32_t HeaderSize;
  // Red, green, blue, alpha, as written into the header itself. For the 40-byte cases they stay 0,
  // since that header ends before any mask.
  uint32_t HeaderMasks[4];
  TBytes Gap;       // masks after the header
  TKQColor Expected; // of the pixel 0x12345678
};

// Each mask takes four bytes, so three make a gap of 12 and four one of 16. That length is the
// sole difference between a file with and one without an alpha mask after a 40-byte header.
TBytes Masks(std::initializer_list<uint32_t> masks) {
  TBytes b;
  for (uint32_t m : masks) PutU32(b, m);
  return b;
}

TEST(BmpBitFields, MasksComeFromWhereTheHeaderKindSays) {
  // The pixel 0x12345678 through the masks: red 0x12 and so on, alpha where a mask gives one.
  const uint32_t std4[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const uint32_t none[4] = {0, 0, 0, 0};
  // Red and blue change places here, so the result tells which set was used: for the pixel
  // 0x12345678 red is 0x78 through these masks and 0x34 through std4.
  const uint32_t swapped[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  // A 52-byte header has room for three masks, so its pixel is opaque although the top byte is
  // 0x12; from 56 bytes on the fourth mask turns that byte into alpha 0x12. In the overlap case
  // alpha claims the same bits as red, 0x00FF0000, and is ignored, which leaves 255.
  const TMaskCase cases[] = {
      {"40, three masks after it", 40, {0, 0, 0, 0}, Masks({0xFF0000, 0xFF00, 0xFF}), Opaque(0x34, 0x56, 0x78)},
      {"40, four masks after it", 40, {0, 0, 0, 0}, Masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
       TKQColor::Create(0x34, 0x56, 0x78, 0x12)},
      {"52, masks in the header", 52, {0xFF, 0xFF00, 0xFF0000, 0}, {}, Opaque(0x78, 0x56, 0x34)},
      {"56, alpha in the header", 56, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {},
       TKQColor::Create(0x78, 0x56, 0x34, 0x12)},
      {"108, masks in the header", 108, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {},
       TKQColor::Create(0x78, 0x56, 0x34, 0x12)},
      // The colour masks after a 108/124-byte header replace its colour masks, its alpha stays.
      {"108, three masks after it", 108, {swapped[0], swapped[1], swapped[2], swapped[3]},
       Masks({0xFF0000, 0xFF00, 0xFF}), TKQColor::Create(0x34, 0x56, 0x78, 0x12)},
      {"124, three masks after it", 124, {std4[0], std4[1], std4[2], std4[3]}, Masks({0xFF, 0xFF00, 0xFF0000}),
       TKQColor::Create(0x78, 0x56, 0x34, 0x12)},
      {"124, alpha overlapping red is dropped", 124, {0x00FF0000, 0xFF00, 0xFF, 0x00FF0000}, {},
       Opaque(0x34, 0x56, 0x78)},
      // 40 bytes, no masks at all: the 32-bit layout of the description stays.
      {"40, no masks", 40, {none[0], none[1], none[2], none[3]}, {}, TKQColor::Create(0x34, 0x56, 0x78, 0x12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmpBuilder b;
    b.HeaderSize = c.HeaderSize;
    b.BitsPerPixel = 32;
    b.Compression = TKQBitmapBMPImage::kCompressionBitFields;
    for (int i = 0; i < 4; ++i) b.Masks[i] = c.HeaderMasks[i];
    b.Gap = c.Gap;
    // a second, opaque-or-not pixel keeps the alpha step from overriding the first
    b.Width = 2;
    // Low byte first: the four bytes form 0x12345678. The second pixel is 0xFFFFFFFF, whose alpha
    // is 255 in any layout that has one.
    b.Pixels = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    auto r = Load(b.Build());
    EXPECT_EQ(r->GetPixel(0, 0), c.Expected);
    // The code travels with the picture: the writer looks at it later and writes masks for 1, as
    // BitFieldFilesAreWrittenWithMasks shows.
    EXPECT_EQ(r->DataFormatDesc().FormatCode(), 1);
    // The encoding name is the last word of the text, so everything after the last space is taken.
    EXPECT_EQ(r->GetImageInfo().substr(r->GetImageInfo().rfind(' ') + 1), "BitFields");
  }
}

TEST(BmpBitFields, SixteenBitLayouts) {
  // 565 masks in a 52-byte header: 0xF800 is pure red, 0x07E0 pure green.
  TBmpBuilder b;
  b.HeaderSize = 52;
  b.BitsPerPixel = 16;
  b.Compression = TKQBitmapBMPImage::kCompressionBitFields;
  b.Width = 2;
  b.Masks[0] = 0xF800;
  b.Masks[1] = 0x07E0;
  b.Masks[2] = 0x001F;
  b.Pixels = {0x00, 0xF8, 0xE0, 0x07};
  auto r = Load(b.Build());
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kRed, kGreen}));

  // 40 bytes without masks: 5-5-5.
  TBmpBuilder plain;
  plain.BitsPerPixel = 16;
  plain.Compression = TKQBitmapBMPImage::kCompressionBitFields;
  plain.Width = 2;
  // The words are 0x7C00 and 0x000F. Five bits widen by repeating their top bits: 15 gives 15 × 8
  // + 15 / 4 = 120 + 3 = 123, and 31 gives 248 + 7 = 255.
  plain.Pixels = {0x00, 0x7C, 0x0F, 0x00}; // red 31; blue 15
  auto p = Load(plain.Build());
  EXPECT_EQ(Row(*p, 0), (std::vector<TKQColor>{kRed, Opaque(0, 0, 123)}));
}

// ---------------------------------------------------------------- palettes

TEST(BmpPalettes, WindowsEightBitWithoutColourCountTakesTheGap) {
  std::vector<TBmpPaletteEntry> pal(256, {1, 2, 3, 0});
  TBmpBuilder b = Indexed8(1, 1, pal, {255, 0, 0, 0});
  // A count of 0 is replaced by what the gap holds, 1024 / 4 = 256 entries. The replacement is
  // listed as a problem, but the picture loads; pixel value 255 reaches the last entry, which
  // shows that the whole palette was taken.
  b.ColorsUsed = 0;
  auto r = Load(b.Build());
  EXPECT_EQ(r->ImageDescription().PaletteCount(), 256);
  EXPECT_EQ(r->GetPixel(0, 0), Opaque(3, 2, 1));
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{
                                 "Nombre de couleur dans la palette définis dans l'en-tête invalide 0 au lieu de 256"}));
}

TEST(BmpPalettes, HeaderCountAbove256IsCut) {
  TBmpBuilder b = Indexed8(1, 1, kPal4, {2, 0, 0, 0});
  // The count is cut to 256, the most an 8-bit index can reach, not to the 4 entries in the gap.
  // Just the first error is compared below, so further entries in the list do not fail the test.
  b.ColorsUsed = 1000;
  auto r = Load(b.Build());
  EXPECT_EQ(r->ImageDescription().PaletteCount(), 256);
  EXPECT_EQ(r->GetPixel(0, 0), kGreen);
  // The header says 1000 colours but the file holds 4: the rest of the 256 is missing.
  EXPECT_EQ(r->LoadErrors().front(),
            "Nombre de couleur dans la palette définis dans l'en-tête invalide 1000 au lieu de 256");
}

TEST(BmpPalettes, Os2PalettesAreThreeBytesOrOpaque) {
  TBmpBuilder b;
  b.HeaderSize = 12;
  b.Width = 2;
  b.BitsPerPixel = 8;
  // The second argument makes the entries three bytes long, as OS/2 1.x stores them. The colour
  // count comes from the gap: 6 / 3 = 2.
  b.Gap = PaletteBytes({{0, 0, 255, 0}, {0, 255, 0, 0}}, true);
  b.Pixels = {1, 0, 0, 0};
  auto r = Load(b.Build());
  EXPECT_EQ(r->ColorsUsed(), 2);
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kGreen, kRed}));

  // 7 bytes: 2.33 entries rounds to 2 colours used, 7 div 3 = 2 entries: consistent.
  // 5 bytes: 1.67 rounds to 2 colours but only 1 entry fits.
  b.Gap = {0, 0, 255, 0, 0};
  auto bad = Load(b.Build());
  EXPECT_EQ(bad->ImageDescription().PaletteCount(), 1);
  EXPECT_EQ(bad->LoadErrors().front(),
            "Nombre de couleur dans la palette définis dans l'en-tête invalide 2 au lieu de 1");

  // OS/2 2.x: four-byte entries, but always opaque.
  TBmpBuilder v2;
  v2.HeaderSize = 64;
  v2.Width = 1;
  v2.BitsPerPixel = 8;
  // No colour count is set, so 2 follows from 8 bytes / 4. The fourth bytes 7 and 9 would give
  // nearly transparent colours if they were read as alpha; kGreen below demands 255.
  v2.Gap = PaletteBytes({{0, 0, 255, 7}, {0, 255, 0, 9}});
  v2.Pixels = {1, 0, 0, 0};
  auto o = Load(v2.Build());
  EXPECT_EQ(o->ColorsUsed(), 2);
  EXPECT_EQ(o->GetPixel(0, 0), kGreen);
}

TEST(BmpPalettes, TwoBitFileAnnouncingTooManyColoursIsRefused) {
  TBmpBuilder b;
  b.BitsPerPixel = 2;
  // Two bits can address four colours, so five cannot be right. This refusal raises nothing: Load
  // returns a reader whose FormatAccepted is false and whose error list holds the reason.
  b.ColorsUsed = 5;
  b.Gap = PaletteBytes({kPal4[0], kPal4[1], kPal4[2], kPal4[3], kPal4[0]});
  b.Pixels = {0, 0, 0, 0};
  auto r = Load(b.Build());
  EXPECT_FALSE(r->FormatAccepted());
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{"Trop de couleur dans la palette 5 > 4"}));
  EXPECT_EQ(r->Width(), 1); // nothing decoded
}

// ---------------------------------------------------------------- run-length 8 bits

TEST(BmpRle8, RunsEscapesAndDeltas) {
  // 4 × 3; rows bottom-up.
  // Row 0 (bitmap bottom): red red, then a delta of (1, 1) to row 1 column 3, a blue run
  // of 1, end of line: row 2 gets an absolute run of 4.
  TBmpBuilder b = Indexed8(4, 3, kPal4,
                           {2, 1,           //
                            0, 2, 1, 1,     // delta: x 3, row 1
                            1, 3,           // blue at (3, row 1)
                            0, 0,           // end of line: row 2, x 0
                            0, 4, 0, 1, 2, 3, // absolute run of four, even: no pad
                            0, 1},
                           1);
  auto r = Load(b.Build());
  // Two reds put x at 2, and the delta of 1, 1 moves it to column 3 of the next row. What the
  // delta jumps over is not painted: the rest of this row and columns 0 to 2 of the row above stay
  // transparent.
  EXPECT_EQ(Row(*r, 2), (std::vector<TKQColor>{kRed, kRed, clrTransparent, clrTransparent}));
  EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{clrTransparent, clrTransparent, clrTransparent, kBlue}));
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kBlack, kRed, kGreen, kBlue}));
  EXPECT_EQ(r->LoadErrorCount(), 0);
  EXPECT_EQ(r->DataFormatDesc().FormatCode(), 2);
  EXPECT_TRUE(r->GetImageInfo().ends_with("Encodage : RLE"));
}

TEST(BmpRle8, OddAbsoluteRunsArePadded) {
  // The sixth byte is padding that brings the run of three to an even length. Taken as data it
  // would pair with the next 0 into an end of line, and the final 1 would be left as half a pair.
  auto r = Load(Indexed8(3, 1, kPal4, {0, 3, 1, 2, 3, 0, 0, 1}, TKQBitmapBMPImage::kCompressionRle8).Build());
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kRed, kGreen, kBlue}));
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

TEST(BmpRle8, EndOfBitmapOnlyGivesOpaqueBlack) {
  // With no pixel written, alpha is 0 everywhere, and the reader's alpha step turns such a picture
  // opaque. Once a single pixel is painted its alpha is 255 and the skipped ones stay transparent,
  // as in the test above.
  auto r = Load(Indexed8(2, 2, kPal4, {0, 1}, TKQBitmapBMPImage::kCompressionRle8).Build());
  for (int y = 0; y < 2; ++y) EXPECT_EQ(Row(*r, y), (std::vector<TKQColor>{kBlack, kBlack}));
  EXPECT_FALSE(r->ImageDescription().HasAlpha());
}

TEST(BmpRle8, DeltaThenEndOfLineContinuesBelowTheDeltaRow) {
  // 4 × 4: delta (2, 1) from row 0 to row 1, end of line -> row 2 at x 0, then a run.
  auto r = Load(Indexed8(4, 4, kPal4, {0, 2, 2, 1, 0, 0, 1, 3, 0, 1}, TKQBitmapBMPImage::kCompressionRle8).Build());
  // file row 2 is bitmap row 1
  EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kBlue, clrTransparent, clrTransparent, clrTransparent}));
  // File row 1, where the delta landed, stays empty. Had the end of line counted from row 0, where
  // the delta began, the blue run would be here instead of one row higher.
  EXPECT_EQ(Row(*r, 2), std::vector<TKQColor>(4, clrTransparent));
}

struct TRleCase {
  const char* Name;
  TBytes Data;
  // The whole list in order, not a subset; empty where the data must load without complaint.
  std::vector<std::string> Errors;
  std::vector<TKQColor> Row0; // the file's first row (bitmap bottom row)
};

TEST(BmpRle8, DamagedDataIsDroppedWithinTheBuffers) {
  const TKQColor t = clrTransparent;
  // Pixels that fall outside the row or name no colour are dropped, but their codes are still
  // consumed. In the second case two pixels of index 9 are skipped and x still moves on by 2, so
  // green lands in column 2. In the third the fourth index of the absolute run is read and
  // dropped, so that 0, 1 is again seen as a code.
  const TRleCase cases[] = {
      {"encoded run past the row end", {5, 1, 0, 1}, {kRle8Corrupt}, {kRed, kRed, kRed}},
      {"run with an index past the palette", {2, 9, 1, 2, 0, 1}, {kRle8Corrupt}, {t, t, kGreen}},
      {"absolute run past the row end", {0, 4, 1, 2, 3, 1, 0, 1}, {kRle8Corrupt}, {kRed, kGreen, kBlue}},
      // nothing written at all: the alpha step makes the cleared picture opaque black
      {"delta below the picture, then a run", {0, 2, 0, 9, 3, 1, 0, 1}, {kRle8Corrupt}, {kBlack, kBlack, kBlack}},
      {"delta far right, then a run", {0, 2, 250, 0, 3, 1, 0, 1}, {kRle8Corrupt}, {kBlack, kBlack, kBlack}},
      {"absolute run below the picture", {0, 2, 0, 5, 0, 3, 1, 1, 1, 0, 0, 1}, {kRle8Corrupt},
       {kBlack, kBlack, kBlack}},
      {"many end-of-lines past the last row", {0, 0, 0, 0, 0, 0, 0, 0, 2, 1}, {kRle8Corrupt},
       {kBlack, kBlack, kBlack}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = Load(Indexed8(3, 2, kPal4, c.Data, TKQBitmapBMPImage::kCompressionRle8).Build());
    // The error appears once for a picture, however many pixels were dropped: the first case loses
    // two of its five.
    EXPECT_EQ(r->LoadErrors(), c.Errors);
    EXPECT_EQ(Row(*r, 1), c.Row0);
  }
}

// ---------------------------------------------------------------- run-length 4 bits

TBmpBuilder Indexed4Rle(int32_t w, int32_t h, TBytes data) {
  TBmpBuilder b;
  b.Width = w;
  b.Height = h;
  b.BitsPerPixel = 4;
  b.Compression = TKQBitmapBMPImage::kCompressionRle4;
  // Four colours although a nibble reaches 15, so 4 to 15 are past the palette and can serve as
  // damaged data.
  b.ColorsUsed = 4;
  b.Gap = PaletteBytes(kPal4);
  b.Pixels = std::move(data);
  return b;
}

TEST(BmpRle4, RunsAlternateNibblesAndAbsoluteRunsArePadded) {
  // An encoded run alternates the two nibbles of its byte, high one first. An absolute run of n
  // nibbles takes (n + 1) / 2 bytes and is padded to an even number: 3 nibbles fill 2 bytes, with
  // the last nibble unused, while 5 fill 3 bytes and need a pad.
  auto r = Load(Indexed4Rle(5, 2,
                            {5, 0x12,             // 1 2 1 2 1
                             0, 0,                //
                             0, 3, 0x31, 0x20,    // absolute 3, 1, 2: 2 bytes, no pad
                             0, 1})
                    .Build());
  EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kRed, kGreen, kRed, kGreen, kRed}));
  EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kBlue, kRed, kGreen, clrTransparent, clrTransparent}));
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

TEST(BmpRle4, NibblesPastThePaletteAndDamagedRuns) {
  const TKQColor t = clrTransparent;
  // In the first case the nibbles of 0x1F alternate as 1, 15, 1: the 15 is dropped but still takes
  // its column, so red follows in column 2. In the third, five nibbles take 3 bytes and a pad,
  // four of them fit in the row, and the run 1, 0x33 after the pad starts past the row end and is
  // dropped too.
  const TRleCase cases[] = {
      {"nibble past the palette", {3, 0x1F, 0, 1}, {kRle4Corrupt}, {kRed, t, kRed, t}},
      {"run past the row end is written up to the row's end", {5, 0x11, 2, 0x22, 0, 1}, {kRle4Corrupt},
       {kRed, kRed, kRed, kRed}},
      {"absolute run past the row end is written up to the row's end, its pad consumed",
       {0, 5, 0x11, 0x11, 0x10, 0, 1, 0x33, 0, 1}, {kRle4Corrupt}, {kRed, kRed, kRed, kRed}},
      {"delta below the picture", {0, 2, 0, 7, 2, 0x11, 0, 1}, {kRle4Corrupt}, {kBlack, kBlack, kBlack, kBlack}},
      {"absolute run of four: two bytes, no pad", {0, 4, 0x12, 0x31, 0, 1}, {}, {kRed, kGreen, kBlue, kRed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = Load(Indexed4Rle(4, 2, c.Data).Build());
    EXPECT_EQ(r->LoadErrors(), c.Errors);
    EXPECT_EQ(Row(*r, 1), c.Row0);
  }
}

// One truncation rule for both depths: data that ends inside a code or a run keeps what was
// decoded and adds the depth's premature-end error; data that ends between two codes ends the
// picture like an end-of-bitmap code, and adds the error too unless the last row was complete.
TEST(BmpRunLength, DataEndingInsideACodeKeepsWhatWasDecoded) {
  const TKQColor t = clrTransparent;
  // The picture is 3 × 2, so the last row is complete at its third pixel. Data that ends after 2,
  // 1 leaves it one short and adds the error; after 3, 1 it adds none. Within a code the rule is
  // stricter: 0, 3, 1, 2, 3 delivers its three pixels and is still reported, because the pad byte
  // after them never comes.
  const TRleCase rle8[] = {
      {"no end-of-bitmap code, a row short", {3, 2}, {kRle8Premature}, {kGreen, kGreen, kGreen}},
      {"no end-of-bitmap code, a pixel short", {3, 2, 0, 0, 2, 1}, {kRle8Premature}, {kGreen, kGreen, kGreen}},
      {"no end-of-bitmap code after the last row", {3, 2, 0, 0, 3, 1}, {}, {kGreen, kGreen, kGreen}},
      {"no end-of-bitmap code after the last row's end of line", {3, 2, 0, 0, 3, 1, 0, 0}, {},
       {kGreen, kGreen, kGreen}},
      {"one byte of a pair", {1, 2, 3}, {kRle8Premature}, {kGreen, t, t}},
      {"inside an absolute run", {0, 5, 1, 2}, {kRle8Premature}, {kRed, kGreen, t}},
      {"before an absolute run's pad", {0, 3, 1, 2, 3}, {kRle8Premature}, {kRed, kGreen, kBlue}},
      {"inside a delta", {1, 1, 0, 2, 1}, {kRle8Premature}, {kRed, t, t}},
  };
  for (const auto& c : rle8) {
    SCOPED_TRACE(std::string("8 bits: ") + c.Name);
    auto r = Load(Indexed8(3, 2, kPal4, c.Data, TKQBitmapBMPImage::kCompressionRle8).Build());
    EXPECT_EQ(r->LoadErrors(), c.Errors);
    EXPECT_EQ(Row(*r, 1), c.Row0);
  }
  // The pad case gives two errors: the fifth nibble lies past the 4-pixel row, and the pad is not
  // there. The premature end is listed first although the stray nibble comes earlier in the data.
  // The delta case paints nothing, so it ends as opaque black instead of transparent.
  const TRleCase rle4[] = {
      {"no end-of-bitmap code, a row short", {2, 0x11}, {kRle4Premature}, {kRed, kRed, t, t}},
      {"no end-of-bitmap code after the last row", {2, 0x11, 0, 0, 4, 0x22}, {}, {kRed, kRed, t, t}},
      {"one byte of a pair", {2, 0x11, 0}, {kRle4Premature}, {kRed, kRed, t, t}},
      {"inside an absolute run", {0, 3, 0x12}, {kRle4Premature}, {kRed, kGreen, t, t}},
      {"before an absolute run's pad", {0, 5, 0x12, 0x31, 0x20}, {kRle4Premature, kRle4Corrupt},
       {kRed, kGreen, kBlue, kRed}},
      {"three nibbles take no pad, then the data ends", {0, 3, 0x12, 0x30}, {kRle4Premature}, {kRed, kGreen, kBlue, t}},
      {"inside a delta", {0, 2, 1}, {kRle4Premature}, {kBlack, kBlack, kBlack, kBlack}},
  };
  for (const auto& c : rle4) {
    SCOPED_TRACE(std::string("4 bits: ") + c.Name);
    auto r = Load(Indexed4Rle(4, 2, c.Data).Build());
    EXPECT_EQ(r->LoadErrors(), c.Errors);
    EXPECT_EQ(Row(*r, 1), c.Row0);
  }
}

// ---------------------------------------------------------------- failures

struct TFailCase {
  const char* Name;
  // Applied to a builder with default values, a valid 1 × 1 picture at 24 bits, so each case shows
  // the effect of the fields it touches and nothing else.
  std::function<void(TBmpBuilder&)> Change;
  std::string Message;
};

TEST(BmpFailures, EveryRefusalWithItsText) {
  const std::string micro = "Microsoft / OSx Bitmap";
  // 32000 × 32000 = 1,024,000,000 pixels passes the size check and one more row is refused. The
  // passing case asks for 7 bits per pixel, so that the later depth check stops it before a
  // picture of that size is made. A height of -2^31 is reported as 2147483648, which does not fit
  // in 32 signed bits, so the sign must be removed in a wider type. 264 is 256 + 8 and would pass
  // for 8 if the depth were cut to one byte.
  const TFailCase cases[] = {
      {"signature", [](TBmpBuilder& b) { b.Signature = "XY"; },
       HeaderMessage("Windows / OS2 Bitmap", "Signature invalide : XY")},
      {"header size", [](TBmpBuilder& b) { b.HeaderSize = 20; },
       HeaderMessage(micro, "Taille de l'en-tête invalide = 20")},
      {"huge header size", [](TBmpBuilder& b) { b.HeaderSize = 4000000000u; },
       HeaderMessage(micro, "Taille de l'en-tête invalide = 4000000000")},
      {"zero width", [](TBmpBuilder& b) { b.Width = 0; },
       DataMessage("Dimension de l'image Invalides : 0x1")},
      {"zero height", [](TBmpBuilder& b) { b.Height = 0; },
       DataMessage("Dimension de l'image Invalides : 1x0")},
      {"width x height x 4 beyond 32 bits", [](TBmpBuilder& b) { b.Width = 65536, b.Height = 65536; },
       DataMessage("Dimension de l'image Invalides : 65536x65536")},
      {"just beyond the limit", [](TBmpBuilder& b) { b.Width = 32000, b.Height = 32001; },
       DataMessage("Dimension de l'image Invalides : 32000x32001")},
      {"height -2^31", [](TBmpBuilder& b) { b.Height = INT32_MIN; },
       DataMessage("Dimension de l'image Invalides : 1x2147483648")},
      {"both near 2^31 (the product overflows 64 bits)", [](TBmpBuilder& b) { b.Width = INT32_MAX, b.Height = INT32_MIN; },
       DataMessage("Dimension de l'image Invalides : 2147483647x2147483648")},
      {"exactly at the limit passes the header check", [](TBmpBuilder& b) { b.Width = 32000, b.Height = 32000, b.BitsPerPixel = 7; },
       DataMessage("Bit par pixel : 7 non supporté")},
      {"compression 7", [](TBmpBuilder& b) { b.Compression = 7; }, DataMessage("Méthode de compression invalide")},
      {"1 bit, bit fields", [](TBmpBuilder& b) { b.BitsPerPixel = 1, b.Compression = TKQBitmapBMPImage::kCompressionBitFields; },
       DataMessage("Compression HUFFMAN 1D non supportée")},
      {"PNG", [](TBmpBuilder& b) { b.Compression = TKQBitmapBMPImage::kCompressionPng; }, DataMessage("Compression PNG non supportée")},
      {"JPEG", [](TBmpBuilder& b) { b.Compression = TKQBitmapBMPImage::kCompressionJpeg; }, DataMessage("Compression JPEG non supportée")},
      {"7 bits", [](TBmpBuilder& b) { b.BitsPerPixel = 7; }, DataMessage("Bit par pixel : 7 non supporté")},
      {"264 bits is not 8", [](TBmpBuilder& b) { b.BitsPerPixel = 264; },
       DataMessage("Bit par pixel : 264 non supporté")},
      {"4 bits, RLE8", [](TBmpBuilder& b) { b.BitsPerPixel = 4, b.Compression = TKQBitmapBMPImage::kCompressionRle8; },
       DataMessage("Méthode de compression invalide")},
      {"8 bits, RLE4", [](TBmpBuilder& b) { b.BitsPerPixel = 8, b.Compression = TKQBitmapBMPImage::kCompressionRle4; },
       DataMessage("Méthode de compression invalide")},
      {"16 bits, RLE8", [](TBmpBuilder& b) { b.BitsPerPixel = 16, b.Compression = TKQBitmapBMPImage::kCompressionRle8; },
       DataMessage("Méthode de compression invalide")},
      {"32 bits, alpha bit fields", [](TBmpBuilder& b) { b.BitsPerPixel = 32, b.Compression = TKQBitmapBMPImage::kCompressionAlphaBitFields; },
       DataMessage("Méthode de compression invalide")},
      {"24 bits, RLE4", [](TBmpBuilder& b) { b.Compression = TKQBitmapBMPImage::kCompressionRle4; }, DataMessage("Méthode de compression invalide")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmpBuilder b;
    b.Pixels = {1, 2, 3, 0};
    // The change comes last, so it can override the pixels as well as any default.
    c.Change(b);
    EXPECT_EQ(LoadFailure(b.Build()), c.Message);
  }
}

TEST(BmpFailures, Os2V2JpegIsAcceptedAndDecodesNothing) {
  TBmpBuilder b;
  b.HeaderSize = 64;
  b.Compression = TKQBitmapBMPImage::kCompressionJpeg;
  b.Pixels = {1, 2, 3, 0};
  // The compression value that a 40-byte header refuses in the table above is accepted with a
  // 64-byte one. Nothing is decoded, so the cleared pixel becomes opaque black, and the reason is
  // found in the error list.
  auto r = Load(b.Build());
  EXPECT_EQ(r->DataFormatDesc().FormatCode(), 8);
  EXPECT_EQ(r->GetPixel(0, 0), kBlack);
  EXPECT_TRUE(r->GetImageInfo().ends_with("Encodage : Non supporté"));
  EXPECT_EQ(r->LoadErrors(), std::vector<std::string>{"Compression 4 non décodée à 24 bits par pixel : aucun pixel lu"});
}

// Header fields a reader cannot honour are listed, never passed over in silence; the picture
// still loads as far as it can.
TEST(BmpFailures, PlanesOtherThanOneAndCompressedOneOrTwoBitPicturesAreListed) {
  struct TCase {
    const char* Name;
    uint32_t HeaderSize;
    uint16_t Planes, Bits;
    uint32_t Compression;
    // False where the reader paints no pixel. Pixel 1 is then black like the rest instead of
    // white.
    bool Decoded;
    std::vector<std::string> Problems;
  };
  // At 1 and 2 bits a run-length compression is listed as a problem and the load goes on; the 4,
  // 8, 16 and 24-bit mismatches in EveryRefusalWithItsText raise an exception.
  const TCase cases[] = {
      {"one plane", 40, 1, 1, 0, true, {}},
      {"no plane", 40, 0, 1, 0, true, {"Nombre de plans de l'image invalide : 0 au lieu de 1"}},
      {"OS/2 1.x, three planes", 12, 3, 1, 0, true, {"Nombre de plans de l'image invalide : 3 au lieu de 1"}},
      {"1 bit, RLE8", 40, 1, 1, 1, false, {"Compression 1 non décodée à 1 bits par pixel : aucun pixel lu"}},
      {"2 bits, RLE4", 40, 1, 2, 2, false, {"Compression 2 non décodée à 2 bits par pixel : aucun pixel lu"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmpBuilder b;
    b.HeaderSize = c.HeaderSize;
    b.Width = 2;
    b.Planes = c.Planes;
    b.BitsPerPixel = c.Bits;
    b.Compression = c.Compression;
    b.ColorsUsed = c.HeaderSize == 12 ? 0 : 2;
    // Black and white in both forms: three bytes an entry for the 12-byte header, four for the
    // others. The count above is 0 for the first, because that header has no field to hold it.
    b.Gap = c.HeaderSize == 12 ? TBytes{0, 0, 0, 255, 255, 255} : TBytes{0, 0, 0, 0, 255, 255, 255, 0};
    // 0x40 is 01000000 in binary: at 1 bit pixel 0 takes index 0 and pixel 1 takes index 1.
    b.Pixels = {c.Bits == 1 ? uint8_t(0x40) : uint8_t(0x30), 0, 0, 0}; // pixel 1 is index 1 (white)
    auto r = Load(b.Build());
    EXPECT_EQ(r->LoadErrors(), c.Problems);
    EXPECT_EQ(r->GetPixel(0, 0), kBlack);
    EXPECT_EQ(r->GetPixel(1, 0).Value(), c.Decoded ? Opaque(255, 255, 255).Value() : kBlack.Value());
  }
}

TEST(BmpFailures, FileEndingAnywhereNeverReadsOutside) {
  // An 8-bit 40-byte file with bit... every prefix of it: the header part raises, the palette and
  // pixel parts load with an added error.
  TBmpBuilder b = Indexed8(3, 2, kPal4, {1, 2, 3, 0, 3, 2, 1, 0});
  const TBytes full = b.Build();
  // File header 14 + info header 40 = 54, and four palette entries of 4 bytes bring the pixel
  // offset to 70. The complete file has 78 bytes; the loop stops at 77.
  const size_t headerEnd = 14 + 40, paletteEnd = headerEnd + 16;
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const TBytes part(full.begin(), full.begin() + long(n));
    if (n < headerEnd) {
      const std::string msg = LoadFailure(part);
      // Below two bytes the message quotes as much of the signature as there is, possibly nothing.
      // The header size field ends at byte 14 + 4 = 18, so up to 17 bytes the descriptor still has
      // its first description.
      if (n < 2)
        EXPECT_EQ(msg, HeaderMessage("Windows / OS2 Bitmap", "Signature invalide : " + std::string(part.begin(), part.end())));
      else if (n < 18)
        EXPECT_EQ(msg, HeaderMessage("Windows / OS2 Bitmap", "Fin prématurée du fichier dans l'en-tête"));
      else
        EXPECT_EQ(msg, HeaderMessage("Microsoft / OSx Bitmap", "Fin prématurée du fichier dans l'en-tête"));
      continue;
    }
    // Cut before the pixel data offset: the file holds no pixels at all.
    if (n < paletteEnd) {
      // The offset 70 written in the file now points past its end, and that is refused outright
      // even though the header was complete.
      EXPECT_EQ(LoadFailure(part), DataMessage(NoPictureDataRefusal()));
      continue;
    }
    // At n = 70 the offset is exactly the end of the file, and from here on the load succeeds with
    // one error. This holds up to n = 77, where just the padding byte of the last row is gone:
    // padding counts as data that must be there.
    auto r = Load(part);
    EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{kDataEnded}));
    // whole pixels present are decoded, the rest stays cleared (then made opaque or kept)
    if (n >= paletteEnd + 3) {
      EXPECT_EQ(Row(*r, 1), (std::vector<TKQColor>{kRed, kGreen, kBlue}));
    }
  }
}

TEST(BmpFailures, FileEndingInsideTheMasks) {
  TBmpBuilder b;
  b.BitsPerPixel = 32;
  b.Compression = TKQBitmapBMPImage::kCompressionBitFields;
  b.Gap = Masks({0xFF0000, 0xFF00, 0xFF});
  b.Pixels = {1, 2, 3, 4};
  TBytes bytes = b.Build();
  // Keeps 8 of the 12 mask bytes, so the cut falls between the second and the third mask.
  bytes.resize(14 + 40 + 8);
  EXPECT_EQ(LoadFailure(bytes),
            HeaderMessage("Microsoft / OSx Bitmap", "Fin prématurée du fichier dans les masques de couleur"));
}

TEST(BmpFailures, PixelOffsetPastTheEndIsRefusedWhateverTheSize) {
  TBmpBuilder b = Indexed8(2, 2, kPal4, {1, 2, 0, 0, 3, 1, 0, 0});
  b.Offset = 100000;
  EXPECT_EQ(LoadFailure(b.Build()), DataMessage(NoPictureDataRefusal()));
  for (uint32_t bpp : {1u, 4u, 16u, 24u, 32u}) {
    TBmpBuilder o;
    o.BitsPerPixel = uint16_t(bpp);
    // The largest value of the field, tried at several depths. It would turn negative in a signed
    // 32-bit number and must still count as lying past the end.
    o.Offset = 0xFFFFFFFFu;
    o.Pixels = {1, 2, 3, 4};
    EXPECT_EQ(LoadFailure(o.Build()), DataMessage(NoPictureDataRefusal())) << bpp;
  }
  // b still has the offset 100000, so this shows that run-length data meets the same refusal as
  // plain rows.
  b.Compression = TKQBitmapBMPImage::kCompressionRle8;
  EXPECT_EQ(LoadFailure(b.Build()), DataMessage(NoPictureDataRefusal()));
  // An offset at the very end holds no pixels either, but points inside the file: a truncated
  // picture, loaded cleared with its problem.
  TBmpBuilder end = Indexed8(2, 2, kPal4, {});
  auto r = Load(end.Build());
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{kDataEnded}));

  // A reader used again for a picture of the same size starts from cleared pixels too.
  TKQBitmapBMPImage reader;
  for (bool truncated : {false, true}) {
    TBmpBuilder t = Indexed8(2, 1, kPal4, truncated ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 2, 0, 0});
    const TBytes bytes = t.Build();
    TMemoryStream stream(bytes.data(), int64_t(bytes.size()));
    reader.LoadFromStream(stream);
  }
  // The first pass painted red and green, the second had no pixel data. Pixels left over from the
  // first would show here; instead the picture was cleared and then made opaque.
  EXPECT_EQ(Row(reader, 0), (std::vector<TKQColor>{kBlack, kBlack}));
}

TEST(BmpFailures, PixelOffsetInsideTheHeadersTakesThePixelsAfterThePalette) {
  // The headers end at byte 54, so 53 is the last offset that still points into them.
  for (uint32_t offset : {0u, 20u, 53u}) {
    TBmpBuilder b = Indexed8(2, 1, kPal4, {2, 3, 0, 0});
    b.Offset = offset;
    auto r = Load(b.Build());
    // No gap can be computed from such an offset. The palette is still found right after the
    // headers, 4 entries × 4 bytes from byte 54, and the pixels are read from byte 70.
    EXPECT_EQ(r->Gap(), 0);
    EXPECT_EQ(r->LoadErrors(),
              (std::vector<std::string>{"Position des données de l'image invalide : " + std::to_string(offset)}));
    EXPECT_EQ(Row(*r, 0), (std::vector<TKQColor>{kGreen, kBlue}));
  }
}

TEST(BmpFailures, HugeDeclaredSizeInATinyFile) {
  const CeilingGuard ceiling(32ull << 20);
  // 30000 × 30000 passes the header checks but not the pixel limit; 4000 × 3000 (below the size
  // the data must back) passes the limits but not the guarded allocation.
  for (uint16_t bpp : {1, 8, 24}) {
    TBmpBuilder b;
    b.Width = 30000;
    b.Height = 30000;
    b.BitsPerPixel = bpp;
    b.Pixels = {1, 2, 3, 4};
    // 30000 × 30000 is 900,000,000 pixels: under the 1,024,000,000 that pass the header check,
    // over the 268,435,456 named in this message.
    EXPECT_NE(LoadFailure(b.Build()).find("dépasse la limite de 268435456 pixels"), std::string::npos) << bpp;
    b.Width = 4000;
    // 12,000,000 pixels at 4 bytes each need 48,000,000 bytes, more than the ceiling of 32 MiB =
    // 33,554,432.
    b.Height = 3000;
    try {
      // The handlers are in this order so that an image error is reported as the wrong kind of
      // refusal and does not reach the check of the allocation text. LoadFailure would let the
      // allocation refusal escape.
      Load(b.Build());
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidImageFile&) {
      ADD_FAILURE() << "image error instead of the allocation refusal";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Out of Memory");
    }
  }
  // Within the ceiling: the picture exists, cleared, and the missing data is reported once.
  TBmpBuilder b;
  b.Width = 3000;
  b.Height = 2000;
  // One red pixel out of 6,000,000, which need 24,000,000 bytes and stay under the ceiling. The
  // file starts with the bottom row, so the pixel is found at y = 1999; its neighbour stays
  // transparent because one painted pixel keeps the alpha step away.
  b.Pixels = {0, 0, 255};
  auto r = Load(b.Build());
  EXPECT_EQ(r->GetPixel(0, 1999), kRed);
  EXPECT_EQ(r->GetPixel(1, 1999), clrTransparent);
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{kDataEnded}));
}

// ---------------------------------------------------------------- progress

TEST(BmpProgress, SectionsOpenAndCloseAroundTheRows) {
  TBmpBuilder b;
  b.Width = 1;
  b.Height = 4;
  // Four rows of one pixel: 3 bytes and a pad each, 16 in all.
  b.Pixels.assign(16, 7);
  TKQBitmapBMPImage r;
  std::vector<std::pair<TKQProgressStage, uint8_t>> events;
  std::vector<std::string> texts;
  r.SetOnProgress([&](TObject*, TKQProgressStage stage, uint8_t percent, bool, const TRect&, const std::string& text,
                      bool&) {
    events.emplace_back(stage, percent);
    texts.push_back(text);
  });
  const TBytes bytes = b.Build();
  TMemoryStream stream(bytes.data(), int64_t(bytes.size()));
  r.LoadFromStream(stream);
  // Stops the test before texts[1] and the front and back elements are read; both lists grow by
  // one in the same callback, so one check covers them.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().first, progressStart);
  EXPECT_EQ(texts[1], "Chargement des données");
  EXPECT_EQ(events.back(), std::make_pair(progressEnd, uint8_t(100)));
  EXPECT_EQ(texts.back(), "");
  // The middle term is one event for each of the 4 rows; the terms around it are for the sections
  // that open before them and close after them.
  EXPECT_EQ(events.size(), 2u + 4u + 2u);
}

// ---------------------------------------------------------------- writer

TBytes SaveToBytes(TKQBitmapBMPImage& w) {
  TMemoryStream out;
  w.SaveToStream(out);
  return out.Bytes();
}

// Reads four bytes little-endian with no bounds check, so the tests assert the size of the file
// before they call it.
uint32_t GetU32(const TBytes& b, size_t at) { return LoadLE32(b.data() + at); }

TEST(BmpWriter, TwentyFourBitLayout) {
  TKQBitmapBMPImage w(3, 2);
  w.ImageDescription().Init(3, 2, 24);
  w.SetPixel(0, 0, kRed);
  w.SetPixel(2, 1, kBlue);
  const TBytes f = SaveToBytes(w);
  // 54 bytes of headers and two rows of 12: 3 × 3 = 9 bytes of pixels and 3 of padding. The
  // offsets below are counted from the start of the file.
  ASSERT_EQ(f.size(), 54u + 24u);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(GetU32(f, 2), 78u);
  EXPECT_EQ(GetU32(f, 6), 0u);
  EXPECT_EQ(GetU32(f, 10), 54u);
  EXPECT_EQ(GetU32(f, 14), 40u);
  EXPECT_EQ(GetU32(f, 18), 3u);
  EXPECT_EQ(GetU32(f, 22), 2u);
  // Two 16-bit fields are read as one number: the planes, 1, in the low half and the bits per
  // pixel in the high half.
  EXPECT_EQ(GetU32(f, 26), 1u | 24u << 16);
  EXPECT_EQ(GetU32(f, 30), 0u);
  EXPECT_EQ(GetU32(f, 34), 24u);
  EXPECT_EQ(GetU32(f, 38), 100u);
  EXPECT_EQ(GetU32(f, 42), 100u);
  EXPECT_EQ(GetU32(f, 46), 0u);
  EXPECT_EQ(GetU32(f, 50), 0u);
  // bottom row first, 9 bytes of pixels + 3 of padding
  const TBytes bottom(f.begin() + 54, f.begin() + 66), top(f.begin() + 66, f.end());
  // Blue was set at x = 2, y = 1, so it fills bytes 6 to 8 of the row stored first, blue byte
  // leading. Pixels that were not set are written as 0.
  EXPECT_EQ(bottom, (TBytes{0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0}));
  EXPECT_EQ(top, (TBytes{0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto back = Load(f);
  EXPECT_EQ(back->FileRowSize(), 12);
  EXPECT_EQ(back->GetPixel(0, 0), kRed);
  EXPECT_EQ(back->GetPixel(2, 1), kBlue);
}

TEST(BmpWriter, ThirtyTwoBitsKeepAlphaAndOtherDepthsBecome32) {
  for (uint8_t depth : {32, 8, 16, 1, 4}) {
    SCOPED_TRACE(int(depth));
    TKQBitmapBMPImage w(2, 1);
    // The depth in the description steers the writer: 24 gives the layout above, and the other
    // values tried here all end as 32 bits.
    w.ImageDescription().Init(2, 1, depth);
    w.SetPixel(0, 0, TKQColor::Create(1, 2, 3, 128));
    w.SetPixel(1, 0, TKQColor::Create(4, 5, 6, 255));
    const TBytes f = SaveToBytes(w);
    // Two pixels of 4 bytes need no padding. The header has compression 0 and no masks, so the
    // alpha is kept in the fourth byte; on reading back, the values 128 and 255 make it count as
    // alpha.
    ASSERT_EQ(f.size(), 54u + 8u);
    EXPECT_EQ(GetU32(f, 26), 1u | 32u << 16);
    EXPECT_EQ(GetU32(f, 30), 0u);
    auto back = Load(f);
    EXPECT_EQ(back->GetPixel(0, 0), TKQColor::Create(1, 2, 3, 128));
    EXPECT_TRUE(back->ImageDescription().HasAlpha());
  }
}

TEST(BmpWriter, BitFieldFilesAreWrittenWithMasks) {
  // A picture loaded from a bit-field file carries FormatCode 1 and is written with masks.
  TBmpBuilder b;
  b.HeaderSize = 108;
  b.BitsPerPixel = 32;
  b.Compression = TKQBitmapBMPImage::kCompressionBitFields;
  b.Masks[0] = 0xFF0000, b.Masks[1] = 0xFF00, b.Masks[2] = 0xFF, b.Masks[3] = 0xFF000000;
  b.Width = 2;
  b.Pixels = {1, 2, 3, 40, 4, 5, 6, 255};
  TKQBitmap picture;
  {
    // The reader is gone at the end of this block, so the pixels and the FormatCode must come
    // through both Assign calls to reach the writer.
    auto r = Load(b.Build());
    picture.Assign(*r);
  }
  TKQBitmapBMPImage w;
  w.Assign(picture);
  const TBytes f = SaveToBytes(w);
  // 14 + 40 bytes of headers and four masks of 4 bytes make 70, which is also the pixel offset;
  // the masks take bytes 54 to 69. The 108-byte header of the source file is not carried over.
  ASSERT_EQ(f.size(), 70u + 8u);
  EXPECT_EQ(GetU32(f, 10), 70u);
  EXPECT_EQ(GetU32(f, 30), 3u);
  EXPECT_EQ(GetU32(f, 54), 0x00FF0000u);
  EXPECT_EQ(GetU32(f, 66), 0xFF000000u);
  auto back = Load(f);
  EXPECT_EQ(back->GetPixel(0, 0), TKQColor::Create(3, 2, 1, 40));
}

TEST(BmpWriter, V4HeaderOption) {
  TKQBitmapBMPImage w(1, 1);
  w.ImageDescription().Init(1, 1, 24); // the option always writes 32 bits
  w.SetPixel(0, 0, TKQColor::Create(10, 20, 30, 77));
  w.SetWriteHeader(bwhV4Masks);
  const TBytes f = SaveToBytes(w);
  ASSERT_EQ(f.size(), 14u + 108u + 4u);
  EXPECT_EQ(GetU32(f, 10), 122u);
  EXPECT_EQ(GetU32(f, 14), 108u);
  EXPECT_EQ(GetU32(f, 26), 1u | 32u << 16);
  EXPECT_EQ(GetU32(f, 30), 3u);
  // The masks stand at the same file offsets as in the 70-byte form, since the longer header
  // begins with the same 40 bytes. What tells the two apart is the header size at offset 14 and
  // the pixel offset of 122 = 14 + 108.
  EXPECT_EQ(GetU32(f, 54), 0x00FF0000u);
  EXPECT_EQ(GetU32(f, 58), 0x0000FF00u);
  EXPECT_EQ(GetU32(f, 62), 0x000000FFu);
  EXPECT_EQ(GetU32(f, 66), 0xFF000000u);
  auto back = Load(f);
  EXPECT_EQ(back->HeaderKind(), bhkWindowsV4);
  EXPECT_EQ(back->GetPixel(0, 0), TKQColor::Create(10, 20, 30, 77));
}

// ---------------------------------------------------------------- ImageMagick

bool HaveConvert() { return std::system("convert -version >/dev/null 2>&1") == 0; }

// Returns what the command prints, bytes of value 0 included, because each block is appended with
// its length. A command that cannot be started gives "", and the exit status is not looked at, so
// callers check the length of the result.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A 13 × 7 picture of seeded random colours (and alphas) as a PAM file.
void WriteSource(const std::string& name, bool alpha) {
  // A fixed seed gives the same source picture on each run, so a mismatch can be repeated.
  std::mt19937 rng(1234);
  const int w = 13, h = 7;
  std::string data = "P7\nWIDTH 13\nHEIGHT 7\nDEPTH " + std::string(alpha ? "4" : "3") +
                     "\nMAXVAL 255\nTUPLTYPE " + (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  // 13 × 7 × 3 = 273 bytes without alpha, 364 with it. PAM data follows the header directly, with
  // no padding between rows.
  for (int i = 0; i < w * h * (alpha ? 4 : 3); ++i) data.push_back(char(rng() & 0xFF));
  TTestTempDir::WriteFile(name, data);
}

struct TMagickCase {
  const char* Name;
  // Placed in the shell command without quotes, so that it splits into separate arguments.
  const char* Options;
  const char* Format;
  // What the reader must report for the file. It confirms that convert wrote the layout the case
  // is meant to exercise.
  uint32_t HeaderSize, Bpp, Compression;
  bool Alpha;
  // Bits of each channel compared: ImageMagick widens 4-bit channels by a shift (12 -> 192) where
  // the reader repeats the bits (12 -> 204).
  int Bits = 8;
  // ImageMagick writes ARGB1555 with every alpha bit clear and reads that as transparent; the
  // reader takes a file whose alpha is 0 everywhere as opaque.
  bool CompareAlpha = true;
};

TEST(BmpImageMagick, OurPixelsMatchImageMagicksDecodeOfItsOwnFiles) {
  constexpr uint32_t kNone = TKQBitmapBMPImage::kCompressionNone, kRle8 = TKQBitmapBMPImage::kCompressionRle8,
                     kBitFields = TKQBitmapBMPImage::kCompressionBitFields;
  // The skip leaves the test at once, so none of the commands below run without the program.
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const TMagickCase cases[] = {
      {"os2-1", "-monochrome", "BMP2", 12, 1, kNone, false},
      {"os2-4", "-type palette -colors 16", "BMP2", 12, 4, kNone, false},
      {"os2-8", "-type palette -colors 200", "BMP2", 12, 8, kNone, false},
      {"os2-24", "-type truecolor", "BMP2", 12, 24, kNone, false},
      {"v3-1", "-monochrome", "BMP3", 40, 1, kNone, false},
      {"v3-4", "-type palette -colors 16 -compress none", "BMP3", 40, 4, kNone, false},
      {"v3-8", "-type palette -colors 200 -compress none", "BMP3", 40, 8, kNone, false},
      {"v3-8-rle", "-type palette -colors 200 -compress RLE", "BMP3", 40, 8, kRle8, false},
      {"v3-24", "-type truecolor", "BMP3", 40, 24, kNone, false},
      {"v3-32", "-define bmp3:alpha=true", "BMP3", 40, 32, kNone, true},
      {"v5-1", "-monochrome", "BMP", 108, 1, kNone, false},
      {"v5-4", "-type palette -colors 16", "BMP", 124, 4, kNone, false},
      {"v5-8-rle", "-type palette -colors 200 -compress RLE", "BMP", 124, 8, kRle8, false},
      {"v5-16-565", "-define bmp:subtype=RGB565", "BMP", 124, 16, kBitFields, false},
      {"v5-16-555", "-define bmp:subtype=RGB555", "BMP", 124, 16, kBitFields, false},
      {"v5-16-1555", "-define bmp:subtype=ARGB1555", "BMP", 124, 16, kBitFields, true, 8, false},
      {"v5-16-4444", "-define bmp:subtype=ARGB4444", "BMP", 124, 16, kBitFields, true, 4},
      {"v5-24", "-type truecolor", "BMP", 124, 24, kNone, false},
      {"v5-32", "-type truecoloralpha", "BMP", 124, 32, kBitFields, true},
  };
  TTestTempDir dir;
  const std::string rgb = dir.File("rgb.pam"), rgba = dir.File("rgba.pam");
  WriteSource(rgb, false);
  WriteSource(rgba, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir.File(std::string(c.Name) + ".bmp");
    const std::string cmd =
        "convert '" + (c.Alpha ? rgba : rgb) + "' " + c.Options + " " + c.Format + ":'" + file + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string expected = Capture("convert '" + file + "' -depth 8 rgba:- 2>/dev/null");
    // Raw output has no header: 364 bytes, four to a pixel, rows from the top. The check keeps the
    // indexing below inside the string if convert failed.
    ASSERT_EQ(expected.size(), 13u * 7u * 4u);

    TKQBitmap picture;
    picture.LoadFromFile(file);
    ASSERT_EQ(picture.Width(), 13);
    ASSERT_EQ(picture.Height(), 7);
    int mismatches = 0;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        const TKQColor p = picture.GetPixel(x, y);
        const uint8_t* e = reinterpret_cast<const uint8_t*>(expected.data()) + (y * 13 + x) * 4;
        // Masks off the low bits that are not compared. With Bits = 4 keep is 0xF0, and 192 = 0xC0
        // and 204 = 0xCC both leave 0xC0; with 8 it is 0xFF and nothing is masked.
        const uint8_t keep = uint8_t(0xFF << (8 - c.Bits));
        const bool same = (p.Red & keep) == (e[0] & keep) && (p.Green & keep) == (e[1] & keep) &&
                          (p.Blue & keep) == (e[2] & keep) && (!c.CompareAlpha || (p.Alpha & keep) == (e[3] & keep));
        // Mismatches are counted throughout but just the first three are printed, so one wrong row
        // does not flood the output.
        if (!same && mismatches++ < 3)
          ADD_FAILURE() << "(" << x << ", " << y << ") ours " << int(p.Red) << "," << int(p.Green) << ","
                        << int(p.Blue) << "," << int(p.Alpha) << " ImageMagick " << int(e[0]) << "," << int(e[1])
                        << "," << int(e[2]) << "," << int(e[3]);
      }
    // and the file was the kind the case is about
    TKQBitmapBMPImage probe;
    // Loaded a second time through the BMP class itself, to ask for the header fields of the file.
    probe.LoadFromFile(file);
    EXPECT_EQ(probe.HeaderSize(), c.HeaderSize);
    EXPECT_EQ(probe.BitsPerPixel(), c.Bpp);
    EXPECT_EQ(probe.Compression(), c.Compression);
  }
}

TEST(BmpImageMagick, ImageMagickReadsWhatWeWrite) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTestTempDir dir;
  TKQBitmap picture(5, 3);
  // The alpha below is made odd by | 1, so no pixel is fully transparent. The order in which the
  // four arguments are evaluated is left open by the language, which does no harm: the comparison
  // is with the picture, not with fixed colours.
  std::mt19937 rng(99);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      picture.SetPixel(x, y, TKQColor::Create(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng() | 1)));
  const auto check = [&](const std::string& file, bool alpha) {
    const std::string got = Capture("convert '" + file + "' -depth 8 rgba:- 2>/dev/null");
    // A failure leaves the lambda, not the test, so the second file is still checked after a bad
    // first one.
    ASSERT_EQ(got.size(), 5u * 3u * 4u);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const TKQColor p = picture.GetPixel(x, y);
        const uint8_t* e = reinterpret_cast<const uint8_t*>(got.data()) + (y * 5 + x) * 4;
        EXPECT_EQ(TKQColor::Create(e[0], e[1], e[2], e[3]), TKQColor::Create(p.Red, p.Green, p.Blue, alpha ? p.Alpha : 255)) << file << " " << x << "," << y;
      }
  };
  // Sets the depth for the first file: 24 bits, where alpha is lost and check expects 255. The
  // pixels of the picture keep their alpha, which the second file needs.
  picture.ImageDescription().Init(5, 3, 24);
  picture.SaveToFile(dir.File("p24.bmp"));
  check(dir.File("p24.bmp"), false);

  TKQBitmapBMPImage v4;
  v4.Assign(picture);
  // Overrides the 24 bits that came along with Assign: this header choice writes 32 bits with
  // masks, so alpha has to survive.
  v4.SetWriteHeader(bwhV4Masks);
  v4.SaveToFile(dir.File("p32.bmp"));
  check(dir.File("p32.bmp"), true);
}

// ---------------------------------------------------------------- threads

struct TDecoded {
  std::vector<TKQColor> Pixels;
  std::vector<std::string> Errors;
  bool HasAlpha;
};

TDecoded Decode(const TBytes& file) {
  const auto r = Load(file);
  const TKQColor* p = r->Pixels();
  // The colours are copied because the reader is destroyed on return. The factors are widened
  // before they are multiplied, so the count cannot overflow an int.
  return {std::vector<TKQColor>(p, p + size_t(r->Width()) * size_t(r->Height())), r->LoadErrors(),
          r->ImageDescription().HasAlpha()};
}

// Rows expanded in bands on several threads give the pixels, load errors (bad palette indices in
// the order a row-by-row reading meets them, truncation) and alpha verdict of one thread.
TEST(BmpThreads, DecodingInBandsGivesTheSameAsOneThread) {
  std::mt19937 rng(18);
  const auto randomBytes = [&](size_t n) {
    TBytes b(n);
    for (uint8_t& v : b) v = uint8_t(rng());
    return b;
  };
  std::vector<TBmpPaletteEntry> pal16;
  for (int i = 0; i < 16; ++i) pal16.push_back({uint8_t(i * 16), uint8_t(255 - i), uint8_t(i), 0});
  struct Case {
    const char* Name;
    // A negative height asks for a top-down file, so the sizes below are computed from its
    // absolute value.
    int32_t Width, Height;
    uint16_t Bpp;
    uint32_t Compression;
    TBytes Gap;
    int64_t Cut; // bytes of pixel data dropped from the end
    // Number of pixels from which a picture is shared among threads. With 1 the small cases are
    // split too; the first case has 2048 × 2048 = 4,194,304 pixels, exactly its threshold of 4 <<
    // 20, so the bound itself counts as large enough.
    uint64_t MinPixels;
  };
  std::vector<TBmpPaletteEntry> pal8(200, {1, 2, 3, 0}); // indices 200..255 are bad
  // A row of 128 pixels at 24 bits takes 384 bytes, so a cut of 5000 removes 13 rows (4992) and 8
  // bytes of another. At 8 bits and 64 pixels a row is 64 bytes, and the cut of 64 × 100 falls
  // exactly between two rows.
  const std::vector<Case> cases = {
      {"24 bits at the default threshold (two blocks)", 2048, 2048, 24, 0, {}, 0, uint64_t(4) << 20},
      {"24 bits, odd width, top-down", 301, -517, 24, 0, {}, 0, 1},
      {"32 bits with alpha", 257, 311, 32, 0, {}, 0, 1},
      {"16 bits", 333, 129, 16, 0, {}, 0, 1},
      {"8 bits with bad indices", 203, 401, 8, 0, PaletteBytes(pal8), 0, 1},
      {"4 bits", 99, 250, 4, 0, PaletteBytes(pal16), 0, 1},
      {"1 bit", 77, 190, 1, 0, {}, 0, 1},
      {"24 bits cut inside a row", 128, 300, 24, 0, {}, 5000, 1},
      {"8 bits cut at a row's end", 64, 300, 8, 0, PaletteBytes(pal8), 64 * 100, 1},
      // Blocks read while the one before is decoded: the cut falls in the third, and the bad
      // indices of every block are listed in the order rows meet them.
      {"24 bits over blocks, cut in the third", 2048, 1700, 24, 0, {}, 2048 * 3 * 300 + 7, 1},
      {"8 bits over blocks with bad indices", 4099, 2500, 8, 0, PaletteBytes(pal8), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmpBuilder b;
    b.Width = c.Width;
    b.Height = c.Height;
    b.BitsPerPixel = c.Bpp;
    b.Compression = c.Compression;
    b.Gap = c.Gap;
    // Bits rounded up to whole 32-bit units: 301 pixels at 24 bits are 7224 bits, (7224 + 31) / 32
    // = 226 units, 904 bytes for 903 bytes of pixels.
    const int64_t rowSize = (int64_t(c.Width) * c.Bpp + 31) / 32 * 4;
    b.Pixels = randomBytes(size_t(rowSize * std::abs(c.Height) - c.Cut));
    const TBytes file = b.Build();
    TDecoded alone;
    {
      // The inner block ends this guard before the next one is set up, so the run without helpers
      // and the run with them do not share a setting.
      const TThreadsGuard none(0, c.MinPixels);
      alone = Decode(file);
    }
    const TThreadsGuard some(5, c.MinPixels);
    // Checks that a picture of this size really gets its helpers. Otherwise both runs would use
    // one thread and their agreement would prove nothing.
    ASSERT_EQ(TKQThreadLoan(uint64_t(c.Width) * uint64_t(std::abs(c.Height))).Helpers(), 5u);
    const TDecoded shared = Decode(file);
    EXPECT_TRUE(alone.Pixels == shared.Pixels);
    EXPECT_EQ(alone.Errors, shared.Errors);
    EXPECT_EQ(alone.HasAlpha, shared.HasAlpha);
    if (c.Cut > 0) {
      // Searched for rather than compared with the whole list: in the cut 8-bit case the random
      // bytes from 200 up can add errors for bad indices as well.
      EXPECT_NE(std::find(alone.Errors.begin(), alone.Errors.end(), kDataEnded), alone.Errors.end());
    }
  }
}

TEST(BmpThreads, EncodingInBandsGivesTheSameBytes) {
  std::mt19937 rng(81);
  // The first picture meets the threshold of 4 << 20 pixels exactly; the smaller ones use a
  // threshold of 1.
  for (const auto& [w, h, depth, minPixels] : std::vector<std::tuple<int32_t, int32_t, uint8_t, uint64_t>>{
           {2048, 2048, 24, uint64_t(4) << 20}, {333, 517, 24, 1}, {301, 129, 32, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(depth));
    TKQBitmapBMPImage bitmap(w, h);
    bitmap.ImageDescription().Init(w, h, depth);
    TKQColor* p = bitmap.Pixels();
    // The product is formed in 64 bits and the pixels are filled as one block, row after row
    // without gaps.
    for (int64_t i = 0; i < int64_t(w) * h; ++i)
      p[i] = TKQColor::Create(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
    TBytes alone;
    {
      const TThreadsGuard none(0, minPixels);
      alone = SaveToBytes(bitmap);
    }
    const TThreadsGuard some(6, minPixels);
    // Whole files are compared, headers and padding included: at 333 pixels a row has 999 bytes
    // and one of padding, which must not depend on the thread that wrote it.
    EXPECT_TRUE(SaveToBytes(bitmap) == alone);
  }
}

} // namespace
