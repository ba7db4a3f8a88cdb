/*
 * Tests the GIF LZW decoder, the row helpers and the GIF reader, from single codes up to whole
 * files. LZWCodeWriter packs chosen codes, which reach DecodeGIFLZW directly through Decode, or go
 * into a GIFBuilder frame and reach TKQBitmapGIFImage through Load. Exhaustive and random streams
 * are compared with ReferenceDecode, a plain decoder kept here for that purpose. Reader tests
 * compare layers, composed pixels and load errors with values derived from the test palettes. The
 * last groups compare with the output of ImageMagick and Pillow, made by a Python script, and
 * check memory and pixel limits.
 */
#include "KQImageFileGIF.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "CeilingGuard.h"
#include "ReaderTesting.h"
#include "KQBitmap.h"
#include "KQBitmapLayerList.h"
#include "KQSystem.h"
#include "TestTempDir.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- LZW code streams

// Packs codes least significant bit first, tracking the code width the way a GIF decoder does:
// every code but the first after a clear adds a table entry, and the width grows once the entry
// at 2^width - 1 is added, up to 12 bits.
class LZWCodeWriter {
public:
  // The writer starts empty and in the state that follows a clear code, but writes no clear code
  // itself; a test that wants one calls Code(Clear()). The minimum size is used as given, so a
  // caller with an odd value clamps it first, as GIFBuilder::Image does.
  explicit LZWCodeWriter(int minCodeSize) : FMin(minCodeSize) { Reset(); }

  uint32_t Clear() const { return 1u << FMin; }
  uint32_t End() const { return Clear() + 1; }
  int Width() const { return FWidth; }

  LZWCodeWriter& Code(uint32_t code) {
    // The code goes out at the current width before the state changes, since a decoder can widen
    // only after it has read a code. With minimum size 2, the codes clear, 1, 6 and 7 take 3 bits
    // each; writing 7 adds entry 7 = 2^3 - 1, so the end code 5 that follows takes 4 bits.
    Put(code, FWidth);
    if (code == Clear()) {
      Reset();
    } else if (code != End()) {
      // The first code after a clear has no previous string to extend and adds no entry. At 4096
      // the table is full: later codes stay at 12 bits and leave the counters alone until the next
      // clear.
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
  // Pads the last partial byte with zero bits and leaves the writer unchanged, so more codes can
  // follow. In a stream without an end code, padding as long as a whole code would read as one
  // more code 0. Clear and one index at 3 bits each fill 6 bits, and the 2 spare bits are too few
  // for that.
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
    // Nothing masks the code, so it must fit in width bits, or its upper bits would mix with the
    // next code. The loop leaves at most 7 bits behind, so adding 12 more stays far below the 64
    // bits of the accumulator.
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
  // The table still grows behind the literals, so the codes widen although no entry is ever used:
  // at minimum size 2 the fourth index already takes 4 bits. Each index must be below
  // 2^minCodeSize, because at size 2 an index of 4 would be written as the clear code.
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

// Runs the decoder on a buffer filled with 0xEE and then cuts it to the reported length. If
// Written counts bytes that were not stored, the filler shows up in the comparison of Out. The
// buffer has at least one byte even when outSize is zero or negative, while the decoder still gets
// outSize as passed.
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

// Zero and negative sizes count alike. With both sizes empty the result is lzwInvalidBufferSize;
// the input or output variant comes only when the other size is positive, as with 22 input bytes
// and no room for output.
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

// The stream is coded at the clamped size while the decoder is given the raw one. For 9 against 8
// the decoder must read 9-bit codes; taking 9 literally would make it start with 10-bit codes and
// lose the alignment at once. The wide indices include 255, so they need all 8 bits.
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

// The "table entries" case shows the order of work: 1 writes "1"; 2 writes "2" and defines 6 as
// "1" + "2"; 6 writes "1 2" and defines 7 as "2" + "1"; 7 writes "2 1". At minimum size 8 the
// clear code is 256 and the end code 257, so the first entry there is 258.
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

// After the clear and the code 1 no entry exists yet, so 6 could be defined next but 7 is one too
// high and counts as invalid. It drops the table and the previous string, which makes a 6 right
// after it invalid too. Once 2 is read, 6 is good again and gives "2 2".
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

// Strings end after 1, 3 and 6 indices. An output that is full at one of these ends is a success,
// even with codes still unread. A bound inside a string, such as 2, 4 or 5, gives
// lzwOutputTooSmall, with the output filled up to the bound.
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
  // Each code is used in the very step that defines it, so its string is one longer than the one
  // before: code 6 has 2 zeros, code 4095 has 4091. The sum of 1 to 4091 makes total 8,370,186,
  // and repeating 4095 brings it to 8,374,277.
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
    // The prefix is copied into a vector of its own exact size, so a read past n leaves the
    // allocation instead of quietly finding the rest of the sample. A cut inside a code is no
    // error: the incomplete bits are dropped and the result stays lzwOk.
    const Bytes in(kSampleLZW.begin(), kSampleLZW.begin() + std::ptrdiff_t(n));
    const Decoded d = Decode(in, 100, 2);
    EXPECT_EQ(d.Outcome.Result, lzwOk) << n;
    // This must stop the test before the next check, which builds a range of d.Out.size() elements
    // from kSampleIndices and would run off its end.
    ASSERT_LE(d.Out.size(), kSampleIndices.size());
    EXPECT_EQ(d.Out, Bytes(kSampleIndices.begin(), kSampleIndices.begin() + std::ptrdiff_t(d.Out.size()))) << n;
  }
}

// The straightforward decoder, one string per table entry, as the oracle of the fast one: the same
// code widths (growing when the next free code reaches the mask), invalid codes taken as clears,
// a string that does not fit written as far as it fits.
Decoded ReferenceDecode(const Bytes& in, size_t outSize, int minCodeSize) {
  const uint32_t root = uint32_t(std::clamp(minCodeSize, 2, 8));
  const uint32_t clear = 1u << root, end = clear + 1;
  std::vector<Bytes> table(4096);
  uint32_t codeSize = root + 1, next = clear + 2;
  bool havePrevious = false;
  Bytes previous;
  Decoded d;
  // The loop ends when the output is full or when fewer bits are left than one code needs; neither
  // is an error. Codes behind a full output are never read, so bad ones there do not count in
  // InvalidCodes.
  for (uint64_t bit = 0; d.Out.size() < outSize && bit + codeSize <= in.size() * 8;) {
    uint32_t code = 0;
    for (uint32_t i = 0; i < codeSize; ++i, ++bit) code |= uint32_t((in[bit / 8] >> (bit % 8)) & 1) << i;
    if (code == end) break;
    // The code equal to next is the one about to be defined, so it needs a previous string to be
    // built from. With a full table next is 4096, above any 12-bit code, so neither of these two
    // conditions can then hold.
    if (code == clear || code > next || (code == next && !havePrevious)) {
      if (code != clear) ++d.Outcome.InvalidCodes;
      codeSize = root + 1;
      next = clear + 2;
      havePrevious = false;
      continue;
    }
    // Clear and end codes are gone by this point, so a value below clear is a single index and one
    // between end and next is a stored string. What remains is next itself: the previous string
    // plus its own first index, so after "1 1" it gives "1 1 1".
    Bytes str = code < clear ? Bytes{uint8_t(code)} : code < next ? table[code] : previous;
    if (code == next) str.push_back(previous[0]);
    const size_t left = outSize - d.Out.size();
    if (str.size() > left) {
      d.Out.insert(d.Out.end(), str.begin(), str.begin() + std::ptrdiff_t(left));
      d.Outcome.Result = lzwOutputTooSmall;
      break;
    }
    d.Out.insert(d.Out.end(), str.begin(), str.end());
    // The new entry is the previous string plus the first index of the current one; when the code
    // was next itself, that is the string just written. The width test comes before next moves on,
    // so that at width 3 adding entry 7 makes the next code 4 bits wide, in step with
    // LZWCodeWriter::Code.
    if (havePrevious && next < 4096) {
      table[next] = previous;
      table[next].push_back(str[0]);
      if (next == (1u << codeSize) - 1 && codeSize < 12) ++codeSize;
      ++next;
    }
    previous = str;
    havePrevious = true;
  }
  d.Outcome.Written = int64_t(d.Out.size());
  return d;
}

// The assertions return from this helper only, so the calling loops go on with the next input. The
// SCOPED_TRACE set by the caller tells which input failed. Result and counts are compared before
// the bytes, so a mismatch is first reported in its shortest form.
void ExpectLikeTheReference(const Bytes& in, int64_t outSize, int minCodeSize) {
  const Decoded fast = Decode(in, outSize, minCodeSize);
  const Decoded slow = ReferenceDecode(in, size_t(outSize), minCodeSize);
  ASSERT_EQ(fast.Outcome.Result, slow.Outcome.Result);
  ASSERT_EQ(fast.Outcome.Written, slow.Outcome.Written);
  ASSERT_EQ(fast.Outcome.InvalidCodes, slow.Outcome.InvalidCodes);
  ASSERT_EQ(fast.Out, slow.Out);
}

TEST(GIFLZW, AnyInputDecodesLikeTheStraightforwardDecoder) {
  // The oracle is checked first against known indices, because agreement between two decoders
  // proves little if both err in the same way.
  ASSERT_EQ(ReferenceDecode(kSampleLZW, 100, 2).Out, kSampleIndices);
  // Every byte value as the whole input, at every minimum code size, into a small output.
  for (int min = 2; min <= 8; ++min)
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(testing::Message() << min << "/" << b);
      ExpectLikeTheReference(Bytes(3, uint8_t(b)), 8, min);
    }
  // Random streams: long enough to fill the table and pass 12-bit codes, into outputs from one
  // byte to far more than the data can make.
  uint32_t seed = 12345;
  // A linear congruential generator on 32-bit unsigned values, where wrapping on overflow is
  // defined. With the fixed seed every run makes the same 300 streams, so a stream number from a
  // failure message can be run again. Adding or moving a draw changes all the streams after it.
  const auto random = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 300; ++i) {
    Bytes in(1 + random() % 6000);
    // Mostly small values keep the strings long and the table growing.
    for (uint8_t& b : in) b = uint8_t(random() % 4 == 0 ? random() >> 24 : (random() >> 24) & 3);
    const int min = 2 + int(random() % 7);
    const int64_t outSize = 1 + int64_t(random() % 40000);
    SCOPED_TRACE(testing::Message() << "stream " << i);
    ExpectLikeTheReference(in, outSize, min);
  }
}

