/*
 * Checks the record that tells how raw pixel data is laid out: size, pixel and colour format, row
 * padding, channel masks and palette. Init derives these from a bit count, the setters change one
 * at a time and recompute the byte size where it depends on them, and ConvertBitFields uses the
 * masks to turn a raw value into a colour. Later cases cover copying with Assign, refused
 * allocations that must leave the description unchanged, and the rule that a real change notifies
 * once, or once per update bracket.
 */
#include "KQRawImageDescription.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "CeilingGuard.h"
#include "KQSystem.h"
#include "platform/Exception.h"

namespace {

using C = TKQBitFieldChannel;

constexpr TKQColor Opaque(uint8_t r, uint8_t g, uint8_t b) { return TKQColor::Create(r, g, b, 255); }

TEST(KQRawImageDescription, ValuesAtCreation) {
  const TKQRawImageDescription d;
  EXPECT_EQ(d.Width(), 1);
  EXPECT_EQ(d.Height(), 1);
  EXPECT_EQ(d.Size(), 4);
  EXPECT_EQ(d.FrameCount(), 0);
  EXPECT_EQ(d.ColorFormat(), 0u);
  EXPECT_EQ(d.PixelFormat(), 8u);
  EXPECT_EQ(d.BytesPerPixel(), 4);
  EXPECT_EQ(d.BitCount(), 32);
  EXPECT_EQ(d.BitsPerPixel(), 32);
  EXPECT_EQ(d.LineEnd(), bleDWordBoundary);
  EXPECT_EQ(d.LineOrder(), bloTopToBottom);
  EXPECT_FALSE(d.HasAlpha());
  EXPECT_FALSE(d.HasPalette());
  EXPECT_EQ(d.PaletteCount(), 0);
  EXPECT_TRUE(d.PaletteEntries().empty());
  // A new description has red in the lowest byte, whereas Init with 32 bits puts blue there (k32
  // below). Code that relies on the masks must therefore not treat the two as equal.
  const TKQBitFields expected{16, {0x000000FF, 0, 8}, {0x0000FF00, 8, 8}, {0x00FF0000, 16, 8}, {0xFF000000, 24, 8}};
  EXPECT_EQ(d.BitFields(), expected);
  EXPECT_EQ(d.TransparentColor(), clrTransparent);
  EXPECT_FALSE(d.Interlaced());
}

TEST(KQRawImageDescription, Init24BitsOn3By2) {
  TKQRawImageDescription d;
  d.Init(3, 2, 24);
  // Size leaves out row padding: 3 × 2 × 3 bytes = 18. GetLineSize includes it, rounding the 9
  // bytes of a row up to 12.
  EXPECT_EQ(d.Size(), 18);
  EXPECT_EQ(d.BytesPerPixel(), 3);
  EXPECT_EQ(d.LineEnd(), bleDWordBoundary);
  EXPECT_EQ(d.GetLineSize(), 12);
  EXPECT_EQ(d.ColorFormat(), cfRGBA);
}

// One expected outcome of Init. Where setsRows or setsFields is false, the case expects the value
// planted before the call, not a default.
struct InitCase {
  int bitCount;
  uint32_t pixelFormat;
  uint8_t significantBits, bitsPerPixel, bytesPerPixel;
  bool setsRows; // LineEnd and LineOrder set (else left as they were)
  TKQBitmapLineEnd lineEnd;
  bool hasAlpha;
  bool setsFields; // BitFields set (else left as they were)
  TKQBitFields fields;
  int64_t size; // on 5 × 4
};

constexpr TKQBitFields kNone{};
// Blue lowest and alpha highest, the order in which a TKQColor lies in memory, so 32-bit data
// converts without moving bytes.
constexpr TKQBitFields k32{16, C::FromSizeShift(8, 16), C::FromSizeShift(8, 8), C::FromSizeShift(8, 0),
                           C::FromSizeShift(8, 24)};

// A bit count between two formats takes the next larger one in the ranges tried here (5 to 8 bits,
// 9 to 15, 17 to 24), while 0, 3, 25, 64 and 255 fall back to 32. Below 8 bits the size is pixels
// divided by pixels per byte, rounded down: 20 pixels of 1 bit give 20 / 8 = 2, not 3.
TEST(KQRawImageDescription, InitByBitCount) {
  const TKQBitFields k1{12, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {0, 0, 0}};
  // Five bits per colour from the top down, which leaves bit 0 for alpha. The leading number is 16
  // in layouts with an alpha mask and 12 in those without.
  const TKQBitFields k15{16, {0xF800, 11, 5}, {0x07C0, 6, 5}, {0x003E, 1, 5}, {0x0001, 0, 1}};
  const TKQBitFields k16{12, {0xF800, 11, 5}, {0x07E0, 5, 6}, {0x001F, 0, 5}, {0, 0, 0}};
  const TKQBitFields k24{12, {0xFF0000, 16, 8}, {0xFF00, 8, 8}, {0xFF, 0, 8}, {0, 0, 0}};
  const InitCase cases[] = {
      {1, 1, 1, 1, 0, true, bleWordBoundary, false, true, k1, 20 / 8},
      {2, 2, 2, 2, 0, false, {}, false, false, kNone, 20 / 4},
      {4, 3, 4, 4, 0, false, {}, false, false, kNone, 20 / 2},
      {5, 4, 8, 8, 1, false, {}, false, false, kNone, 20},
      {8, 4, 8, 8, 1, false, {}, false, false, kNone, 20},
      {9, 6, 15, 16, 2, true, bleWordBoundary, false, true, k15, 40},
      {15, 6, 15, 16, 2, true, bleWordBoundary, false, true, k15, 40},
      {16, 6, 16, 16, 2, true, bleWordBoundary, false, true, k16, 40},
      {17, 7, 24, 24, 3, true, bleDWordBoundary, false, true, k24, 60},
      {24, 7, 24, 24, 3, true, bleDWordBoundary, false, true, k24, 60},
      {48, 9, 48, 48, 6, true, bleDWordBoundary, true, false, kNone, 120},
      {96, 11, 96, 96, 12, true, bleDWordBoundary, true, false, kNone, 240},
      {128, 12, 128, 128, 16, true, bleDWordBoundary, true, false, kNone, 320},
      {32, 8, 32, 32, 4, true, bleDWordBoundary, true, true, k32, 80},
      {0, 8, 32, 32, 4, true, bleDWordBoundary, true, true, k32, 80},
      {3, 8, 32, 32, 4, true, bleDWordBoundary, true, true, k32, 80},
      {25, 8, 32, 32, 4, true, bleDWordBoundary, true, true, k32, 80},
      {64, 8, 32, 32, 4, true, bleDWordBoundary, true, true, k32, 80},
      {255, 8, 32, 32, 4, true, bleDWordBoundary, true, true, k32, 80},
  };
  // Values no layout of Init produces, so a field it leaves alone can be told from one it writes.
  // The line end, line order and alpha flag set below serve the same purpose.
  const TKQBitFields sentinel{7, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  for (const InitCase& c : cases) {
    SCOPED_TRACE("bit count " + std::to_string(c.bitCount));
    TKQRawImageDescription d;
    d.SetLineEnd(bleQWordBoundary);
    d.SetLineOrder(bloBottomToTop);
    d.BitFields() = sentinel;
    d.SetHasAlpha(true);
    d.Init(5, 4, uint8_t(c.bitCount));
    EXPECT_EQ(d.Width(), 5);
    EXPECT_EQ(d.Height(), 4);
    EXPECT_EQ(d.ColorFormat(), cfRGBA);
    EXPECT_EQ(d.PixelFormat(), c.pixelFormat);
    EXPECT_EQ(d.BitCount(), c.significantBits);
    EXPECT_EQ(d.BitsPerPixel(), c.bitsPerPixel);
    EXPECT_EQ(d.BytesPerPixel(), c.bytesPerPixel);
    EXPECT_EQ(d.LineEnd(), c.setsRows ? c.lineEnd : bleQWordBoundary);
    EXPECT_EQ(d.LineOrder(), c.setsRows ? bloTopToBottom : bloBottomToTop);
    // Alpha was switched on before Init, so a false here proves that Init clears the flag and does
    // not merely leave it.
    EXPECT_EQ(d.HasAlpha(), c.hasAlpha);
    EXPECT_EQ(d.BitFields(), c.setsFields ? c.fields : sentinel);
    EXPECT_EQ(d.Size(), c.size);
  }
}

TEST(KQRawImageDescription, Init32BitsStatesTheColourLayout) {
  TKQRawImageDescription d;
  d.Init(2, 2, 32);
  for (const TKQColor c : {TKQColor::Create(1, 2, 3, 4), TKQColor::Create(255, 0, 128, 7), clrTransparent}) {
    uint32_t raw;
    // For red 1, green 2, blue 3 and alpha 4 the value is 0x04010203, which the masks of Init must
    // split back into the same colour.
    std::memcpy(&raw, &c, 4); // the pixel's bytes read as one little-endian value
    EXPECT_EQ(d.ConvertBitFields(raw), c);
  }
}

// Sizes that pass the 64-bit range stop at its nearest end. With INT32_MIN twice at 2 bytes per
// pixel the product is exactly 2^63, one more than the largest value. Init keeps the sign of its
// arguments, so one negative side saturates at the minimum instead.
TEST(KQRawImageDescription, InitSizesSaturateInsteadOfOverflowing) {
  TKQRawImageDescription d;
  d.Init(INT32_MAX, INT32_MAX, 128);
  EXPECT_EQ(d.Size(), std::numeric_limits<int64_t>::max());
  d.Init(INT32_MIN, INT32_MIN, 16);
  EXPECT_EQ(d.Size(), std::numeric_limits<int64_t>::max());
  d.Init(INT32_MIN, INT32_MAX, 24);
  EXPECT_EQ(d.Size(), std::numeric_limits<int64_t>::min());
  d.Init(INT32_MAX, 2, 32);
  d.SetPixelFormat(12); // 128 bits: Height × row bytes would pass 2^63 for a taller picture
  d.SetHeight(INT32_MAX);
  EXPECT_EQ(d.Size(), std::numeric_limits<int64_t>::max());
  // A single row already needs 64 bits: 2147483647 × 16 = 34359738352 bytes.
  EXPECT_EQ(d.GetLineSize(), int64_t(INT32_MAX) * 16);
}

struct ConvertCase {
  int bitCount; // layout given by Init
  uint32_t value;
  TKQColor expected;
};

// Each channel is masked out, shifted down and widened to 8 bits; a layout without an alpha mask
// yields 255. In the 1-bit layout the three colours share bit 0, so the result is black or white
// whatever the higher bits hold.
TEST(KQRawImageDescription, ConvertBitFieldsWithInitLayouts) {
  const ConvertCase cases[] = {
      {24, 0x00FF8000, Opaque(255, 128, 0)},
      // 01111 widened to 01111011; the spare bit 0 is alpha
      {15, 0x7FFF, Opaque(123, 255, 255)},
      {15, 0x7FFE, TKQColor::Create(123, 255, 255, 0)},
      {15, 0xF801, Opaque(255, 0, 0)},
      {16, 0xF800, Opaque(255, 0, 0)},
      {16, 0x07E0, Opaque(0, 255, 0)},
      {16, 0x001F, Opaque(0, 0, 255)},
      {16, 0x8410, Opaque(0x84, 0x82, 0x84)}, // 10000, 100000, 10000
      {16, 0xFFFF0000, Opaque(0, 0, 0)},      // bits above the masks are ignored
      {1, 1, Opaque(255, 255, 255)},
      {1, 0xFFFFFFFE, Opaque(0, 0, 0)},
      {32, 0x80FF4000, TKQColor::Create(255, 64, 0, 128)},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bitCount << " bits, value 0x" << std::hex << c.value);
    TKQRawImageDescription d;
    d.Init(1, 1, uint8_t(c.bitCount));
    EXPECT_EQ(d.ConvertBitFields(c.value), c.expected);
  }
}

TEST(KQRawImageDescription, ConvertBitFieldsWithReaderMasks) {
  TKQRawImageDescription d;
  // 10-10-10-2, as a 32-bit bit-field file declares it.
  d.BitFields() = {16, C::FromMask(0x3FF00000), C::FromMask(0x000FFC00), C::FromMask(0x000003FF),
                   C::FromMask(0xC0000000)};
  EXPECT_EQ(d.ConvertBitFields(0xFFFFFFFF), TKQColor::Create(255, 255, 255, 255));
  // Channels wider than 8 bits keep their top 8: red 0x200 >> 2 = 128, green 0x1FF >> 2 = 127,
  // blue 3 >> 2 = 0. The two alpha bits 10 are repeated to 10101010, which is 0xAA.
  EXPECT_EQ(d.ConvertBitFields(0x80000000 | 0x200u << 20 | 0x1FFu << 10 | 0x3), TKQColor::Create(128, 127, 0, 0xAA));

  // An empty colour channel gives 0, an empty alpha 255.
  d.BitFields() = {12, C::FromMask(0), C::FromMask(0xFF00), C::FromMask(0), C::FromMask(0)};
  EXPECT_EQ(d.ConvertBitFields(0xFFFFFFFF), Opaque(0, 255, 0));

  // Fields that disagree with each other never shift by 32 or read past the channel's size.
  d.BitFields() = {16, {0xFFFFFFFF, 40, 8}, {0xFF, 0, 4}, {0xFFFFFFFF, 0, 200}, {0xFFFFFFFF, 31, 1}};
  // Red's shift of 40 leaves nothing, so it is 0. Green counts the low 4 bits of its mask, 1111,
  // and gives 255. Blue's size of 200 is held to 32, so its top byte 0x80 remains, and alpha is
  // bit 31 alone.
  EXPECT_EQ(d.ConvertBitFields(0x800000FF), TKQColor::Create(0, 255, 0x80, 255));
  EXPECT_EQ(d.ConvertBitFields(0x0000007F), TKQColor::Create(0, 255, 0, 0));
}

struct ExpandCase {
  uint32_t value, size;
  uint8_t expected;
};

// Fewer than 8 bits are repeated from the highest down until the byte is full, so zero stays 0 and
// a full field reaches 255: 10110 becomes 10110 followed by 101. Sizes above 8 keep the top 8
// bits, and size 0 gives 0.
TEST(KQRawImageDescription, ExpandBitsRepeatsFromTheTop) {
  const ExpandCase cases[] = {
      {0b10110, 5, 0b10110101}, {1, 1, 255},          {0, 1, 0},           {0b01, 2, 0b01010101},
      {0b101, 3, 0b10110110},   {0b1001, 4, 0b10011001}, {0b101010, 6, 0b10101010},
      {0b1000000, 7, 0b10000001}, {0xAB, 8, 0xAB},      {0x200, 10, 0x80},   {0x3FF, 10, 0xFF},
      {0xABCDEF12, 32, 0xAB},   {0xFF, 0, 0},           {0xFFFFFFF0, 4, 0},  // only the low 4 bits count
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value << std::dec << ", size " << c.size);
    EXPECT_EQ(KQExpandBits(c.value, c.size), c.expected);
  }
}

