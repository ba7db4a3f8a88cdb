/*
 * Checks the PNG reader from the inside out: chunk names and row sizes first, then unfiltering,
 * sample conversion and inflating, then the image decoder that joins these steps, and last whole
 * files loaded through the reader. Most inputs are built in memory by the pngtest helpers, so a
 * test can damage one byte, length or checksum and know exactly which pixels and messages must
 * follow. Two outcomes are kept apart throughout: problems listed in LoadErrors while the load
 * goes on, and problems that raise an exception. The last group compares the reader's pixels with
 * those that ImageMagick or Pillow read from the same file.
 */
#include "KQImageFilePNG.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CeilingGuard.h"
#include "ExternalTools.h"
#include "KQCustomBitmap.h"
#include "KQGraphic.h"
#include "KQImageFileIO.h"
#include "KQParallel.h"
#include "PNGBuilder.h"
#include "TestTempDir.h"
#include "ThreadsGuard.h"
#include "kqimagestrconsts.h"
#include "KQBitmap.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace {

using pngtest::ImageRows;

constexpr TKQColor Opaque(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }

// Sets only the five fields that the tests vary; the remaining header fields keep whatever
// TKQPNGHeader gives them by default.
TKQPNGHeader MakeHeader(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, uint8_t interlace = 0) {
  TKQPNGHeader hd;
  hd.Width = w;
  hd.Height = h;
  hd.BitDepth = depth;
  hd.ColorType = colorType;
  hd.InterlaceMethod = interlace;
  return hd;
}

// Gives a view of the string's bytes, not a copy, so the string must outlive the inflater or
// decoder that reads it. This is why the tests hold their streams in named variables rather than
// passing temporaries.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------------------------

TEST(KQPNGChunks, NameTableOrderAndLookup) {
  // The names are read with an explicit length of 4, so the test does not rely on a terminating
  // zero after them.
  EXPECT_EQ(std::string(KQPNGChunkNames[ckIHDR].data(), 4), "IHDR");
  EXPECT_EQ(std::string(KQPNGChunkNames[ckIDAT].data(), 4), "IDAT");
  EXPECT_EQ(std::string(KQPNGChunkNames[ckacTL].data(), 4), "acTL");
  EXPECT_EQ(std::string(KQPNGChunkNames[ckUnkn].data(), 4), "Unkn");
  // Stops before ckfdAT, so each kind ahead of it must be found at its own place in the table.
  // Inserting or moving a name without moving the enum value in step fails here.
  for (int i = 0; i < ckfdAT; ++i) EXPECT_EQ(KQPNGFindChunkKind(KQPNGChunkNames[size_t(i)].data()), i);
  // fdAT is in the table but never matched; names are case-sensitive.
  EXPECT_EQ(KQPNGFindChunkKind("fdAT"), ckUnkn);
  // "Unkn" stands in the table as well, but looking it up gives the same answer as a name that is
  // not there.
  EXPECT_EQ(KQPNGFindChunkKind("Unkn"), ckUnkn);
  EXPECT_EQ(KQPNGFindChunkKind("idat"), ckUnkn);
  EXPECT_EQ(KQPNGFindChunkKind("IDAt"), ckUnkn);
  EXPECT_TRUE(KQPNGChunkEndsPass(ckIEND));
  EXPECT_TRUE(KQPNGChunkEndsPass(ckwEND));
  EXPECT_TRUE(KQPNGChunkEndsPass(ckIdND));
  EXPECT_FALSE(KQPNGChunkEndsPass(ckMEND));
}

TEST(KQPNGGeometry, DistanceSamplesAndRowLength) {
  struct Case {
    uint8_t colorType, depth;
    // Bytes between a sample and the matching one of the pixel to its left, and at least 1. Pixels
    // smaller than a byte, such as 4-bit grey, still filter against the previous byte.
    uint32_t distance;
    uint8_t bitsPerPixel;
    // Counts the filter byte in front of the row and rounds the pixel bits up to whole bytes. Five
    // 4-bit pixels are 20 bits, so 3 bytes plus 1 gives 4; five 16-bit RGB pixels are 5 × 6 + 1 =
    // 31.
    uint64_t rowLengthFor5;
  };
  const Case cases[] = {
      {pctGrey, 1, 1, 1, 2},         {pctGrey, 2, 1, 2, 3},         {pctGrey, 4, 1, 4, 4},
      {pctGrey, 8, 1, 8, 6},         {pctGrey, 16, 2, 16, 11},      {pctRGB, 8, 3, 24, 16},
      {pctRGB, 16, 6, 48, 31},       {pctIndexed, 1, 1, 1, 2},      {pctIndexed, 2, 1, 2, 3},
      {pctIndexed, 4, 1, 4, 4},      {pctIndexed, 8, 1, 8, 6},      {pctGreyAlpha, 8, 2, 16, 11},
      {pctGreyAlpha, 16, 4, 32, 21}, {pctRGBA, 8, 4, 32, 21},       {pctRGBA, 16, 8, 64, 41},
  };
  for (const Case& c : cases) {
    const TKQPNGHeader h = MakeHeader(5, 1, c.depth, c.colorType);
    EXPECT_EQ(KQPNGFilterDistance(h), c.distance) << int(c.colorType) << "/" << int(c.depth);
    EXPECT_EQ(KQPNGBitsPerPixel(h), c.bitsPerPixel);
    EXPECT_EQ(KQPNGRowLength(h, 5), c.rowLengthFor5);
    EXPECT_TRUE(KQPNGIsBitDepthAllowed(c.colorType, c.depth));
  }
  // The widest row: 64 bits per pixel over 2^32 - 1 pixels does not wrap.
  EXPECT_EQ(KQPNGRowLength(MakeHeader(0xFFFFFFFF, 1, 16, pctRGBA), 0xFFFFFFFFu), 1 + uint64_t(0xFFFFFFFF) * 8);
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(pctRGB, 4));
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(pctIndexed, 16));
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(pctGrey, 3));
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(pctRGBA, 1));
}

TEST(KQPNGGeometry, Adam7PassWidths) {
  // For 9 columns the passes see columns {0,8}, {4}, {0,4,8}, {2,6}, {0,2,4,6,8}, {1,3,5,7}, all.
  const uint64_t expected9[7] = {2, 1, 3, 2, 5, 4, 9};
  // With a single column, the second, fourth and sixth passes have width 0, because they start at
  // columns 4, 2 and 1. The PNG format stores no rows, not even filter bytes, for such a pass, so
  // a width of 1 here would shift all the data that follows.
  const uint64_t expected1[7] = {1, 0, 1, 0, 1, 0, 1};
  for (size_t p = 0; p < 7; ++p) {
    EXPECT_EQ(KQAdam7PassWidth(KQAdam7Passes[p], 9), expected9[p]) << p;
    EXPECT_EQ(KQAdam7PassWidth(KQAdam7Passes[p], 1), expected1[p]) << p;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(KQPNGUnfilter, EveryFilterAndDistanceReversesTheEncoder) {
  // A fixed seed makes mt19937 give the same numbers on every run and platform, so a failing
  // combination can be repeated.
  std::mt19937 rng(7);
  for (uint32_t distance : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      // The three lengths are a row of one pixel, where no byte has a left neighbour, a row of
      // five pixels and one byte more, and a longer row of 97 bytes that most of the distances do
      // not divide.
      for (size_t length : {size_t(distance), size_t(distance * 5 + 1), size_t(97)}) {
        std::string prior(length, '\0'), row(length, '\0');
        for (char& c : prior) c = char(rng());
        for (char& c : row) c = char(rng());
        // Against a real prior row, and against the zero row of an image's first row.
        for (const std::string& above : {prior, std::string(length, '\0')}) {
          // The encoded row starts with its filter byte, and the filtered bytes follow. So the
          // filter is taken from enc[0], the row is undone in place from enc[1] on, and the length
          // passed leaves the filter byte out.
          std::string enc = pngtest::FilterRow(filter, row, above, distance);
          KQPNGUnfilterRow(uint8_t(enc[0]), reinterpret_cast<uint8_t*>(enc.data() + 1),
                           reinterpret_cast<const uint8_t*>(above.data()), length, distance);
          EXPECT_EQ(enc.substr(1), row) << "filter " << int(filter) << " distance " << distance << " length "
                                        << length;
        }
      }
    }
  }
}

TEST(KQPNGUnfilter, PaethOnOnePixelAgainstZeroRowAndUnknownFilter) {
  // A 1 x 1 RGB row: with left and upper-left 0 and the row above 0, the predictor is 0.
  uint8_t rgb[3] = {10, 200, 255};
  const uint8_t zeros[3] = {0, 0, 0};
  // Length and distance are both 3, so each of the three bytes belongs to the first pixel and
  // takes its left and upper-left neighbours as 0 instead of reading in front of the row.
  KQPNGUnfilterRow(pftPaeth, rgb, zeros, 3, 3);
  EXPECT_EQ(rgb[0], 10);
  EXPECT_EQ(rgb[1], 200);
  EXPECT_EQ(rgb[2], 255);
  // Filter 5 and above: the row stays as stored, no error.
  uint8_t row[4] = {1, 2, 3, 4};
  const uint8_t above[4] = {9, 9, 9, 9};
  // The row above is filled with 9, so falling back to a filter that uses it would change the
  // result. With a zero row such a mistake could pass unseen.
  KQPNGUnfilterRow(5, row, above, 4, 1);
  KQPNGUnfilterRow(255, row, above, 4, 1);
  EXPECT_EQ(std::memcmp(row, "\1\2\3\4", 4), 0);
}

// ---------------------------------------------------------------------------------------------

struct ConvertCase {
  const char* name;
  uint8_t colorType, depth;
  // One packed row without its filter byte, as it looks after unfiltering.
  std::vector<uint8_t> bytes;
  std::vector<TKQColor> palette;
  // Its size is also the width of the row, so padding bits in the last byte are not converted.
  // "grey4 15 is 239" has two bytes, four samples, but expects three pixels.
  std::vector<TKQColor> expected;
  // The indices that TakeBadIndices must hand over, in the order of the pixels. Empty where a
  // missing entry has a substitute that the converter does not report, as with 1-bit and 4-bit
  // indices.
  std::vector<uint8_t> badIndices;
};

// GoogleTest finds this overload by its argument type and prints the case's name; without it a
// failure would show the raw bytes of the structure.
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class KQPNGConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(KQPNGConvert, RowBecomesColors) {
  const ConvertCase& c = GetParam();
  TKQPNGRowConverter conv(MakeHeader(uint32_t(c.expected.size()), 1, c.depth, c.colorType), c.palette);
  std::vector<uint8_t> src = c.bytes;
  src.resize(src.size() + 8, 0xEE); // the slack the row buffers carry
  std::vector<TKQColor> out(c.expected.size(), clrTransparent);
  conv.Convert(src.data(), out.data(), out.size(), 1);
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i].Value(), c.expected[i].Value()) << c.name << " pixel " << i;
  std::vector<uint8_t> bad;
  // The return value counts every bad index while the list holds the indices themselves. They
  // agree here because the cases have few of them; beyond the list's limit the count goes on
  // alone.
  EXPECT_EQ(conv.TakeBadIndices(bad), c.badIndices.size());
  EXPECT_EQ(bad, c.badIndices) << c.name;

  // The same samples written every third pixel, as an Adam7 pass writes them.
  std::vector<TKQColor> spread(out.size() * 3, clrTransparent);
  conv.Convert(src.data(), spread.data(), out.size(), 3);
  // Only the places 0, 3, 6 and so on may be written. The two pixels after each must keep the 0
  // they were filled with, since in an interlaced picture they belong to other passes.
  for (size_t i = 0; i < spread.size(); ++i)
    EXPECT_EQ(spread[i].Value(), i % 3 == 0 ? c.expected[i / 3].Value() : 0u) << c.name << " spread " << i;
}

// The see-through colour has alpha 0 but a colour of 1, 2, 3, so it cannot be mistaken for the
// all-zero pixels the output starts with. That shows the colour of a transparent palette entry is
// kept.
const TKQColor kRed = Opaque(255, 0, 0), kGreen = Opaque(0, 255, 0), kSeeThrough = TKQColor::Create(1, 2, 3, 0);
const TKQColor kBlack = Opaque(0, 0, 0), kWhite = Opaque(255, 255, 255);