// ================================================================ rows and colours

TEST(GIFRows, InterlacedPassesVisitEveryRowOnce) {
  // The callback gets the row and the step of its pass. For height 10 the passes start at rows 0,
  // 4, 2 and 1 with steps 8, 8, 4 and 2, so the second pass holds row 4 alone.
  std::vector<std::pair<int32_t, int32_t>> order;
  ForEachGIFRow(10, true, [&](int32_t y, int32_t step) { order.emplace_back(y, step); });
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 8}, {8, 8}, {4, 8}, {2, 4}, {6, 4},
                                                             {1, 2}, {3, 2}, {5, 2}, {7, 2}, {9, 2}};
  EXPECT_EQ(order, expected);
  // Small heights leave passes empty: at height 1 only row 0 exists, and at height 3 the pass
  // starting at row 4 has nothing to do. A pass that ignored this would index past the end of
  // seen.
  for (int32_t h : {1, 2, 3, 4, 5, 7, 8, 9, 17}) {
    std::vector<int> seen(size_t(h), 0);
    ForEachGIFRow(h, true, [&](int32_t y, int32_t) { ++seen[size_t(y)]; });
    EXPECT_EQ(seen, std::vector<int>(size_t(h), 1)) << h;
  }
  order.clear();
  ForEachGIFRow(3, false, [&](int32_t y, int32_t step) { order.emplace_back(y, step); });
  EXPECT_EQ(order, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}, {2, 1}}));
}

// What an index past the palette gives depends on the frame. Without interlacing it is
// transparent; interlaced with a global palette it is the last palette colour, so 200 after b
// still gives d; interlaced with a local palette it is the previous colour, or transparent when
// there is none yet. The transparent index then clears the alpha of whatever colour was found and
// keeps its red, green and blue.
TEST(GIFRows, IndexToColourTable) {
  TKQColorList palette;
  const TKQColor a = TKQColor::Create(10, 20, 30), b = TKQColor::Create(40, 50, 60), c = TKQColor::Create(70, 80, 90),
                 d = TKQColor::Create(1, 2, 3);
  for (TKQColor col : {a, b, c, d}) palette.Add(col);
  const TKQColor fill = TKQColor::Create(9, 9, 9, 128);
  // Keeps the colour and drops only the alpha. The values go in as blue, green, red here, while
  // TKQColor::Create takes red first.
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
    // The row starts as magenta, which no case expects, so a pixel that Convert leaves untouched
    // shows as a mismatch. Width comes from the expected row and Count says how many indices are
    // valid; the pixels between Count and width must get the fill colour.
    std::vector<TKQColor> row(size_t(width), TKQColor::Create(255, 0, 255));
    conv.Convert(t.Indices.data(), t.Count, width, row.data());
    EXPECT_EQ(row, t.Expected) << t.Name;
  }
}

// The converter keeps the previous colour between calls. The second row starts with 5, past the
// two-colour palette, and must take (2, 2, 2), the last colour of the first row. Rows of one frame
// therefore have to go through the same converter in order.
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

// ================================================================ reader

// ---------------------------------------------------------------- fixtures

void PutU16(Bytes& b, uint32_t v) {
  // GIF stores 16-bit fields with the low byte first. Values above 65535 lose their upper bits in
  // the cast.
  uint8_t t[2];
  StoreLE16(t, uint16_t(v));
  b.insert(b.end(), t, t + 2);
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Sub-blocks of at most 255 bytes, then the size-0 terminator.
Bytes SubBlocks(const Bytes& data, bool terminator = true) {
  // 300 bytes become a block of 255 and one of 45. Empty data gives the terminator alone, which is
  // how a test writes an image with no LZW data at all. Data of exactly 255 bytes gets no extra
  // empty block besides the terminator.
  Bytes out;
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(i + n));
  }
  if (terminator) out.push_back(0);
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Colour i of a test palette: distinct for every index.
TKQColor PaletteColour(int i) { return TKQColor::Create(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3 + 1)); }
// Red equals the index, so up to 256 entries stay distinct even where the blue value wraps around.
std::vector<TKQColor> TestPalette(int n) {
  std::vector<TKQColor> p;
  for (int i = 0; i < n; ++i) p.push_back(PaletteColour(i));
  return p;
}

// A colour table's packed size code: the smallest table of 2^(code+1) entries holding n colours.
uint8_t SizeCode(size_t n) {
  // 3 or 4 colours give code 1 and 16 give code 3. The field in the file has three bits, so a
  // table may hold at most 256 colours (code 7); one more would give code 8 and spill into the
  // neighbouring flag bits.
  uint8_t code = 0;
  while ((size_t(2) << code) < n) ++code;
  return code;
}

// Builds GIF files byte by byte: header and logical screen first, then blocks in call order.
class GIFBuilder {
public:
  GIFBuilder(uint16_t width, uint16_t height, const std::vector<TKQColor>& global = {}, uint8_t background = 0,
             const std::string& signature = "GIF89a") {
    FBytes = Text(signature);
    PutU16(FBytes, width);
    PutU16(FBytes, height);
    // Bit 7 announces a global table and the low three bits carry its size code, so 16 colours
    // give 0xF3. Without a table the byte is 0 and no table bytes may follow. Signature, screen
    // size and the three single bytes make 13 bytes when the signature has its usual six
    // characters.
    FBytes.push_back(global.empty() ? 0 : uint8_t(0x80 | 0x70 | SizeCode(global.size())));
    FBytes.push_back(background);
    FBytes.push_back(0);
    if (!global.empty()) Table(global);
  }

  // The packed byte holds the disposal from bit 2 up and the transparency flag in bit 0, so
  // disposal 2 with transparency gives 9. The index is written even when the flag is off. The
  // delay is in hundredths of a second, while the reader's layers give ten times that number.
  GIFBuilder& GraphicControl(uint8_t disposal, bool transparent, uint8_t index, uint16_t delay) {
    Append(FBytes, {0x21, 0xF9, 4, uint8_t(disposal << 2 | (transparent ? 1 : 0))});
    PutU16(FBytes, delay);
    Append(FBytes, {index, 0});
    return *this;
  }
  GIFBuilder& Extension(uint8_t label, const Bytes& data) {
    Append(FBytes, {0x21, label});
    Append(FBytes, SubBlocks(data));
    return *this;
  }
  GIFBuilder& Comment(const std::string& text) { return Extension(0xFE, Text(text)); }
  // A plain text block starts with a fixed sub-block of 12 bytes for its grid and colours. The
  // text follows in sub-blocks of its own, so a reader has to treat the first sub-block apart from
  // the rest.
  GIFBuilder& PlainText(const std::string& text) {
    Append(FBytes, {0x21, 0x01, 12});
    Append(FBytes, Bytes(12, 1));
    Append(FBytes, SubBlocks(Text(text)));
    return *this;
  }
  GIFBuilder& Netscape() {
    Append(FBytes, {0x21, 0xFF, 11});
    Append(FBytes, Text("NETSCAPE2.0"));
    Append(FBytes, {3, 1, 0, 0, 0});
    return *this;
  }

