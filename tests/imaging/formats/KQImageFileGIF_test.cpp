#include "KQImageFileGIF.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- LZW code streams

// Packs codes least significant bit first, tracking the code width the way a GIF decoder does:
// every code but the first after a clear adds a table entry, and the width grows once the entry
// at 2^width - 1 is added, up to 12 bits.
class LZWCodeWriter {
public:
  explicit LZWCodeWriter(int minCodeSize) : FMin(minCodeSize) { Reset(); }

  uint32_t Clear() const { return 1u << FMin; }
  uint32_t End() const { return Clear() + 1; }
  int Width() const { return FWidth; }

  LZWCodeWriter& Code(uint32_t code) {
    Put(code, FWidth);
    if (code == Clear()) {
      Reset();
    } else if (code != End()) {
      if (!FFirst && FNextFree < 4096) {
        if (FNextFree == (1u << FWidth) - 1 && FWidth < 12) ++FWidth;
        ++FNextFree;
      }
      FFirst = false;
    }
    return *this;
  }
  LZWCodeWriter& Codes(const std::vector<uint32_t>& codes) {
    for (uint32_t c : codes) Code(c);
    return *this;
  }
  // A code the decoder cannot take: written at the current width, after which the decoder
  // restarts as after a clear code.
  LZWCodeWriter& Bad(uint32_t code) {
    Put(code, FWidth);
    Reset();
    return *this;
  }
  Bytes Data() const {
    Bytes out = FBytes;
    if (FBits > 0) out.push_back(uint8_t(FAcc));
    return out;
  }

private:
  void Reset() {
    FWidth = FMin + 1;
    FNextFree = Clear() + 2;
    FFirst = true;
  }
  void Put(uint32_t code, int width) {
    FAcc |= uint64_t(code) << FBits;
    FBits += width;
    while (FBits >= 8) {
      FBytes.push_back(uint8_t(FAcc));
      FAcc >>= 8;
      FBits -= 8;
    }
  }

  int FMin;
  int FWidth = 0;
  uint32_t FNextFree = 0;
  bool FFirst = true;
  Bytes FBytes;
  uint64_t FAcc = 0;
  int FBits = 0;
};

// Every index as a root code after a leading clear code (what any decoder reads back as is).
Bytes LiteralLZW(const Bytes& indices, int minCodeSize, bool endCode = true) {
  LZWCodeWriter w(minCodeSize);
  w.Code(w.Clear());
  for (uint8_t i : indices) w.Code(i);
  if (endCode) w.Code(w.End());
  return w.Data();
}

struct Decoded {
  TKQGIFLZWOutcome Outcome;
  Bytes Out;
};

Decoded Decode(const Bytes& in, int64_t outSize, int minCodeSize) {
  Decoded d;
  d.Out.assign(size_t(outSize > 0 ? outSize : 1), 0xEE);
  d.Outcome = DecodeGIFLZW(in.data(), int64_t(in.size()), d.Out.data(), outSize, minCodeSize);
  d.Out.resize(size_t(std::max<int64_t>(d.Outcome.Written, 0)));
  return d;
}

// The 10 x 10 sample picture of the classic GIF walk-through, with its 22 bytes of LZW data
// (minimum code size 2); Pillow decodes them to the same indices.
const Bytes kSampleLZW = {0x8C, 0x2D, 0x99, 0x87, 0x2A, 0x1C, 0xDC, 0x33, 0xA0, 0x02, 0x75,
                          0xEC, 0x95, 0xFA, 0xA8, 0xDE, 0x60, 0x8C, 0x04, 0x91, 0x4C, 0x01};
const Bytes kSampleIndices = {
    1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 0,
    0, 0, 0, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 0, 0, 0, 1,
    1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1};

// ================================================================ decoder

TEST(GIFLZW, DecodesTheSamplePicture) {
  const Decoded d = Decode(kSampleLZW, 100, 2);
  EXPECT_EQ(d.Outcome.Result, lzwOk);
  EXPECT_EQ(d.Outcome.InvalidCodes, 0);
  EXPECT_EQ(d.Out, kSampleIndices);
}