// KQBitFieldMask takes size, then shift: 5 ones moved up by 10 are 0x7C00. A shift of 32 gives 0
// and a size above 32 counts as 32, since C++ leaves shifting a 32-bit value by 32 or more
// undefined. FromMask goes the other way, with the lowest set bit as the shift and the run of ones
// from there as the size.
TEST(KQRawImageDescription, MasksFromSizesAndSizesFromMasks) {
  EXPECT_EQ(KQBitFieldMask(5, 10), 0x7C00u);
  EXPECT_EQ(KQBitFieldMask(6, 5), 0x07E0u);
  EXPECT_EQ(KQBitFieldMask(8, 24), 0xFF000000u);
  EXPECT_EQ(KQBitFieldMask(1, 31), 0x80000000u);
  EXPECT_EQ(KQBitFieldMask(32, 0), 0xFFFFFFFFu);
  EXPECT_EQ(KQBitFieldMask(0, 4), 0u);
  EXPECT_EQ(KQBitFieldMask(4, 32), 0u);
  EXPECT_EQ(KQBitFieldMask(40, 0), 0xFFFFFFFFu);

  EXPECT_EQ(C::FromMask(0x7C00), (C{0x7C00, 10, 5}));
  EXPECT_EQ(C::FromMask(0x001F), (C{0x001F, 0, 5}));
  EXPECT_EQ(C::FromMask(0), (C{0, 0, 0}));
  EXPECT_EQ(C::FromMask(0x80000000), (C{0x80000000, 31, 1}));
  EXPECT_EQ(C::FromMask(0xFFFFFFFF), (C{0xFFFFFFFF, 0, 32}));
  EXPECT_EQ(C::FromMask(0b1011), (C{0b1011, 0, 2})); // consecutive bits from the lowest only
}

