#pragma once
// The pixel of the whole library: four bytes, blue, green, red, alpha in memory, alpha 255 opaque.
#include <array>
#include <cstdint>
#include <string>

#include "platform/Color.h"

// Three bytes red, green, blue in that memory order, as many files store them.
struct TKQColorRGB {
  uint8_t Red;
  uint8_t Green;
  uint8_t Blue;
};
static_assert(sizeof(TKQColorRGB) == 3);

struct TKQColor {
  uint8_t Blue;
  uint8_t Green;
  uint8_t Red;
  uint8_t Alpha;

  static constexpr TKQColor Create(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255) {
    return TKQColor{blue, green, red, alpha};
  }
  static constexpr TKQColor CreateFromRGB(const TKQColorRGB& rgb, uint8_t alpha = 255) {
    return TKQColor{rgb.Blue, rgb.Green, rgb.Red, alpha};
  }
  // From the 32-bit value Alpha × 2^24 + Red × 2^16 + Green × 2^8 + Blue.
  static constexpr TKQColor FromValue(uint32_t v) {
    return TKQColor{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  constexpr uint32_t Value() const {
    return uint32_t(Blue) | uint32_t(Green) << 8 | uint32_t(Red) << 16 | uint32_t(Alpha) << 24;
  }

  // Channel index 0 blue, 1 green, 2 red, 3 alpha (the byte order in memory).
  uint8_t GetChannel(int index) const;
  void SetChannel(int index, uint8_t value);

  // From the platform colour value (system colours resolved first); alpha 255.
  static TKQColor FromColor(TColor color);
  // To the platform colour value: Red + Green × 2^8 + Blue × 2^16; alpha dropped.
  constexpr TColor AsColor() const { return TColor(Red) | TColor(Green) << 8 | TColor(Blue) << 16; }

  // Exchanges bytes 0 and 2 (red and blue), keeps green and alpha.
  constexpr TKQColor SwapRedBlue() const { return TKQColor{Red, Green, Blue, Alpha}; }

  constexpr bool IsEqual(const TKQColor& o) const {
    return Alpha == o.Alpha && Red == o.Red && Green == o.Green && Blue == o.Blue;
  }
  constexpr bool IsDifferent(const TKQColor& o) const { return !IsEqual(o); }
  constexpr bool operator==(const TKQColor& o) const { return IsEqual(o); }
};
static_assert(sizeof(TKQColor) == 4);

constexpr TKQColor clrTransparent{0, 0, 0, 0};

// Four floats red, green, blue, alpha, normally in 0..1.
struct TKQColorVector {
  float Red;
  float Green;
  float Blue;
  float Alpha;

  static TKQColorVector FromColor(const TKQColor& c);
  // Each lane × 255, rounded half to even, clamped to 0..255.
  TKQColor ToColor() const;
};
static_assert(sizeof(TKQColorVector) == 16);

// Entry (c × 256 + a) = round(c × a / 255), built once.
const std::array<uint8_t, 65536>& KQPremultiplyTable();
inline uint8_t KQPremultiply(uint8_t c, uint8_t a) { return KQPremultiplyTable()[size_t(c) << 8 | a]; }

// Hexadecimal digits only ("FF8000", "f80"); raises Exception with the library's two messages.
// Components of three or four digits take their first two digits, as X11 reads such colours.
TKQColor ParseHexColor(const std::string& text);

// The standard alpha blend of source S over destination D.
TKQColor BlendColor(const TKQColor& dest, const TKQColor& src);
// The blend with the source alpha scaled by a master alpha.
TKQColor BlendWithMasterAlpha(const TKQColor& dest, const TKQColor& src, uint8_t masterAlpha);
// Source-over composition of the combined source colour, weighted by master alpha.
TKQColor ComposeColor(const TKQColor& dest, const TKQColor& src, const TKQColor& combined, uint8_t masterAlpha);
// min(X × F1, 1) + min(Y × F2, 1) on premultiplied vectors; factor numbers 1..10.
TKQColor BlendWithFactors(const TKQColor& first, const TKQColor& second, int factor1, int factor2);
