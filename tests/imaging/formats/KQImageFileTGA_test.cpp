/*
 * Feeds TARGA files assembled by TTgaBuilder to the reader through TTgaProbe and checks
 * acceptance, orientation, colours, palette, alpha and the errors noted along the way. Where a
 * case has pixel data, it is often run twice, raw and through WithRle, and both must give the same
 * picture. Three outcomes are kept apart: a refused header leaves a one-pixel picture without an
 * error, damaged data leaves a partial picture with one noted error, and some pictures make the
 * load throw. The last test compares files written by ImageMagick and Pillow with pixels decoded
 * elsewhere.
 */
#include "KQImageFileTGA.h"
#include "CeilingGuard.h"
#include "ReaderTesting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KQBitmap.h"
#include "KQStreamClasses.h"
#include "KQSystem.h"
#include "TgaPcxBuilder.h"
#include "TgaPcxInterop.h"
#include "platform/Format.h"
#include "platform/Streams.h"

using namespace tgapcx_fixture;

namespace {

// Records whether ValidateFormat accepted the file.
class TTgaProbe : public TKQBitmapTGAImage {
public:
  // Stores the base class's verdict and passes it on unchanged, so the probe loads exactly as the
  // reader does. The verdict is recorded here because a refusal neither throws nor notes an error.
  bool ValidateFormat() override { return Accepted = TKQBitmapTGAImage::ValidateFormat(); }
  bool Accepted = false;
};

// The stream lives only as long as this call, so the returned reader may be asked only for what it
// decoded, not made to read again. Exceptions from the load pass through to the caller.
std::unique_ptr<TTgaProbe> Load(const TBytes& file) {
  auto reader = std::make_unique<TTgaProbe>();
  TMemoryStream source(file.data(), int64_t(file.size()));
  reader->LoadFromStream(source);
  return reader;
}

// Pixels as 0xAARRGGBB, top row first.
std::vector<uint32_t> Pixels(const TKQCustomBitmap& b) {
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back(b.GetScanLine(y)[x].Value());
  return out;
}

// Also what a pixel reads as when no data reached it and the picture ends up without alpha. The
// tests below use it as the sign of an untouched pixel.
constexpr uint32_t kOpaqueBlack = 0xFF000000;

// The same picture run-length encoded (a picture without data stays as it is).
TTgaBuilder WithRle(TTgaBuilder b) {
  // Works on its own copy, so the caller's builder stays raw and can be used for both passes of a
  // loop.
  if (b.ImageType == 0) return b;
  // Bit 8 marks the compressed variants: 1 becomes 9, 2 becomes 10, 3 becomes 11. The builder
  // passed in must hold raw pixels, as data already in packets would be encoded a second time.
  b.ImageType = uint8_t(b.ImageType | 8);
  // The encoder needs whole bytes per pixel, rounded up: 15 and 16 bits take 2, 24 bits take 3.
  b.Pixels = TgaRleEncode(b.Pixels, size_t((b.PixelDepth + 7) / 8));
  return b;
}

// ================================================================ header

// The description itself: ReaderDescriptions_test.cpp.
TEST(TKQBitmapTGAImage, RowOrderAtCreation) {
  TKQBitmapTGAImage r;
  EXPECT_FALSE(r.TopToBottom());
  EXPECT_FALSE(r.RightToLeft());
}

TEST(TKQBitmapTGAImage, AcceptsOnlyKnownHeadersAndRefusesTheOthersSilently) {
  struct TCase {
    // The entry size counts only when there is a map: 0 is fine with map type 0, but 8 and 31 are
    // refused with map type 1. A depth of 15 is known, 12 and 48 are not.
    uint8_t MapType, ImageType, EntrySize, Depth;
    bool Accepted;
  };
  const std::vector<TCase> cases = {
      {0, 0, 0, 8, true},    {0, 1, 0, 8, true},    {0, 2, 0, 24, true},   {0, 3, 0, 8, true},
      {0, 9, 0, 8, true},    {0, 10, 0, 32, true},  {0, 11, 0, 16, true},  {1, 1, 15, 8, true},
      {1, 1, 16, 8, true},   {1, 1, 24, 8, true},   {1, 1, 32, 8, true},   {0, 2, 0, 15, true},
      {0, 4, 0, 8, false},   {0, 8, 0, 8, false},   {0, 12, 0, 8, false},  {0, 32, 0, 8, false},
      {2, 1, 24, 8, false},  {1, 1, 8, 8, false},   {1, 1, 31, 8, false},  {0, 2, 0, 12, false},
      {0, 2, 0, 1, false},   {0, 2, 0, 0, false},   {0, 2, 0, 48, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "map " << int(c.MapType) << " type " << int(c.ImageType) << " entry "
                                    << int(c.EntrySize) << " depth " << int(c.Depth));
    TTgaBuilder b;
    b.ColorMapType = c.MapType;
    b.ImageType = c.ImageType;
    b.MapEntrySize = c.EntrySize;
    b.PixelDepth = c.Depth;
    // 3 by 2 differs from the one-pixel picture a refused reader keeps, so the width alone tells
    // the two outcomes apart.
    b.Width = 3;
    b.Height = 2;
    // A picture of type 0 holds no pixel data at all: refused, whatever its size.
    if (c.ImageType == 0) {
      // Such a load throws instead of returning a reader, so this case is settled by its message
      // and leaves the loop before Load is called.
      EXPECT_EQ(LoadFailureOf<TTgaProbe>(b.Build()).Message,
                "Erreur lors du chargement du fichier : \r\nau format TARGA - Targa TrueVision image\r\nMessage : " +
                    NoPictureDataRefusal());
      continue;
    }
    std::unique_ptr<TTgaProbe> r;
    ASSERT_NO_THROW(r = Load(b.Build()));
    // Acceptance concerns the header only. The accepted cases go on to fail for want of pixels,
    // which is noted in the reader and not thrown.
    EXPECT_EQ(r->Accepted, c.Accepted);
    // accepted ones lack their pixel data
    EXPECT_EQ(r->LoadErrorCount(), c.Accepted ? 1 : 0);
    EXPECT_EQ(r->Width(), c.Accepted ? 3 : 1);
  }
}

TEST(TKQBitmapTGAImage, RefusesTruncatedHeadersAndEmptyPicturesSilently) {
  TTgaBuilder b;
  b.Width = 2;
  b.Height = 2;
  TBytes file = b.Build();
  // A TARGA header is 18 bytes long, so this leaves it one byte short.
  file.resize(17);
  EXPECT_FALSE(Load(file)->Accepted);
  EXPECT_FALSE(Load({})->Accepted);
  // One zero dimension is enough for a refusal, whichever of the two it is.
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
    b.Width = uint16_t(w);
    b.Height = uint16_t(h);
    const auto r = Load(b.Build());
    EXPECT_FALSE(r->Accepted);
    // Silent means that nothing is noted either; a caller can tell the refusal only by the
    // verdict.
    EXPECT_EQ(r->LoadErrorCount(), 0);
  }
}