// The 4-bit grey rule is v × 255 >> 4, so 15 gives 239, 1 gives 15 and 8 gives 127. Samples of 16
// bits become (s + 128) / 257: 0xFF00 gives 254, 0x0080 gives 0 and 0x0081 gives 1. The byte 0x1B
// holds the 2-bit samples 0, 1, 2 and 3. Indices past the palette turn black and are reported at 2
// and 8 bits, take a fixed colour at 4 bits, and at 1 bit become black for 0 and white for 1.
INSTANTIATE_TEST_SUITE_P(
    Table, KQPNGConvert,
    ::testing::Values(
        ConvertCase{"grey1", pctGrey, 1, {0xA1}, {},
                    {kWhite, kBlack, kWhite, kBlack, kBlack, kBlack, kBlack, kWhite}, {}},
        ConvertCase{"grey2", pctGrey, 2, {0x1B}, {}, {kBlack, Opaque(96, 96, 96), Opaque(192, 192, 192), kWhite}, {}},
        ConvertCase{"grey4 15 is 239", pctGrey, 4, {0xF1, 0x80}, {},
                    {Opaque(239, 239, 239), Opaque(15, 15, 15), Opaque(127, 127, 127)}, {}},
        ConvertCase{"grey8", pctGrey, 8, {0, 77, 255}, {}, {kBlack, Opaque(77, 77, 77), kWhite}, {}},
        ConvertCase{"grey16 scaled and rounded", pctGrey, 16, {0xFF, 0x00, 0x80, 0x80, 0x00, 0x80, 0x00, 0x81},
                    {}, {Opaque(254, 254, 254), Opaque(128, 128, 128), Opaque(0, 0, 0), Opaque(1, 1, 1)}, {}},
        ConvertCase{"rgb8", pctRGB, 8, {1, 2, 3, 250, 251, 252}, {}, {Opaque(1, 2, 3), Opaque(250, 251, 252)}, {}},
        ConvertCase{"rgb16", pctRGB, 16, {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x7F}, {}, {Opaque(255, 128, 0)}, {}},
        ConvertCase{"grey+alpha8", pctGreyAlpha, 8, {9, 128, 200, 0}, {},
                    {TKQColor::Create(9, 9, 9, 128), TKQColor::Create(200, 200, 200, 0)}, {}},
        ConvertCase{"grey+alpha16", pctGreyAlpha, 16, {0x12, 0x34, 0xFF, 0x00}, {},
                    {TKQColor::Create(18, 18, 18, 254)}, {}},
        ConvertCase{"rgba8", pctRGBA, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {},
                    {TKQColor::Create(1, 2, 3, 4), TKQColor::Create(5, 6, 7, 8)}, {}},
        ConvertCase{"rgba16", pctRGBA, 16, {0, 0, 0xFF, 0xFF, 0x80, 0x80, 0xFF, 0x00}, {},
                    {TKQColor::Create(0, 255, 128, 254)}, {}},
        ConvertCase{"indexed1", pctIndexed, 1, {0x40}, {kRed, kGreen}, {kRed, kGreen, kRed}, {}},
        ConvertCase{"indexed1 one entry", pctIndexed, 1, {0x40}, {kRed}, {kRed, kWhite}, {}},
        ConvertCase{"indexed1 no palette", pctIndexed, 1, {0x40}, {}, {kBlack, kWhite}, {}},
        ConvertCase{"indexed2 past the palette", pctIndexed, 2, {0x1B}, {kRed, kSeeThrough},
                    {kRed, kSeeThrough, kBlack, kBlack}, {2, 3}},
        ConvertCase{"indexed4 fixed table", pctIndexed, 4, {0x01, 0x7F}, {kGreen},
                    {kGreen, Opaque(128, 0, 0), Opaque(96, 96, 96), Opaque(255, 255, 255)}, {}},
        ConvertCase{"indexed8", pctIndexed, 8, {0, 1, 200, 1}, {kRed, kSeeThrough},
                    {kRed, kSeeThrough, kBlack, kSeeThrough}, {200}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "grey+alpha8"
      // becomes "grey_alpha8". Two case names that differ only in punctuation would collide after
      // this replacement.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(KQPNGConvert, EveryIndexOfAFullPaletteIsValidAndTheReportListIsBounded) {
  std::vector<TKQColor> palette(300, kRed); // longer than 256: every 8-bit index is inside
  TKQPNGRowConverter full(MakeHeader(256, 1, 8, pctIndexed), palette);
  // 256 indices plus the 8 bytes of slack that the converter's source rows carry.
  std::vector<uint8_t> src(264);
  for (int i = 0; i < 256; ++i) src[size_t(i)] = uint8_t(i);
  std::vector<TKQColor> out(256);
  full.Convert(src.data(), out.data(), 256, 1);
  EXPECT_FALSE(full.HasBadIndices());

  // With no palette each of the 256 indices is bad, and bad indices add up over calls until they
  // are taken: three rows give 768. The list stops at MaxReportedBadIndices, so a damaged picture
  // cannot make it grow with its pixels.
  TKQPNGRowConverter empty(MakeHeader(256, 1, 8, pctIndexed), {});
  for (int k = 0; k < 3; ++k) empty.Convert(src.data(), out.data(), 256, 1);
  std::vector<uint8_t> bad;
  EXPECT_EQ(empty.TakeBadIndices(bad), 768u);
  EXPECT_EQ(bad.size(), TKQPNGRowConverter::MaxReportedBadIndices);
  EXPECT_EQ(out[255].Value(), kBlack.Value());
}

// ---------------------------------------------------------------------------------------------

TEST(KQPNGInflate, DeliversOnRequestAndTellsShortAndBadStreams) {
  std::string raw(100000, 'x');
  for (size_t i = 0; i < raw.size(); i += 7) raw[i] = char(i);
  const std::string z = pngtest::Compress(raw);
  {
    TKQZLibInflater inf(Bytes(z));
    std::string got(raw.size(), '\0');
    // Uneven pieces, as rows of different passes ask for them.
    size_t at = 0;
    // The pieces are 1, 999, 50000 and the remaining 49000 bytes, together exactly the 100000 of
    // the input. The last read is therefore still complete, and the end of the stream shows up
    // only when one more byte is asked for.
    for (size_t piece : {size_t(1), size_t(999), size_t(50000), raw.size() - 51000}) {
      ASSERT_EQ(inf.Read(reinterpret_cast<uint8_t*>(got.data() + at), piece), TKQZLibInflater::irComplete);
      at += piece;
    }
    EXPECT_EQ(got, raw);
    uint8_t more;
    EXPECT_EQ(inf.Read(&more, 1), TKQZLibInflater::irStreamEnd);
  }
  {
    // A complete stream holding less than asked for.
    TKQZLibInflater inf(Bytes(z));
    std::string got(raw.size() + 10, '\0');
    EXPECT_EQ(inf.Read(reinterpret_cast<uint8_t*>(got.data()), got.size()), TKQZLibInflater::irStreamEnd);
    // Ten bytes more than the stream holds were asked for. The bytes that did arrive are in the
    // buffer and counted, which lets a caller work out how many whole rows it has.
    EXPECT_EQ(inf.Delivered(), raw.size());
  }
  {
    // Cut in the middle: zlib's text for a stream that ends too early.
    const std::string half = z.substr(0, z.size() / 2);
    TKQZLibInflater inf(Bytes(half));
    std::string got(raw.size(), '\0');
    EXPECT_EQ(inf.Read(reinterpret_cast<uint8_t*>(got.data()), got.size()), TKQZLibInflater::irError);
    EXPECT_EQ(inf.ErrorText(), "unexpected end of file");
  }
  {
    // Empty input is an error and not an ended stream: zlib has not seen the end of a stream that
    // never began.
    const std::string none;
    TKQZLibInflater inf(Bytes(none));
    uint8_t b;
    EXPECT_EQ(inf.Read(&b, 1), TKQZLibInflater::irError);
  }
  {
    // A wrong header and a corrupt block give zlib's own messages.
    std::string bad = z;
    // The first two bytes of a zlib stream, read as one big-endian number, must be a multiple of
    // 31. Changing the first byte alone breaks that, so the stream is refused before any data
    // comes out.
    bad[0] = 0x79;
    TKQZLibInflater inf(Bytes(bad));
    uint8_t b;
    EXPECT_EQ(inf.Read(&b, 1), TKQZLibInflater::irError);
    EXPECT_EQ(inf.ErrorText(), "incorrect header check");
    // Keeps the two header bytes, so that the header check passes, and overwrites the start of the
    // deflate data. The lowest three bits of the first 0xFF announce a final block of type 3, a
    // type deflate reserves, hence the message about the block type.
    std::string corrupt = z.substr(0, 2) + std::string("\xff\xff\xff\xff\xff\xff", 6) + z.substr(8);
    TKQZLibInflater inf2(Bytes(corrupt));
    EXPECT_EQ(inf2.Read(reinterpret_cast<uint8_t*>(raw.data()), raw.size()), TKQZLibInflater::irError);
    EXPECT_EQ(inf2.ErrorText(), "invalid block type");
  }
}

// ---------------------------------------------------------------------------------------------

struct DecodeRun {
  TKQPNGImageDecoder::TResult result;
  // Indices in the order the decoder's callback delivered them. The callback is called for a
  // limited number only; the full count is in result.BadIndexCount.
  std::vector<int32_t> badIndices;
};

// Decodes rows into a bitmap that the caller has already made in the image's size. The rows are
// compressed here unless a stream is passed as z, which then takes their place; the tests of cut,
// corrupt and overlong data use that and pass no rows.
DecodeRun DecodeInto(TKQCustomBitmap& bmp, const TKQPNGHeader& h, const std::string& rows,
                     std::vector<TKQColor> palette = {}, std::string z = {}) {
  if (z.empty()) z = pngtest::Compress(rows);
  DecodeRun run;
  // The callback holds a reference to run, which is sound because it is called while Decode is
  // running, before run is returned.
  TKQPNGImageDecoder dec(h, palette, [&run](int32_t i) { run.badIndices.push_back(i); });
  run.result = dec.Decode(Bytes(z), bmp);
  return run;
}

// An image with a colour and an alpha that tell every pixel apart.
std::vector<uint16_t> RGBASamples(uint32_t w, uint32_t h) {
  std::vector<uint16_t> s;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The values must fit 8 bits, because the test narrows them to bytes for comparison. Its
      // largest size is 17 × 11, which gives at most 16 × 7 + 10 = 122 here and 10 × 13 = 130 for
      // green. Green alone tells the row and alpha alone the column, so a misplaced pixel is
      // always seen.
      s.push_back(uint16_t(x * 7 + y));
      s.push_back(uint16_t(y * 13));
      s.push_back(uint16_t((x ^ y) & 0xFF));
      s.push_back(uint16_t(255 - x));
    }
  return s;
}

TEST(KQPNGDecode, Adam7GivesTheSamePixelsAsTheRowsForEverySmallSizeAndFilter) {
  // Sizes below 8 leave some Adam7 passes without columns or rows, 8 fills exactly one block of
  // the pattern, and 9, 11 and 17 reach into the next one.
  for (uint32_t w : {1u, 2u, 3u, 5u, 8u, 9u, 17u})
    for (uint32_t h : {1u, 2u, 5u, 8u, 11u})
      for (uint8_t filter = 0; filter <= 4; ++filter) {
        const std::vector<uint16_t> s = RGBASamples(w, h);
        TKQCustomBitmap plain{int32_t(w), int32_t(h)}, laced{int32_t(w), int32_t(h)};
        const DecodeRun a = DecodeInto(plain, MakeHeader(w, h, 8, pctRGBA), ImageRows(s, w, h, 4, 8, false, filter));
        // The interlace flag in the header and the one given to ImageRows have to agree: the first
        // tells the decoder to expect seven passes, the second lays the rows out that way.
        const DecodeRun b = DecodeInto(laced, MakeHeader(w, h, 8, pctRGBA, 1), ImageRows(s, w, h, 4, 8, true, filter));
        ASSERT_FALSE(a.result.Failed || a.result.Incomplete || b.result.Failed || b.result.Incomplete);
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) {
            const size_t i = (size_t(y) * w + x) * 4;
            const TKQColor want = TKQColor::Create(uint8_t(s[i]), uint8_t(s[i + 1]), uint8_t(s[i + 2]), uint8_t(s[i + 3]));
            ASSERT_EQ(plain.GetPixel(int32_t(x), int32_t(y)).Value(), want.Value()) << w << "x" << h << " f" << int(filter);
            ASSERT_EQ(laced.GetPixel(int32_t(x), int32_t(y)).Value(), want.Value()) << w << "x" << h << " f" << int(filter);
          }
      }
}

