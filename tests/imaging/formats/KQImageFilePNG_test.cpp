#include "KQImageFilePNG.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KQCustomBitmap.h"
#include "PNGBuilder.h"

namespace {

using pngtest::ImageRows;

constexpr TKQColor Opaque(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }

TKQPNGHeader MakeHeader(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, uint8_t interlace = 0) {
  TKQPNGHeader hd;
  hd.Width = w;
  hd.Height = h;
  hd.BitDepth = depth;
  hd.ColorType = colorType;
  hd.InterlaceMethod = interlace;
  return hd;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------------------------

TEST(KQPNGChunks, NameTableOrderAndLookup) {
  EXPECT_EQ(std::string(KQPNGChunkNames[ckIHDR].data(), 4), "IHDR");
  EXPECT_EQ(std::string(KQPNGChunkNames[ckIDAT].data(), 4), "IDAT");
  EXPECT_EQ(std::string(KQPNGChunkNames[ckacTL].data(), 4), "acTL");
  EXPECT_EQ(std::string(KQPNGChunkNames[ckUnkn].data(), 4), "Unkn");
  for (int i = 0; i < ckfdAT; ++i) EXPECT_EQ(KQPNGFindChunkKind(KQPNGChunkNames[size_t(i)].data()), i);
  // fdAT is in the table but never matched; names are case-sensitive.
  EXPECT_EQ(KQPNGFindChunkKind("fdAT"), ckUnkn);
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
    uint32_t distance;
    uint8_t bitsPerPixel;
    uint64_t rowLengthFor5;
  };
  const Case cases[] = {
      {0, 1, 1, 1, 2},   {0, 2, 1, 2, 3},   {0, 4, 1, 4, 4},    {0, 8, 1, 8, 6},     {0, 16, 2, 16, 11},
      {2, 8, 3, 24, 16}, {2, 16, 6, 48, 31}, {3, 1, 1, 1, 2},    {3, 2, 1, 2, 3},     {3, 4, 1, 4, 4},
      {3, 8, 1, 8, 6},   {4, 8, 2, 16, 11}, {4, 16, 4, 32, 21}, {6, 8, 4, 32, 21},   {6, 16, 8, 64, 41},
  };
  for (const Case& c : cases) {
    const TKQPNGHeader h = MakeHeader(5, 1, c.depth, c.colorType);
    EXPECT_EQ(KQPNGFilterDistance(h), c.distance) << int(c.colorType) << "/" << int(c.depth);
    EXPECT_EQ(KQPNGBitsPerPixel(h), c.bitsPerPixel);
    EXPECT_EQ(KQPNGRowLength(h, 5), c.rowLengthFor5);
    EXPECT_TRUE(KQPNGIsBitDepthAllowed(c.colorType, c.depth));
  }
  // The widest row: 64 bits per pixel over 2^32 - 1 pixels does not wrap.
  EXPECT_EQ(KQPNGRowLength(MakeHeader(0xFFFFFFFF, 1, 16, 6), 0xFFFFFFFFu), 1 + uint64_t(0xFFFFFFFF) * 8);
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(2, 4));
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(3, 16));
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(0, 3));
  EXPECT_FALSE(KQPNGIsBitDepthAllowed(6, 1));
}