TEST(TKQBitmapTGAImage, DescriptionFollowsTheHeader) {
  struct TCase {
    // The low four bits of the descriptor are the alpha bit count, 0x10 means right to left, 0x20
    // top to bottom, and 0xC0 covers the interleave bits. 0x33 is thus 3 alpha bits with both
    // directions set, and 0x18 is 8 alpha bits with right to left.
    uint8_t ImageType, Depth, Descriptor;
    // 0 for raw data and 2 for the run-length types 10 and 11, regardless of the kind of pixel.
    int32_t FormatCode;
    TKQBitmapLineOrder Order;
    bool TopToBottom, RightToLeft;
    uint8_t AlphaBits;
  };
  const std::vector<TCase> cases = {
      {2, 24, 0x00, 0, bloBottomToTop, false, false, 0},
      {10, 24, 0x20, 2, bloTopToBottom, true, false, 0},
      {2, 32, 0x18, 0, bloBottomToTop, false, true, 8},
      {11, 8, 0x33, 2, bloTopToBottom, true, true, 3},
      // bits 6 and 7 (interleaved rows) are listed; the rows are read in order all the same
      {2, 24, 0x60, 0, bloTopToBottom, true, false, 0},
      {10, 24, 0x88, 2, bloBottomToTop, false, false, 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.ImageType) << " descriptor " << int(c.Descriptor));
    TTgaBuilder b;
    b.ImageType = c.ImageType;
    b.PixelDepth = c.Depth;
    b.Descriptor = c.Descriptor;
    b.Width = 5;
    b.Height = 3;
    // 120 zero bytes are enough for each case. Raw 32-bit pixels need 60; in packets each zero
    // header byte announces one raw pixel, so 15 pixels of 24 bits need 15 * 4 = 60. No case can
    // therefore note an error for missing data.
    b.Pixels.assign(5 * 3 * 4 * 2, 0);
    const auto r = Load(b.Build());
    ASSERT_TRUE(r->Accepted);
    const TKQRawImageDescription& d = r->ImageDescription();
    EXPECT_EQ(r->DataFormatDesc().FormatCode(), c.FormatCode);
    EXPECT_EQ(d.LineOrder(), c.Order);
    EXPECT_EQ(d.LineEnd(), bleNoBoundary);
    EXPECT_EQ(d.Width(), 5);
    EXPECT_EQ(d.Height(), 3);
    EXPECT_EQ(r->TopToBottom(), c.TopToBottom);
    EXPECT_EQ(r->RightToLeft(), c.RightToLeft);
    EXPECT_EQ(r->AlphaBitCount(), c.AlphaBits);
    // The message prints the whole descriptor byte in decimal, so 0x60 appears as 96 and 0x88 as
    // 136, not just the two interleave bits.
    const std::string interleave =
        Format("Entrelacement des lignes non pris en charge (octet de description %d) : lignes lues dans l'ordre", c.Descriptor);
    // Compares the full list, so the interleave note must be the only one, and absent when neither
    // bit is set.
    EXPECT_EQ(r->LoadErrors(), (c.Descriptor & 0xC0) ? std::vector<std::string>{interleave} : std::vector<std::string>{});
  }
}