TEST(KQPNGDecode, InterlacedGreyAndIndexedConvertLikeTheRows) {
  // Sub-byte samples in passes whose rows end in the middle of a byte.
  const uint32_t w = 11, h = 7;
  for (uint8_t colorType : {pctGrey, pctIndexed})
    for (uint8_t depth : {uint8_t(1), uint8_t(2), uint8_t(4), uint8_t(8)}) {
      std::vector<uint16_t> s;
      // The mask keeps each sample within its depth, for example 0 to 3 at 2 bits. The i / 3 term
      // breaks up the regular steps of 5, so that neighbouring rows and passes differ.
      for (uint32_t i = 0; i < w * h; ++i) s.push_back(uint16_t((i * 5 + i / 3) & ((1u << depth) - 1)));
      std::vector<TKQColor> palette;
      // An indexed picture gets an entry for every value its depth can hold, so no index is bad; a
      // grey one gets an empty palette. The alphas lie between 200 and 249 and so differ from the
      // 255 that grey pixels must have.
      for (int i = 0; i < (colorType == pctIndexed ? 1 << depth : 0); ++i)
        palette.push_back(TKQColor::Create(uint8_t(i * 3), uint8_t(255 - i), uint8_t(i), uint8_t(200 + i % 50)));
      TKQCustomBitmap plain{int32_t(w), int32_t(h)}, laced{int32_t(w), int32_t(h)};
      DecodeInto(plain, MakeHeader(w, h, depth, colorType), ImageRows(s, w, h, 1, depth, false, 4), palette);
      DecodeInto(laced, MakeHeader(w, h, depth, colorType, 1), ImageRows(s, w, h, 1, depth, true, 4), palette);
      for (uint32_t i = 0; i < w * h; ++i) {
        ASSERT_EQ(laced.Pixels()[i].Value(), plain.Pixels()[i].Value()) << int(colorType) << "/" << int(depth);
        // Comparing the two pictures alone would not notice the same mistake in both, so the plain
        // one is also held against its samples: the alpha must be that of the palette entry
        // chosen, or 255 for grey.
        ASSERT_EQ(plain.Pixels()[i].Alpha, colorType == pctIndexed ? palette[s[i]].Alpha : 255);
      }
    }
}

TEST(KQPNGDecode, ShortStreamKeepsTheRowsItHas) {
  const uint32_t w = 4, h = 6;
  const std::vector<uint16_t> s(w * h * 3, 0x80);
  std::string rows = ImageRows(s, w, h, 3, 8, false, 0);
  // A row is 1 + 4 × 3 = 13 bytes and the picture 78. Taking away 18 leaves 60 bytes: four whole
  // rows and 8 bytes of the fifth.
  rows.resize(rows.size() - 13 - 5); // one whole row and part of another are missing
  TKQCustomBitmap bmp{int32_t(w), int32_t(h)};
  const DecodeRun run = DecodeInto(bmp, MakeHeader(w, h, 8, pctRGB), rows);
  EXPECT_FALSE(run.result.Failed);
  EXPECT_TRUE(run.result.Incomplete);
  EXPECT_EQ(run.result.RowsDecoded, 4u);
  EXPECT_EQ(run.result.RowsTotal, 6u);
  EXPECT_EQ(bmp.GetPixel(3, 3).Value(), Opaque(128, 128, 128).Value());
  // Row 4 arrived in part, yet its first pixel must be clear as well: a row counts only when all
  // its bytes are there.
  EXPECT_EQ(bmp.GetPixel(0, 4).Value(), 0u);
  EXPECT_EQ(bmp.GetPixel(3, 5).Value(), 0u);
}

TEST(KQPNGDecode, OverlongStreamStopsAtTheLastRow) {
  // 8 MiB of extra zeros after the picture's one row: only the row is inflated.
  const uint32_t w = 2, h = 1;
  std::string rows = ImageRows({1, 2, 3, 4, 5, 6}, w, h, 3, 8, false);
  rows += std::string(8 << 20, '\0');
  TKQCustomBitmap bmp{int32_t(w), int32_t(h)};
  // No rows are passed, because the finished stream is given directly. The row itself needs 7
  // bytes, and what follows it in the stream is neither a failure nor an incomplete picture.
  const DecodeRun run = DecodeInto(bmp, MakeHeader(w, h, 8, pctRGB), {}, {}, pngtest::Compress(rows, 9));
  EXPECT_FALSE(run.result.Failed || run.result.Incomplete);
  EXPECT_EQ(bmp.GetPixel(1, 0).Value(), Opaque(4, 5, 6).Value());
}

TEST(KQPNGDecode, CorruptAndTruncatedDataFail) {
  const std::string rows = ImageRows(std::vector<uint16_t>(300, 7), 10, 10, 3, 8, false, 1);
  const std::string z = pngtest::Compress(rows);
  TKQCustomBitmap bmp(10, 10);
  // A zlib stream ends with a 4-byte checksum, so dropping 9 bytes also removes 5 bytes of the
  // compressed data. Unlike a complete stream with too few rows, this is a failure and not just an
  // incomplete picture.
  const DecodeRun cut = DecodeInto(bmp, MakeHeader(10, 10, 8, pctRGB), {}, {}, z.substr(0, z.size() - 9));
  EXPECT_TRUE(cut.result.Failed);
  EXPECT_EQ(cut.result.ErrorText, "unexpected end of file");
  std::string bad = z;
  // Flipping the lowest bit changes the two-byte header number by one, so it is no longer a
  // multiple of 31.
  bad[1] = char(bad[1] ^ 0x01); // header check fails
  const DecodeRun wrong = DecodeInto(bmp, MakeHeader(10, 10, 8, pctRGB), {}, {}, bad);
  EXPECT_TRUE(wrong.result.Failed);
  EXPECT_EQ(wrong.result.ErrorText, "incorrect header check");
}

