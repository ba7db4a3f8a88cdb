/*
 * Checks the four-byte colour value and the arithmetic built on it: memory order, conversions,
 * hexadecimal parsing, premultiplication, blending and the float vector form. Most expectations
 * are worked numbers that fix how each function rounds, so a change in rounding shows up here
 * before it spreads to the drawing code.
 */
#include "KQColor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/Exception.h"

namespace {

TEST(KQColor, MemoryLayoutAndValue) {
  const TKQColor c = TKQColor::Create(1, 2, 3, 4);
  uint8_t bytes[4];
  // The bytes lie in memory as blue, green, red, alpha. Read as a little-endian 32-bit number this
  // gives alpha on top, 0x04010203. GetChannel uses the same order, so channel 2 is red.
  std::memcpy(bytes, &c, 4);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(c.Value(), 0x04010203u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.GetChannel(i), bytes[i]);
  TKQColor d = c;
  d.SetChannel(2, 200);
  EXPECT_EQ(d.Red, 200);
  EXPECT_TRUE(d.IsDifferent(c));
  EXPECT_TRUE(TKQColor::CreateFromRGB({10, 20, 30}, 40).IsEqual(TKQColor::Create(10, 20, 30, 40)));
}

TEST(KQColor, PlatformColourConversions) {
  EXPECT_EQ(TKQColor::FromColor(0x4F4F4F), TKQColor::Create(79, 79, 79, 255));
  // Platform colours hold red in the lowest byte, the reverse of TKQColor's value, and carry no
  // alpha: the result is opaque, and AsColor drops alpha.
  EXPECT_EQ(TKQColor::FromColor(0x0000FF), TKQColor::Create(255, 0, 0, 255));
  EXPECT_EQ(TKQColor::Create(255, 0, 0, 0).AsColor(), 0x0000FFu);
  // A system colour is resolved to plain RGB first: the window colour is white.
  EXPECT_EQ(TKQColor::FromColor(clSystemColor | 5), TKQColor::Create(255, 255, 255, 255));
  EXPECT_EQ(TKQColor::FromValue(0x11223344).SwapRedBlue().Value(), 0x11443322u);
}

TEST(KQColor, PremultiplyTable) {
  EXPECT_EQ(KQPremultiply(255, 128), 128);
  // 1 × 128 / 255 is 0.502 and rounds up to 1; cutting it off would lose the faintest shades.
  EXPECT_EQ(KQPremultiply(1, 128), 1);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(KQPremultiply(uint8_t(c), 255), c);
    EXPECT_EQ(KQPremultiply(uint8_t(c), 0), 0);
  }
  EXPECT_EQ(KQPremultiply(100, 50), 20); // 19.6 rounds up
}

struct HexCase {
  const char* text;
  uint8_t r, g, b;
};

TEST(KQColor, ParseHexColor) {
  const HexCase cases[] = {
      {"fff", 255, 255, 255},          {"00ff00", 0, 255, 0},        {"12345", 0x11, 0x22, 0x33},
      {"FF8000", 255, 128, 0},         {"F80", 255, 136, 0},         {"", 0, 0, 0},
      {"FFFF00000000", 255, 0, 0},     {"123456789ABC", 0x12, 0x56, 0x9A},
      {"abcdef012", 0xAB, 0xDE, 0x01}, // three digits: the first two
  };
  // The digits are split evenly into three channels and a remainder is ignored: "12345" gives one
  // digit each, 1, 2 and 3, doubled to 11, 22 and 33. With four digits per channel the first two
  // count.
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHexColor(c.text), TKQColor::Create(c.r, c.g, c.b, 255));
  }
}

TEST(KQColor, ParseHexColorErrors) {
  try {
    ParseHexColor("GG0000");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wrong character (G) in hexadecimal number");
  }
  try {
    // Fifteen digits make five per channel, more than the four accepted above. The message shows
    // the text in upper case.
    ParseHexColor("abcdeabcdeabcde");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Too many bytes for color (ABCDEABCDEABCDE)");
  }
}

TEST(KQColor, BlendColor) {
  const TKQColor dest = TKQColor::Create(0, 10, 20, 255);
  EXPECT_EQ(BlendColor(dest, TKQColor::Create(1, 2, 3, 255)), TKQColor::Create(1, 2, 3, 255));
  EXPECT_EQ(BlendColor(dest, TKQColor::Create(1, 2, 3, 0)), dest);
  const TKQColor half = BlendColor(TKQColor::Create(0, 0, 0, 255), TKQColor::Create(255, 0, 0, 128));
  EXPECT_EQ(half.Red, 128);
  // 128 × 128 / 255 + 255 × 127 / 255 = 191.25: the source's alpha is weighted by itself, so even
  // an opaque destination loses opacity.
  EXPECT_EQ(half.Alpha, 191);
}

TEST(KQColor, BlendWithMasterAlpha) {
  const TKQColor d = TKQColor::Create(0, 0, 0, 255);
  const TKQColor s = TKQColor::Create(200, 100, 50, 255);
  EXPECT_EQ(BlendWithMasterAlpha(d, s, 0), d);
  EXPECT_EQ(BlendWithMasterAlpha(d, s, 255), s);
  EXPECT_EQ(BlendWithMasterAlpha(TKQColor::Create(9, 9, 9, 0), TKQColor::Create(1, 2, 3, 10), 10),
            TKQColor::Create(1, 2, 3, 10)); // transparent destination takes the source
  const TKQColor m = BlendWithMasterAlpha(d, s, 128);
  EXPECT_EQ(m.Red, 100); // 200 × 0.50196 = 100.39
  EXPECT_EQ(m.Green, 50);
  EXPECT_EQ(m.Blue, 25);
}

TEST(KQColor, BlendWithFactors) {
  // Opaque red and opaque blue share no channel, so the result shows directly how much of each
  // colour came through.
  const TKQColor x = TKQColor::Create(255, 0, 0, 255);
  const TKQColor y = TKQColor::Create(0, 0, 255, 255);
  // zero × X + one × Y is Y; one × X + zero × Y is X; one + one saturates.
  EXPECT_EQ(BlendWithFactors(x, y, 1, 2), y);
  EXPECT_EQ(BlendWithFactors(x, y, 2, 1), x);
  EXPECT_EQ(BlendWithFactors(x, y, 2, 2), TKQColor::Create(255, 0, 255, 255));
  // source over: X × (1 − alpha of Y) + Y × 1 with Y half transparent
  const TKQColor half = TKQColor::Create(0, 0, 255, 128);
  const TKQColor over = BlendWithFactors(x, half, 6, 2);
  EXPECT_EQ(over.Red, 127);
  // Blue is 128 and not 255 although its factor is one: Y counts weighted by its own alpha, 255 ×
  // 128 / 255.
  EXPECT_EQ(over.Blue, 128);
}

TEST(KQColor, ColorVectorRoundTrip) {
  // Alpha runs along with the colour. At v = 0 the green of 255 must survive an alpha of 0, which
  // it could not if the vector were premultiplied.
  for (int v = 0; v < 256; ++v) {
    const TKQColor c = TKQColor::Create(uint8_t(v), uint8_t(255 - v), uint8_t(v / 2), uint8_t(v));
    EXPECT_EQ(TKQColorVector::FromColor(c).ToColor(), c);
  }
  // Components outside 0 to 1 are clamped, and 0.5 × 255 = 127.5 rounds up to 128.
  EXPECT_EQ((TKQColorVector{2.0f, -1.0f, 0.5f, 1.0f}.ToColor()), TKQColor::Create(255, 0, 128, 255));
}

} // namespace