// ================================================================ pixels

TEST(TKQBitmapTGAImage, OrientationPlacesRowsAndColumns) {
  // file rows: (1, 2) then (3, 4); blue carries the number
  const TBytes pixels = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
  struct TCase {
    uint8_t Descriptor;
    // The blue values expected on screen, left to right and top row first, whatever order the file
    // stores them in.
    std::vector<uint8_t> TopRowFirst;
  };
  const std::vector<TCase> cases = {
      {0x00, {3, 4, 1, 2}}, // bottom-up: the first file row is the bottom row
      {0x20, {1, 2, 3, 4}}, // top-down
      {0x10, {4, 3, 2, 1}}, // bottom-up, right to left
      {0x30, {2, 1, 4, 3}}, // top-down, right to left
  };
  for (const TCase& c : cases) {
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << "descriptor " << int(c.Descriptor) << (rle ? " rle" : " raw"));
      TTgaBuilder b;
      b.Width = 2;
      b.Height = 2;
      b.Descriptor = c.Descriptor;
      b.Pixels = pixels;
      // Run-length coding changes only how the bytes are packed; the order of the pixels, and so
      // the effect of the descriptor, stays the same.
      const auto r = Load((rle ? WithRle(b) : b).Build());
      std::vector<uint32_t> expected;
      // Blue is the lowest byte of 0xAARRGGBB, so the number can be merged straight into opaque
      // black.
      for (uint8_t v : c.TopRowFirst) expected.push_back(kOpaqueBlack | v);
      EXPECT_EQ(Pixels(*r), expected);
      EXPECT_EQ(r->LoadErrorCount(), 0);
    }
  }
}