TEST(KQPNGDecode, PaletteIndexReportsAreBounded) {
  // 8-bit indices with a two-entry palette: every pixel from index 2 on is reported, up to the
  // limit; the rest are counted.
  const uint32_t w = 50, h = 10;
  std::vector<uint16_t> s(w * h);
  // The indices run 0 to 4 over and over and the palette has two entries, so three pixels in five
  // are bad: 300 of 500. As 50 is a multiple of 5, each row starts again at index 0, which is why
  // pixel 1 is green and pixel 2 is black.
  for (uint32_t i = 0; i < w * h; ++i) s[i] = uint16_t(i % 5);
  TKQCustomBitmap bmp{int32_t(w), int32_t(h)};
  const DecodeRun run = DecodeInto(bmp, MakeHeader(w, h, 8, pctIndexed), ImageRows(s, w, h, 1, 8, false), {kRed, kGreen});
  EXPECT_EQ(run.result.BadIndexCount, 300u);
  EXPECT_EQ(run.result.BadIndexReported, TKQPNGImageDecoder::MaxReportedBadIndices);
  ASSERT_EQ(run.badIndices.size(), TKQPNGImageDecoder::MaxReportedBadIndices);
  EXPECT_EQ(run.badIndices[0], 2);
  EXPECT_EQ(run.badIndices[1], 3);
  EXPECT_EQ(run.badIndices[2], 4);
  EXPECT_EQ(bmp.GetPixel(1, 0).Value(), kGreen.Value());
  EXPECT_EQ(bmp.GetPixel(2, 0).Value(), kBlack.Value());

  // 1-bit without a palette: one report per row, with the row's first index.
  std::vector<uint16_t> bits(8 * 3, 0);
  // Sample 8 is the first pixel of the second row, so the three rows start with 0, 1 and 0. The
  // reports must be these first indices, also for the rows that hold nothing but zeros.
  bits[8] = 1;
  TKQCustomBitmap mono(8, 3);
  const DecodeRun one = DecodeInto(mono, MakeHeader(8, 3, 1, pctIndexed), ImageRows(bits, 8, 3, 1, 1, false));
  EXPECT_EQ(one.badIndices, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(mono.GetPixel(0, 1).Value(), kWhite.Value());
  EXPECT_EQ(mono.GetPixel(1, 1).Value(), kBlack.Value());
}

// ---------------------------------------------------------------------------------------------
// The reader

using pngtest::BE32;
using pngtest::Builder;
using TReader = TKQBitmapNetworkGraphicImage;

// Lets exceptions through, so a file that should load but raises fails the test. The stream ends
// with this function, while the reader is handed back with its pixels and its list of problems.
std::unique_ptr<TReader> Load(const std::string& bytes) {
  auto r = std::make_unique<TReader>();
  TMemoryStream ms(bytes);
  r->LoadFromStream(ms);
  return r;
}

// The message of the exception a load raises, or "" when it does not raise.
template <typename E = EInvalidImageData>
std::string LoadFailure(const std::string& bytes) {
  // Catches only the expected type; another exception leaves the function and fails the test. A
  // load that succeeds gives an empty text, in which Contains finds no message, so the
  // expectations fail then too.
  try {
    Load(bytes);
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small RGB image: every pixel its own colour.
std::vector<uint16_t> RGBPixels(uint32_t w, uint32_t h) {
  std::vector<uint16_t> s;
  for (uint32_t i = 0; i < w * h; ++i) {
    // The colours repeat after 256 pixels. A larger picture still tells neighbouring rows apart:
    // at a width of 331 a row starts 331 - 256 = 75 steps further on in the sequence than the row
    // above it.
    s.push_back(uint16_t(i * 9 % 256));
    s.push_back(uint16_t(i * 31 % 256));
    s.push_back(uint16_t(255 - i % 256));
  }
  return s;
}

// Uses the Paeth filter for its rows. The rows are one compressed stream whatever the number of
// pieces, since PNG image chunks are joined before inflating.
std::string RGBFile(uint32_t w, uint32_t h, int pieces = 1) {
  return Builder().Header(w, h, 8, pctRGB).ImageData(ImageRows(RGBPixels(w, h), w, h, 3, 8, false, 4), pieces).End().Bytes();
}

void ExpectRGBPixels(const TKQCustomBitmap& bmp, uint32_t w, uint32_t h) {
  // The size is asserted first because the loop below indexes the pixels by the expected size. A
  // failed ASSERT leaves only this helper, so the calling test goes on with its other checks.
  ASSERT_EQ(bmp.Width(), int32_t(w));
  ASSERT_EQ(bmp.Height(), int32_t(h));
  const std::vector<uint16_t> s = RGBPixels(w, h);
  for (uint32_t i = 0; i < w * h; ++i)
    ASSERT_EQ(bmp.Pixels()[i].Value(), Opaque(uint8_t(s[i * 3]), uint8_t(s[i * 3 + 1]), uint8_t(s[i * 3 + 2])).Value())
        << "pixel " << i;
}

// The description of the format: ReaderDescriptions_test.cpp.

TEST(KQPNGReader, RegisteredForPNGOnly) {
  TKQImageFileFormatsList& formats = GetImageFileFormats();
  // Class types are compared by address, and the extension must be found in capitals as well as in
  // small letters.
  EXPECT_EQ(&formats.FindFromFileName("photo.PNG"), &TReader::ClassType());
  EXPECT_EQ(&formats.FindFromFileName("photo.png"), &TReader::ClassType());
  EXPECT_EQ(formats.FindExt("mng"), nullptr);
  EXPECT_EQ(formats.FindExt("apng"), nullptr);
  int32_t at = -1;
  for (int32_t i = 0; i < formats.Count(); ++i)
    if (formats.Format(i).Extension() == "png") at = i;
  // Stops the test if no format has this extension; with -1 the call below would ask for an entry
  // that does not exist.
  ASSERT_GE(at, 0);
  EXPECT_EQ(formats.Format(at).Description(), "Portable Network Graphic image");
}

TEST(KQPNGReader, LoadsRowsAndDescribesTheImage) {
  const std::unique_ptr<TReader> r = Load(RGBFile(5, 3));
  ExpectRGBPixels(*r, 5, 3);
  EXPECT_EQ(r->LoadErrorCount(), 0);
  const TKQRawImageDescription& d = r->ImageDescription();
  EXPECT_EQ(d.Width(), 5);
  EXPECT_EQ(d.Height(), 3);
  EXPECT_EQ(d.BitsPerPixel(), 24);
  EXPECT_EQ(d.ColorFormat(), cfRGB);
  EXPECT_FALSE(d.Interlaced());
  EXPECT_FALSE(d.HasAlpha());
  EXPECT_FALSE(d.HasPalette());
  EXPECT_EQ(r->DataFormatDesc().Version(), "-");
  EXPECT_EQ(r->DataFormatDesc().FormatCode(), 0);
  EXPECT_EQ(r->FileKind(), pfkPNG);
}

TEST(KQPNGReader, ColorFormatAndInterlaceByHeader) {
  struct Case {
    uint8_t colorType, depth, interlace;
    uint32_t colorFormat;
    uint8_t bitsPerPixel;
  };
  const Case cases[] = {{pctGrey, 1, 0, cfMono, 1},          {pctGrey, 2, 1, cfRGB, 2},
                        {pctGrey, 16, 0, cfRGB, 16},        {pctRGB, 16, 1, cfRGB, 48},
                        {pctIndexed, 4, 0, cfIndexed, 4},   {pctGreyAlpha, 8, 0, cfGrayAlpha, 16},
                        {pctRGBA, 8, 1, cfRGBA, 32},        {pctRGBA, 16, 0, cfRGBA, 64}};
  for (const Case& c : cases) {
    // The number of samples per pixel sizes the rows: for a 3 × 2 RGBA picture 3 × 2 × 4 = 24
    // samples. The interlace flag goes into both the header and the row layout, which must match.
    const uint32_t spp = KQPNGSamplesPerPixel(c.colorType);
    const std::string rows = ImageRows(std::vector<uint16_t>(3 * 2 * spp, 1), 3, 2, spp, c.depth, c.interlace == 1);
    const std::unique_ptr<TReader> r =
        Load(Builder().Header(3, 2, c.depth, c.colorType, c.interlace).ImageData(rows).End().Bytes());
    // Grey is described as cfMono at 1 bit but as cfRGB at the other depths tested, 2 and 16 bits,
    // while the bits per pixel stay those of the file.
    EXPECT_EQ(r->ImageDescription().ColorFormat(), c.colorFormat) << int(c.colorType) << "/" << int(c.depth);
    EXPECT_EQ(r->ImageDescription().Interlaced(), c.interlace == 1);
    EXPECT_EQ(r->BitsPerPixel(), c.bitsPerPixel);
  }
}

TEST(KQPNGReader, SignaturesAndImageDataOrTextBeforeTheHeader) {
  // Not a known signature: refused without a message and without reading further.
  {
    // Only the last of the eight signature bytes differs, 0x0B for 0x0A, and a sound file follows.
    // The width of 1 instead of 2 shows that its header was not applied.
    const std::unique_ptr<TReader> r = Load(std::string("\x89PNG\r\n\x1a\x0b", 8) + RGBFile(2, 2).substr(8));
    EXPECT_EQ(r->LoadErrorCount(), 0);
    EXPECT_EQ(r->Width(), 1);
  }
  EXPECT_EQ(Load("GIF89a").get()->LoadErrorCount(), 0);
  EXPECT_EQ(Load("").get()->LoadErrorCount(), 0);
  // tEXt, or image data, before the header; or nothing after the signature.
  const std::string pixels = ImageRows(std::vector<uint16_t>(3, 0), 1, 1, 3, 8, false);
  // The third file holds the signature alone. All three are listed as a load error rather than
  // raised, and the picture keeps its width of 1. The text data is built with its length, because
  // a plain literal would end at the zero byte inside it.
  for (const std::string& file : {Builder().Chunk("tEXt", std::string("a\0b", 3)).Header(1, 1, 8, pctRGB).End().Bytes(),
                                  Builder().ImageData(pixels).Header(1, 1, 8, pctRGB).End().Bytes(), Builder().Bytes()}) {
    const std::unique_ptr<TReader> r = Load(file);
    ASSERT_EQ(r->LoadErrorCount(), 1);
    EXPECT_EQ(r->LoadErrors()[0], "Fichier PNG en-tête non valide");
    EXPECT_EQ(r->Width(), 1);
  }
}

TEST(KQPNGReader, UnsupportedColorTypeAndCompression) {
  const std::string rows = ImageRows(std::vector<uint16_t>(3, 0), 1, 1, 3, 8, false);
  // Colour type 5 is not defined, and compression method 1 is not the deflate that PNG uses. Both
  // are listed and leave the picture as it was, whereas a wrong depth for a known colour type
  // raises an exception.
  for (const auto& [file, message] :
       {std::pair{Builder().Header(1, 1, 8, 5).ImageData(rows).End().Bytes(), "Fichier PNG Format de couleur non supporté."},
        std::pair{Builder().Header(1, 1, 8, pctRGB, 0, 1).ImageData(rows).End().Bytes(),
                  "Fichier PNG Format de compression non supporté."}}) {
    const std::unique_ptr<TReader> r = Load(file);
    ASSERT_EQ(r->LoadErrorCount(), 1);
    EXPECT_EQ(r->LoadErrors()[0], message);
    EXPECT_EQ(r->Width(), 1);
  }
}

// Header fields and filter bytes the format does not define: the rows still decode (read as
// filter method 0, without interlace, the row kept as stored) and the problem is listed. libpng
// (through ImageMagick) and Pillow refuse each of these files, and take the sound one.
TEST(KQPNGReader, UndefinedFilterMethodInterlaceMethodOrFilterByteIsListed) {
  constexpr uint32_t w = 4, h = 3;
  std::vector<uint16_t> grey;
  for (uint32_t i = 0; i < w * h; ++i) grey.push_back(uint16_t(i * 20 + 1));
  // With the Sub filter, row 1 with the values 81, 101, 121, 141 is stored as 81, 20, 20, 20. The
  // stored bytes differ from the pixels, so a row kept as stored can be told from a row that was
  // decoded.
  std::string rows = ImageRows(grey, w, h, 1, 8, false, 1); // Sub: each byte a difference
  std::string badFilterRows = rows;
  // A stored row is w + 1 = 5 bytes, so the filter bytes of rows 1 and 2 are at 5 and 10. The two
  // values differ, and one message is expected: it names the first bad filter byte and its row and
  // counts the rows concerned.
  badFilterRows[1 * (w + 1)] = 9;  // row 1
  badFilterRows[2 * (w + 1)] = 77; // row 2
  struct Case {
    const char* name;
    uint8_t interlace, filterMethod;
    std::string rows;
    std::string problem; // "" for the sound file
  };
  const Case cases[] = {
      {"sound", 0, 0, rows, ""},
      {"filter-method", 0, 7, rows, "Fichier PNG : méthode de filtrage 7 inconnue, lue comme la méthode 0"},
      {"interlace-method", 2, 0, rows,
       "Fichier PNG : méthode d'entrelacement 2 inconnue, lue comme sans entrelacement"},
      {"filter-byte", 0, 0, badFilterRows,
       "Fichier PNG : type de filtre 9 invalide à la ligne 1 des données, 2 lignes gardées telles quelles"},
  };
  // Both tools are needed for the comparison; if either is missing, the reader's own results are
  // still checked and the test reports itself skipped at the end.
  const bool oracles = ToolWorks("convert -version") && ToolWorks("/usr/bin/python3 -c 'import PIL'");
  TTestTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        Builder().Header(w, h, 8, pctGrey, c.interlace, 0, c.filterMethod).ImageData(c.rows).End().Bytes();
    const std::unique_ptr<TReader> r = Load(file);
    EXPECT_EQ(r->LoadErrors(), c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem});
    EXPECT_FALSE(r->ImageDescription().Interlaced());
    ASSERT_EQ(r->Width(), int32_t(w));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // A row with an undefined filter byte shows its stored bytes (the differences).
        const bool asStored = c.rows[y * (w + 1)] > pftPaeth;
        // For row 1 with filter byte 9 this expects 81, 20, 20, 20 instead of 81, 101, 121, 141.
        const uint8_t v = uint8_t(asStored ? c.rows[y * (w + 1) + 1 + x] : grey[y * w + x]);
        EXPECT_EQ(r->Pixels()[y * w + x].Value(), Opaque(v, v, v).Value()) << x << "," << y;
      }
    if (!oracles) continue;
    const std::string path = dir.File(std::string(c.name) + ".png");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tools open it.
    std::ofstream(path, std::ios::binary) << file;
    // The tool has to succeed exactly when the case expects no problem. The sound file shows that
    // a refusal comes from the changed field and not from the way the test calls the tool.
    EXPECT_EQ(ToolWorks("convert " + ShellQuote(path) + " gray:-"), c.problem.empty()) << "ImageMagick (libpng)";
    EXPECT_EQ(ToolWorks("/usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).load()' " +
                        ShellQuote(path)),
              c.problem.empty())
        << "Pillow";
  }
  if (!oracles) GTEST_SKIP() << "ImageMagick's convert or Pillow (/usr/bin/python3) is missing: our side checked only";
}

TEST(KQPNGReader, HeaderMissingShortRepeatedOrImpossible) {
  const std::string rows = ImageRows(std::vector<uint16_t>(3, 0), 1, 1, 3, 8, false);
  // Two 4-byte sizes and 4 more bytes make 12; the interlace method, the last byte of a header, is
  // left out.
  const std::string shortHeader = BE32(1) + BE32(1) + std::string("\x08\x02\x00\x00", 4);
  EXPECT_TRUE(Contains(LoadFailure(Builder().Chunk("IHDR", shortHeader).ImageData(rows).End().Bytes()),
                       "Fichier PNG en-tête trop court : 12 octets au lieu de 13"));
  EXPECT_TRUE(Contains(LoadFailure(Builder().Chunk("IHDR", "").End().Bytes()), "en-tête trop court : 0 octets"));

  // Depths the standard does not allow for the colour type.
  for (auto [colorType, depth] : {std::pair<int, int>{pctRGB, 4}, {pctIndexed, 16}, {pctGrey, 3}, {pctGreyAlpha, 1},
                                  {pctRGBA, 2}, {pctRGB, 0}})
    EXPECT_TRUE(Contains(LoadFailure(Builder().Header(1, 1, uint8_t(depth), uint8_t(colorType)).End().Bytes()),
                         Format("Fichier PNG profondeur de couleur non supportée : %d bits pour le format de couleur %d",
                                depth, colorType)))
        << colorType << "/" << depth;

  // Empty or too large for the bitmap.
  using TSizeCase = std::tuple<uint32_t, uint32_t, int, int>;
  // The first two sizes are empty. The other two exceed what a signed 32-bit width or height can
  // hold, so the message has to print them from a wider type: 0xFFFFFFFF must appear as 4294967295
  // and not as -1.
  for (auto [w, h, depth, colorType] : {TSizeCase{0u, 5u, 8, pctRGB}, {5u, 0u, 8, pctRGB},
                                        {0x80000000u, 1u, 8, pctGrey}, {1u, 0xFFFFFFFFu, 1, pctGrey}}) {
    const std::string failure = LoadFailure(Builder().Header(w, h, uint8_t(depth), uint8_t(colorType)).End().Bytes());
    EXPECT_TRUE(Contains(failure, Format(kqimagestrconsts::rsbadimagesize(), int64_t(w), int64_t(h)))) << failure;
  }
  // Beyond the pixel limit, also where the row length (width × samples × depth) needs more than
  // 32 bits.
  for (auto [w, h, depth, colorType] : {TSizeCase{0x7FFFFFFFu, 1u, 16, pctRGBA}, {100000u, 100000u, 8, pctRGBA},
                                        {0x20000000u, 1u, 16, pctRGBA}}) {
    // The limit of 268435456 is 2 to the power of 28. The three pictures have nearly 2^31, 10^10
    // and 2^29 pixels, so each is over it, although every width and height fits a signed 32-bit
    // number.
    const std::string failure = LoadFailure(Builder().Header(w, h, uint8_t(depth), uint8_t(colorType)).End().Bytes());
    EXPECT_TRUE(Contains(failure, "dépasse la limite de 268435456 pixels")) << failure;
  }

  // A second header later in the file changes nothing.
  std::string file = RGBFile(5, 3);
  // The end chunk is the last 12 bytes of the file: length, type and CRC without data. The second
  // header goes in just before it, because a chunk behind the end chunk would not be met.
  file.insert(file.size() - 12, Builder("").Header(9, 9, 16, pctRGBA).Bytes());
  ExpectRGBPixels(*Load(file), 5, 3);
}