  // Describes one image block. The setters return a reference to the same object, so a chain that
  // starts from the temporary of F must be passed to Image or copied within the same statement; a
  // reference kept longer would dangle.
  struct Frame {
    uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
    Bytes Indices;
    std::vector<TKQColor> LocalTable;
    bool IsInterlaced = false;
    int MinCodeSize = 8;
    // The LZW data as is, instead of the literal coding of Indices.
    const Bytes* LZW = nullptr;

    Frame& At(uint16_t left, uint16_t top) {
      Left = left;
      Top = top;
      return *this;
    }
    Frame& Local(const std::vector<TKQColor>& table) {
      LocalTable = table;
      return *this;
    }
    Frame& Interlaced() {
      IsInterlaced = true;
      return *this;
    }
    Frame& Min(int minCodeSize) {
      MinCodeSize = minCodeSize;
      return *this;
    }
    // Only the pointer is kept. The bytes must stay alive until Image has copied them into the
    // file.
    Frame& Data(const Bytes* data) {
      LZW = data;
      return *this;
    }
  };
  static Frame F(uint16_t width, uint16_t height, Bytes indices = {}) {
    Frame f;
    f.Width = width;
    f.Height = height;
    f.Indices = std::move(indices);
    return f;
  }
  // Writes the fields without checking them, so that tests can ask for frames outside the screen,
  // with size 0 or with more or less data than their size needs. Left, top, width and height come
  // first, then the flags, the local table, the code size and the data.
  GIFBuilder& Image(const Frame& f) {
    FBytes.push_back(0x2C);
    PutU16(FBytes, f.Left);
    PutU16(FBytes, f.Top);
    PutU16(FBytes, f.Width);
    PutU16(FBytes, f.Height);
    FBytes.push_back(uint8_t((f.LocalTable.empty() ? 0 : 0x80 | SizeCode(f.LocalTable.size())) |
                             (f.IsInterlaced ? 0x40 : 0)));
    if (!f.LocalTable.empty()) Table(f.LocalTable);
    // The code size goes into the file as given, even when it is out of range, while the literal
    // data below is coded at the clamped size. This is the pairing a reader that clamps the size
    // has to decode.
    FBytes.push_back(uint8_t(f.MinCodeSize));
    Append(FBytes, SubBlocks(f.LZW ? *f.LZW : LiteralLZW(f.Indices, std::clamp(f.MinCodeSize, 2, 8))));
    return *this;
  }
  GIFBuilder& Raw(const Bytes& b) {
    Append(FBytes, b);
    return *this;
  }
  GIFBuilder& Trailer() { return Raw({0x3B}); }
  // Returns a copy, so it also works at the end of a chain on a temporary builder and can be
  // called midway. The truncation test uses that to learn the offset of the first image. The
  // trailer is there only if Trailer was called.
  Bytes Build() const { return FBytes; }

private:
  void Table(const std::vector<TKQColor>& colours) {
    // The size code can only express powers of two, so the table is filled up with black: 3
    // colours are written as 4 entries. If the entries did not match the code, the reader would
    // take the following blocks for colours or the reverse.
    const size_t n = size_t(2) << SizeCode(colours.size());
    for (size_t i = 0; i < n; ++i) {
      const TKQColor c = i < colours.size() ? colours[i] : TKQColor::Create(0, 0, 0);
      Append(FBytes, {c.Red, c.Green, c.Blue});
    }
  }

  Bytes FBytes;
};

std::unique_ptr<TKQBitmapGIFImage> Load(const Bytes& bytes) { return LoadReaderFromBytes<TKQBitmapGIFImage>(bytes); }

std::vector<TKQColor> Pixels(const TKQCustomBitmap& b) {
  std::vector<TKQColor> out;
  for (int32_t y = 0; y < b.Height(); ++y) out.insert(out.end(), b.GetScanLine(y), b.GetScanLine(y) + b.Width());
  return out;
}
// The expected pixels for plain, non-interlaced frames: an index past the palette becomes
// clrTransparent, as it does in the row converter without interlacing.
std::vector<TKQColor> Colours(const Bytes& indices, const std::vector<TKQColor>& palette) {
  std::vector<TKQColor> out;
  for (uint8_t i : indices) out.push_back(i < palette.size() ? palette[i] : clrTransparent);
  return out;
}

// Each colour depends on its index alone, so kPal4 holds the same colours as the first four
// entries of kPal16.
const std::vector<TKQColor> kPal4 = TestPalette(4);
const std::vector<TKQColor> kPal16 = TestPalette(16);

// ---------------------------------------------------------------- header

// The description itself: ReaderDescriptions_test.cpp.
TEST(GIFReader, RegisteredForItsExtension) {
  // The name has its extension in capitals, so the lookup must ignore case. Addresses are compared
  // because the class object itself identifies the reader.
  EXPECT_EQ(&GetImageFileFormats().FindFromFileName("anim.GIF"), &TKQBitmapGIFImage::ClassType());
}

// The three letters of the signature are taken in any case and shown in capitals in the message,
// but the version is exact: "89A" is refused. The signature is checked before the version, so
// "PNG89a" is reported for its letters. A file that loads although an error was expected fails on
// the version comparison, since no version equals one of the messages.
TEST(GIFReader, SignatureVersionAndScreen) {
  const struct {
    std::string Signature;
    uint16_t Width, Height;
    std::string Version; // expected version, or the message raised
    bool General;        // a general exception, not one of the library's
  } cases[] = {
      {"GIF89a", 3, 2, "89a", false},
      {"GIF87a", 3, 2, "87a", false},
      {"gif89a", 3, 2, "89a", false},
      {"GiF87a", 3, 2, "87a", false},
      {"GIF90a", 3, 2, "Version inconnue", true},
      {"GIF89A", 3, 2, "Version inconnue", true},
      {"PNG89a", 3, 2, "Signature invalide : PNG", true},
      {"gix89a", 3, 2, "Signature invalide : GIX", true},
      {"GIF89a", 0, 5,
       "En-tête du fichier : \r\nau format : GIF - Graphic Interchange Format. Invalide.\r\n"
       "Dimension de l'image Invalides : 0x5",
       false},
      {"GIF89a", 7, 0, "Dimension de l'image Invalides : 7x0", false},
  };
  for (const auto& c : cases) {
    const Bytes file = GIFBuilder(c.Width, c.Height, kPal4, 0, c.Signature)
                           .Image(GIFBuilder::F(1, 1, {1}))
                           .Trailer()
                           .Build();
    try {
      const auto r = Load(file);
      EXPECT_EQ(r->DataFormatDesc().Version(), c.Version) << c.Signature;
      EXPECT_EQ(r->Width(), c.Width);
      EXPECT_EQ(r->Height(), c.Height);
    } catch (const EInvalidImageHeader& e) {
      EXPECT_FALSE(c.General) << c.Signature;
      EXPECT_NE(e.Message().find(c.Version), std::string::npos) << e.Message();
    } catch (const EKQBaseException& e) {
      ADD_FAILURE() << c.Signature << ": " << e.Message();
    } catch (const Exception& e) {
      EXPECT_TRUE(c.General) << c.Signature;
      EXPECT_EQ(e.Message(), c.Version);
    }
  }
  // Files too short for a header.
  for (const std::string& s : {std::string(""), std::string("GI"), std::string("GIF8")}) {
    const Bytes file = Text(s);
    try {
      Load(file);
      ADD_FAILURE() << s;
    } catch (const EKQBaseException& e) {
      ADD_FAILURE() << s << ": " << e.Message();
    } catch (const Exception& e) {
      // With fewer than three bytes the signature itself fails and the message repeats what was
      // read, such as "GI". "GIF8" passes the signature and then fails on its incomplete version.
      EXPECT_EQ(e.Message(), s.size() < 3 ? "Signature invalide : " + s : std::string("Version inconnue"));
    }
  }
}

// ---------------------------------------------------------------- frames