// One row of three pixels of every kind, decoded the same way uncompressed and run-length
// encoded.
TEST(TKQBitmapTGAImage, DecodesEveryKindAlikeWithAndWithoutCompression) {
  // Three entries stored blue, green, red: the first, 10 20 30, becomes 0xFF1E140A.
  const TBytes map24 = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  struct TCase {
    const char* Name;
    TTgaBuilder File;
    std::vector<uint32_t> Expected;
  };
  auto make = [](uint8_t type, uint8_t depth, TBytes pixels) {
    TTgaBuilder b;
    b.ImageType = type;
    b.PixelDepth = depth;
    b.Width = 3;
    b.Height = 1;
    b.Pixels = std::move(pixels);
    return b;
  };
  auto mapped = [&](uint8_t depth, TBytes pixels, uint8_t entrySize, TBytes map, uint16_t first) {
    TTgaBuilder b = make(1, depth, std::move(pixels));
    b.ColorMapType = 1;
    b.MapEntrySize = entrySize;
    // Derives the entry count from the bytes given, with entries rounded up to whole bytes: 9
    // bytes of 24-bit entries are 3, 2 bytes of 15-bit entries are 1. This has to precede the move
    // of map below, after which its size can no longer be relied on.
    b.MapLength = uint16_t(map.size() / ((entrySize + 7) / 8));
    b.MapFirst = first;
    b.Map = std::move(map);
    return b;
  };
  // 16-bit values are stored low byte first with five bits a colour: FF 7F is 0x7FFF, all fields
  // 31, giving F8F8F8, and 21 04 is 0x0421, all fields 1, giving 080808. With 16-bit indices and
  // first entry 256, the bytes 01 01 are 257 and pick entry 1.
  std::vector<TCase> cases = {
      {"grey 8", make(3, 8, {200, 0, 255}), {0xFFC8C8C8, 0xFF000000, 0xFFFFFFFF}},
      // the second byte (alpha) is passed over and the pixels are opaque
      {"grey 16 takes the first byte", make(3, 16, {200, 7, 1, 0, 2, 255}), {0xFFC8C8C8, 0xFF010101, 0xFF020202}},
      {"grey 24 has no decoder", make(3, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9}), {kOpaqueBlack, kOpaqueBlack, kOpaqueBlack}},
      // fields shifted: 31 -> 248; the top bit is ignored
      {"16 bits", make(2, 16, {0xFF, 0x7F, 0x00, 0xFC, 0x1F, 0x80}), {0xFFF8F8F8, 0xFFF80000, 0xFF0000F8}},
      {"15 bits take two bytes", make(2, 15, {0xE0, 0x03, 0x21, 0x04, 0x00, 0x00}), {0xFF00F800, 0xFF080808, kOpaqueBlack}},
      {"24 bits", make(2, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9}), {0xFF030201, 0xFF060504, 0xFF090807}},
      {"true colour of 8 bits decodes nothing", make(2, 8, {9, 9, 9}), {kOpaqueBlack, kOpaqueBlack, kOpaqueBlack}},
      {"mapped, 24-bit entries", mapped(8, {0, 2, 1}, 24, map24, 0), {0xFF1E140A, 0xFF5A5046, 0xFF3C3228}},
      // value v is entry v - first; values outside the map leave their pixel alone
      {"mapped with a first entry", mapped(8, {5, 7, 4}, 24, map24, 5), {0xFF1E140A, 0xFF5A5046, kOpaqueBlack}},
      {"mapped, 16-bit entries", mapped(8, {1, 0, 0}, 16, {0xFF, 0x7F, 0x1F, 0x00}, 0), {0xFF0000F8, 0xFFF8F8F8, 0xFFF8F8F8}},
      {"mapped, 15-bit entries", mapped(8, {0, 0, 0}, 15, {0x00, 0x7C}, 0), {0xFFF80000, 0xFFF80000, 0xFFF80000}},
      // the map's alpha is set aside by the final alpha step: mapped pixels come out opaque
      {"mapped, 32-bit entries", mapped(8, {1, 0, 1}, 32, {1, 2, 3, 0, 4, 5, 6, 99}, 0), {0xFF060504, 0xFF030201, 0xFF060504}},
      {"mapped with 16-bit indices", mapped(16, {0x01, 0x01, 0x00, 0x01, 0x02, 0x01}, 24, map24, 256),
       {0xFF3C3228, 0xFF1E140A, 0xFF5A5046}},
  };
  {
    // an identification field is passed over
    TTgaBuilder b = make(2, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // These bytes lie between the header and the pixels; taken for pixels they would shift all the
    // colours.
    b.Id = {'h', 'e', 'l', 'l', 'o'};
    cases.push_back({"identification field", b, {0xFF030201, 0xFF060504, 0xFF090807}});
    // a map in a grey picture is skipped, not used
    TTgaBuilder g = make(3, 8, {200, 0, 255});
    // The type stays 3, so the nine map bytes have to be stepped over; read as pixels they would
    // give greys 10, 20 and 30.
    g.ColorMapType = 1;
    g.MapEntrySize = 24;
    g.MapLength = 3;
    g.Map = map24;
    cases.push_back({"grey with a colour map", g, {0xFFC8C8C8, 0xFF000000, 0xFFFFFFFF}});
    // a map in a true-colour picture is read (and not used for the pixels)
    TTgaBuilder t = make(2, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Two entries of 16 bits make the four map bytes below. The pixels start only after them.
    t.ColorMapType = 1;
    t.MapEntrySize = 16;
    t.MapLength = 2;
    t.Map = {0, 0, 0, 0};
    cases.push_back({"true colour with a colour map", t, {0xFF030201, 0xFF060504, 0xFF090807}});
  }
  for (const TCase& c : cases) {
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (rle ? " rle" : " raw"));
      const auto r = Load((rle ? WithRle(c.File) : c.File).Build());
      ASSERT_TRUE(r->Accepted);
      // The raw and the compressed pass share one expected list, which is what makes the two
      // decoders agree.
      EXPECT_EQ(Pixels(*r), c.Expected);
      // A type and depth no decoder takes is said, not passed over in silence.
      const bool decoded = c.Expected != std::vector<uint32_t>(3, kOpaqueBlack);
      const std::string notDecoded = Format("Type d'image %d à %d bits par pixel non décodé : aucun pixel lu",
                                            c.File.ImageType | (rle ? 8 : 0), c.File.PixelDepth);
      EXPECT_EQ(r->LoadErrors(), decoded ? std::vector<std::string>{} : std::vector<std::string>{notDecoded});
      // None of the kinds in this table may leave the picture marked as having alpha, not even the
      // one with 32-bit map entries.
      EXPECT_FALSE(r->ImageDescription().HasAlpha());
    }
  }
}