TEST(KQRawImageDescription, SettersRecomputeSizeOnlyOnChange) {
  TKQRawImageDescription d;
  d.Init(3, 2, 1); // Size 6 div 8 = 0, which the row formula would not give
  EXPECT_EQ(d.Size(), 0);
  // Setting the values already held must return early; recomputing would replace Init's 0 with 2
  // rows of 1 byte.
  d.SetWidth(3);
  d.SetHeight(2);
  EXPECT_EQ(d.Size(), 0);
  d.SetWidth(9); // 2 rows of (9 + 7) div 8 bytes
  EXPECT_EQ(d.Size(), 4);
  d.SetHeight(5);
  EXPECT_EQ(d.Size(), 10);

  d.SetPixelFormat(1); // unchanged: BytesPerPixel keeps Init's 0, not the table's 1
  EXPECT_EQ(d.BytesPerPixel(), 0);
  // A code that differs takes bits and bytes from the format table and recomputes the size: a row
  // of 9 pixels at 24 bits is 27 bytes, without padding.
  d.SetPixelFormat(7);
  EXPECT_EQ(d.BitsPerPixel(), 24);
  EXPECT_EQ(d.BytesPerPixel(), 3);
  EXPECT_EQ(d.Size(), 5 * 27);
  // With zero bits per pixel the size becomes 0 as well, rather than staying at the previous 135.
  d.SetPixelFormat(5); // a code without a size
  EXPECT_EQ(d.BitsPerPixel(), 0);
  EXPECT_EQ(d.BytesPerPixel(), 0);
  EXPECT_EQ(d.Size(), 0);
}