TEST(GIFReader, StillPicture) {
  // A file without a graphic control gives the default values: delay 100, dmNone and no alpha. The
  // same pixels must be found both in the layer and in the reader's own bitmap, as the frame
  // covers the whole screen.
  const Bytes indices = {0, 1, 2, 3, 3, 2};
  const auto r = Load(GIFBuilder(3, 2, kPal4).Image(GIFBuilder::F(3, 2, indices)).Trailer().Build());
  EXPECT_EQ(r->Width(), 3);
  EXPECT_EQ(r->Height(), 2);
  EXPECT_EQ(Pixels(*r), Colours(indices, kPal4));
  ASSERT_EQ(r->Layers().Count(), 1);
  EXPECT_EQ(r->ImageDescription().FrameCount(), 1);
  EXPECT_EQ(r->ImageDescription().BitsPerPixel(), 8);
  const TKQBitmapLayerItem& f = *r->Layers().GetItem(0);
  EXPECT_EQ(Pixels(f.Bitmap()), Colours(indices, kPal4));
  EXPECT_EQ(f.Left(), 0);
  EXPECT_EQ(f.Top(), 0);
  EXPECT_EQ(f.Delay(), 100);
  EXPECT_EQ(f.Disposal(), dmNone);
  EXPECT_FALSE(f.Failed());
  EXPECT_FALSE(f.Bitmap().ImageDescription().HasAlpha());
  EXPECT_FALSE(f.Bitmap().ImageDescription().Interlaced());
  EXPECT_TRUE(r->LoadErrors().empty());
}

TEST(GIFReader, GraphicControlStaysInForceAcrossFrames) {
  // Frame i: its graphic control (or none) and what its layer gets.
  const struct {
    bool Control;
    uint8_t Disposal;
    bool Transparent;
    uint8_t Index;
    uint16_t Delay;
    int32_t LayerDelay;
    uint8_t LayerDisposal;
    bool HasAlpha;
  } frames[] = {
      {true, 2, true, 1, 0, 100, dmErase, true},   // delay 0 gives 100
      {false, 0, false, 0, 0, 100, dmErase, true}, // no control: the previous one still holds
      {true, 1, false, 1, 7, 70, dmKeep, false},   // clears the flag
      {true, 5, true, 2, 3, 30, dmNone, true},     // code 5 leaves the new item's 0
      {true, 3, true, 0, 65535, 655350, dmRestore, true},
  };
  GIFBuilder b(2, 1, kPal4);
  for (const auto& f : frames) {
    if (f.Control) b.GraphicControl(f.Disposal, f.Transparent, f.Index, f.Delay);
    b.Image(GIFBuilder::F(2, 1, {0, 1}));
  }
  const auto r = Load(b.Trailer().Build());
  ASSERT_EQ(r->Layers().Count(), int32_t(std::size(frames)));
  EXPECT_EQ(r->ImageDescription().FrameCount(), int32_t(std::size(frames)));
  // Follows the index in force as the reader has to: a frame without its own control keeps the
  // index of the frame before. The second frame thus still has index 1 transparent.
  uint8_t index = 0;
  for (size_t i = 0; i < std::size(frames); ++i) {
    const auto& f = frames[i];
    if (f.Control) index = f.Index;
    const TKQBitmapLayerItem& item = *r->Layers().GetItem(int32_t(i));
    EXPECT_EQ(item.Delay(), f.LayerDelay) << i;
    EXPECT_EQ(item.Disposal(), f.LayerDisposal) << i;
    EXPECT_EQ(item.Bitmap().ImageDescription().HasAlpha(), f.HasAlpha) << i;
    std::vector<TKQColor> expected = {kPal4[0], kPal4[1]};
    // The colour stays and only its alpha goes to 0. The fourth frame makes index 2 transparent,
    // which none of its pixels use, so the layer reports alpha while both pixels stay opaque.
    if (f.HasAlpha && index < 2) expected[index].Alpha = 0;
    EXPECT_EQ(Pixels(item.Bitmap()), expected) << i;
    EXPECT_EQ(item.Bitmap().ImageDescription().TransparentColor(), f.HasAlpha ? kPal4[index] : clrTransparent) << i;
  }
}

// Pixel 0 of each frame carries the transparent index and must have alpha 0 even when that index
// lies past the table and no colour can be named. Without a global table the background is
// clrTransparent whatever the background byte says. For 16 colours, 15 is the last valid
// background and 16 the first one past the table.
TEST(GIFReader, TransparentColourAndBackground) {
  const struct {
    const char* Name;
    bool Global;
    bool Local;
    uint8_t Background;
    uint8_t Index;
    TKQColor ExpectedTransparent;
    TKQColor ExpectedBackground;
  } cases[] = {
      {"from the global table", true, false, 15, 3, kPal16[3], kPal16[15]},
      {"global wins over local", true, true, 2, 3, kPal16[3], kPal16[2]},
      {"from the local table", false, true, 0, 2, kPal4[2], clrTransparent},
      // An index past the table is common: the load goes on.
      {"index past the global table", true, false, 16, 200, clrTransparent, clrTransparent},
      {"index past the local table", false, true, 0, 9, clrTransparent, clrTransparent},
  };
  for (const auto& c : cases) {
    GIFBuilder b(3, 1, c.Global ? kPal16 : std::vector<TKQColor>{}, c.Background);
    b.GraphicControl(0, true, c.Index, 0);
    GIFBuilder::Frame f = GIFBuilder::F(3, 1, {c.Index, 1, 3});
    if (c.Local) f.Local(kPal4);
    const auto r = Load(b.Image(f).Trailer().Build());
    const TKQBitmapLayerItem& item = *r->Layers().GetItem(0);
    EXPECT_EQ(item.Bitmap().ImageDescription().TransparentColor(), c.ExpectedTransparent) << c.Name;
    EXPECT_EQ(r->Layers().BackgroundColor(), c.ExpectedBackground) << c.Name;
    EXPECT_EQ(item.Bitmap().GetPixel(0, 0).Alpha, 0) << c.Name;
    EXPECT_EQ(item.Bitmap().GetPixel(1, 0).Alpha, 255) << c.Name;
    EXPECT_TRUE(r->LoadErrors().empty()) << c.Name;
  }
}