TEST(TKQBitmapTGAImage, ColorMapEntriesGoToThePalette) {
  struct TCase {
    uint8_t EntrySize, Descriptor;
    TBytes Map;
    // The entry as 0xAARRGGBB. The palette keeps the alpha of its entries although pixels drawn
    // through it come out opaque: the byte 77 appears as 0x4D.
    uint32_t Expected;
  };
  const std::vector<TCase> cases = {
      {24, 0, {1, 2, 3}, 0xFF030201},
      {16, 0, {0xFF, 0xFF}, 0xFFF8F8F8},
      {32, 0, {1, 2, 3, 77}, 0x4D030201},    // the fourth byte is the alpha
      {32, 8, {1, 2, 3, 128}, 0xFF030201},   // with 8 alpha bits: 128 or more is opaque
      {32, 8, {1, 2, 3, 127}, 0x00030201},   // and below is transparent
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "entry " << int(c.EntrySize) << " descriptor " << int(c.Descriptor));
    TTgaBuilder b;
    b.ImageType = 1;
    b.PixelDepth = 8;
    b.ColorMapType = 1;
    b.MapEntrySize = c.EntrySize;
    b.MapLength = 1;
    b.Map = c.Map;
    b.Descriptor = c.Descriptor;
    b.Pixels = {0};
    const auto r = Load(b.Build());
    // Checked first and fatally, because the next line reads entry 0.
    ASSERT_EQ(r->ImageDescription().PaletteCount(), 1);
    EXPECT_EQ(r->ImageDescription().PaletteEntries()[0].Value(), c.Expected);
  }
  // An 8-bit grey picture brings no map of its own, yet describes itself with a ramp of 256 greys,
  // as entry 200 shows.
  TTgaBuilder g;
  g.ImageType = 3;
  g.PixelDepth = 8;
  g.Pixels = {0};
  const auto r = Load(g.Build());
  ASSERT_EQ(r->ImageDescription().PaletteCount(), 256);
  EXPECT_EQ(r->ImageDescription().PaletteEntries()[200].Value(), 0xFFC8C8C8u);
}

TEST(TKQBitmapTGAImage, AlphaIsKeptOnlyWhenSomePixelHasIt) {
  struct TCase {
    const char* Name;
    // One value for each of the three pixels. They are judged together: all zero is read as "alpha
    // not used" and becomes 255, but a single other value is enough for the zeros to be kept as
    // real transparency.
    std::vector<uint8_t> Alphas;
    std::vector<uint8_t> Expected;
    bool HasAlpha;
  };
  const std::vector<TCase> cases = {
      {"all zero: opaque", {0, 0, 0}, {255, 255, 255}, false},
      {"one transparent pixel", {255, 0, 255}, {255, 0, 255}, true},
      {"all opaque", {255, 255, 255}, {255, 255, 255}, false},
      {"partial", {0, 128, 7}, {0, 128, 7}, true},
  };
  for (const TCase& c : cases) {
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (rle ? " rle" : " raw"));
      TTgaBuilder b;
      b.PixelDepth = 32;
      b.Descriptor = 8;
      b.Width = 3;
      // The blue byte is the pixel's index, so neighbouring pixels differ even when their alphas
      // are equal.
      for (size_t i = 0; i < 3; ++i) b.Pixels.insert(b.Pixels.end(), {uint8_t(i), 2, 3, c.Alphas[i]});
      const auto r = Load((rle ? WithRle(b) : b).Build());
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->GetScanLine(0)[i].Alpha, c.Expected[i]);
      // Alpha that is 255 everywhere does not count: the flag is set only when some pixel of the
      // finished picture is less than opaque.
      EXPECT_EQ(r->ImageDescription().HasAlpha(), c.HasAlpha);
    }
  }
}