TEST(GIFLZW, EmptyBuffersAreRefusedBeforeDecoding) {
  const struct {
    int64_t In, Out;
    TKQGIFLZWResult Result;
  } cases[] = {
      {0, 0, lzwInvalidBufferSize}, {-5, -1, lzwInvalidBufferSize}, {0, 10, lzwInvalidInputBufferSize},
      {-1, 10, lzwInvalidInputBufferSize}, {22, 0, lzwInvalidOutputBufferSize},
  };
  for (const auto& c : cases) {
    uint8_t out[16] = {};
    const TKQGIFLZWOutcome r = DecodeGIFLZW(kSampleLZW.data(), c.In, out, c.Out, 2);
    EXPECT_EQ(r.Result, c.Result) << c.In << " " << c.Out;
    EXPECT_EQ(r.Written, 0);
  }
}

TEST(GIFLZW, MinimumCodeSizeIsClampedToTwoThroughEight) {
  const Bytes indices = {3, 1, 2, 0, 3, 3, 1};
  const Bytes wide = {200, 255, 0, 17, 17, 17, 4};
  const struct {
    int Given, Encoded;
    const Bytes* Indices;
  } cases[] = {{-3, 2, &indices}, {0, 2, &indices}, {1, 2, &indices}, {9, 8, &wide}, {12, 8, &wide}, {99, 8, &wide}};
  for (const auto& c : cases) {
    const Decoded d = Decode(LiteralLZW(*c.Indices, c.Encoded), 64, c.Given);
    EXPECT_EQ(d.Outcome.Result, lzwOk) << c.Given;
    EXPECT_EQ(d.Out, *c.Indices) << c.Given;
  }
}

TEST(GIFLZW, TakesTheLastCodeWhenItEndsExactlyAtTheEndOfTheData) {
  // Eight 9-bit codes fill exactly nine bytes, with no end code: the seventh index is the last
  // code's, and it must not be lost.
  const Bytes indices = {10, 20, 30, 40, 50, 60, 70};
  const Bytes in = LiteralLZW(indices, 8, false);
  ASSERT_EQ(in.size(), 9u);
  const Decoded d = Decode(in, 100, 8);
  EXPECT_EQ(d.Outcome.Result, lzwOk);
  EXPECT_EQ(d.Out, indices);
}

TEST(GIFLZW, StringsAndTheCodeBeingDefined) {
  const struct {
    const char* Name;
    int Min;
    bool LeadingClear;
    std::vector<uint32_t> Codes;
    Bytes Expected;
  } cases[] = {
      // 6 is defined by the step that reads it: "1" + "1"; then 7: "11" + "1".
      {"code being defined", 2, true, {1, 6, 7, 5}, {1, 1, 1, 1, 1, 1}},
      {"table entries", 2, true, {1, 2, 6, 7, 5}, {1, 2, 1, 2, 2, 1}},
      // Without a leading clear code the stream starts as after one.
      {"no leading clear", 8, false, {0, 1, 258, 259, 257}, {0, 1, 0, 1, 1, 0}},
      {"clear mid-stream", 2, true, {1, 6, 4, 3, 6, 5}, {1, 1, 1, 3, 3, 3}},
      {"end code stops", 2, true, {2, 5, 1, 1}, {2}},
  };
  for (const auto& c : cases) {
    LZWCodeWriter w(c.Min);
    if (c.LeadingClear) w.Code(w.Clear());
    w.Codes(c.Codes);
    const Decoded d = Decode(w.Data(), 64, c.Min);
    EXPECT_EQ(d.Outcome.Result, lzwOk) << c.Name;
    EXPECT_EQ(d.Outcome.InvalidCodes, 0) << c.Name;
    EXPECT_EQ(d.Out, c.Expected) << c.Name;
  }
}