TEST(GIFReader, InterlacedRowsLandInTheirPlaces) {
  // Data row k holds the index k in every column; the passes put it on row 0, 8, 4, 2, 6, 1, 3...
  const int rowsInDataOrder[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  const std::vector<TKQColor> palette = TestPalette(16);
  Bytes indices;
  // Row k holds k, k + 1 and k + 2, at most 11, so every index lies inside the 16-colour palette.
  // Neighbouring columns differ, which also reveals a shift within a row.
  for (int k = 0; k < 10; ++k)
    for (int x = 0; x < 3; ++x) indices.push_back(uint8_t(k + x));
  const auto r = Load(
      GIFBuilder(3, 10, palette).Image(GIFBuilder::F(3, 10, indices).Interlaced()).Trailer().Build());
  const TKQCustomBitmap& f = r->Layers().GetItem(0)->Bitmap();
  for (int k = 0; k < 10; ++k)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(f.GetPixel(x, rowsInDataOrder[k]), palette[size_t(k + x)]) << k << " " << x;
  EXPECT_TRUE(f.ImageDescription().Interlaced());
}

// In the third frame, index 7 lies past a table the frame did not bring itself, so the interlaced
// rule for a global table applies and gives the last colour, local[1]. The second frame has the
// same data without interlacing and gets a transparent pixel.
TEST(GIFReader, PalettesFramesUse) {
  const std::vector<TKQColor> local = {TKQColor::Create(9, 8, 7), TKQColor::Create(6, 5, 4)};
  // No global table: the second frame has no table and uses the first one's.
  const auto r = Load(GIFBuilder(2, 1)
                          .Image(GIFBuilder::F(2, 1, {1, 0}).Local(local))
                          .Image(GIFBuilder::F(2, 1, {0, 7}))
                          .Image(GIFBuilder::F(2, 1, {0, 7}).Interlaced())
                          .Trailer()
                          .Build());
  ASSERT_EQ(r->Layers().Count(), 3);
  EXPECT_EQ(Pixels(r->Layers().GetItem(0)->Bitmap()), (std::vector<TKQColor>{local[1], local[0]}));
  EXPECT_EQ(Pixels(r->Layers().GetItem(1)->Bitmap()), (std::vector<TKQColor>{local[0], clrTransparent}));
  EXPECT_EQ(Pixels(r->Layers().GetItem(2)->Bitmap()), (std::vector<TKQColor>{local[0], local[1]}));

  // No table at all: the frame is abandoned, and the next one takes its item.
  const auto none = Load(GIFBuilder(2, 1)
                             .Image(GIFBuilder::F(2, 1, {1, 0}))
                             .Image(GIFBuilder::F(2, 1, {1, 0}).Local(local))
                             .Trailer()
                             .Build());
  EXPECT_EQ(none->LoadErrors(), std::vector<std::string>{"Erreur aucune palette de couleur disponible pour cette image !"});
  ASSERT_EQ(none->Layers().Count(), 1);
  EXPECT_EQ(Pixels(none->Layers().GetItem(0)->Bitmap()), (std::vector<TKQColor>{local[1], local[0]}));
  EXPECT_FALSE(none->Layers().GetItem(0)->Failed());
}

// The frame's pixels land at x 1 and 2 of rows 2 and 3, so the first one is pixel 2 * 5 + 1 = 11
// of the screen. The second frame would cover the top row, but it exists only as a layer and must
// leave no trace in the composed picture.
TEST(GIFReader, FramesAsLayersAndTheFirstOneComposed) {
  // Screen 5 x 4; the first frame 2 x 2 at (1, 2), the second one 3 x 1 at (2, 0).
  const auto r = Load(GIFBuilder(5, 4, kPal4, 3)
                          .GraphicControl(1, false, 0, 4)
                          .Image(GIFBuilder::F(2, 2, {0, 1, 2, 3}).At(1, 2))
                          .GraphicControl(2, false, 0, 9)
                          .Image(GIFBuilder::F(3, 1, {3, 3, 3}).At(2, 0))
                          .Trailer()
                          .Build());
  ASSERT_EQ(r->Layers().Count(), 2);
  const TKQBitmapLayerItem& a = *r->Layers().GetItem(0);
  const TKQBitmapLayerItem& b = *r->Layers().GetItem(1);
  EXPECT_EQ(std::make_tuple(a.Left(), a.Top(), a.Bitmap().Width(), a.Bitmap().Height(), a.Delay()),
            std::make_tuple(1, 2, 2, 2, 40));
  EXPECT_EQ(std::make_tuple(b.Left(), b.Top(), b.Bitmap().Width(), b.Bitmap().Height(), b.Delay()),
            std::make_tuple(2, 0, 3, 1, 90));
  EXPECT_EQ(Pixels(b.Bitmap()), Colours({3, 3, 3}, kPal4));
  // The reader's pixels: the first frame at its place, nothing elsewhere.
  const TKQColor o = clrTransparent;
  EXPECT_EQ(Pixels(*r), (std::vector<TKQColor>{o, o, o, o, o, o, o, o, o, o, o, kPal4[0], kPal4[1], o, o, o,
                                                kPal4[2], kPal4[3], o, o}));

  // The load of a bitmap: the same over the background colour.
  TTestTempDir dir;
  const std::string path = dir.File("two.gif");
  const Bytes file = GIFBuilder(4, 2, kPal4, 3)
                         .Image(GIFBuilder::F(2, 1, {0, 1}).At(2, 1))
                         .Trailer()
                         .Build();
  TTestTempDir::WriteFile(path, std::string(file.begin(), file.end()));
  TKQBitmap bitmap;
  bitmap.LoadFromFile(path);
  // The background byte of this file is 3, and TKQBitmap shows that colour where the reader itself
  // has transparent pixels. The frame at (2, 1) covers the last two of the eight pixels.
  const TKQColor g = kPal4[3];
  EXPECT_EQ(Pixels(bitmap), (std::vector<TKQColor>{g, g, g, g, g, g, kPal4[0], kPal4[1]}));
  EXPECT_EQ(bitmap.Layers().Count(), 1);
}

// The size of a layer is limited to the screen, but not its position: 4 x 3 at (2, 1) keeps its
// full size and the offset stored in the file, and only the composition cuts off what lies
// outside.
TEST(GIFReader, FramesOutsideTheScreen) {
  const struct {
    const char* Name;
    uint16_t Left, Top, Width, Height;
    int32_t LayerWidth, LayerHeight;
  } cases[] = {
      {"size 0 widens to the screen", 0, 0, 0, 3, 4, 3},
      {"larger than the screen is cut", 0, 0, 9, 7, 4, 3},
      {"partly outside", 2, 1, 4, 3, 4, 3},
      {"far outside", 65535, 65535, 2, 2, 2, 2},
      {"cut and outside", 3, 2, 65535, 65535, 4, 3},
  };
  for (const auto& c : cases) {
    // The product is computed in 64 bits because 65535 x 65535 does not fit in 32. At most 300
    // indices are written, which keeps the file small; they all have the same value, so the check
    // needs only one colour.
    const int64_t n = int64_t(c.Width == 0 || c.Height == 0 ? 12 : int64_t(c.Width) * c.Height);
    Bytes indices(size_t(std::min<int64_t>(n, 300)), 2);
    const auto r = Load(
        GIFBuilder(4, 3, kPal4)
            .Image(GIFBuilder::F(c.Width, c.Height, indices).At(c.Left, c.Top))
            .Trailer()
            .Build());
    const TKQBitmapLayerItem& f = *r->Layers().GetItem(0);
    EXPECT_EQ(f.Bitmap().Width(), c.LayerWidth) << c.Name;
    EXPECT_EQ(f.Bitmap().Height(), c.LayerHeight) << c.Name;
    EXPECT_EQ(f.Left(), c.Left) << c.Name;
    EXPECT_EQ(f.Top(), c.Top) << c.Name;
    // The composition draws only what lies on the screen.
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        const bool inside = x >= c.Left && y >= c.Top && x < c.Left + c.LayerWidth && y < c.Top + c.LayerHeight;
        EXPECT_EQ(r->GetPixel(x, y), inside ? kPal4[2] : clrTransparent) << c.Name << " " << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------- extensions and blocks

TEST(GIFReader, CommentsAndPlainTextGoToTheFirstLayer) {
  // Every sub-block becomes one comment entry, and the terminator adds an empty one, so 300
  // characters give entries of 255, 45 and 0. The Netscape block adds none. Entries from before
  // the first image and from after it all end up on layer 0.
  const std::string longText(300, 'x');
  const auto r = Load(GIFBuilder(1, 1, kPal4)
                          .Netscape()
                          .Comment("first")
                          .Image(GIFBuilder::F(1, 1, {1}))
                          .PlainText("shown")
                          .Comment(longText)
                          .Extension(0x02, {',', ';', 0x21, 0xFE}) // a kind not read: passed over whole
                          .Image(GIFBuilder::F(1, 1, {2}))
                          .Trailer()
                          .Build());
  ASSERT_EQ(r->Layers().Count(), 2);
  const std::vector<std::string> expected = {"first", "", "shown", "", longText.substr(0, 255), longText.substr(255), ""};
  EXPECT_EQ(r->Layers().GetItem(0)->Comments(), expected);
  EXPECT_TRUE(r->Layers().GetItem(1)->Comments().empty());
  EXPECT_EQ(r->Layers().GetItem(1)->Bitmap().GetPixel(0, 0), kPal4[2]);
}

// The bytes go between two frames, so a wrong step either loses the second frame or turns it into
// something else; both its count and its colour are checked. In the "zeros" case, 'Z' has to be
// dropped with the zeros: read as an unknown block, it would swallow the start of the next image
// up to that image's first zero byte.
TEST(GIFReader, BlockLoopPassesOverStrayBytes) {
  const GIFBuilder::Frame one = GIFBuilder::F(1, 1, {1});
  const GIFBuilder::Frame two = GIFBuilder::F(1, 1, {2});
  const struct {
    const char* Name;
    Bytes Between;
    int32_t Frames;
  } cases[] = {
      {"nothing", {}, 2},
      // Zero bytes and the byte after them.
      {"zeros", {0, 0, 0, 'Z'}, 2},
      // An unknown block: up to and including the next zero byte.
      {"unknown block", {'Q', 1, 2, 3, 0}, 2},
      // After an extension: stray bytes, zeros, repeated introducers, an extension of a kind not
      // read (passed over with its sub-blocks).
      {"after an extension", {0x21, 0xFE, 1, 'c', 0, 0x42, 0x43, 0, 0x21, 0x21, 0x44, 2, ',', ',', 0}, 2},
      // The trailer ends the loop, also right after an extension.
      {"trailer", {0x3B}, 1},
      {"trailer after an extension", {0x21, 0xFE, 1, 'c', 0, 0x3B}, 1},
  };
  for (const auto& c : cases) {
    const auto r = Load(GIFBuilder(1, 1, kPal4).Image(one).Raw(c.Between).Image(two).Trailer().Build());
    EXPECT_EQ(r->Layers().Count(), c.Frames) << c.Name;
    EXPECT_EQ(r->Layers().GetItem(c.Frames - 1)->Bitmap().GetPixel(0, 0), c.Frames == 2 ? kPal4[2] : kPal4[1])
        << c.Name;
  }
}

// ---------------------------------------------------------------- decoding problems

TEST(GIFReader, DecodingProblemsGoToLoadErrors) {
  const Bytes good = LiteralLZW({1, 2}, 2);
  LZWCodeWriter badWriter(2);
  // Both bad codes are 3 bits wide because each one restarts the widths. The codes around them
  // still decode to 1 and 2, so the frame gets all its pixels and is marked only because of the
  // bad codes.
  badWriter.Code(badWriter.Clear()).Code(1).Bad(7).Bad(7).Code(2).Code(badWriter.End());
  const Bytes bad = badWriter.Data();
  const Bytes tooMuch = LiteralLZW({1, 2, 3, 0, 1}, 2);
  // In a frame of two pixels the first code fills one and the string "1 1" needs two more, so the
  // decoder stops inside a string. The literals of tooMuch fill the frame exactly after two codes
  // and leave the rest unread. That is why only the first of these counts as an error.
  LZWCodeWriter longWriter(2);
  longWriter.Code(longWriter.Clear()).Codes({1, 6, 7, 5}); // six indices, the last three in one code
  const Bytes straddling = longWriter.Data();
  const Bytes empty;
  // Clear and the index 3 take 6 bits, and the 2 padding bits are too few for another code.
  // Exactly one pixel is therefore decoded, and the expected second one has the colour of index 0.
  const Bytes shortData = LiteralLZW({3}, 2, false);

  const std::string invalid = "Image #%d : Le décodeur a rencontré une entrée invalide (données corrompues)";
  const std::string tooSmall =
      "Image #%d : Le décodeur n'a pas pu décoder toutes les données car le tampon de sortie est trop petit";
  const std::string noInput = "Image #%d : La taille du tampon d'entrée est invalide ( Taille <= 0)";
  const std::string shortFrame = "Image #%d : les données s'arrêtent après 1 pixels sur 2";
  auto msg = [](const std::string& m, int n) { return Format(m, n); };
  const struct {
    const char* Name;
    std::vector<const Bytes*> Frames; // each a 2 x 1 frame
    std::vector<std::string> Errors;
    // per layer: failure mark, delay, pixels
    std::vector<std::tuple<bool, int32_t, std::vector<TKQColor>>> Layers;
  } cases[] = {
      {"good", {&good}, {}, {{false, 100, {kPal4[1], kPal4[2]}}}},
      // A frame whose data stops early is marked damaged, with a problem.
      {"fewer pixels than the frame", {&shortData}, {msg(shortFrame, 0)}, {{true, 1, {kPal4[3], kPal4[0]}}}},
      {"bad codes: one message, frame marked", {&bad, &good}, {msg(invalid, 0)},
       {{true, 1, {kPal4[1], kPal4[2]}}, {false, 100, {kPal4[1], kPal4[2]}}}},
      {"no data: marked, the next frame takes the item", {&empty, &good}, {msg(noInput, 0)},
       {{false, 100, {kPal4[1], kPal4[2]}}}},
      {"too much data, first frame", {&straddling, &good}, {msg(tooSmall, 0)}, {{false, 100, {kPal4[1], kPal4[2]}}}},
      // Extra codes after the frame is full are not an error.
      {"codes after the frame is full", {&tooMuch}, {}, {{false, 100, {kPal4[1], kPal4[2]}}}},
      // The dropped frame's number goes to the next frame, which replaces the frame before.
      {"too much data, second frame", {&good, &straddling, &shortData}, {msg(tooSmall, 1), msg(shortFrame, 0)},
       {{true, 1, {kPal4[3], kPal4[0]}}, {false, 100, {clrTransparent, clrTransparent}}}},
  };
  for (const auto& c : cases) {
    GIFBuilder b(2, 1, kPal4);
    // An empty vector still counts as given data, since Image tests the pointer and not the size.
    // The frame then holds only the terminator, which leads to the message about the input size.
    for (const Bytes* data : c.Frames) b.Image(GIFBuilder::F(2, 1).Min(2).Data(data));
    const auto r = Load(b.Trailer().Build());
    EXPECT_EQ(r->LoadErrors(), c.Errors) << c.Name;
    ASSERT_EQ(r->Layers().Count(), int32_t(c.Layers.size())) << c.Name;
    for (size_t i = 0; i < c.Layers.size(); ++i) {
      const TKQBitmapLayerItem& item = *r->Layers().GetItem(int32_t(i));
      EXPECT_EQ(item.Failed(), std::get<0>(c.Layers[i])) << c.Name << " " << i;
      EXPECT_EQ(item.Delay(), std::get<1>(c.Layers[i])) << c.Name << " " << i;
      EXPECT_EQ(Pixels(item.Bitmap()), std::get<2>(c.Layers[i])) << c.Name << " " << i;
    }
  }
}

// Each of the three frames has one bad code, so each adds one message, but the handler must run a
// single time with all of them. The numbers in the messages count from 0, so the last frame is #2.
TEST(GIFReader, LoadErrorsAreReportedOnceAtTheEnd) {
  LZWCodeWriter w(2);
  w.Code(w.Clear()).Bad(7).Code(1).Code(w.End());
  const Bytes bad = w.Data();
  GIFBuilder b(1, 1, kPal4);
  for (int i = 0; i < 3; ++i) b.Image(GIFBuilder::F(1, 1).Min(2).Data(&bad));
  const Bytes file = b.Trailer().Build();
  TKQBitmapGIFImage r;
  std::vector<std::pair<int32_t, size_t>> calls;
  r.SetOnLoadError([&](TObject*, int32_t count, const std::vector<std::string>& errors) {
    calls.emplace_back(count, errors.size());
  });
  TMemoryStream stream(file.data(), int64_t(file.size()));
  r.LoadFromStream(stream);
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, size_t>>{{3, 3}}));
  EXPECT_EQ(r.LoadErrors()[2], "Image #2 : Le décodeur a rencontré une entrée invalide (données corrompues)");
}

TEST(GIFReader, ProgressSections) {
  std::vector<std::pair<int, std::string>> events;
  TKQBitmapGIFImage r;
  r.SetOnProgress([&](TObject*, TKQProgressStage stage, uint8_t, bool, const TRect&, const std::string& text, bool&) {
    // Repeated progressRun events with the same text are folded into one, so the expected list
    // does not depend on how often progress is reported within a section. Start and end events are
    // recorded each time.
    if (events.empty() || events.back().second != text || stage != progressRun) events.emplace_back(int(stage), text);
  });
  const Bytes file = GIFBuilder(2, 2, kPal4)
                         .Image(GIFBuilder::F(2, 2, {0, 1, 2, 3}))
                         .Image(GIFBuilder::F(2, 2, {0, 1, 2, 3}).Local(kPal4))
                         .Trailer()
                         .Build();
  TMemoryStream stream(file.data(), int64_t(file.size()));
  r.LoadFromStream(stream);
  // Each section reports its text and then closes with an empty one. The palette section at the
  // top belongs to the global table; only the second image has a table of its own and so gets a
  // second palette section before its decompression.
  const std::vector<std::pair<int, std::string>> expected = {
      {progressStart, ""},
      {progressRun, "Chargement de la palette de couleurs"},
      {progressRun, ""},
      {progressRun, "Décompression des données de l'image #0"},
      {progressRun, ""},
      {progressRun, "Chargement de la palette Locale"},
      {progressRun, ""},
      {progressRun, "Décompression des données de l'image #1"},
      {progressRun, ""},
      {progressEnd, ""},
  };
  EXPECT_EQ(events, expected);
}

// ---------------------------------------------------------------- bad input

TEST(GIFReaderBadInput, MinimumCodeSizeOutsideTwoToEight) {
  // The same clamping as in the decoder test, here with the size byte read from a file. Builder
  // data passed as LZW is coded at the clamped size, so the three pixels only come out right if
  // the reader uses that size as well.
  const struct {
    int Given, Coded;
  } cases[] = {{0, 2}, {1, 2}, {9, 8}, {255, 8}};
  for (const auto& c : cases) {
    const Bytes data = LiteralLZW({3, 0, 2}, c.Coded);
    const auto r = Load(GIFBuilder(3, 1, kPal4).Image(GIFBuilder::F(3, 1).Min(c.Given).Data(&data)).Trailer().Build());
    EXPECT_EQ(Pixels(*r), Colours({3, 0, 2}, kPal4)) << c.Given;
    EXPECT_TRUE(r->LoadErrors().empty()) << c.Given;
  }
}

TEST(GIFReaderBadInput, AFileThatEndsInAnyBlock) {
  // Every prefix past the header loads: the end of the data counts as the trailer. One that ends
  // before the first image descriptor gives the blank screen and says that no image came.
  const std::string longText(600, 'y');
  GIFBuilder builder(3, 2, kPal16, 2);
  builder.Netscape()
      .GraphicControl(2, true, 1, 5)
      .Comment(longText)
      .Raw({0, 0, 'Q', 7, 7})
      .PlainText("abc")
      .Extension(0x33, {1, 2, 3});
  // Taken from the builder before any image is added, so this is the offset of the image
  // introducer byte. A prefix of exactly this length ends just before it and must report the
  // missing image; one byte more contains the introducer and must not.
  const size_t firstImage = builder.Build().size();
  const Bytes file = builder.Image(GIFBuilder::F(3, 2, {1, 2, 3, 4, 5, 6}).Local(kPal4).Interlaced())
                         .Image(GIFBuilder::F(2, 2, Bytes(200, 1)).At(1, 0))
                         .Trailer()
                         .Build();
  const std::string noImage = "aucune image avant la fin du fichier";
  // 13 bytes are the signature and the logical screen, the least a file needs. The first prefixes
  // past that end inside the global colour table, which must not raise an exception either.
  for (size_t n = 13; n <= file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(n));
    // Exceptions are caught for each length, so one failing prefix does not hide the others.
    try {
      const auto r = Load(cut);
      EXPECT_GE(r->Layers().Count(), 1) << n;
      EXPECT_EQ(r->Width(), 3) << n;
      const std::vector<std::string>& errors = r->LoadErrors();
      EXPECT_EQ(std::count(errors.begin(), errors.end(), noImage), n <= firstImage ? 1 : 0) << n;
      if (n <= firstImage) {
        EXPECT_EQ(Pixels(*r), std::vector<TKQColor>(6, clrTransparent)) << n;
      }
    } catch (const Exception& e) {
      ADD_FAILURE() << n << ": " << e.Message();
    }
  }
  // A complete file without any image: the trailer alone does not make a picture either.
  EXPECT_EQ(Load(GIFBuilder(3, 2, kPal16).Comment("empty").Trailer().Build())->LoadErrors(),
            std::vector<std::string>{noImage});
}