TEST(TKQBitmapTGAImage, RunLengthPacketsRepeatAndCrossRows) {
  TTgaBuilder b;
  b.ImageType = 10;
  b.Width = 3;
  b.Height = 2;
  // Top to bottom, so the expected list follows the order of the packets.
  b.Descriptor = 0x20;
  // 0x81: one pixel written twice; then a run of three across the row end; then one raw pixel
  b.Pixels = {0x81, 1, 2, 3, 0x82, 4, 5, 6, 0x00, 7, 8, 9};
  const auto r = Load(b.Build());
  // The low seven bits of a packet header plus one are its count, so 0x81, 0x82 and 0x00 cover 2 +
  // 3 + 1 = 6 pixels, exactly 3 by 2. The run of three fills the last pixel of the first row and
  // the first two of the second.
  EXPECT_EQ(Pixels(*r), (std::vector<uint32_t>{0xFF030201, 0xFF030201, 0xFF060504, 0xFF060504, 0xFF060504,
                                               0xFF090807}));
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

// ================================================================ bad input

TEST(TKQBitmapTGAImage, ColorMapIndexOutsideTheMapLeavesThePixel) {
  for (bool rle : {false, true}) {
    SCOPED_TRACE(rle ? "rle" : "raw");
    TTgaBuilder b;
    b.ImageType = 1;
    b.PixelDepth = 8;
    b.ColorMapType = 1;
    b.MapEntrySize = 24;
    // With two entries starting at 10, only the indices 10 and 11 are valid. 9 would be entry -1
    // and 12 entry 2, one past the end, so both ends of the range are tried.
    b.MapFirst = 10;
    b.MapLength = 2;
    b.Map = {1, 2, 3, 4, 5, 6};
    b.Width = 4;
    b.Pixels = {9, 10, 12, 255};  // below, inside, just past, far past
    const auto r = Load((rle ? WithRle(b) : b).Build());
    EXPECT_EQ(Pixels(*r), (std::vector<uint32_t>{kOpaqueBlack, 0xFF030201, kOpaqueBlack, kOpaqueBlack}));
    // An index outside the map leaves its pixel alone but does not count as damaged data, so
    // nothing is noted.
    EXPECT_EQ(r->LoadErrorCount(), 0);
  }
  // no map at all
  TTgaBuilder b;
  b.ImageType = 9;
  b.PixelDepth = 8;
  b.Width = 2;
  // A run of two pixels with index 0. Without a map even index 0 lies outside it.
  b.Pixels = {0x81, 0};
  EXPECT_EQ(Pixels(*Load(b.Build())), (std::vector<uint32_t>{kOpaqueBlack, kOpaqueBlack}));
}

TEST(TKQBitmapTGAImage, PacketsThatCrossThePictureOrTheFileStopCleanly) {
  struct TCase {
    const char* Name;
    TBytes Data;
    std::vector<uint32_t> Expected;
    // An error is noted only when the data ends before the picture is full. Surplus pixels and
    // surplus packets are dropped without one.
    int32_t Errors;
  };
  // 0x85 announces a run of 6 for a row of 3, so three pixels are written and the rest discarded.
  // 0x02 announces three raw pixels but only five bytes follow: the first pixel is kept and the
  // two loose bytes are not. A run whose value is incomplete writes nothing.
  const std::vector<TCase> cases = {
      {"run past the picture", {0x85, 1, 2, 3}, {0xFF030201, 0xFF030201, 0xFF030201}, 0},
      {"raw packet past the picture", {0x03, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4},
       {0xFF010101, 0xFF020202, 0xFF030303}, 0},
      {"more packets after the picture", {0x82, 1, 1, 1, 0x82, 2, 2, 2}, {0xFF010101, 0xFF010101, 0xFF010101}, 0},
      {"raw packet cut by the file", {0x02, 1, 1, 1, 2, 2}, {0xFF010101, kOpaqueBlack, kOpaqueBlack}, 1},
      {"run without its value", {0x00, 1, 1, 1, 0x81, 2}, {0xFF010101, kOpaqueBlack, kOpaqueBlack}, 1},
      {"file ends between packets", {0x80, 1, 1, 1}, {0xFF010101, kOpaqueBlack, kOpaqueBlack}, 1},
      {"no data", {}, {kOpaqueBlack, kOpaqueBlack, kOpaqueBlack}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTgaBuilder b;
    b.ImageType = 10;
    b.Width = 3;
    b.Pixels = c.Data;
    const auto r = Load(b.Build());
    EXPECT_EQ(Pixels(*r), c.Expected);
    EXPECT_EQ(r->LoadErrorCount(), c.Errors);
  }
}

TEST(TKQBitmapTGAImage, FieldsLongerThanTheFileStopCleanly) {
  struct TCase {
    const char* Name;
    TTgaBuilder File;
  };
  TTgaBuilder id;
  id.Width = 2;
  // Declares 200 bytes where three follow, so the skip runs past the end of the data.
  id.IdLength = 200;
  id.Id = {1, 2, 3};
  TTgaBuilder map;
  map.ImageType = 1;
  map.PixelDepth = 8;
  map.Width = 2;
  map.ColorMapType = 1;
  map.MapEntrySize = 32;
  // 60000 entries of four bytes would be 240000 bytes, and the file holds seven.
  map.MapLength = 60000;
  map.Map = {1, 2, 3, 4, 5, 6, 7};
  TTgaBuilder greyMap = map;
  // Copied from the mapped case, but in a grey picture the map is skipped, not read, so the end of
  // the data is met on another path.
  greyMap.ImageType = 11;
  TTgaBuilder rows;
  rows.Width = 4;
  rows.Height = 3;
  rows.Descriptor = 0x20;
  // 17 bytes: 12 for the first row of four pixels, then 3 for one whole pixel and 2 that belong to
  // an incomplete one.
  rows.Pixels.assign(4 * 3 + 5, 9); // one row and a half
  for (const TCase& c : {TCase{"identification field", id}, TCase{"colour map", map},
                         TCase{"colour map of a grey picture", greyMap}}) {
    SCOPED_TRACE(c.Name);
    const auto r = Load(c.File.Build());
    ASSERT_TRUE(r->Accepted);
    EXPECT_EQ(Pixels(*r), (std::vector<uint32_t>{kOpaqueBlack, kOpaqueBlack}));
    // Running out of data is noted once for the load, although both the field and the pixels
    // behind it are missing.
    EXPECT_EQ(r->LoadErrorCount(), 1);
  }
  // the map entries the file holds are kept, the others stay opaque black
  const auto m = Load(map.Build());
  // The palette keeps the length the header declares, not the number of entries that could be
  // read.
  ASSERT_EQ(m->ImageDescription().PaletteCount(), 60000);
  EXPECT_EQ(m->ImageDescription().PaletteEntries()[0].Value(), 0x04030201u);
  // Seven bytes hold one entry of four and three bytes of the next. The incomplete entry is not
  // taken over in part, even though its three colour bytes are there.
  EXPECT_EQ(m->ImageDescription().PaletteEntries()[1].Value(), kOpaqueBlack);
  // uncompressed rows: the complete row and the pixels of the cut one are kept
  const auto r = Load(rows.Build());
  EXPECT_EQ(r->LoadErrorCount(), 1);
  EXPECT_EQ(r->GetScanLine(0)[3].Value(), 0xFF090909u);
  EXPECT_EQ(r->GetScanLine(1)[0].Value(), 0xFF090909u);
  // The two loose bytes do not colour this pixel; it stays as untouched as the row below.
  EXPECT_EQ(r->GetScanLine(1)[1].Value(), kOpaqueBlack);
  EXPECT_EQ(r->GetScanLine(2)[0].Value(), kOpaqueBlack);
}

TEST(TKQBitmapTGAImage, PixelsTheDataDidNotReachCountForTheAlpha) {
  struct TCase {
    const char* Name;
    uint8_t Alpha;
    // The alpha expected in the pixels the data did not reach.
    uint8_t Missing;
    bool HasAlpha;
  };
  // the decoded pixel is opaque: the cleared ones keep alpha 0 and the picture has alpha; with
  // alpha 0 everywhere the whole picture is made opaque
  const std::vector<TCase> cases = {{"opaque pixel", 255, 0, true}, {"transparent pixel", 0, 255, false}};
  for (const TCase& c : cases) {
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (rle ? " rle" : " raw"));
      TTgaBuilder b;
      b.PixelDepth = 32;
      b.Width = 3;
      b.Pixels = {1, 2, 3, c.Alpha, 4, 5, 6, c.Alpha, 7, 8, 9, c.Alpha};
      if (rle) b = WithRle(b);
      // Cut after encoding, so the packets themselves are damaged. Raw, 5 bytes are one pixel and
      // one byte of the next; in packets, 6 bytes are a header, one pixel and one byte more.
      // Either way only the first pixel arrives.
      b.Pixels.resize(rle ? 6 : 5);
      const auto r = Load(b.Build());
      EXPECT_EQ(r->LoadErrorCount(), 1);
      // Opaque in both cases: either its own alpha is 255, or its alpha of 0 is raised together
      // with the rest of the picture.
      EXPECT_EQ(r->GetScanLine(0)[0].Value(), 0xFF030201u);
      EXPECT_EQ(r->GetScanLine(0)[1].Alpha, c.Missing);
      EXPECT_EQ(r->ImageDescription().HasAlpha(), c.HasAlpha);
    }
  }
}