TEST(KQRawImageDescription, SetFormat) {
  TKQRawImageDescription d;
  d.Init(3, 2, 32);
  // A colour format of 0 drops the whole call, including the valid pixel format passed with it.
  d.SetFormat(0, 7); // no colour format: ignored
  EXPECT_EQ(d.PixelFormat(), 8u);
  EXPECT_EQ(d.ColorFormat(), cfRGBA);
  d.SetFormat(cfRGB, 7);
  EXPECT_EQ(d.ColorFormat(), cfRGB);
  EXPECT_EQ(d.PixelFormat(), 7u);
  EXPECT_EQ(d.BitsPerPixel(), 24);
  EXPECT_EQ(d.BytesPerPixel(), 3);
  // Unlike SetPixelFormat, SetFormat does not recompute the size: 3 × 2 × 4 = 24 stays, where 3
  // bytes per pixel would make 18.
  EXPECT_EQ(d.Size(), 24); // left at the 32-bit size
}

struct LineCase {
  int32_t width;
  int bitCount;
  TKQBitmapLineEnd lineEnd;
  int64_t expected;
};

// A row is its bits rounded up to whole bytes, then to the boundary: 17 pixels of 1 bit need 3
// bytes and a word boundary makes them 4. A length already on the boundary stays, as 4 × 3 = 12
// does, and an empty row gets no padding.
TEST(KQRawImageDescription, GetLineSize) {
  const LineCase cases[] = {
      {3, 1, bleWordBoundary, 2},     {3, 1, bleNoBoundary, 1},      {3, 1, bleByteBoundary, 1},
      {3, 1, bleDWordBoundary, 4},    {3, 1, bleQWordBoundary, 8},   {3, 1, bleDQWordBoundary, 16},
      {17, 1, bleWordBoundary, 4},    {3, 24, bleNoBoundary, 9},     {3, 24, bleDWordBoundary, 12},
      {4, 24, bleDWordBoundary, 12},  {5, 4, bleNoBoundary, 3},      {3, 2, bleByteBoundary, 1},
      {0, 32, bleDWordBoundary, 0},   {1, 128, bleDQWordBoundary, 16},
      {3, 24, TKQBitmapLineEnd(9), 9}, // an unknown value pads nothing
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " × " << c.bitCount << " bits, line end " << int(c.lineEnd));
    TKQRawImageDescription d;
    d.Init(c.width, 1, uint8_t(c.bitCount));
    // Set after Init, which for several bit counts writes a line end of its own.
    d.SetLineEnd(c.lineEnd);
    EXPECT_EQ(d.GetLineSize(), c.expected);
  }
}