TEST(GIFReaderBadInput, SubBlockSizesPastTheEnd) {
  // The image data claim 255 bytes where 3 are left.
  Bytes tail = {8};
  tail.push_back(255);
  Append(tail, {0x00, 0x01, 0x02});
  GIFBuilder b(4, 1, kPal4);
  Bytes file = b.Build();
  // An image descriptor written by hand for a 4 x 1 frame at (0, 0) without a local table. The
  // file ends inside the data sub-block, with neither terminator nor trailer.
  Append(file, {0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0});
  Append(file, tail);
  const auto r = Load(file);
  ASSERT_EQ(r->Layers().Count(), 1);
  // 0x000100... as 9-bit codes: clear (256) would be 0x100; these decode a root and stop short.
  EXPECT_EQ(r->Layers().GetItem(0)->Bitmap().Width(), 4);
  // Extensions whose sub-blocks run past the end.
  for (uint8_t label : {0x01, 0xF9, 0xFE, 0xFF, 0x44}) {
    Bytes f = GIFBuilder(1, 1, kPal4).Build();
    Append(f, {0x21, label, 200, 'a', 'b'});
    const auto x = Load(f);
    EXPECT_EQ(x->Layers().Count(), 1) << int(label);
  }
}

TEST(GIFReaderBadInput, BackgroundIndexAtOrPastTheColourCount) {
  // The table has four colours: 3 is the last valid index and 4 the first one past it.
  for (int background : {3, 4, 200, 255}) {
    const auto r = Load(GIFBuilder(1, 1, kPal4, uint8_t(background)).Image(GIFBuilder::F(1, 1, {1})).Trailer().Build());
    EXPECT_EQ(r->Layers().BackgroundColor(), background < 4 ? kPal4[size_t(background)] : clrTransparent) << background;
  }
}