TEST(KQPNGReader, ChunkLengthsPastTheEndOfTheData) {
  const std::string rows = ImageRows(RGBPixels(5, 3), 5, 3, 3, 8, false);
  const std::string z = pngtest::Compress(rows);
  // Image data whose length runs past the file: refused before anything is read or allocated.
  const std::string idat = Builder().Header(5, 3, 8, pctRGB).ChunkHeader("IDAT", uint32_t(z.size() + 1), z).Bytes();
  EXPECT_TRUE(Contains(LoadFailure(idat), "Erreur de lecture : Taille des donnée du chunk = IDAT incorrecte"));
  // 0xFFFFFFF0 would be -16 in a signed 32-bit number. It has to be compared as the large length
  // it is, or it would pass as smaller than the data that is left.
  const std::string huge = Builder().Header(5, 3, 8, pctRGB).ChunkHeader("IDAT", 0xFFFFFFF0u, z).Bytes();
  EXPECT_TRUE(Contains(LoadFailure(huge), "Taille des donnée du chunk = IDAT incorrecte"));
  // The same for the chunks the header pass reads, and for the palette.
  EXPECT_TRUE(Contains(LoadFailure(Builder().Header(5, 3, 8, pctRGB).ChunkHeader("gAMA", 1000, "abcd").Bytes()),
                       "chunk = gAMA incorrecte"));
  EXPECT_TRUE(Contains(LoadFailure(Builder().Header(5, 3, 8, pctIndexed).ChunkHeader("PLTE", 0x80000000u, "abc").Bytes()),
                       "chunk = PLTE incorrecte"));
  EXPECT_TRUE(Contains(LoadFailure(Builder().Header(5, 3, 8, pctRGB).ChunkHeader("iCCP", 99).Bytes()), "chunk = iCCP "));

  // A chunk that is only skipped ends the pass where the data ends, after the image data.
  const std::string tail = Builder().Header(5, 3, 8, pctRGB).ImageData(rows).ChunkHeader("zzZZ", 0x7FFFFFFFu, "xy").Bytes();
  ExpectRGBPixels(*Load(tail), 5, 3);
  // So does a file cut anywhere after the last image data: in a chunk header, at IEND, or in the
  // image data's CRC, the one cut that is listed (nothing else could tell that the data before it
  // is damaged: the CRC is the only check of a stream left unfinished).
  const std::string whole = RGBFile(5, 3);
  // The end chunk takes 12 bytes and the image data's CRC the 4 before it. Cutting 12 removes the
  // end chunk, 11 and 8 leave 1 and 4 bytes of its header, and 3 leaves one byte of its CRC.
  // Cutting 14 leaves two bytes of the image CRC and 16 leaves none.
  for (size_t cut : {size_t(12), size_t(11), size_t(8), size_t(3), size_t(14), size_t(16)}) {
    const std::unique_ptr<TReader> r = Load(whole.substr(0, whole.size() - cut));
    ExpectRGBPixels(*r, 5, 3);
    if (cut <= 12) {
      EXPECT_EQ(r->LoadErrorCount(), 0) << cut;
    } else {
      ASSERT_EQ(r->LoadErrorCount(), 1) << cut;
      EXPECT_EQ(r->LoadErrors()[0], "Fichier PNG : fichier tronqué dans la somme de contrôle (CRC) du chunk IDAT");
    }
  }
}

// The chunk bytes (length, type, data, CRC) with the last CRC byte changed.
std::string WithBadCRC(std::string chunk) {
  // Expects the bytes of a single chunk, whose last byte belongs to the CRC. An exclusive-or with
  // a value other than zero always changes the byte, so the CRC is certain to be wrong.
  chunk.back() = char(chunk.back() ^ 0x5A);
  return chunk;
}

// The errors must come out in the order of the chunks, with one per damaged chunk. In the
// unprintable chunk type the literal is split before the b, because a hexadecimal escape takes
// every hex digit after it and would swallow that letter.
TEST(KQPNGReader, EachChunkWithAWrongCRCIsOneLoadErrorAndThePictureStillLoads) {
  const std::string rows = ImageRows(RGBPixels(5, 3), 5, 3, 3, 8, false);
  const std::string z = pngtest::Compress(rows);
  const std::string crcText = "Fichier PNG : somme de contrôle (CRC) incorrecte pour le chunk ";
  // Every kind of chunk the reader meets: the header, one read by the header pass, the image
  // data, a skipped one whose type has unprintable bytes (shown as '?'), and the palette.
  const std::string file = Builder()
                               .Raw(WithBadCRC(Builder("").Header(5, 3, 8, pctRGB).Bytes()))
                               .Raw(WithBadCRC(Builder("").Chunk("gAMA", BE32(45455)).Bytes()))
                               .Raw(WithBadCRC(Builder("").Chunk("IDAT", z.substr(0, 7)).Bytes()))
                               .Chunk("IDAT", z.substr(7))
                               .Raw(WithBadCRC(Builder("").Chunk(std::string("a\x01\x7F" "b", 4), "xyz").Bytes()))
                               .End()
                               .Bytes();
  const std::unique_ptr<TReader> r = Load(file);
  ExpectRGBPixels(*r, 5, 3);
  EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{crcText + "IHDR", crcText + "gAMA", crcText + "IDAT",
                                                        crcText + "a??b"}));

  // A palette with a wrong CRC is still used.
  const std::string indexed = Builder()
                                  .Header(2, 1, 8, pctIndexed)
                                  .Raw(WithBadCRC(Builder("").Palette({0x102030, 0x405060}).Bytes()))
                                  .ImageData(std::string("\0\1\0", 3))
                                  .End()
                                  .Bytes();
  const std::unique_ptr<TReader> p = Load(indexed);
  // The row is a filter byte 0 and the indices 1 and 0, so the first pixel takes the second
  // palette entry, 0x405060. Reading it as 0x40, 0x50, 0x60 also fixes the order red, green, blue.
  EXPECT_EQ(p->Pixels()[0].Value(), Opaque(0x40, 0x50, 0x60).Value());
  EXPECT_EQ(p->LoadErrors(), std::vector<std::string>{crcText + "PLTE"});

  // The same files with their CRCs intact load without a word.
  EXPECT_EQ(Load(RGBFile(5, 3, 3))->LoadErrorCount(), 0);
  EXPECT_EQ(Load(Builder().Header(2, 1, 8, pctIndexed).Palette({0x102030, 0x405060}).ImageData(std::string("\0\1\0", 3)).End().Bytes())
                ->LoadErrorCount(),
            0);
}