// The real bit count includes the alpha bit, so the 15-bit layout counts 5 + 5 + 5 + 1 = 16. The
// 1-bit layout still counts 1, although its three channels each claim that bit.
TEST(KQRawImageDescription, GetRealBitCount) {
  const std::pair<int, uint8_t> byInit[] = {{1, 1}, {4, 4}, {8, 8}, {15, 16}, {16, 16}, {24, 24}, {32, 32},
                                            {48, 48}, {96, 96}, {128, 128}};
  for (const auto& [bitCount, expected] : byInit) {
    SCOPED_TRACE(bitCount);
    TKQRawImageDescription d;
    d.Init(1, 1, uint8_t(bitCount));
    EXPECT_EQ(d.GetRealBitCount(), expected);
  }
  TKQRawImageDescription d;
  d.Init(1, 1, 32);
  // Without the alpha channel three fields of 8 bits remain, which makes 24. Pixel format 5 has no
  // size and gives 0 even though those fields are still set.
  d.BitFields().Alpha = C::FromMask(0);
  EXPECT_EQ(d.GetRealBitCount(), 24);
  d.SetPixelFormat(5);
  EXPECT_EQ(d.GetRealBitCount(), 0);
}

// New entries start as opaque black. Changing the count discards the old entries instead of
// resizing around them, so a caller sets the count first and fills in the colours afterwards; a
// negative count is taken as 0.
TEST(KQRawImageDescription, SetPaletteCount) {
  TKQRawImageDescription d;
  d.SetPaletteCount(4);
  ASSERT_EQ(d.PaletteCount(), 4);
  ASSERT_EQ(d.PaletteEntries().size(), 4u);
  for (const TKQColor& c : d.PaletteEntries()) EXPECT_EQ(c, Opaque(0, 0, 0));

  d.PaletteEntries()[2] = Opaque(1, 2, 3);
  d.SetPaletteCount(4); // same count: entries kept
  EXPECT_EQ(d.PaletteEntries()[2], Opaque(1, 2, 3));

  d.SetPaletteCount(8); // a new count resets every entry
  ASSERT_EQ(d.PaletteEntries().size(), 8u);
  for (const TKQColor& c : d.PaletteEntries()) EXPECT_EQ(c, Opaque(0, 0, 0));

  d.SetPaletteCount(-3);
  EXPECT_EQ(d.PaletteCount(), 0);
  EXPECT_TRUE(d.PaletteEntries().empty());
}

