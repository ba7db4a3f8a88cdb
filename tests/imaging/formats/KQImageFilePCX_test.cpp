/*
 * Checks the PCX reader by building small files in memory, loading them and comparing pixels,
 * header facts and error texts with values worked out by hand. A builder supplies the header, data
 * and optional palettes; a test changes the fields it is about, builds the bytes and hands them to
 * the reader. Malformed headers must raise EInvalidImageData with an exact message, while pixel
 * data that ends early must still load, with an error counted and the unfinished rows left at
 * zero. The last test compares the reader with files produced by external tools, pixel by pixel.
 */
#include "KQImageFilePCX.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "CeilingGuard.h"
#include "ReaderTesting.h"
#include "KQStreamClasses.h"
#include "KQSystem.h"
#include "KQBitmap.h"
#include "TgaPcxBuilder.h"
#include "TgaPcxInterop.h"
#include "platform/Streams.h"

using namespace tgapcx_fixture;

namespace {

// Returns the reader itself rather than a plain bitmap, so that tests can also look at its
// description, data format and LoadErrorCount.
std::unique_ptr<TKQBitmapPCXImage> Load(const TBytes& file) { return LoadReaderFromBytes<TKQBitmapPCXImage>(file); }

// The message of the EInvalidImageData the file raises, or "" when it loads.
std::string LoadError(const TBytes& file) {
  try {
    // Only EInvalidImageData is turned into text. Another exception type escapes and fails the
    // calling test, so a wrong type cannot pass for a refusal.
    Load(file);
  } catch (const EInvalidImageData& e) {
    return e.what();
  }
  return "";
}

// The name in the text shows how far the reader got: an empty file or a wrong manufacturer byte is
// reported as "ZSoft PCX", later failures as "Format PCX". The comparison is exact, including the
// accents and the \r\n.
std::string DataMessage(const std::string& name, const std::string& msg) {
  return "Erreur lors du chargement du fichier : \r\nau format " + name + " - ZSoft Paint Brush image\r\nMessage : " +
         msg;
}
const std::string kInvalid = DataMessage("Format PCX", "Format PCX Invalide");
const std::string kBadPalette =
    DataMessage("Format PCX", "Erreur lors du chargement de la palette.\r\nMarqueur Palette PCX invalide");
const std::string kBitsNotSupported = DataMessage("Format PCX", "Format de bits non supporté");

// Pixels as 0xAARRGGBB, top row first.
std::vector<uint32_t> Pixels(const TKQCustomBitmap& b) {
  // Rows are appended one after another, so pixel (x, y) is at y * Width + x. A pixel that was
  // never decoded reads 0, which differs from opaque black, 0xFF000000.
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back(b.GetScanLine(y)[x].Value());
  return out;
}

constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kWhite = 0xFFFFFFFF;

// A w × h picture of `bits` bits in `planes` planes whose scan lines are `raw` (uncompressed).
TPcxBuilder Picture(int w, int h, uint8_t bits, uint8_t planes, uint16_t bytesPerLine, TBytes raw) {
  TPcxBuilder b;
  b.Encoding = 0;
  b.BitsPerPixel = bits;
  b.Planes = planes;
  // The header stores the last column and row, both inclusive, hence the minus one: a width of 10
  // gives XMax 9. bytesPerLine counts one plane only, so a row takes planes * bytesPerLine bytes
  // of raw.
  b.XMax = uint16_t(w - 1);
  b.YMax = uint16_t(h - 1);
  b.BytesPerLine = bytesPerLine;
  b.Data = std::move(raw);
  return b;
}

// Despite the name no entry is grey: entry i is (255 - i, i, i / 2), so entry 200 is (55, 200,
// 100). The three components always differ enough to reveal swapped channels or a palette that was
// ignored.
TBytes GreyPalette() {
  TBytes p;
  for (int i = 0; i < 256; ++i) p.insert(p.end(), {uint8_t(255 - i), uint8_t(i), uint8_t(i / 2)});
  return p;
}

// ================================================================ header

// The description itself: ReaderDescriptions_test.cpp.

TEST(TKQBitmapPCXImage, AcceptsOnlyKnownHeaders) {
  struct TCase {
    const char* Name;
    std::function<void(TPcxBuilder&)> Change;
    std::string Error;
  };
  // Each case changes at most one field of a file that loads, so the expected result can be put
  // down to that field alone.
  const std::vector<TCase> cases = {
      {"valid", [](TPcxBuilder&) {}, ""},
      {"manufacturer 12", [](TPcxBuilder& b) { b.Manufacturer = 12; }, ""},
      {"manufacturer 11", [](TPcxBuilder& b) { b.Manufacturer = 11; }, DataMessage("ZSoft PCX", "Format PCX Invalide")},
      {"version 0", [](TPcxBuilder& b) { b.Version = 0; }, ""},
      {"version 2", [](TPcxBuilder& b) { b.Version = 2; }, ""},
      {"version 4", [](TPcxBuilder& b) { b.Version = 4; }, ""},
      {"version 1", [](TPcxBuilder& b) { b.Version = 1; }, kInvalid},
      {"version 6", [](TPcxBuilder& b) { b.Version = 6; }, kInvalid},
      {"encoding 2", [](TPcxBuilder& b) { b.Encoding = 2; }, kInvalid},
      {"3 bits", [](TPcxBuilder& b) { b.BitsPerPixel = 3; }, kInvalid},
      {"16 bits", [](TPcxBuilder& b) { b.BitsPerPixel = 16; }, kInvalid},
      {"2 planes", [](TPcxBuilder& b) { b.Planes = 2; }, kInvalid},
      {"0 planes", [](TPcxBuilder& b) { b.Planes = 0; }, kInvalid},
      {"palette interpretation 3", [](TPcxBuilder& b) { b.PaletteInfo = 3; }, kInvalid},
      {"palette interpretation 0", [](TPcxBuilder& b) { b.PaletteInfo = 0; }, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // One row of 3 planes with 2 bytes each needs exactly these 6 bytes, so the unchanged picture
    // is complete. With three planes of 8 bits no palette is needed at the end of the file.
    TPcxBuilder b = Picture(2, 1, 8, 3, 2, TBytes(6, 1));
    c.Change(b);
    EXPECT_EQ(LoadError(b.Build()), c.Error);
  }
  // 100 bytes is less than the 128-byte header, yet the manufacturer byte is still there, so the
  // message carries the later name. The empty file below has not even that byte and gets the
  // earlier one.
  TBytes cut = Picture(2, 1, 8, 3, 2, {}).Build();
  cut.resize(100);
  EXPECT_EQ(LoadError(cut), kInvalid);
  EXPECT_EQ(LoadError({}), DataMessage("ZSoft PCX", "Format PCX Invalide"));
}

TEST(TKQBitmapPCXImage, DerivesSizeBitCountAndVersion) {
  struct TCase {
    uint16_t XMin, XMax, YMin, YMax;
    uint8_t Bits, Planes, Version, Encoding;
    int32_t Width, Height;
    uint8_t BitCount;
    uint32_t PixelFormat;
  };
  // The bit count is bits times planes, except that 1 bit in 3 planes is reported as 4. Sizes are
  // max - min + 1: 14 - 10 + 1 = 5, and for 9 to 6 it is -2, taken as 2. The range 0 to 65535
  // gives 65536, which no longer fits in 16 bits.
  const std::vector<TCase> cases = {
      {0, 9, 0, 4, 8, 1, 5, 1, 10, 5, 8, 4},
      {10, 14, 20, 20, 8, 3, 5, 0, 5, 1, 24, 7},
      {0, 0, 0, 0, 8, 4, 5, 1, 1, 1, 32, 8},
      {0, 7, 0, 1, 1, 1, 2, 0, 8, 2, 1, 1},
      {0, 7, 0, 1, 1, 3, 5, 1, 8, 2, 4, 3},
      {0, 7, 0, 1, 1, 4, 5, 1, 8, 2, 4, 3},
      {0, 7, 0, 1, 2, 1, 3, 1, 8, 2, 2, 2},
      {0, 7, 0, 1, 4, 1, 0, 1, 8, 2, 4, 3},
      // x max below x min: the size is the absolute value
      {9, 6, 0, 0, 8, 1, 5, 0, 2, 1, 8, 4},
      {0, 65535, 0, 0, 1, 1, 5, 0, 65536, 1, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " bits " << int(c.Bits) << " planes "
                                    << int(c.Planes));
    TPcxBuilder b;
    b.XMin = c.XMin;
    b.XMax = c.XMax;
    b.YMin = c.YMin;
    b.YMax = c.YMax;
    b.BitsPerPixel = c.Bits;
    b.Planes = c.Planes;
    b.Version = c.Version;
    b.Encoding = c.Encoding;
    // Rounds the bits of one plane up to whole bytes: 8 pixels of 2 bits give (16 + 7) / 8 = 2.
    // Too small a value would have the file refused before the description could be checked.
    b.BytesPerLine = uint16_t(std::max(1, (c.Width * c.Bits + 7) / 8));
    // With this value 8 bits in one plane are read as grey levels, so those cases load without a
    // palette after the pixels.
    b.PaletteInfo = 2;
    const auto r = Load(b.Build());
    EXPECT_EQ(r->Width(), c.Width);
    EXPECT_EQ(r->Height(), c.Height);
    EXPECT_EQ(r->ImageDescription().Width(), c.Width);
    EXPECT_EQ(r->ImageDescription().BitCount(), c.BitCount);
    EXPECT_EQ(r->ImageDescription().PixelFormat(), c.PixelFormat);
    EXPECT_EQ(r->DataFormatDesc().Name(), "Format PCX");
    EXPECT_EQ(r->DataFormatDesc().Version(), std::to_string(c.Version));
    EXPECT_EQ(r->DataFormatDesc().FormatCode(), c.Encoding == 1 ? 2 : 0);
  }
}

// ================================================================ pixels

TEST(TKQBitmapPCXImage, DecodesEveryLayout) {
  // Sixteen different colours, so that a wrong index shows up as a wrong pixel. Entry 5 starts at
  // byte 15 and is (7, 8, 9).
  const TBytes pal16 = {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 43};
  const auto entry = [&](int i) {
    return 0xFF000000u | uint32_t(pal16[size_t(3 * i)]) << 16 | uint32_t(pal16[size_t(3 * i + 1)]) << 8 |
           pal16[size_t(3 * i + 2)];
  };
  struct TCase {
    const char* Name;
    TPcxBuilder File;
    std::vector<uint32_t> Expected;
  };
  std::vector<TCase> cases;
  {
    // the header palette is not used for one bit
    TPcxBuilder b = Picture(10, 1, 1, 1, 2, {0xA0, 0x40});
    b.HeaderPalette = pal16;
    // The highest bit is the leftmost pixel: 0xA0 is 1010 0000, and the first two bits of 0x40 are
    // 0 and 1, which makes the tenth pixel white. The last six bits are padding.
    cases.push_back({"1 bit", b, {kWhite, kBlack, kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kWhite}});
  }
  {
    TPcxBuilder b = Picture(5, 1, 2, 1, 2, {0x1B, 0xC0});
    b.HeaderPalette = pal16;
    // 0x1B is 00 01 10 11, giving indexes 0 to 3 from left to right; the top two bits of 0xC0 give
    // the fifth pixel, index 3.
    cases.push_back({"2 bits", b, {entry(0), entry(1), entry(2), entry(3), entry(3)}});
  }
  {
    TPcxBuilder b = Picture(3, 1, 4, 1, 2, {0xA5, 0xF0});
    b.HeaderPalette = pal16;
    // The high nibble comes first: 0xA5 is index 10, then 5. The low nibble of 0xF0 lies beyond
    // the third pixel.
    cases.push_back({"4 bits packed", b, {entry(10), entry(5), entry(15)}});
  }
  {
    // planes 0, 1, 2 give bits 0, 1, 2 of the index
    TPcxBuilder b = Picture(4, 1, 1, 3, 1, {0xA0, 0xC0, 0xF0});
    b.HeaderPalette = pal16;
    // The planes start 1010, 1100 and 1111. The first pixel has all three bits, 1 + 2 + 4 = 7; the
    // second lacks the lowest, 2 + 4 = 6.
    cases.push_back({"1 bit in 3 planes", b, {entry(7), entry(6), entry(5), entry(4)}});
  }
  {
    TPcxBuilder b = Picture(4, 1, 1, 4, 1, {0xA0, 0xC0, 0xF0, 0x10});
    b.HeaderPalette = pal16;
    // The fourth plane adds 8. Its 0001 sets only the last pixel, which plane 2 also sets: 4 + 8 =
    // 12.
    cases.push_back({"1 bit in 4 planes", b, {entry(7), entry(6), entry(5), entry(12)}});
  }
  {
    TPcxBuilder b = Picture(3, 1, 8, 1, 4, {0, 200, 255, 9});
    b.Palette256 = GreyPalette();
    cases.push_back({"8 bits with the palette at the end", b, {0xFFFF0000, 0xFF37C864, 0xFF00FF7F}});
  }
  {
    TPcxBuilder b = Picture(3, 1, 8, 1, 4, {0, 200, 255, 9});
    // Same pixels and palette as the case before; only this field makes the byte itself the grey
    // level, so 200 becomes 0xC8C8C8 instead of 0x37C864.
    b.PaletteInfo = 2;
    b.Palette256 = GreyPalette();
    cases.push_back({"8 bits grey whatever the palette", b, {0xFF000000, 0xFFC8C8C8, 0xFFFFFFFF}});
  }
  // a line of 4 bytes per plane for 3 pixels: the fourth byte of each plane is not a pixel
  cases.push_back({"24 bits", Picture(3, 1, 8, 3, 4, {1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99}),
                   {0xFF010407, 0xFF020508, 0xFF030609}});
  // The planes are red, green, blue and alpha in that order, so the second pixel takes 2, 4, 6 and
  // 128. Alpha comes from the file here, whereas the layouts with fewer planes are opaque.
  cases.push_back({"32 bits", Picture(2, 1, 8, 4, 2, {1, 2, 3, 4, 5, 6, 0, 128}), {0x00010305, 0x80020406}});
  // two rows: the last is decoded like the others
  cases.push_back({"rows", Picture(2, 2, 8, 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                   {0xFF010305, 0xFF020406, 0xFF07090B, 0xFF080A0C}});
  for (TCase& c : cases) {
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (rle ? " rle" : " raw"));
      // Works on a copy, since the same case is used for both encodings. The expected pixels must
      // not depend on the encoding.
      TPcxBuilder b = c.File;
      if (rle) {
        b.Encoding = 1;
        b.Data = PcxRleEncode(b.Data);
      }
      const auto r = Load(b.Build());
      EXPECT_EQ(Pixels(*r), c.Expected);
      EXPECT_EQ(r->LoadErrorCount(), 0);
    }
  }
}

TEST(TKQBitmapPCXImage, RunLengthDataFollowsTheRunBytes) {
  // 16 pixels of one bit: 0xC2 0xFF is one row of white
  TPcxBuilder b = Picture(16, 1, 1, 1, 2, {0xC2, 0xFF});
  b.Encoding = 1;
  // A byte with its top two bits set is a count in its low six bits, followed by the value: 0xC2
  // 0xFF is two bytes of 0xFF, or 16 set bits.
  EXPECT_EQ(Pixels(*Load(b.Build())), std::vector<uint32_t>(16, kWhite));
  // 0xC0 and its value make nothing; 0xC1 0xC1 is one byte 0xC1; runs cross lines and planes
  b = Picture(2, 2, 8, 3, 2, {0xC0, 0x55, 0xC1, 0xC1, 0xC3, 7, 1, 0xC7, 9});
  b.Encoding = 1;
  // The stream expands to C1 07 07 07 01 09 and then six more 09, exactly 12 bytes. The first row
  // is therefore red C1 07, green 07 07, blue 01 09. A literal byte of 0xC0 or above can only be
  // written as a run, as 0xC1 0xC1 shows.
  EXPECT_EQ(Pixels(*Load(b.Build())), (std::vector<uint32_t>{0xFFC10701, 0xFF070709, 0xFF090909, 0xFF090909}));
}

TEST(TKQBitmapPCXImage, HeaderPaletteOfVersion3IsScaled) {
  TPcxBuilder b = Picture(2, 1, 4, 1, 1, {0x01});
  b.Version = 3;
  b.HeaderPalette = {0, 0, 0, 10, 20, 30};
  // Version 3 multiplies palette components by 4: (10, 20, 30) becomes (40, 80, 120), or 0x285078.
  EXPECT_EQ(Pixels(*Load(b.Build())), (std::vector<uint32_t>{kBlack, 0xFF285078}));
  // components are kept to their low 8 bits
  b.HeaderPalette = {100, 64, 63};
  b.Data = {0x00};
  // 100 * 4 = 400 keeps 0x90, 64 * 4 = 256 keeps 0 and 63 * 4 = 252 is 0xFC. Version 5 below takes
  // the same components unscaled.
  EXPECT_EQ(Pixels(*Load(b.Build()))[0], 0xFF9000FCu);
  b.Version = 5;
  EXPECT_EQ(Pixels(*Load(b.Build()))[0], 0xFF64403Fu);
}

TEST(TKQBitmapPCXImage, ReportsAMissingPaletteMarker) {
  TPcxBuilder b = Picture(3, 1, 8, 1, 4, {0, 1, 2, 3});
  TBytes wrong = GreyPalette();
  b.Palette256 = wrong;
  TBytes file = b.Build();
  // The palette block is 769 bytes at the very end: a marker byte of 12, then 256 triples. Only
  // the marker is spoilt here.
  file[file.size() - 769] = 11;
  EXPECT_EQ(LoadError(file), kBadPalette);
  // a file shorter than a palette block cannot hold one
  b.Palette256.reset();
  EXPECT_LT(b.Build().size(), 769u);
  EXPECT_EQ(LoadError(b.Build()), kBadPalette);
  // in a file of exactly 769 bytes the marker's place is the manufacturer byte
  b.Data.assign(769 - 128, 12);
  EXPECT_EQ(b.Build().size(), 769u);
  EXPECT_EQ(LoadError(b.Build()), kBadPalette);
  // a file cut inside its palette whose first pixel byte, a 12, stands where the marker belongs:
  // the pixels run past the palette's place, so that byte is no marker
  TPcxBuilder cut = Picture(3, 1, 8, 1, 4, {12, 1, 2, 3});
  cut.Palette256 = GreyPalette();
  file = cut.Build();
  // The whole file has 128 + 4 + 769 = 901 bytes. Cut to 897, the place 769 bytes from the end is
  // offset 128, where the pixels begin.
  file.resize(128 + 769);
  EXPECT_EQ(LoadError(file), kBadPalette);
}

TEST(TKQBitmapPCXImage, RefusesCombinationsWithoutAMeaning) {
  for (auto [bits, planes] : {std::pair{2, 3}, std::pair{2, 4}, std::pair{4, 3}, std::pair{4, 4}}) {
    SCOPED_TRACE(testing::Message() << bits << " bits in " << planes << " planes");
    // Two bytes per plane are enough for 4 pixels of 2 or 4 bits, so the width check passes. Each
    // value is accepted in some other layout; only the pair is refused, with its own message.
    TPcxBuilder b = Picture(4, 1, uint8_t(bits), uint8_t(planes), 2, TBytes(size_t(2 * planes), 0x55));
    EXPECT_EQ(LoadError(b.Build()), kBitsNotSupported);
  }
}

// ================================================================ bad input

TEST(TKQBitmapPCXImage, RefusesPicturesWiderThanTheirLines) {
  struct TCase {
    int Width;
    uint8_t Bits, Planes;
    uint16_t BytesPerLine;
    bool Accepted;
  };
  // The rule is width * bits <= 8 * bytes per line, for one plane: 17 bits do not fit in 2 bytes.
  // Further planes do not help, as 9 pixels in 4 planes of one byte show. The limit and the first
  // value past it are tested in pairs.
  const std::vector<TCase> cases = {
      {16, 1, 1, 2, true}, {17, 1, 1, 2, false}, {4, 2, 1, 1, true},  {5, 2, 1, 1, false},
      {2, 4, 1, 1, true},  {3, 4, 1, 1, false},  {3, 8, 3, 3, true},  {4, 8, 3, 3, false},
      {8, 1, 4, 1, true},  {9, 1, 4, 1, false},  {1, 8, 1, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.Width << " bits " << int(c.Bits) << " line " << c.BytesPerLine);
    TPcxBuilder b = Picture(c.Width, 1, c.Bits, c.Planes, c.BytesPerLine, TBytes(size_t(c.BytesPerLine * c.Planes), 0));
    // Keeps a missing palette from being the reason for refusal in the case of 8 bits in one
    // plane.
    b.PaletteInfo = 2;
    EXPECT_EQ(LoadError(b.Build()), c.Accepted ? "" : kInvalid);
  }
}

TEST(TKQBitmapPCXImage, RefusesAnEmptyWidthOrHeight) {
  // 4 - 5 + 1 is 0, which has no absolute value to fall back on. Only this exact difference gives
  // an empty side; a larger reversal is accepted as a size.
  TPcxBuilder b = Picture(1, 1, 8, 3, 2, TBytes(6, 0));
  b.XMin = 5;
  b.XMax = 4; // x max one below x min: no width at all
  EXPECT_EQ(LoadError(b.Build()), kInvalid);
  b = Picture(1, 1, 8, 3, 2, TBytes(6, 0));
  b.YMin = 1;
  b.YMax = 0;
  EXPECT_EQ(LoadError(b.Build()), kInvalid);
}

TEST(TKQBitmapPCXImage, DataThatEndsEarlyKeepsTheCompleteRows) {
  struct TCase {
    const char* Name;
    uint8_t Encoding;
    TBytes Data;
    std::vector<uint32_t> Expected;
    int32_t Errors;
  };
  // 2 × 3 pixels of 24 bits, 2 bytes per plane: 6 bytes a row
  const std::vector<TCase> cases = {
      {"raw, one row and a half", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0xFF010305, 0xFF020406, 0, 0, 0, 0}, 1},
      {"rle, run cut by the file", 1, {0xC8, 1, 0xC5}, {0xFF010101, 0xFF010101, 0, 0, 0, 0}, 1},
      {"rle, nothing", 1, {}, {0, 0, 0, 0, 0, 0}, 1},
      // a run past the last row is cut to the picture
      {"rle, run past the picture", 1, {0xFF, 7, 0xFF, 8}, std::vector<uint32_t>(6, 0xFF070707), 0},
      // a run crossing lines and planes is fine
      {"rle, runs across lines", 1, {0xC7, 2, 0xCB, 3}, {0xFF020202, 0xFF020202, 0xFF020303, 0xFF030303,
                                                        0xFF030303, 0xFF030303}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPcxBuilder b = Picture(2, 3, 8, 3, 2, c.Data);
    b.Encoding = c.Encoding;
    const auto r = Load(b.Build());
    EXPECT_EQ(Pixels(*r), c.Expected);
    EXPECT_EQ(r->LoadErrorCount(), c.Errors);
  }
}

TEST(TKQBitmapPCXImage, PicturesTooLargeToAllocateAreRefused) {
  const CeilingGuard ceiling(32u << 20);
  // Beyond the pixel limit; below it but beyond the ceiling.
  for (auto [w, h, refusal] : {std::tuple{65535, 65535, "dépasse la limite de 268435456 pixels"},
                               std::tuple{4000, 4096, ""}}) {
    SCOPED_TRACE(w);
    // A line as long as the picture is wide satisfies the width check at 8 bits, so it is the size
    // that gets refused. 4000 x 4096 is 16 million pixels, about 65 MB at four bytes each, twice
    // the ceiling.
    TPcxBuilder b = Picture(w, h, 8, 4, uint16_t(w), {});
    ExpectRefusedOrOutOfMemory([&] { Load(b.Build()); }, refusal);
  }
  // Scan lines of 4 planes of 65535 bytes for 300 rows would take 78 MB: the buffer holds only
  // what the data can fill, and the rows it does not reach stay cleared.
  const auto r = Load(Picture(2000, 300, 8, 4, 65535, {}).Build());
  EXPECT_EQ(r->Width(), 2000);
  EXPECT_EQ(r->LoadErrorCount(), 1);
}

// ================================================================ other writers

TEST(TKQBitmapPCXImage, ReadsWhatImageMagickPillowAndNetpbmWrite) {
  // The part before the first colon names the output: a .pcx file for the reader and an .rgba file
  // with the pixels it should give.
  const std::vector<std::string> cases = {
      "im_rgb:im:pcx:rgb",       "im_rgb_raw:im:pcx:rgb:raw", "im_rgba:im:pcx:rgba",
      "im_grey:im:pcx:grey",     "im_pal:im:pcx:palette",     "im_pal_raw:im:pcx:palette:raw",
      "pil_bw:pil:pcx:bw",       "pil_grey:pil:pcx:grey",     "pil_pal:pil:pcx:palette",
      "pil_rgb:pil:pcx:rgb",     "pbm_bw:pbm:pcx:bw",         "pbm_planes3:pbm:pcx:colors8",
      "pbm_planes4:pbm:pcx:palette16", "pbm_packed4:pbm:pcx:palette16:packed",
      "pbm_packed2:pbm:pcx:colors4:packed",
  };
  TTestTempDir dir;
  std::vector<std::string> recipes = cases;
  // Written together with the others but kept out of the comparison, because two planes are
  // refused; the end of the test checks that.
  recipes.push_back("pbm_planes2:pbm:pcx:colors4"); // one bit in two planes
  const int status = WriteInteropFiles(dir, recipes);
  // Status 77 means that a tool is missing and skips the test; any other non-zero status is a real
  // failure.
  if (status == 77) GTEST_SKIP() << "ImageMagick, netpbm or Pillow missing";
  ASSERT_EQ(status, 0);

  for (const std::string& recipe : cases) {
    const std::string name = recipe.substr(0, recipe.find(':'));
    SCOPED_TRACE(name);
    TKQBitmap bitmap;
    bitmap.LoadFromFile(dir.File(name + ".pcx"));
    const TDecodedPicture theirs = ReadDecodedPicture(dir.File(name + ".rgba"));
    // The sizes must agree before the loop, which indexes both pictures with the other program's
    // dimensions.
    ASSERT_EQ(bitmap.Width(), theirs.Width);
    ASSERT_EQ(bitmap.Height(), theirs.Height);
    int mismatches = 0;
    for (int32_t y = 0; y < theirs.Height; ++y) {
      for (int32_t x = 0; x < theirs.Width; ++x) {
        const uint8_t* p = &theirs.Rgba[size_t(4 * (int64_t(y) * theirs.Width + x))];
        const TKQColor expected = TKQColor::Create(p[0], p[1], p[2], p[3]);
        // The counter goes up for each differing pixel, but only the first three are printed, so a
        // wholly wrong picture does not flood the output.
        if (bitmap.GetScanLine(y)[x] != expected && ++mismatches <= 3)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << bitmap.GetScanLine(y)[x].Value()
                        << " instead of " << expected.Value();
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  TKQBitmap bitmap;
  EXPECT_THROW(bitmap.LoadFromFile(dir.File("pbm_planes2.pcx")), EInvalidImageData);
}

} // namespace