TEST(GIFLZW, CodesThatNameNoStringRestartTheTable) {
  // Minimum code size 2: clear 4, end 5, the first free code 6.
  const struct {
    const char* Name;
    std::vector<std::pair<uint32_t, bool>> Codes; // code, taken as a bad code
    int64_t Invalid;
    Bytes Expected;
  } cases[] = {
      {"above the next free code", {{1, false}, {7, true}, {2, false}, {3, false}, {5, false}}, 1, {1, 2, 3}},
      {"next free code with no previous string", {{6, true}, {1, false}, {5, false}}, 1, {1}},
      {"after a bad code", {{1, false}, {7, true}, {6, true}, {2, false}, {6, false}, {5, false}}, 2, {1, 2, 2, 2}},
      {"only bad codes", {{7, true}, {7, true}, {7, true}, {5, false}}, 3, {}},
  };
  for (const auto& c : cases) {
    LZWCodeWriter w(2);
    w.Code(w.Clear());
    for (const auto& [code, bad] : c.Codes) {
      if (bad)
        w.Bad(code);
      else
        w.Code(code);
    }
    const Decoded d = Decode(w.Data(), 64, 2);
    EXPECT_EQ(d.Outcome.Result, lzwOk) << c.Name;
    EXPECT_EQ(d.Outcome.InvalidCodes, c.Invalid) << c.Name;
    EXPECT_EQ(d.Out, c.Expected) << c.Name;
  }
}

TEST(GIFLZW, OutputBoundStopsALongString) {
  // "1", "11", "111": six indices.
  LZWCodeWriter w(2);
  w.Code(w.Clear()).Codes({1, 6, 7, 5});
  const struct {
    int64_t OutSize;
    TKQGIFLZWResult Result;
    int64_t Written;
  } cases[] = {{6, lzwOk, 6}, {7, lzwOk, 6}, {3, lzwOk, 3}, {1, lzwOk, 1}, {2, lzwOutputTooSmall, 2},
               {4, lzwOutputTooSmall, 4}, {5, lzwOutputTooSmall, 5}};
  for (const auto& c : cases) {
    const Decoded d = Decode(w.Data(), c.OutSize, 2);
    EXPECT_EQ(d.Outcome.Result, c.Result) << c.OutSize;
    EXPECT_EQ(d.Outcome.Written, c.Written) << c.OutSize;
    EXPECT_EQ(d.Out, Bytes(size_t(c.Written), 1)) << c.OutSize;
  }
}

TEST(GIFLZW, ChainAsDeepAsTheTable) {
  // Every code defines the next one: strings of 1, 2, ... 4091 zeros, until the table is full;
  // then the longest string once more (a full table takes codes without adding entries).
  LZWCodeWriter w(2);
  w.Code(w.Clear()).Code(0);
  int64_t total = 1;
  for (uint32_t code = 6; code < 4096; ++code) {
    w.Code(code);
    total += code - 4;
  }
  ASSERT_EQ(w.Width(), 12);
  w.Code(4095);
  const Bytes in = w.Data();
  const int64_t withLast = total + 4091;

  const Decoded all = Decode(in, withLast, 2);
  EXPECT_EQ(all.Outcome.Result, lzwOk);
  EXPECT_EQ(all.Outcome.Written, withLast);
  EXPECT_EQ(all.Out, Bytes(size_t(withLast), 0));

  // The last string does not fit in what is left: the output bound holds.
  const Decoded cut = Decode(in, total + 100, 2);
  EXPECT_EQ(cut.Outcome.Result, lzwOutputTooSmall);
  EXPECT_EQ(cut.Outcome.Written, total + 100);
  EXPECT_EQ(cut.Out, Bytes(size_t(total + 100), 0));
}

TEST(GIFLZW, TruncatedAndOddInputNeverReadsPastIt) {
  // Every prefix of the sample data decodes to a prefix of the sample picture.
  for (size_t n = 1; n <= kSampleLZW.size(); ++n) {
    const Bytes in(kSampleLZW.begin(), kSampleLZW.begin() + std::ptrdiff_t(n));
    const Decoded d = Decode(in, 100, 2);
    EXPECT_EQ(d.Outcome.Result, lzwOk) << n;
    ASSERT_LE(d.Out.size(), kSampleIndices.size());
    EXPECT_EQ(d.Out, Bytes(kSampleIndices.begin(), kSampleIndices.begin() + std::ptrdiff_t(d.Out.size()))) << n;
  }
  // Every byte value as the whole input, at every minimum code size.
  for (int min = 2; min <= 8; ++min) {
    for (int b = 0; b < 256; ++b) {
      const Bytes in(3, uint8_t(b));
      const Decoded d = Decode(in, 8, min);
      EXPECT_LE(d.Outcome.Written, 8);
    }
  }
}

// ================================================================ rows and colours