TEST(KQRawImageDescription, PaletteRefusedByTheGuardedAllocation) {
  TKQRawImageDescription d;
  d.SetPaletteCount(2);
  d.PaletteEntries()[1] = Opaque(9, 9, 9);
  {
    // 1000 entries of 4 bytes exceed the 1024 allowed. The inner block ends the guard before the
    // checks below, which expect the old palette whole, so it may be released only once the new
    // one is allocated.
    CeilingGuard guard(1024);
    try {
      d.SetPaletteCount(1000);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Out of Memory");
    }
  }
  ASSERT_EQ(d.PaletteCount(), 2);
  EXPECT_EQ(d.PaletteEntries()[1], Opaque(9, 9, 9));
}

TEST(KQRawImageDescription, AssignCopiesEveryField) {
  TKQRawImageDescription s;
  s.Init(7, 3, 15);
  s.SetFrameCount(5);
  s.SetColorFormat(7);
  s.SetLineOrder(bloBottomToTop);
  s.SetLineEnd(bleByteBoundary);
  s.SetHasAlpha(true);
  s.SetHasPalette(true);
  s.SetPaletteCount(3);
  s.PaletteEntries()[0] = Opaque(10, 20, 30);
  s.PaletteEntries()[2] = TKQColor::Create(1, 2, 3, 4);
  s.SetTransparentColor(TKQColor::Create(5, 6, 7, 8));
  s.SetInterlaced(true);

  TKQRawImageDescription d;
  // The target starts with a longer palette, so the count of 3 checked below shows that it is
  // replaced and not merged.
  d.SetPaletteCount(10);
  d.Assign(s);
  EXPECT_EQ(d.Width(), 7);
  EXPECT_EQ(d.Height(), 3);
  EXPECT_EQ(d.Size(), s.Size());
  EXPECT_EQ(d.FrameCount(), 5);
  EXPECT_EQ(d.ColorFormat(), 7u);
  EXPECT_EQ(d.PixelFormat(), 6u);
  EXPECT_EQ(d.BitsPerPixel(), 16);
  EXPECT_EQ(d.BytesPerPixel(), 2);
  EXPECT_EQ(s.BitCount(), 15);
  // Assign does not copy this number but derives it from the channel masks, so a 15-bit source
  // arrives as 16.
  EXPECT_EQ(d.BitCount(), 16); // the four field sizes, alpha bit included
  EXPECT_EQ(d.LineEnd(), bleByteBoundary);
  EXPECT_EQ(d.LineOrder(), bloBottomToTop);
  EXPECT_TRUE(d.HasAlpha());
  EXPECT_TRUE(d.HasPalette());
  EXPECT_EQ(d.BitFields(), s.BitFields());
  EXPECT_EQ(d.TransparentColor(), TKQColor::Create(5, 6, 7, 8));
  EXPECT_TRUE(d.Interlaced());
  ASSERT_EQ(d.PaletteCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.PaletteEntries()[i], s.PaletteEntries()[i]);

  // The copy owns its palette.
  EXPECT_NE(d.PaletteEntries().data(), s.PaletteEntries().data());
  s.PaletteEntries()[0] = Opaque(0, 0, 0);
  EXPECT_EQ(d.PaletteEntries()[0], Opaque(10, 20, 30));

  // From a description without palette.
  TKQRawImageDescription empty;
  d.Assign(empty);
  EXPECT_EQ(d.PaletteCount(), 0);
  EXPECT_TRUE(d.PaletteEntries().empty());
  // Four channels of 8 bits in the default layout; the 16 from the first copy must not linger.
  EXPECT_EQ(d.BitCount(), 32);
  EXPECT_EQ(d.BitFields(), empty.BitFields());

  // Freeing the target's palette before copying would destroy the source here, as both are the
  // same object.
  d.Assign(d); // onto itself: nothing lost
  EXPECT_EQ(d.Width(), 1);
}