// The image data is read as the inflater asks for it, through pieces smaller than a large chunk;
// the chunks between and after image chunks are met in file order all the same.
TEST(KQPNGReader, StreamedImageDataGivesEveryRowAndEveryChunksProblemInFileOrder) {
  const std::string crcText = "Fichier PNG : somme de contrôle (CRC) incorrecte pour le chunk ";
  const uint32_t w = 331, h = 290; // stored deflate of about 288 kB: one chunk spans several pieces
  const std::string rows = ImageRows(RGBPixels(w, h), w, h, 3, 8, false, 4);
  // Level 0 stores the rows without compressing them, so the size can be worked out: (1 + 331 × 3)
  // × 290 = 288260 bytes plus the block headers. The next line guards this, because a smaller
  // stream would no longer span several pieces.
  const std::string z = pngtest::Compress(rows, 0);
  ASSERT_GT(z.size(), size_t(1) << 18);
  // The second case splits the stream after 1 byte and again after 270001, so even the two-byte
  // zlib header comes from two chunks with others in between. In the third case the picture is
  // complete before its chunk ends, yet the trailing bytes must still be read, since the chunk's
  // CRC covers them.
  const struct {
    const char* Name;
    std::string File;
    std::vector<std::string> Errors;
  } cases[] = {
      {"one large chunk with a wrong CRC",
       Builder().Header(w, h, 8, pctRGB).Raw(WithBadCRC(Builder("").Chunk("IDAT", z).Bytes())).End().Bytes(),
       {crcText + "IDAT"}},
      {"a one-byte chunk, an empty one and others between",
       Builder()
           .Header(w, h, 8, pctRGB)
           .Chunk("IDAT", z.substr(0, 1))
           .Raw(WithBadCRC(Builder("").Chunk("tIME", std::string(7, '\1')).Bytes()))
           .Chunk("IDAT", "")
           .Raw(WithBadCRC(Builder("").Chunk("IDAT", z.substr(1, 270000)).Bytes()))
           .Chunk("IDAT", z.substr(270001))
           .Raw(WithBadCRC(Builder("").Chunk("tEXt", std::string("a\0b", 3)).Bytes()))
           .End()
           .Bytes(),
       {crcText + "tIME", crcText + "IDAT", crcText + "tEXt"}},
      {"the stream ends inside a chunk whose rest is past the image",
       Builder().Header(w, h, 8, pctRGB).Raw(WithBadCRC(Builder("").Chunk("IDAT", z + "trailing").Bytes())).End().Bytes(),
       {crcText + "IDAT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::unique_ptr<TReader> r = Load(c.File);
    ExpectRGBPixels(*r, w, h);
    EXPECT_EQ(r->LoadErrors(), c.Errors);
  }
  // A palette after the image data still colours every row; the indices it lacks are listed
  // after the chunks' own problems.
  const std::string indices = std::string("\0\0\1\3", 4);
  // The row holds the indices 0, 1 and 3 for a palette of two entries that comes only after it.
  // The colours therefore cannot be settled while the rows are decoded, and index 3 can be called
  // bad only once the palette is known.
  const std::string late = Builder()
                               .Header(3, 1, 8, pctIndexed)
                               .ImageData(indices)
                               .Raw(WithBadCRC(Builder("").Chunk("tIME", std::string(7, '\1')).Bytes()))
                               .Palette({0x102030, 0x405060})
                               .End()
                               .Bytes();
  const std::unique_ptr<TReader> p = Load(late);
  EXPECT_EQ(p->Pixels()[0].Value(), Opaque(0x10, 0x20, 0x30).Value());
  EXPECT_EQ(p->Pixels()[1].Value(), Opaque(0x40, 0x50, 0x60).Value());
  EXPECT_EQ(p->LoadErrors(), (std::vector<std::string>{crcText + "tIME", "Index de palette de couleur invalide : 3 "}));
  const std::string early = Builder()
                                .Header(3, 1, 8, pctIndexed)
                                .Palette({0x102030, 0x405060})
                                .ImageData(indices)
                                .Raw(WithBadCRC(Builder("").Chunk("tIME", std::string(7, '\1')).Bytes()))
                                .End()
                                .Bytes();
  // Here the palette is known in time and index 3 is met before the tIME chunk, yet the messages
  // keep the same order as above: the chunks' problems first, then the indices.
  EXPECT_EQ(Load(early)->LoadErrors(), (std::vector<std::string>{crcText + "tIME", "Index de palette de couleur invalide : 3 "}));
}

TEST(KQPNGReader, SeveralImageChunksAncillaryChunksAndAnimations) {
  const std::string rows = ImageRows(RGBPixels(7, 6), 7, 6, 3, 8, false, 3);
  const std::string z = pngtest::Compress(rows);
  // The cuts after 5 and 25 bytes fall inside the compressed data, so the stream must go on
  // unbroken across the chunks in between. The fdAT chunk among them carries bytes that would
  // spoil it if they were taken for image data.
  const std::string a = z.substr(0, 5), b = z.substr(5, 20), c = z.substr(25);
  // An animation control chunk with 2 frames and 0 plays, where 0 means endless repetition. The
  // file still loads as the still picture in its IDAT chunks.
  std::string actl = BE32(2) + BE32(0);
  const std::string file = Builder()
                               .Header(7, 6, 8, pctRGB)
                               .Chunk("acTL", actl)
                               .Chunk("gAMA", BE32(45455))
                               .Chunk("sRGB", "\0")
                               .Chunk("fcTL", std::string(26, '\0'))
                               .Chunk("IDAT", a)
                               .Chunk("IDAT", "")
                               .Chunk("tIME", std::string(7, '\1'))
                               .Chunk("IDAT", b)
                               .Chunk("fdAT", BE32(1) + "garbage that is no zlib stream")
                               .Chunk("IDAT", c)
                               .Chunk("tEXt", std::string("Comment\0hi", 10))
                               .End()
                               .Bytes();
  const std::unique_ptr<TReader> r = Load(file);
  ExpectRGBPixels(*r, 7, 6);
  EXPECT_EQ(r->LoadErrorCount(), 0);
  // Nothing after the end chunk is read; wEND and IdND end a pass too.
  for (const char* end : {"IEND", "wEND", "IdND"}) {
    // The last piece of the stream stands behind the end chunk. The expected failure proves that
    // it was not read; had it been, the picture would be complete and load.
    const std::string early = Builder().Header(7, 6, 8, pctRGB).Chunk("IDAT", a + b).Chunk(end, "").Chunk("IDAT", c).Bytes();
    EXPECT_TRUE(Contains(LoadFailure(early), "unexpected end of file")) << end;
  }
}

TEST(KQPNGReader, PalettesLongerThanTheDepthAllowsOrThan256Entries) {
  const std::vector<uint16_t> idx = {0, 1, 2, 3, 1, 0};
  // The rows hold the indices 0, 1, 2 and 3, 1, 0, so all four values that 2 bits can express
  // occur.
  const std::string rows2 = ImageRows(idx, 3, 2, 1, 2, false);
  {
    // 300 entries: too many, all kept, the image loads.
    std::vector<uint32_t> pal(300, 0x102030);
    // Entry 1 alone is red, so the pixel check shows that the colours come from the palette in the
    // file although it is reported as too long.
    pal[1] = 0xFF0000;
    const std::unique_ptr<TReader> r = Load(Builder().Header(3, 2, 2, pctIndexed).Palette(pal).ImageData(rows2).End().Bytes());
    ASSERT_EQ(r->LoadErrorCount(), 1);
    EXPECT_EQ(r->LoadErrors()[0], "Too Many Colors");
    EXPECT_EQ(r->ImageDescription().PaletteCount(), 300);
    EXPECT_TRUE(r->ImageDescription().HasPalette());
    EXPECT_EQ(r->GetPixel(1, 0).Value(), Opaque(255, 0, 0).Value());
  }
  {
    // More entries than 2 bits can index, and a length that is not a multiple of 3: the bytes
    // after the last whole entry are passed over and the chunks after it still read.
    std::string plte;
    for (int i = 0; i < 10; ++i) plte += std::string{char(i * 20), char(i), char(255 - i)};
    // Ten entries of three bytes and two more make 32 bytes, so 30 are used. Ten entries exceed
    // the four that 2 bits can reach, but this is not reported; the 300 entries above were.
    plte += "\x7\x7";
    const std::unique_ptr<TReader> r = Load(Builder().Header(3, 2, 2, pctIndexed).Chunk("PLTE", plte).ImageData(rows2).End().Bytes());
    EXPECT_EQ(r->LoadErrorCount(), 0);
    EXPECT_EQ(r->ImageDescription().PaletteCount(), 10);
    // Pixel (0, 1) has index 3, whose entry is 3 × 20 = 60, 3 and 255 - 3 = 252.
    EXPECT_EQ(r->GetPixel(0, 1).Value(), Opaque(60, 3, 252).Value());
    EXPECT_EQ(r->GetPixel(2, 1).Value(), Opaque(0, 0, 255).Value());
  }
  {
    // A background colour is read with a palette, not applied.
    const std::unique_ptr<TReader> r = Load(
        Builder().Header(3, 2, 2, pctIndexed).Palette({1, 2, 3, 4}).Chunk("bKGD", "\x02").ImageData(rows2).End().Bytes());
    // The background chunk names entry 2, and pixel (0, 0) must still show its own entry 0, which
    // is 0x000001 and so blue 1.
    EXPECT_EQ(r->GetPixel(0, 0).Value(), Opaque(0, 0, 1).Value());
    EXPECT_EQ(r->LoadErrorCount(), 0);
  }
}

TEST(KQPNGReader, TransparencyLongerThanThePaletteBeforeItOrWithoutOne) {
  const std::string rows = ImageRows({0, 1, 2, 1}, 4, 1, 1, 8, false);
  const std::vector<uint32_t> pal = {0x112233, 0x445566, 0x778899};
  {
    // 00 FF: entry 0 fully transparent, entry 1 opaque, entry 2 (past the chunk) opaque.
    const std::unique_ptr<TReader> r =
        Load(Builder().Header(4, 1, 8, pctIndexed).Palette(pal).Chunk("tRNS", std::string("\0\xff", 2)).ImageData(rows).End().Bytes());
    EXPECT_TRUE(r->ImageDescription().HasAlpha());
    EXPECT_EQ(r->GetPixel(0, 0).Value(), TKQColor::Create(0x11, 0x22, 0x33, 0).Value());
    EXPECT_EQ(r->GetPixel(1, 0).Value(), Opaque(0x44, 0x55, 0x66).Value());
    EXPECT_EQ(r->GetPixel(2, 0).Value(), Opaque(0x77, 0x88, 0x99).Value());
    // The transparency is stored in the palette entries of the description too, not just in the
    // pixels.
    EXPECT_EQ(r->ImageDescription().PaletteEntries()[0].Alpha, 0);
  }
  {
    // Longer than the palette: the extra bytes are ignored.
    const std::unique_ptr<TReader> r =
        Load(Builder().Header(4, 1, 8, pctIndexed).Palette(pal).Chunk("tRNS", std::string(40, '\x09')).ImageData(rows).End().Bytes());
    // Forty bytes of 9 for three entries: the last entry must get its own byte, and the 37 left
    // over must neither add entries nor be reported.
    EXPECT_EQ(r->GetPixel(2, 0).Alpha, 9);
    EXPECT_EQ(r->LoadErrorCount(), 0);
  }
  {
    // Before the palette: skipped.
    const std::unique_ptr<TReader> r =
        Load(Builder().Header(4, 1, 8, pctIndexed).Chunk("tRNS", std::string(3, '\0')).Palette(pal).ImageData(rows).End().Bytes());
    // The three zero bytes would make every entry fully transparent if they were kept until the
    // palette arrives, so an alpha of 255 shows that they were dropped.
    EXPECT_FALSE(r->ImageDescription().HasAlpha());
    EXPECT_EQ(r->GetPixel(0, 0).Alpha, 255);
  }
  {
    // Grey and RGB: the transparent value is noted, no pixel changes.
    const std::unique_ptr<TReader> grey =
        Load(Builder().Header(4, 1, 8, pctGrey).Chunk("tRNS", std::string("\0\1", 2)).ImageData(rows).End().Bytes());
    // The chunk holds the 16-bit value 1 and pixel 1 has exactly that grey. HasAlpha becomes true,
    // but the pixel stays opaque, so a caller cannot conclude from HasAlpha that some pixel is
    // transparent.
    EXPECT_TRUE(grey->ImageDescription().HasAlpha());
    EXPECT_EQ(grey->GetPixel(1, 0).Value(), Opaque(1, 1, 1).Value());
    const std::unique_ptr<TReader> rgb =
        Load(Builder().Header(5, 3, 8, pctRGB).Chunk("tRNS", std::string(6, '\0')).ImageData(ImageRows(RGBPixels(5, 3), 5, 3, 3, 8, false)).End().Bytes());
    EXPECT_TRUE(rgb->ImageDescription().HasAlpha());
    ExpectRGBPixels(*rgb, 5, 3);
    // With an alpha channel: skipped.
    const std::unique_ptr<TReader> greyAlpha = Load(
        Builder().Header(1, 1, 8, pctGreyAlpha).Chunk("tRNS", std::string(2, '\0')).ImageData(std::string("\0\1\2", 3)).End().Bytes());
    EXPECT_FALSE(greyAlpha->ImageDescription().HasAlpha());
    EXPECT_EQ(greyAlpha->GetPixel(0, 0).Value(), TKQColor::Create(1, 1, 1, 2).Value());
  }
}

TEST(KQPNGReader, PaletteIndicesOutsideThePalette) {
  {
    const std::unique_ptr<TReader> r =
        Load(Builder().Header(4, 1, 8, pctIndexed).Palette({0x010203, 0x040506}).ImageData(ImageRows({0, 1, 7, 255}, 4, 1, 1, 8, false)).End().Bytes());
    // Each message ends with a space after the number, and the comparison is exact, so the text
    // must be kept to the last character.
    EXPECT_EQ(r->LoadErrors(), (std::vector<std::string>{"Index de palette de couleur invalide : 7 ",
                                                          "Index de palette de couleur invalide : 255 "}));
    EXPECT_EQ(r->GetPixel(1, 0).Value(), Opaque(4, 5, 6).Value());
    EXPECT_EQ(r->GetPixel(3, 0).Value(), Opaque(0, 0, 0).Value());
  }
  {
    // A whole picture of bad indices: a bounded number of messages and one that counts the rest.
    std::vector<uint16_t> idx(64 * 64, 9);
    // All 4096 pixels have index 9 and the palette has one entry. The limit applies to the
    // messages, so the last one, which counts the rest, comes on top of MaxReportedBadIndices.
    const std::unique_ptr<TReader> r =
        Load(Builder().Header(64, 64, 8, pctIndexed).Palette({1}).ImageData(ImageRows(idx, 64, 64, 1, 8, false)).End().Bytes());
    ASSERT_EQ(r->LoadErrorCount(), int32_t(TKQPNGImageDecoder::MaxReportedBadIndices + 1));
    EXPECT_EQ(r->LoadErrors().back(), Format("Fichier PNG : %d autres index de palette de couleur invalides",
                                             64 * 64 - int(TKQPNGImageDecoder::MaxReportedBadIndices)));
  }
  {
    // 4 bits without a palette: the fixed table, no message; 1 bit without one: a message a row.
    const std::unique_ptr<TReader> four = Load(Builder().Header(2, 1, 4, pctIndexed).ImageData(ImageRows({9, 14}, 2, 1, 1, 4, false)).End().Bytes());
    EXPECT_EQ(four->LoadErrorCount(), 0);
    EXPECT_EQ(four->GetPixel(0, 0).Value(), Opaque(255, 0, 0).Value());
    EXPECT_EQ(four->GetPixel(1, 0).Value(), Opaque(0, 255, 255).Value());
    const std::unique_ptr<TReader> one =
        Load(Builder().Header(3, 2, 1, pctIndexed).ImageData(ImageRows({1, 0, 1, 0, 0, 1}, 3, 2, 1, 1, false)).End().Bytes());
    // The rows are 1, 0, 1 and 0, 0, 1. One message per row with its first index gives 1 and then
    // 0, whatever the other pixels hold.
    EXPECT_EQ(one->LoadErrors(), (std::vector<std::string>{"Index de palette de couleur invalide : 1 ",
                                                            "Index de palette de couleur invalide : 0 "}));
    EXPECT_EQ(one->GetPixel(0, 0).Value(), Opaque(255, 255, 255).Value());
    EXPECT_EQ(one->GetPixel(1, 0).Value(), Opaque(0, 0, 0).Value());
  }
}

TEST(KQPNGReader, LargePictureOnSpareThreadsClearsTheRowsTheDataMisses) {
  // 2048 × 2048 (4 Mi pixels) is cleared on the spare threads before the decode; the data gives
  // 100 rows. Loaded twice into the same reader: the second load must clear what the first left.
  KQSetSpareThreads(7);
  constexpr uint32_t side = 2048, given = 100;
  std::string rows;
  for (uint32_t y = 0; y < given; ++y) {
    // The filter byte 0 means the row is stored unfiltered, so the bytes appended below are the
    // grey values themselves, reduced to 8 bits.
    rows += '\0';
    for (uint32_t x = 0; x < side; ++x) rows += char(uint8_t(x * 7 + y));
  }
  const std::string full = Builder().Header(side, side, 8, pctGrey).ImageData(rows).End().Bytes();
  TMemoryStream file;
  file.Write(full.data(), int64_t(full.size()));
  TReader r;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Overwrites every row, also those the first load had cleared, with a value other than zero.
    // Without this the second load could skip the clearing and the rows past 100 would still be 0.
    if (pass == 1)
      for (uint32_t y = 0; y < side; ++y) std::memset(static_cast<void*>(r.GetScanLine(int32_t(y))), 0x5A, side * 4);
    // Both the writing and the first load leave the position away from the start of the file.
    file.Seek(0, soBeginning);
    r.LoadFromStream(file);
    ASSERT_EQ(r.Width(), int32_t(side));
    ASSERT_FALSE(r.LoadErrors().empty());
    EXPECT_EQ(r.LoadErrors().back(), "Fichier PNG données de l'image incomplètes : 100 lignes décodées sur 2048");
    // The last row the data holds: 5 × 7 + 99 = 134.
    EXPECT_EQ(r.GetPixel(5, 99).Value(), Opaque(uint8_t(5 * 7 + 99), uint8_t(5 * 7 + 99), uint8_t(5 * 7 + 99)).Value());
    // Checks every 97th row from the first missing one on, full width, which samples the whole
    // cleared area without comparing some four million pixels one by one.
    for (uint32_t y = given; y < side; y += 97) {
      const TKQColor* row = r.GetScanLine(int32_t(y));
      for (uint32_t x = 0; x < side; ++x) ASSERT_EQ(row[x].Value(), 0u) << x << "," << y;
    }
  }
  KQSetSpareThreads(0);
}

// What a load gives: its failure, or its pixels, heights and listed problems.
struct TLoadOutcome {
  // When this is set the load raised an exception and the other fields stay empty, so pixels left
  // behind by a failed load are not compared.
  std::string Failure;
  std::vector<std::string> Errors;
  std::vector<uint32_t> Pixels;
  // The 16-bit samples row by row; empty if the picture has none, so a load that gives heights and
  // one that does not compare as different.
  std::vector<uint16_t> Heights;
  bool operator==(const TLoadOutcome&) const = default;
};

TLoadOutcome LoadOutcome(const std::string& bytes) {
  TLoadOutcome o;
  TReader r;
  TMemoryStream ms(bytes);
  try {
    // Any standard exception is turned into its text, whatever its type, so that two failing loads
    // can be compared like two that succeed.
    r.LoadFromStream(ms);
  } catch (const std::exception& e) {
    o.Failure = e.what();
    return o;
  }
  o.Errors = r.LoadErrors();
  for (int32_t y = 0; y < r.Height(); ++y) {
    const TKQColor* row = r.GetScanLine(y);
    for (int32_t x = 0; x < r.Width(); ++x) o.Pixels.push_back(row[x].Value());
    if (r.HasHeights16()) o.Heights.insert(o.Heights.end(), r.HeightScanLine(y), r.HeightScanLine(y) + r.Width());
  }
  return o;
}

// With a thread to spare, a picture's rows are inflated on the reading thread and reconstructed
// and converted on the borrowed one, a few batches of rows apart: the load must give exactly what
// one thread gives, rows, heights, problems and failures alike. The sizes make many batches, so
// that the batches' slots are reused; the pictures are lent threads below the usual size.
TEST(KQPNGReader, RowsReconstructedOnABorrowedThreadGiveWhatOneThreadGives) {
  const TThreadsGuard restore(0, KQParallelMinPixels());
  uint32_t seed = 12345;
  // A small generator with a fixed start, held by reference so that each call goes on where the
  // last one ended. The arithmetic is unsigned and wraps at 32 bits, so every run makes the same
  // pictures. About one value in seven is noise, and the others repeat five times; the remainder
  // keeps all of them between 0 and most.
  const auto samples = [&seed](uint32_t w, uint32_t h, uint32_t spp, uint32_t most) {
    std::vector<uint16_t> v(size_t(w) * h * spp);
    for (uint16_t& x : v) {
      seed = seed * 1664525u + 1013904223u;
      // runs of equal values with some noise, so that the filters' predictions matter
      x = uint16_t(((seed >> 8) % 7 == 0 ? seed >> 16 : (&x - v.data()) / 5) % (most + 1));
    }
    return v;
  };
  // The rows as stored, with a filter byte changed to `bad` on the given rows.
  const auto withBadFilters = [](std::string rows, uint64_t rowLength, std::vector<uint64_t> at, char bad) {
    // Each stored row begins with its filter byte, so row y's is at y × rowLength. Changing it
    // leaves the row's filtered data as it was.
    for (uint64_t y : at) rows[size_t(y * rowLength)] = bad;
    return rows;
  };
  // A stored row is 1 + 301 × 3 = 904 bytes, the figure the case with 1500 of 2003 rows uses to
  // cut at a row's end.
  const std::string rgb = ImageRows(samples(301, 2003, 3, 255), 301, 2003, 3, 8, false, 4);
  // Deflated fast: the test's time is mostly the compression of its pictures.
  const auto fast = [](const std::string& rows) { return pngtest::Compress(rows, 1); };
  const std::string rgbData = fast(rgb);
  std::string damaged = rgbData;
  // Inverts all bits of one byte in the middle. The test does not fix what inflating makes of it;
  // it asks that both ways of loading come to the same result.
  damaged[damaged.size() / 2] = char(~damaged[damaged.size() / 2]);
  std::vector<uint32_t> palette;
  for (uint32_t i = 0; i < 5; ++i) palette.push_back(i * 0x102030u);
  // Image data in pieces, one of them with a wrong CRC (listed in the chunks' order).
  Builder pieces;
  pieces.Header(301, 2003, 8, pctRGB);
  for (size_t at = 0, i = 0; at < rgbData.size(); at += 40000, ++i) {
    const std::string part = rgbData.substr(at, 40000);
    // The fourth piece gets a fixed number for its CRC, so the stream itself is intact and only
    // the chunk's checksum is wrong.
    if (i == 3) pieces.ChunkWithCRC("IDAT", part, 0x12345678u);
    else pieces.Chunk("IDAT", part);
  }
  pieces.End();
  // The file cut inside its image chunk keeps 33 bytes of signature and header, 8 of the chunk's
  // length and type, and a third of the data. The undefined filter bytes are on rows 5, 200 and
  // 329, the last being the picture's final row. Indices run to 9 for a palette of 5, so 5 to 9
  // are bad.
  const struct {
    const char* Name;
    std::string File;
  } cases[] = {
      {"rgb 301 × 2003, Paeth, in pieces, one CRC wrong", pieces.Bytes()},
      {"grey 16 bits 257 × 2600 (heights)",
       Builder().Header(257, 2600, 16, pctGrey).Chunk("IDAT", fast(ImageRows(samples(257, 2600, 1, 65535), 257, 2600, 1, 16, false, 3))).End().Bytes()},
      {"palette of 5, indices up to 9",
       Builder().Header(600, 2300, 8, pctIndexed).Palette(palette).Chunk("IDAT", fast(ImageRows(samples(600, 2300, 1, 9), 600, 2300, 1, 8, false, 2))).End().Bytes()},
      {"1 bit without a palette",
       Builder().Header(999, 2500, 1, pctIndexed).Chunk("IDAT", fast(ImageRows(samples(999, 2500, 1, 1), 999, 2500, 1, 1, false, 3))).End().Bytes()},
      {"rgba 1024 × 330, undefined filter bytes",
       Builder().Header(1024, 330, 8, pctRGBA)
           .Chunk("IDAT", fast(withBadFilters(ImageRows(samples(1024, 330, 4, 255), 1024, 330, 4, 8, false, 4), 1 + 1024 * 4, {5, 200, 329}, 9)))
           .End().Bytes()},
      {"stream ending after 1500 rows of 2003", Builder().Header(301, 2003, 8, pctRGB).Chunk("IDAT", fast(rgb.substr(0, 1500 * 904))).End().Bytes()},
      {"stream cut in the middle", Builder().Header(301, 2003, 8, pctRGB).Chunk("IDAT", rgbData.substr(0, rgbData.size() / 2)).End().Bytes()},
      {"stream damaged in the middle", Builder().Header(301, 2003, 8, pctRGB).Chunk("IDAT", damaged).End().Bytes()},
      {"file cut inside an image chunk", Builder().Header(301, 2003, 8, pctRGB).Chunk("IDAT", rgbData).Bytes().substr(0, 33 + 8 + rgbData.size() / 3)},
      {"interlaced", Builder().Header(301, 203, 8, pctRGB, 1).Chunk("IDAT", fast(ImageRows(samples(301, 203, 3, 255), 301, 203, 3, 8, true, 4))).End().Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same bytes are loaded without a spare thread first, and that result is the standard for
    // the second load.
    KQSetSpareThreads(0);
    const TLoadOutcome alone = LoadOutcome(c.File);
    KQSetSpareThreads(7);
    // The largest picture here, 999 × 2500, has about 2.5 million pixels, fewer than the 4194304
    // set again below. Without lowering the limit to 1 both loads could take the same path and the
    // comparison would prove nothing.
    KQSetParallelMinPixels(1);
    const TLoadOutcome lent = LoadOutcome(c.File);
    KQSetParallelMinPixels(uint64_t(4) << 20);
    EXPECT_EQ(lent.Failure, alone.Failure);
    EXPECT_EQ(lent.Errors, alone.Errors);
    EXPECT_EQ(lent.Heights, alone.Heights);
    EXPECT_TRUE(lent.Pixels == alone.Pixels);
  }
}

TEST(KQPNGReader, CompressedDataThatEndsEarlyIsCorruptOrRunsOn) {
  const std::string rows = ImageRows(RGBPixels(5, 4), 5, 4, 3, 8, false);
  {
    // A complete stream with fewer rows: the rows it has, the rest cleared, one message.
    const std::unique_ptr<TReader> r = Load(Builder().Header(5, 4, 8, pctRGB).ImageData(rows.substr(0, 16 * 2 + 7)).End().Bytes());
    EXPECT_EQ(r->LoadErrors(),
              (std::vector<std::string>{"Fichier PNG données de l'image incomplètes : 2 lignes décodées sur 4"}));
    // This is pixel 9 of the picture: 9 × 9 = 81, 9 × 31 = 279, which leaves 23 after 256, and 255
    // - 9 = 246.
    EXPECT_EQ(r->GetPixel(4, 1).Value(), Opaque(81, 23, 246).Value());
    EXPECT_EQ(r->GetPixel(0, 2).Value(), 0u);
    EXPECT_EQ(r->GetPixel(4, 3).Value(), 0u);
    // No image data at all is a stream that ends at once.
    EXPECT_TRUE(Contains(LoadFailure(Builder().Header(5, 4, 8, pctRGB).End().Bytes()), "Message : unexpected end of file"));
  }
  const std::string z = pngtest::Compress(rows);
  // Cut: zlib's text for it, in the library's exception.
  const std::string cut = LoadFailure(Builder().Header(5, 4, 8, pctRGB).Chunk("IDAT", z.substr(0, z.size() / 2)).End().Bytes());
  EXPECT_TRUE(Contains(cut, "Erreur lors du chargement du fichier : ")) << cut;
  EXPECT_TRUE(Contains(cut, "au format PNG - Portable NetWork Graphic image\r\nMessage : unexpected end of file")) << cut;
  std::string corrupt = z;
  // Byte 2 is the first after the zlib header. Its three lowest bits are now set, which announces
  // a block of the reserved type 3.
  corrupt[2] = char(0xFF);
  EXPECT_TRUE(Contains(LoadFailure(Builder().Header(5, 4, 8, pctRGB).Chunk("IDAT", corrupt).End().Bytes()),
                       "Message : invalid block type"));
  // A stream that goes on far past the picture: decoding stops at its last row.
  const std::string runsOn = pngtest::Compress(rows + std::string(16 << 20, '\x01'), 9);
  const std::unique_ptr<TReader> r = Load(Builder().Header(5, 4, 8, pctRGB).Chunk("IDAT", runsOn).End().Bytes());
  ExpectRGBPixels(*r, 5, 4);
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

TEST(KQPNGReader, MNGAndJNGPassTheChecksButAreNotDecoded) {
  for (const char* sig : {"\x89MNG\r\n\x1a\n", "\x89JNG\r\n\x1a\n"}) {
    // The reader starts at 4 × 3, so the checks after the failure can show that a refused file
    // leaves the bitmap's size alone.
    TReader r(4, 3);
    TMemoryStream ms(Builder(std::string_view(sig, 8)).Chunk(sig[1] == 'M' ? "MHDR" : "JHDR", std::string(28, '\0')).End().Bytes());
    try {
      r.LoadFromStream(ms);
      ADD_FAILURE() << "loaded " << sig + 1;
    } catch (const EInvalidImageData& e) {
      EXPECT_TRUE(Contains(e.what(), std::string("Fichier ") + std::string(sig + 1, 3) +
                                         " non supporté : seules les images PNG sont décodées"))
          << e.what();
    }
    // The kind of file is known even though the load failed, so it must be set before the
    // exception is raised.
    EXPECT_EQ(r.FileKind(), sig[1] == 'M' ? pfkMNG : pfkJNG);
    EXPECT_EQ(r.DataFormatDesc().Version(), "-");
    EXPECT_EQ(r.Width(), 4);
    EXPECT_EQ(r.Height(), 3);
  }
}

TEST(KQPNGReader, LoadFromFileNamesTheFile) {
  const TTestTempDir dir;
  const std::string path = dir.File("kqpng-reader-test-broken.png");
  // The four bytes are no zlib stream, so the header is read well and the failure comes from the
  // image data.
  TTestTempDir::WriteFile(path, Builder().Header(2, 2, 8, pctRGB).Chunk("IDAT", "nope").End().Bytes());
  try {
    TKQBitmap bmp;
    bmp.LoadFromFile(path);
    ADD_FAILURE() << "loaded";
  } catch (const EInvalidImageData& e) {
    // The message gives the file's name without its directory, followed by a line break. Loading
    // goes through TKQBitmap, not the PNG reader itself.
    EXPECT_TRUE(Contains(e.what(), "Erreur lors du chargement du fichier : kqpng-reader-test-broken.png\r\n")) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Files written by ImageMagick and Pillow, against their own decoders' pixels

struct InteropCase {
  // Serves as the name of the test and of the files the script writes, so it must be unique and
  // hold only letters, digits and underscores.
  const char* name;
  const char* writer; // "im" or "pil"
  uint8_t colorType, depth, interlace;
  const char* extra;  // see png_interop.py
};

// The ImageMagick cases come in pairs, plain and interlaced, the latter ending in _i, apart from
// the one with split image data. The Pillow cases are all plain and add transparency chunks, many
// image chunks and an animation.
const InteropCase kInteropCases[] = {
    {"im_grey1", "im", pctGrey, 1, 0, ""},              {"im_grey1_i", "im", pctGrey, 1, 1, ""},
    {"im_grey2", "im", pctGrey, 2, 0, ""},              {"im_grey2_i", "im", pctGrey, 2, 1, ""},
    {"im_grey4", "im", pctGrey, 4, 0, ""},              {"im_grey4_i", "im", pctGrey, 4, 1, ""},
    {"im_grey8", "im", pctGrey, 8, 0, ""},              {"im_grey8_i", "im", pctGrey, 8, 1, ""},
    {"im_grey16", "im", pctGrey, 16, 0, ""},            {"im_grey16_i", "im", pctGrey, 16, 1, ""},
    {"im_rgb8", "im", pctRGB, 8, 0, ""},                {"im_rgb8_i", "im", pctRGB, 8, 1, ""},
    {"im_rgb16", "im", pctRGB, 16, 0, ""},              {"im_rgb16_i", "im", pctRGB, 16, 1, ""},
    {"im_pal1", "im", pctIndexed, 1, 0, ""},            {"im_pal1_i", "im", pctIndexed, 1, 1, ""},
    {"im_pal2", "im", pctIndexed, 2, 0, ""},            {"im_pal2_i", "im", pctIndexed, 2, 1, ""},
    {"im_pal4", "im", pctIndexed, 4, 0, ""},            {"im_pal4_i", "im", pctIndexed, 4, 1, ""},
    {"im_pal8", "im", pctIndexed, 8, 0, ""},            {"im_pal8_i", "im", pctIndexed, 8, 1, ""},
    {"im_greya8", "im", pctGreyAlpha, 8, 0, ""},        {"im_greya8_i", "im", pctGreyAlpha, 8, 1, ""},
    {"im_greya16", "im", pctGreyAlpha, 16, 0, ""},      {"im_greya16_i", "im", pctGreyAlpha, 16, 1, ""},
    {"im_rgba8", "im", pctRGBA, 8, 0, ""},              {"im_rgba8_i", "im", pctRGBA, 8, 1, ""},
    {"im_rgba16", "im", pctRGBA, 16, 0, ""},            {"im_rgba16_i", "im", pctRGBA, 16, 1, ""},
    {"im_split_idat", "im", pctRGB, 8, 0, "split"},
    {"pil_grey1", "pil", pctGrey, 1, 0, ""},            {"pil_grey8", "pil", pctGrey, 8, 0, ""},
    {"pil_grey16", "pil", pctGrey, 16, 0, ""},          {"pil_grey8_trns", "pil", pctGrey, 8, 0, "trns"},
    {"pil_rgb8", "pil", pctRGB, 8, 0, ""},              {"pil_rgb8_trns", "pil", pctRGB, 8, 0, "trns"},
    {"pil_pal1_trns", "pil", pctIndexed, 1, 0, "trns"}, {"pil_pal2", "pil", pctIndexed, 2, 0, ""},
    {"pil_pal4_trns", "pil", pctIndexed, 4, 0, "trns"}, {"pil_pal8_trns", "pil", pctIndexed, 8, 0, "trns"},
    {"pil_greya8", "pil", pctGreyAlpha, 8, 0, ""},      {"pil_rgba8", "pil", pctRGBA, 8, 0, ""},
    {"pil_many_idat", "pil", pctRGB, 8, 0, "big"},      {"pil_apng", "pil", pctRGB, 8, 0, "apng"},
};

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

// The pixel our conversion rules give for what the other decoder read (samples scaled to 16 bits).
TKQColor ExpectedPixel(uint8_t colorType, uint8_t depth, const uint16_t* rgba) {
  // The other decoder's 8-bit samples were multiplied by 257, so dividing gives them back exactly.
  // A 16-bit sample is rounded to the nearest step instead: 65280 gives 65408 / 257 = 254.
  const auto byte = [depth](uint16_t s) { return uint8_t(depth == 16 ? (s + 128) / 257 : s / 257); };
  switch (colorType) {
  case pctGrey: {
    uint8_t g;
    if (depth == 16) {
      g = byte(rgba[0]);
    } else {
      // Recovers the sample as stored in the file before applying the reader's own grey rule. At 4
      // bits a stored 1 was scaled to 4369, and (4369 × 15 + 32767) / 65535 is 1 again.
      const uint32_t top = (1u << depth) - 1, v = (uint32_t(rgba[0]) * top + 32767) / 65535;
      static const uint8_t two[4] = {0, 96, 192, 255};
      // These steps differ from an even scale: 2 bits give 0, 96, 192 and 255, and at 4 bits the
      // brightest value is 15 × 255 >> 4 = 239, not 255. Taking the other decoder's value directly
      // would fail at these depths.
      g = depth == 1 ? uint8_t(v * 255) : depth == 2 ? two[v] : depth == 4 ? uint8_t(v * 255 >> 4) : uint8_t(v);
    }
    return Opaque(g, g, g); // a tRNS grey is not applied
  }
  case pctRGB: return Opaque(byte(rgba[0]), byte(rgba[1]), byte(rgba[2])); // nor a tRNS colour
  // Palette entries have 8 bits per channel whatever the depth of the indices, so the division is
  // exact and depth plays no part. Here the transparency is applied, unlike for grey and RGB.
  case pctIndexed: return TKQColor::Create(uint8_t(rgba[0] / 257), uint8_t(rgba[1] / 257), uint8_t(rgba[2] / 257),
                                  uint8_t(rgba[3] / 257));
  default: return TKQColor::Create(byte(rgba[0]), byte(rgba[1]), byte(rgba[2]), byte(rgba[3]));
  }
}

// Each case writes its own file (ctest runs every case in a process of its own).
class KQPNGInterop : public ::testing::TestWithParam<InteropCase> {
protected:
  // Runs once before the suite's tests and leaves its finding in a static member, because it has
  // no test object to store it in. Each test then skips itself when the text is not empty.
  static void SetUpTestSuite() {
    if (std::system("command -v convert >/dev/null 2>&1") != 0 ||
        std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
      FSkip = "ImageMagick's convert or Pillow (/usr/bin/python3) is missing";
  }
  static std::string FSkip;
  TTestTempDir FDir;
};
std::string KQPNGInterop::FSkip;

TEST_P(KQPNGInterop, SamePixelsAsTheWritersDecoder) {
  if (!FSkip.empty()) GTEST_SKIP() << FSkip;
  const InteropCase& c = GetParam();
  // The script receives the output directory and the case as one argument with its fields joined
  // by colons, the last of which may be empty. Its output goes to a log file, which is shown if it
  // fails.
  const std::string cmd = std::string("/usr/bin/python3 ") + RELUMINA_SOURCE_DIR +
                          "/tests/imaging/formats/png_interop.py " + FDir.Path().string() +
                          Format(" %s:%s:%d:%d:%d:%s", c.name, c.writer, c.colorType, c.depth, c.interlace, c.extra) +
                          " >" + FDir.File("log") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << TTestTempDir::ReadFile(FDir.File("log"));
  const std::string path = FDir.File(std::string(c.name) + ".png");
  const std::string file = TTestTempDir::ReadFile(path);
  const std::string oracle = TTestTempDir::ReadFile(FDir.File(std::string(c.name) + ".rgba16"));
  // The writer made what the case asks for.
  ASSERT_GE(file.size(), 33u);
  // The header's data starts at byte 16, after 8 bytes of signature, 4 of chunk length and 4 of
  // chunk type. With its 13 bytes and the CRC it ends at 33, the size asserted above.
  const TKQPNGHeader h = KQPNGParseHeader(reinterpret_cast<const uint8_t*>(file.data()) + 16);
  ASSERT_EQ(h.ColorType, c.colorType);
  ASSERT_EQ(h.BitDepth, c.depth);
  ASSERT_EQ(h.InterlaceMethod, c.interlace);
  // Four 16-bit samples, so 8 bytes, for each pixel. This also makes the copy and the indexing
  // below stay within the data.
  ASSERT_EQ(oracle.size(), size_t(h.Width) * h.Height * 8);

  TReader r;
  r.LoadFromFile(path);
  ASSERT_EQ(r.Width(), int32_t(h.Width));
  ASSERT_EQ(r.Height(), int32_t(h.Height));
  EXPECT_EQ(r.LoadErrorCount(), 0) << (r.LoadErrorCount() ? r.LoadErrors()[0] : "");
  std::vector<uint16_t> rgba(oracle.size() / 2);
  std::memcpy(rgba.data(), oracle.data(), oracle.size()); // little-endian values on this machine
  for (uint32_t i = 0; i < h.Width * h.Height; ++i)
    ASSERT_EQ(r.Pixels()[i].Value(), ExpectedPixel(c.colorType, c.depth, &rgba[size_t(i) * 4]).Value())
        << c.name << " pixel " << i % h.Width << "," << i / h.Width;
  // 16-bit samples also give the heights: the grey or red sample as the other decoder read it.
  ASSERT_EQ(r.HasHeights16(), c.depth == 16 && c.colorType != pctIndexed) << c.name;
  if (r.HasHeights16()) {
    // The heights keep the full 16 bits, so they are compared with the other decoder's sample
    // directly, without the rounding that the pixels go through.
    for (uint32_t i = 0; i < h.Width * h.Height; ++i)
      ASSERT_EQ(r.HeightScanLine(int32_t(i / h.Width))[i % h.Width], rgba[size_t(i) * 4])
          << c.name << " height " << i % h.Width << "," << i / h.Width;
  }
}


TEST(KQPNGReader, AFloodOfTextChunksCostsNoSystemCallPerChunk) {
  Builder b;
  b.Header(1, 1, 8, pctGrey);
  for (int i = 0; i < 400000; ++i) b.Chunk("tEXt", std::string("k\0v", 3));
  const std::string file = b.ImageData(ImageRows({7}, 1, 1, 1, 8, false)).End().Bytes();
  ForgetAvailableMemory();
  // The counter runs on over the whole process, so only the difference counts. Fifty reads for
  // 400000 chunks leaves room for a few during the load but not for one per chunk.
  const uint64_t before = GuardedAllocationMemoryReads();
  const auto r = Load(file);
  EXPECT_LE(GuardedAllocationMemoryReads() - before, 50u);
  // The picture after the flood of chunks must still load, which shows that the low count does not
  // come from giving up early.
  EXPECT_EQ(r->GetPixel(0, 0), TKQColor::Create(7, 7, 7));
}

// The case names are used as they are, with no replacement of characters as in the conversion
// table above.
INSTANTIATE_TEST_SUITE_P(Files, KQPNGInterop, ::testing::ValuesIn(kInteropCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