TEST(TKQBitmapTGAImage, PicturesTooLargeToAllocateAreRefused) {
  // 65535 * 65535 is about 4.29 billion pixels, far above the limit of 268435456. 4000 * 4096 is
  // 16384000 pixels and passes that limit, but at four bytes each needs 62.5 MiB, nearly twice
  // this ceiling. The guard stays in force for the whole test.
  const CeilingGuard ceiling(32u << 20);
  // Beyond the pixel limit, then below the size the data must back but beyond the ceiling.
  for (auto [w, h, refusal] : {std::tuple{65535, 65535, "dépasse la limite de 268435456 pixels"},
                               std::tuple{4000, 4096, ""}}) {
    TTgaBuilder b;
    b.Width = uint16_t(w);
    b.Height = uint16_t(h);
    ExpectRefusedOrOutOfMemory([&] { Load(b.Build()); }, refusal);
  }
}

// ================================================================ other writers

TEST(TKQBitmapTGAImage, ReadsWhatImageMagickAndPillowWrite) {
  // How the other decoder's pixels become ours.
  enum TRule {
    ruExact,
    ruOpaque,   // grey and alpha: the alpha byte is passed over
    ruFields555 // 5-bit fields shifted up, where the other decoder scales them
  };
  struct TCase {
    // Fields separated by colons. The part before the first colon becomes the base name of the
    // files below, so it must be unique within the table.
    const char* Recipe;
    TRule Rule;
  };
  const std::vector<TCase> cases = {
      {"im_rgb:im:tga:rgb", ruExact},
      {"im_rgb_rle_tl:im:tga:rgb:rle+topleft", ruExact},
      {"im_rgba_tr:im:tga:rgba:topright", ruExact},
      {"im_rgba_rle:im:tga:rgba:rle", ruExact},
      {"im_greyalpha:im:tga:greyalpha", ruExact},
      {"im_grey:im:tga:grey", ruExact},
      {"im_grey_rle_tr:im:tga:grey:rle+topright", ruExact},
      {"im_pal:im:tga:palette", ruExact},
      {"im_pal_rle_tl:im:tga:palette:rle+topleft", ruExact},
      {"im_16:im:tga:rgb:depth5", ruFields555},
      {"im_16_rle:im:tga:rgb:depth5+rle", ruFields555},
      {"pil_grey:pil:tga:grey", ruExact},
      {"pil_grey_rle_tl:pil:tga:grey:rle+topleft", ruExact},
      {"pil_la:pil:tga:greyalpha", ruOpaque},
      {"pil_la_rle_tl:pil:tga:greyalpha:rle+topleft", ruOpaque},
      {"pil_pal:pil:tga:palette:topleft", ruExact},
      {"pil_pal_rle:pil:tga:palette:rle", ruExact},
      {"pil_rgb_tl:pil:tga:rgb:topleft", ruExact},
      {"pil_rgb_rle:pil:tga:rgb:rle", ruExact},
      {"pil_rgba:pil:tga:rgba", ruExact},
      {"pil_rgba_rle_tl:pil:tga:rgba:rle+topleft", ruExact},
  };
  TTestTempDir dir;
  std::vector<std::string> recipes;
  for (const TCase& c : cases) recipes.push_back(c.Recipe);
  // Kept out of the table because this file is expected to be refused, so there are no pixels to
  // compare.
  recipes.push_back("pil_bw:pil:tga:bw");
  const int status = WriteInteropFiles(dir, recipes);
  // 77 means that a tool is missing and skips the test; any other status except 0 fails it on the
  // next line.
  if (status == 77) GTEST_SKIP() << "ImageMagick, netpbm or Pillow missing";
  ASSERT_EQ(status, 0);

  for (const TCase& c : cases) {
    const std::string name = std::string(c.Recipe).substr(0, std::string(c.Recipe).find(':'));
    SCOPED_TRACE(name);
    TKQBitmap bitmap;
    bitmap.LoadFromFile(dir.File(name + ".tga"));
    // The .tga file is what the tool wrote, and the .rgba file beside it holds the same picture as
    // decoded by the other side.
    const TDecodedPicture theirs = ReadDecodedPicture(dir.File(name + ".rgba"));
    // Fatal, because the loops run over the other decoder's size and would read outside our rows
    // if the two differed.
    ASSERT_EQ(bitmap.Width(), theirs.Width);
    ASSERT_EQ(bitmap.Height(), theirs.Height);
    int mismatches = 0;
    for (int32_t y = 0; y < theirs.Height; ++y) {
      for (int32_t x = 0; x < theirs.Width; ++x) {
        // Four bytes a pixel, rows without padding. The product is formed in 64 bits so that a
        // large picture could not overflow it.
        const uint8_t* p = &theirs.Rgba[size_t(4 * (int64_t(y) * theirs.Width + x))];
        TKQColor expected = TKQColor::Create(p[0], p[1], p[2], p[3]);
        if (c.Rule == ruOpaque) expected.Alpha = 255;
        if (c.Rule == ruFields555) {
          // Undoes the other decoder's scaling by rounding back to 0..31, then shifts as the
          // reader does: 132 gives (132 * 31 + 127) / 255 = 16 and so 128, and 255 gives 31 and so
          // 248.
          const auto field = [](uint8_t v) { return uint8_t(((v * 31 + 127) / 255) << 3); };
          expected = TKQColor::Create(field(p[0]), field(p[1]), field(p[2]));
        }
        // The first three differing pixels are printed and the rest only counted; the total is
        // checked after the loops.
        if (bitmap.GetScanLine(y)[x] != expected && ++mismatches <= 3)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << bitmap.GetScanLine(y)[x].Value()
                        << " instead of " << expected.Value();
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  // Pillow's 1-bit files have a depth this reader does not know: refused without decoding.
  const TBytes bw = [&] {
    const std::string f = TTestTempDir::ReadFile(dir.File("pil_bw.tga"));
    return TBytes(f.begin(), f.end());
  }();
  // Goes through the probe and not through TKQBitmap, because only the probe shows the verdict on
  // the header.
  const auto r = Load(bw);
  EXPECT_FALSE(r->Accepted);
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

} // namespace