TEST(GIFReaderBadInput, ThousandsOfFrames) {
  // Frames of size 0 widen to the screen: 3000 of them on a 16 x 16 screen.
  const Bytes one = LiteralLZW({1}, 2);
  GIFBuilder b(16, 16, kPal4);
  for (int i = 0; i < 3000; ++i) b.Image(GIFBuilder::F(0, 0).Min(2).Data(&one));
  const Bytes file = b.Trailer().Build();
  const auto r = Load(file);
  EXPECT_EQ(r->Layers().Count(), 3000);
  EXPECT_GE(r->Layers().StorageBytes(), 3000u * 16 * 16 * 4);
  // Past the guarded allocation the load stops with "Out of Memory".
  CeilingGuard ceiling(2u << 20);
  try {
    Load(file);
    ADD_FAILURE() << "loaded";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Out of Memory");
  }
}

// ---------------------------------------------------------------- other decoders

// A picture of the interoperability script, with what ImageMagick and Pillow decode.
struct InteropCase {
  // Holds the lines of one "file" entry in cases.txt. Background stays clrTransparent when its
  // line carries no numbers, and FrameInfo must have an entry for each of the Frames, since the
  // test indexes it by layer number.
  std::string Name;
  int32_t ScreenWidth = 0, ScreenHeight = 0, Frames = 0;
  std::vector<std::string> Comments;
  TKQColor Background = clrTransparent;
  struct Frame {
    int32_t Left, Top, Width, Height, Delay, Disposal;
  };
  std::vector<Frame> FrameInfo;
};

// Turns each pair of digits into one byte. Empty text gives an empty string, a single digit left
// at the end is ignored, and std::stoi throws on text that does not start as a hexadecimal number.
std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads one record per line, with the kind as its first word. The other kinds add to the latest
// "file" entry, so such a line must come first: back() on an empty vector is undefined. A file
// that cannot be opened gives an empty list, which the test rejects by its minimum number of
// cases.
std::vector<InteropCase> ReadCases(const std::string& path) {
  std::vector<InteropCase> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "file") {
      cases.emplace_back();
      l >> cases.back().Name >> cases.back().ScreenWidth >> cases.back().ScreenHeight >> cases.back().Frames;
    } else if (kind == "background") {
      int red = -1, green = 0, blue = 0;
      if (l >> red >> green >> blue)
        cases.back().Background = TKQColor::Create(uint8_t(red), uint8_t(green), uint8_t(blue));
    } else if (kind == "comment") {
      // Comments are written in hexadecimal because they may hold spaces or line ends, which would
      // split the record. An empty comment has nothing after the word; the read then leaves hex
      // empty and an empty entry is added.
      std::string hex;
      l >> hex;
      cases.back().Comments.push_back(HexDecode(hex));
    } else if (kind == "frame") {
      int index;
      InteropCase::Frame f{};
      // The frame number is read only to get past it. Frames are stored in the order of the lines,
      // so the lines must come in frame order.
      l >> index >> f.Left >> f.Top >> f.Width >> f.Height >> f.Delay >> f.Disposal;
      cases.back().FrameInfo.push_back(f);
    }
  }
  return cases;
}

// RGBA bytes against pixels: alpha everywhere, colour where the pixel is not fully transparent
// (the decoders differ in what colour they leave under alpha 0).
void ExpectPixelsMatch(const std::string& rgba, const TKQCustomBitmap& b, int32_t x0, int32_t y0, int32_t w, int32_t h,
                       int32_t stride, int32_t ox, int32_t oy, const std::string& what) {
  // (x0, y0) is the start in the bitmap, (ox, oy) the start in the RGBA data, and stride is the
  // width of that data in pixels. This check must be fatal, as the loops read the data through a
  // raw pointer. It covers the highest read as long as ox + w does not exceed stride.
  ASSERT_GE(rgba.size(), size_t(stride) * size_t(oy + h) * 4) << what;
  int mismatches = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(rgba.data()) + (size_t(oy + y) * size_t(stride) + size_t(ox + x)) * 4;
      const TKQColor ours = b.GetPixel(x0 + x, y0 + y);
      const bool same = ours.Alpha == p[3] && (p[3] == 0 || (ours.Red == p[0] && ours.Green == p[1] && ours.Blue == p[2]));
      // Only the first three differences are printed, so a wholly wrong picture does not flood the
      // log; the full count is reported after the loops.
      if (!same && ++mismatches <= 3)
        ADD_FAILURE() << what << " at " << x << "," << y << ": ours " << int(ours.Red) << " " << int(ours.Green) << " "
                      << int(ours.Blue) << " " << int(ours.Alpha) << ", theirs " << int(p[0]) << " " << int(p[1]) << " "
                      << int(p[2]) << " " << int(p[3]);
    }
  EXPECT_EQ(mismatches, 0) << what;
}