// The palette is the part of Assign that can be refused, so it has to be obtained before any field
// is overwritten. Otherwise the target would end up with the 4 × 4 size of the source but without
// its palette.
TEST(KQRawImageDescription, AssignRefusedLeavesTheTargetAsItWas) {
  TKQRawImageDescription s;
  s.Init(4, 4, 8);
  s.SetPaletteCount(1000);
  TKQRawImageDescription d;
  d.Init(2, 2, 24);
  {
    CeilingGuard guard(1024);
    EXPECT_THROW(d.Assign(s), Exception);
  }
  EXPECT_EQ(d.Width(), 2);
  EXPECT_EQ(d.PixelFormat(), 7u);
  EXPECT_EQ(d.PaletteCount(), 0);
}

TEST(KQRawImageDescription, FormatTables) {
  const std::pair<uint32_t, const char*> names[] = {
      {0, ""},          {2, ""},          {3, "Mono"}, {4, "Indexed"}, {5, "GrayAlpha"}, {6, "XRGB 1555"},
      {7, "RGBX 5551"}, {8, "RGB 565"},   {9, "BGR 565"}, {10, "RGB"},  {11, "BGR"},       {12, "RGBA"},
      {13, "BGRA"},     {14, "ARGB"},     {15, "ABGR"}, {16, "XRGB"},   {17, "XBGR"},      {18, ""},
      {0xFFFFFFFF, ""},
  };
  // Codes without a name, including those past the table, give an empty string and not null, which
  // EXPECT_STREQ would tell apart.
  for (const auto& [code, name] : names) EXPECT_STREQ(KQColorFormatName(code), name) << code;
  // The named codes are the ones of those names.
  const std::pair<TKQColorFormat, const char*> named[] = {
      {cfMono, "Mono"},        {cfIndexed, "Indexed"}, {cfGrayAlpha, "GrayAlpha"}, {cfXRGB1555, "XRGB 1555"},
      {cfRGBX5551, "RGBX 5551"}, {cfRGB565, "RGB 565"}, {cfBGR565, "BGR 565"},     {cfRGB, "RGB"},
      {cfBGR, "BGR"},          {cfRGBA, "RGBA"},       {cfBGRA, "BGRA"},           {cfARGB, "ARGB"},
      {cfABGR, "ABGR"},        {cfXRGB, "XRGB"},       {cfXBGR, "XBGR"},
  };
  for (const auto& [code, name] : named) EXPECT_STREQ(KQColorFormatName(code), name) << name;

  // Indexed by pixel format code. Codes 0 and 8 both mean 32 bits, and 5, 13 and anything beyond
  // have no size.
  const uint8_t bits[] = {32, 1, 2, 4, 8, 0, 16, 24, 32, 48, 64, 96, 128, 0};
  // Formats below 8 bits are listed with 1 byte, although Init sets 0 for them; the value thus
  // depends on whether the format came through Init or through a setter.
  const uint8_t bytes[] = {4, 1, 1, 1, 1, 0, 2, 3, 4, 6, 8, 12, 16, 0};
  for (uint32_t code = 0; code < std::size(bits); ++code) {
    EXPECT_EQ(KQPixelFormatBits(code), bits[code]) << code;
    EXPECT_EQ(KQPixelFormatBytes(code), bytes[code]) << code;
  }
  EXPECT_EQ(KQPixelFormatBits(1000), 0);
}

} // namespace