TEST(GIFRows, InterlacedPassesVisitEveryRowOnce) {
  std::vector<std::pair<int32_t, int32_t>> order;
  ForEachGIFRow(10, true, [&](int32_t y, int32_t step) { order.emplace_back(y, step); });
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 8}, {8, 8}, {4, 8}, {2, 4}, {6, 4},
                                                             {1, 2}, {3, 2}, {5, 2}, {7, 2}, {9, 2}};
  EXPECT_EQ(order, expected);
  for (int32_t h : {1, 2, 3, 4, 5, 7, 8, 9, 17}) {
    std::vector<int> seen(size_t(h), 0);
    ForEachGIFRow(h, true, [&](int32_t y, int32_t) { ++seen[size_t(y)]; });
    EXPECT_EQ(seen, std::vector<int>(size_t(h), 1)) << h;
  }
  order.clear();
  ForEachGIFRow(3, false, [&](int32_t y, int32_t step) { order.emplace_back(y, step); });
  EXPECT_EQ(order, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST(GIFRows, IndexToColourTable) {
  TKQColorList palette;
  const TKQColor a = TKQColor::Create(10, 20, 30), b = TKQColor::Create(40, 50, 60), c = TKQColor::Create(70, 80, 90),
                 d = TKQColor::Create(1, 2, 3);
  for (TKQColor col : {a, b, c, d}) palette.Add(col);
  const TKQColor fill = TKQColor::Create(9, 9, 9, 128);
  auto clear = [](TKQColor col) { return TKQColor{col.Blue, col.Green, col.Red, 0}; };
  const TKQColor none = clrTransparent;
  const struct {
    const char* Name;
    bool Local, Interlaced, Transparent;
    uint8_t TransparentIndex;
    Bytes Indices;
    int32_t Count;
    std::vector<TKQColor> Expected;
  } cases[] = {
      {"in range", false, false, false, 0, {0, 1, 2, 3}, 4, {a, b, c, d}},
      {"past the palette, top to bottom", true, false, false, 0, {1, 7, 255, 2}, 4, {b, none, none, c}},
      {"past the palette, global, interlaced", false, true, false, 0, {7, 1, 200}, 3, {d, b, d}},
      {"past the palette, local, interlaced", true, true, false, 0, {9, 2, 9, 9, 0, 4}, 6, {none, c, c, c, a, a}},
      {"transparent index", false, false, true, 1, {1, 0, 1}, 3, {clear(b), a, clear(b)}},
      {"transparent index past the palette", false, false, true, 9, {9, 0}, 2, {none, a}},
      {"transparent with the previous colour", true, true, true, 2, {2, 8, 2, 8}, 4, {clear(c), c, clear(c), c}},
      {"transparent past the palette, interlaced", true, true, true, 8, {1, 8, 0}, 3, {b, clear(b), a}},
      {"short row gets the fill", false, false, false, 0, {3, 2, 1, 0}, 2, {d, c, fill, fill}},
      {"no index reached", false, false, false, 0, {0, 0}, 0, {fill, fill}},
  };
  for (const auto& t : cases) {
    TKQGIFRowConverter conv(palette, t.Local, t.Interlaced, t.Transparent, t.TransparentIndex, fill);
    const int32_t width = int32_t(t.Expected.size());
    std::vector<TKQColor> row(size_t(width), TKQColor::Create(255, 0, 255));
    conv.Convert(t.Indices.data(), t.Count, width, row.data());
    EXPECT_EQ(row, t.Expected) << t.Name;
  }
}

TEST(GIFRows, PreviousColourCarriesAcrossRows) {
  TKQColorList palette;
  palette.Add(TKQColor::Create(1, 1, 1));
  palette.Add(TKQColor::Create(2, 2, 2));
  TKQGIFRowConverter conv(palette, true, true, false, 0, clrTransparent);
  std::vector<TKQColor> row(2);
  const uint8_t first[2] = {0, 1}, second[2] = {5, 0};
  conv.Convert(first, 2, 2, row.data());
  conv.Convert(second, 2, 2, row.data());
  EXPECT_EQ(row[0], TKQColor::Create(2, 2, 2));
  EXPECT_EQ(row[1], TKQColor::Create(1, 1, 1));
}

} // namespace