TEST(KQPNGGeometry, Adam7PassWidths) {
  // For 9 columns the passes see columns {0,8}, {4}, {0,4,8}, {2,6}, {0,2,4,6,8}, {1,3,5,7}, all.
  const uint64_t expected9[7] = {2, 1, 3, 2, 5, 4, 9};
  const uint64_t expected1[7] = {1, 0, 1, 0, 1, 0, 1};
  for (size_t p = 0; p < 7; ++p) {
    EXPECT_EQ(KQAdam7PassWidth(KQAdam7Passes[p], 9), expected9[p]) << p;
    EXPECT_EQ(KQAdam7PassWidth(KQAdam7Passes[p], 1), expected1[p]) << p;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(KQPNGUnfilter, EveryFilterAndDistanceReversesTheEncoder) {
  std::mt19937 rng(7);
  for (uint32_t distance : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      for (size_t length : {size_t(distance), size_t(distance * 5 + 1), size_t(97)}) {
        std::string prior(length, '\0'), row(length, '\0');
        for (char& c : prior) c = char(rng());
        for (char& c : row) c = char(rng());
        // Against a real prior row, and against the zero row of an image's first row.
        for (const std::string& above : {prior, std::string(length, '\0')}) {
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
  KQPNGUnfilterRow(pftPaeth, rgb, zeros, 3, 3);
  EXPECT_EQ(rgb[0], 10);
  EXPECT_EQ(rgb[1], 200);
  EXPECT_EQ(rgb[2], 255);
  // Filter 5 and above: the row stays as stored, no error.
  uint8_t row[4] = {1, 2, 3, 4};
  const uint8_t above[4] = {9, 9, 9, 9};
  KQPNGUnfilterRow(5, row, above, 4, 1);
  KQPNGUnfilterRow(255, row, above, 4, 1);
  EXPECT_EQ(std::memcmp(row, "\1\2\3\4", 4), 0);
}

// ---------------------------------------------------------------------------------------------

struct ConvertCase {
  const char* name;
  uint8_t colorType, depth;
  std::vector<uint8_t> bytes;
  std::vector<TKQColor> palette;
  std::vector<TKQColor> expected;
  std::vector<uint8_t> badIndices;
};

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
  EXPECT_EQ(conv.TakeBadIndices(bad), c.badIndices.size());
  EXPECT_EQ(bad, c.badIndices) << c.name;

  // The same samples written every third pixel, as an Adam7 pass writes them.
  std::vector<TKQColor> spread(out.size() * 3, clrTransparent);
  conv.Convert(src.data(), spread.data(), out.size(), 3);
  for (size_t i = 0; i < spread.size(); ++i)
    EXPECT_EQ(spread[i].Value(), i % 3 == 0 ? c.expected[i / 3].Value() : 0u) << c.name << " spread " << i;
}

const TKQColor kRed = Opaque(255, 0, 0), kGreen = Opaque(0, 255, 0), kSeeThrough = TKQColor::Create(1, 2, 3, 0);
const TKQColor kBlack = Opaque(0, 0, 0), kWhite = Opaque(255, 255, 255);

INSTANTIATE_TEST_SUITE_P(
    Table, KQPNGConvert,
    ::testing::Values(
        ConvertCase{"grey1", 0, 1, {0xA1}, {}, {kWhite, kBlack, kWhite, kBlack, kBlack, kBlack, kBlack, kWhite}, {}},
        ConvertCase{"grey2", 0, 2, {0x1B}, {}, {kBlack, Opaque(96, 96, 96), Opaque(192, 192, 192), kWhite}, {}},
        ConvertCase{"grey4 15 is 239", 0, 4, {0xF1, 0x80}, {}, {Opaque(239, 239, 239), Opaque(15, 15, 15),
                                                               Opaque(127, 127, 127)}, {}},
        ConvertCase{"grey8", 0, 8, {0, 77, 255}, {}, {kBlack, Opaque(77, 77, 77), kWhite}, {}},
        ConvertCase{"grey16 scaled and rounded", 0, 16, {0xFF, 0x00, 0x80, 0x80, 0x00, 0x80, 0x00, 0x81},
                    {}, {Opaque(254, 254, 254), Opaque(128, 128, 128), Opaque(0, 0, 0), Opaque(1, 1, 1)}, {}},
        ConvertCase{"rgb8", 2, 8, {1, 2, 3, 250, 251, 252}, {}, {Opaque(1, 2, 3), Opaque(250, 251, 252)}, {}},
        ConvertCase{"rgb16", 2, 16, {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x7F}, {}, {Opaque(255, 128, 0)}, {}},
        ConvertCase{"grey+alpha8", 4, 8, {9, 128, 200, 0}, {}, {TKQColor::Create(9, 9, 9, 128),
                                                                TKQColor::Create(200, 200, 200, 0)}, {}},
        ConvertCase{"grey+alpha16", 4, 16, {0x12, 0x34, 0xFF, 0x00}, {}, {TKQColor::Create(18, 18, 18, 254)}, {}},
        ConvertCase{"rgba8", 6, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {TKQColor::Create(1, 2, 3, 4),
                                                                  TKQColor::Create(5, 6, 7, 8)}, {}},
        ConvertCase{"rgba16", 6, 16, {0, 0, 0xFF, 0xFF, 0x80, 0x80, 0xFF, 0x00}, {},
                    {TKQColor::Create(0, 255, 128, 254)}, {}},
        ConvertCase{"indexed1", 3, 1, {0x40}, {kRed, kGreen}, {kRed, kGreen, kRed}, {}},
        ConvertCase{"indexed1 one entry", 3, 1, {0x40}, {kRed}, {kRed, kWhite}, {}},
        ConvertCase{"indexed1 no palette", 3, 1, {0x40}, {}, {kBlack, kWhite}, {}},
        ConvertCase{"indexed2 past the palette", 3, 2, {0x1B}, {kRed, kSeeThrough},
                    {kRed, kSeeThrough, kBlack, kBlack}, {2, 3}},
        ConvertCase{"indexed4 fixed table", 3, 4, {0x01, 0x7F}, {kGreen},
                    {kGreen, Opaque(128, 0, 0), Opaque(96, 96, 96), Opaque(255, 255, 255)}, {}},
        ConvertCase{"indexed8", 3, 8, {0, 1, 200, 1}, {kRed, kSeeThrough}, {kRed, kSeeThrough, kBlack, kSeeThrough},
                    {200}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(KQPNGConvert, EveryIndexOfAFullPaletteIsValidAndTheReportListIsBounded) {
  std::vector<TKQColor> palette(300, kRed); // longer than 256: every 8-bit index is inside
  TKQPNGRowConverter full(MakeHeader(256, 1, 8, 3), palette);
  std::vector<uint8_t> src(264);
  for (int i = 0; i < 256; ++i) src[size_t(i)] = uint8_t(i);
  std::vector<TKQColor> out(256);
  full.Convert(src.data(), out.data(), 256, 1);
  EXPECT_FALSE(full.HasBadIndices());

  TKQPNGRowConverter empty(MakeHeader(256, 1, 8, 3), {});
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
    const std::string none;
    TKQZLibInflater inf(Bytes(none));
    uint8_t b;
    EXPECT_EQ(inf.Read(&b, 1), TKQZLibInflater::irError);
  }
  {
    // A wrong header and a corrupt block give zlib's own messages.
    std::string bad = z;
    bad[0] = 0x79;
    TKQZLibInflater inf(Bytes(bad));
    uint8_t b;
    EXPECT_EQ(inf.Read(&b, 1), TKQZLibInflater::irError);
    EXPECT_EQ(inf.ErrorText(), "incorrect header check");
    std::string corrupt = z.substr(0, 2) + std::string("\xff\xff\xff\xff\xff\xff", 6) + z.substr(8);
    TKQZLibInflater inf2(Bytes(corrupt));
    EXPECT_EQ(inf2.Read(reinterpret_cast<uint8_t*>(raw.data()), raw.size()), TKQZLibInflater::irError);
    EXPECT_EQ(inf2.ErrorText(), "invalid block type");
  }
}

// ---------------------------------------------------------------------------------------------

struct DecodeRun {
  TKQPNGImageDecoder::TResult result;
  std::vector<int32_t> badIndices;
};

DecodeRun DecodeInto(TKQCustomBitmap& bmp, const TKQPNGHeader& h, const std::string& rows,
                     std::vector<TKQColor> palette = {}, std::string z = {}) {
  if (z.empty()) z = pngtest::Compress(rows);
  DecodeRun run;
  TKQPNGImageDecoder dec(h, palette, [&run](int32_t i) { run.badIndices.push_back(i); });
  run.result = dec.Decode(Bytes(z), bmp);
  return run;
}

// An image with a colour and an alpha that tell every pixel apart.
std::vector<uint16_t> RGBASamples(uint32_t w, uint32_t h) {
  std::vector<uint16_t> s;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      s.push_back(uint16_t(x * 7 + y));
      s.push_back(uint16_t(y * 13));
      s.push_back(uint16_t((x ^ y) & 0xFF));
      s.push_back(uint16_t(255 - x));
    }
  return s;
}

TEST(KQPNGDecode, Adam7GivesTheSamePixelsAsTheRowsForEverySmallSizeAndFilter) {
  for (uint32_t w : {1u, 2u, 3u, 5u, 8u, 9u, 17u})
    for (uint32_t h : {1u, 2u, 5u, 8u, 11u})
      for (uint8_t filter = 0; filter <= 4; ++filter) {
        const std::vector<uint16_t> s = RGBASamples(w, h);
        TKQCustomBitmap plain{int32_t(w), int32_t(h)}, laced{int32_t(w), int32_t(h)};
        const DecodeRun a = DecodeInto(plain, MakeHeader(w, h, 8, 6), ImageRows(s, w, h, 4, 8, false, filter));
        const DecodeRun b = DecodeInto(laced, MakeHeader(w, h, 8, 6, 1), ImageRows(s, w, h, 4, 8, true, filter));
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
  for (uint8_t colorType : {uint8_t(0), uint8_t(3)})
    for (uint8_t depth : {uint8_t(1), uint8_t(2), uint8_t(4), uint8_t(8)}) {
      std::vector<uint16_t> s;
      for (uint32_t i = 0; i < w * h; ++i) s.push_back(uint16_t((i * 5 + i / 3) & ((1u << depth) - 1)));
      std::vector<TKQColor> palette;
      for (int i = 0; i < (colorType == 3 ? 1 << depth : 0); ++i)
        palette.push_back(TKQColor::Create(uint8_t(i * 3), uint8_t(255 - i), uint8_t(i), uint8_t(200 + i % 50)));
      TKQCustomBitmap plain{int32_t(w), int32_t(h)}, laced{int32_t(w), int32_t(h)};
      DecodeInto(plain, MakeHeader(w, h, depth, colorType), ImageRows(s, w, h, 1, depth, false, 4), palette);
      DecodeInto(laced, MakeHeader(w, h, depth, colorType, 1), ImageRows(s, w, h, 1, depth, true, 4), palette);
      for (uint32_t i = 0; i < w * h; ++i) {
        ASSERT_EQ(laced.Pixels()[i].Value(), plain.Pixels()[i].Value()) << int(colorType) << "/" << int(depth);
        ASSERT_EQ(plain.Pixels()[i].Alpha, colorType == 3 ? palette[s[i]].Alpha : 255);
      }
    }
}

TEST(KQPNGDecode, ShortStreamKeepsTheRowsItHas) {
  const uint32_t w = 4, h = 6;
  const std::vector<uint16_t> s(w * h * 3, 0x80);
  std::string rows = ImageRows(s, w, h, 3, 8, false, 0);
  rows.resize(rows.size() - 13 - 5); // one whole row and part of another are missing
  TKQCustomBitmap bmp{int32_t(w), int32_t(h)};
  const DecodeRun run = DecodeInto(bmp, MakeHeader(w, h, 8, 2), rows);
  EXPECT_FALSE(run.result.Failed);
  EXPECT_TRUE(run.result.Incomplete);
  EXPECT_EQ(run.result.RowsDecoded, 4u);
  EXPECT_EQ(run.result.RowsTotal, 6u);
  EXPECT_EQ(bmp.GetPixel(3, 3).Value(), Opaque(128, 128, 128).Value());
  EXPECT_EQ(bmp.GetPixel(0, 4).Value(), 0u);
  EXPECT_EQ(bmp.GetPixel(3, 5).Value(), 0u);
}

TEST(KQPNGDecode, OverlongStreamStopsAtTheLastRow) {
  // 8 MiB of extra zeros after the picture's one row: only the row is inflated.
  const uint32_t w = 2, h = 1;
  std::string rows = ImageRows({1, 2, 3, 4, 5, 6}, w, h, 3, 8, false);
  rows += std::string(8 << 20, '\0');
  TKQCustomBitmap bmp{int32_t(w), int32_t(h)};
  const DecodeRun run = DecodeInto(bmp, MakeHeader(w, h, 8, 2), {}, {}, pngtest::Compress(rows, 9));
  EXPECT_FALSE(run.result.Failed || run.result.Incomplete);
  EXPECT_EQ(bmp.GetPixel(1, 0).Value(), Opaque(4, 5, 6).Value());
}

TEST(KQPNGDecode, CorruptAndTruncatedDataFail) {
  const std::string rows = ImageRows(std::vector<uint16_t>(300, 7), 10, 10, 3, 8, false, 1);
  const std::string z = pngtest::Compress(rows);
  TKQCustomBitmap bmp(10, 10);
  const DecodeRun cut = DecodeInto(bmp, MakeHeader(10, 10, 8, 2), {}, {}, z.substr(0, z.size() - 9));
  EXPECT_TRUE(cut.result.Failed);
  EXPECT_EQ(cut.result.ErrorText, "unexpected end of file");
  std::string bad = z;
  bad[1] = char(bad[1] ^ 0x01); // header check fails
  const DecodeRun wrong = DecodeInto(bmp, MakeHeader(10, 10, 8, 2), {}, {}, bad);
  EXPECT_TRUE(wrong.result.Failed);
  EXPECT_EQ(wrong.result.ErrorText, "incorrect header check");
}

TEST(KQPNGDecode, PaletteIndexReportsAreBounded) {
  // 8-bit indices with a two-entry palette: every pixel from index 2 on is reported, up to the
  // limit; the rest are counted.
  const uint32_t w = 50, h = 10;
  std::vector<uint16_t> s(w * h);
  for (uint32_t i = 0; i < w * h; ++i) s[i] = uint16_t(i % 5);
  TKQCustomBitmap bmp{int32_t(w), int32_t(h)};
  const DecodeRun run = DecodeInto(bmp, MakeHeader(w, h, 8, 3), ImageRows(s, w, h, 1, 8, false), {kRed, kGreen});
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
  bits[8] = 1;
  TKQCustomBitmap mono(8, 3);
  const DecodeRun one = DecodeInto(mono, MakeHeader(8, 3, 1, 3), ImageRows(bits, 8, 3, 1, 1, false));
  EXPECT_EQ(one.badIndices, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(mono.GetPixel(0, 1).Value(), kWhite.Value());
  EXPECT_EQ(mono.GetPixel(1, 1).Value(), kBlack.Value());
}

} // namespace