TEST(GIFInterop, FilesOfImageMagickAndPillow) {
  TTestTempDir dir;
  const std::string script = std::string(RELUMINA_SOURCE_DIR) + "/tests/imaging/formats/gif_interop.py";
  const std::string cmd = "/usr/bin/python3 " + script + " " + dir.Path().string() + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, from which the exit code has to be extracted. The shell
  // gives 127 when the interpreter is not found, and 77 is the script's sign that a tool is
  // missing. Other failures reach the assertion below instead of being skipped.
  if (WIFEXITED(rc) && (WEXITSTATUS(rc) == 77 || WEXITSTATUS(rc) == 127))
    GTEST_SKIP() << "ImageMagick or Pillow (/usr/bin/python3) is missing";
  ASSERT_EQ(rc, 0) << cmd;
  const std::vector<InteropCase> cases = ReadCases(dir.File("cases.txt"));
  ASSERT_GE(cases.size(), 10u);

  for (const InteropCase& c : cases) {
    const std::string path = dir.File(c.Name + ".gif");
    TKQBitmapGIFImage r;
    r.LoadFromFile(path);
    EXPECT_TRUE(r.LoadErrors().empty()) << c.Name;
    EXPECT_EQ(r.Width(), c.ScreenWidth) << c.Name;
    EXPECT_EQ(r.Height(), c.ScreenHeight) << c.Name;
    // Fatal, because the loop below uses the count from cases.txt to fetch layers and frame
    // records by index.
    ASSERT_EQ(r.Layers().Count(), c.Frames) << c.Name;
    EXPECT_EQ(r.ImageDescription().FrameCount(), c.Frames) << c.Name;
    EXPECT_EQ(r.Layers().GetItem(0)->Comments(), c.Comments) << c.Name;

    // Each layer: ImageMagick's frame as stored.
    for (int32_t i = 0; i < c.Frames; ++i) {
      const InteropCase::Frame& f = c.FrameInfo[size_t(i)];
      const TKQBitmapLayerItem& item = *r.Layers().GetItem(i);
      const std::string what = c.Name + " frame " + std::to_string(i);
      EXPECT_EQ(item.Left(), f.Left) << what;
      EXPECT_EQ(item.Top(), f.Top) << what;
      ASSERT_EQ(item.Bitmap().Width(), f.Width) << what;
      ASSERT_EQ(item.Bitmap().Height(), f.Height) << what;
      // The script's delays are in hundredths of a second like those in the file, so they are
      // multiplied by 10, and 0 stands for the default of 100.
      EXPECT_EQ(item.Delay(), f.Delay == 0 ? 100 : f.Delay * 10) << what;
      EXPECT_EQ(item.Disposal(), f.Disposal) << what;
      EXPECT_FALSE(item.Failed()) << what;
      const std::string rgba = TTestTempDir::ReadFile(dir.File(c.Name + "." + std::to_string(i) + ".rgba"));
      ExpectPixelsMatch(rgba, item.Bitmap(), 0, 0, f.Width, f.Height, f.Width, 0, 0, what);
    }

    // The reader's pixels: Pillow's first frame where the frame lies, nothing elsewhere. A
    // bitmap's load gives the same over the background colour (where Pillow has its own idea).
    EXPECT_EQ(r.Layers().BackgroundColor(), c.Background) << c.Name;
    TKQBitmap bitmap;
    bitmap.LoadFromFile(path);
    const InteropCase::Frame& f0 = c.FrameInfo[0];
    const std::string first = TTestTempDir::ReadFile(dir.File(c.Name + ".first.rgba"));
    // The RGBA file covers the whole screen, so the frame's offset applies on both sides and the
    // stride is the screen width. In the layer comparison above, the data holds just the frame, so
    // all offsets are 0 and the stride is the frame width.
    ExpectPixelsMatch(first, r, f0.Left, f0.Top, f0.Width, f0.Height, c.ScreenWidth, f0.Left, f0.Top,
                      c.Name + " first frame");
    ExpectPixelsMatch(first, bitmap, f0.Left, f0.Top, f0.Width, f0.Height, c.ScreenWidth, f0.Left, f0.Top,
                      c.Name + " composed");
    for (int32_t y = 0; y < r.Height(); ++y) {
      for (int32_t x = 0; x < r.Width(); ++x) {
        // The frame's own area was compared above. Around it, the reader must be transparent while
        // the loaded bitmap shows the background colour. These checks are fatal, so a wrong
        // background fails once and not for every pixel.
        if (x >= f0.Left && y >= f0.Top && x < f0.Left + f0.Width && y < f0.Top + f0.Height) continue;
        ASSERT_EQ(r.GetPixel(x, y), clrTransparent) << c.Name << " " << x << "," << y;
        ASSERT_EQ(bitmap.GetPixel(x, y), c.Background) << c.Name << " " << x << "," << y;
      }
    }
  }
}


// ---------------------------------------------------------------- floods and limits

TEST(GIFReader, AFloodOfFramesCostsNoSystemCallPerFrame) {
  GIFBuilder b(16, 16, kPal4);
  const Bytes indices(256, 1);
  for (int i = 0; i < 10000; ++i) b.Image(GIFBuilder::F(16, 16, indices).Min(2));
  const Bytes file = b.Trailer().Build();
  // Drops the kept figure first, so that the count does not depend on what earlier tests read. The
  // counter itself may already be above zero, which is why only the difference from before is
  // checked.
  ForgetAvailableMemory();
  const uint64_t before = GuardedAllocationMemoryReads();
  const auto r = Load(file);
  // Four guarded requests per frame: without the kept figure, 40 000 reads of /proc/meminfo.
  EXPECT_LE(GuardedAllocationMemoryReads() - before, 50u);
  EXPECT_EQ(r->Layers().Count(), 10000);
  EXPECT_EQ(r->LoadErrorCount(), 0);
}

TEST(GIFReader, FramesBeyondThePixelLimitAreDroppedWithOneProblem) {
  GIFBuilder b(16, 16, kPal4);
  for (int i = 0; i < 6; ++i) b.Image(GIFBuilder::F(16, 16, Bytes(256, uint8_t(i & 3))).Min(2));
  // The limit applies only inside the lambda: the guard ends before the checks, so they run
  // without it. The limit is 3 * 256 = 768, the number in the expected message. Frames 0 to 2 use
  // it up, and frames 3 to 5 share a single message that names the first one dropped.
  const auto r = [&] {
    const TPixelLimitGuard guard(3 * 256); // room for three 16 x 16 frames in all
    return Load(b.Trailer().Build());
  }();
  ASSERT_EQ(r->Layers().Count(), 3);
  EXPECT_EQ(r->LoadErrors(),
            (std::vector<std::string>{"Image #3 et suivantes ignorées : Les images du fichier dépassent ensemble la "
                                      "limite de 768 pixels (option --max-pixels ou variable RELUMINA_MAX_PIXELS, 0 = "
                                      "sans limite)"}));
  EXPECT_EQ(r->Layers().GetItem(2)->Bitmap().GetPixel(0, 0), kPal4[2]);
  // The first frame is the picture: it is always there.
  EXPECT_EQ(r->GetPixel(0, 0), kPal4[0]);
}

// 8192 x 4096 is 33,554,432 pixels, twice 16 x 1024 x 1024. The length of the comment is rounded
// down to 784 * 255 = 199,920 characters, so all its sub-blocks are full. The frame itself has a
// size byte, one byte of codes and the terminator, and the load must fail with a message that
// names the picture size.
TEST(GIFReader, AFrameOfMoreThan16MegapixelsNeedsDataThatCanCoverIt) {
  // The screen is backed by a long comment; the frame's own data is three bytes.
  GIFBuilder b(8192, 4096, kPal4);
  b.Comment(std::string(200000 / 255 * 255, 'x'));
  const Bytes shortData = LiteralLZW({3}, 2, false);
  b.Image(GIFBuilder::F(8192, 4096).Min(2).Data(&shortData));
  const TLoadFailure f = LoadFailureOf<TKQBitmapGIFImage>(b.Trailer().Build());
  EXPECT_NE(f.Message.find("L'image de 8192 × 4096 pixels ne peut pas être faite des données du fichier"),
            std::string::npos)
      << f.Message;
}

} // namespace