namespace {

// Counts the change notifications of a description.
struct TNotifications {
  explicit TNotifications(TKQRawImageDescription& d) {
    d.SetOnNotifyChange([this, &d](TObject* sender) {
      ++Count;
      SenderIsTheDescription = SenderIsTheDescription && sender == &d;
    });
  }
  int Count = 0;
  bool SenderIsTheDescription = true;
};

TEST(KQRawImageDescription, EveryChangeNotifiesOnceAndTheSameValueNotAtAll) {
  TKQRawImageDescription d;
  TNotifications n(d);
  // The changes run in this order on one description, and each value must differ from what the
  // earlier steps left, or the first call would not count as a change.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"width", [&] { d.SetWidth(7); }},
      {"height", [&] { d.SetHeight(9); }},
      {"frame count", [&] { d.SetFrameCount(3); }},
      {"colour format", [&] { d.SetColorFormat(10); }},
      {"pixel format", [&] { d.SetPixelFormat(7); }},
      {"both formats", [&] { d.SetFormat(4, 4); }},
      {"bit count", [&] { d.SetBitCount(15); }},
      {"line end", [&] { d.SetLineEnd(bleByteBoundary); }},
      {"line order", [&] { d.SetLineOrder(bloBottomToTop); }},
      {"alpha", [&] { d.SetHasAlpha(true); }},
      {"palette flag", [&] { d.SetHasPalette(true); }},
      {"palette count", [&] { d.SetPaletteCount(16); }},
      {"transparent colour", [&] { d.SetTransparentColor(TKQColor::Create(1, 2, 3)); }},
      {"interlaced", [&] { d.SetInterlaced(true); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    n.Count = 0;
    change();
    EXPECT_EQ(n.Count, 1);
    change(); // the same value again
    EXPECT_EQ(n.Count, 1);
  }
  EXPECT_TRUE(n.SenderIsTheDescription);

  // Init and Assign change many fields and notify once each.
  n.Count = 0;
  d.Init(5, 4, 24);
  EXPECT_EQ(n.Count, 1);
  TKQRawImageDescription other;
  other.Init(2, 2, 8);
  other.SetPaletteCount(4);
  n.Count = 0;
  // Many fields and the palette are replaced here, so the single notification shows that Assign
  // groups its changes.
  d.Assign(other);
  EXPECT_EQ(n.Count, 1);
  EXPECT_EQ(d.PaletteCount(), 4);
  // Through the platform protocol as well.
  n.Count = 0;
  // Called through the base class, the copy must still reach the description's own Assign. The two
  // already hold the same values, so this also shows that Assign notifies without comparing,
  // unlike the setters.
  static_cast<TPersistent&>(d).Assign(static_cast<const TPersistent&>(other));
  EXPECT_EQ(n.Count, 1);

  // Inside an update bracket the changes notify once, when it closes.
  n.Count = 0;
  // Changes made while the bracket is open are remembered, not reported one by one; three setters
  // therefore give one notification at EndUpdate.
  d.BeginUpdate();
  d.SetWidth(100);
  d.SetHeight(100);
  d.SetHasAlpha(false);
  EXPECT_EQ(n.Count, 0);
  d.EndUpdate();
  EXPECT_EQ(n.Count, 1);

  // A refused palette changes nothing and says nothing.
  n.Count = 0;
  {
    const CeilingGuard ceiling(64);
    // The handler must not run before the allocation has succeeded, or listeners would be told of
    // a palette that was never installed.
    EXPECT_THROW(d.SetPaletteCount(1000), Exception);
  }
  EXPECT_EQ(n.Count, 0);
  EXPECT_EQ(d.PaletteCount(), 4);
}

} // namespace
