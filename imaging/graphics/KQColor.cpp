/*
 * Converts pixel colours between bytes, floats, platform values and hexadecimal text, and mixes
 * them in the ways the bitmap's alpha modes need. BlendColor stays in integers; the weighted and
 * composing blends go through floats and round back to bytes at the end. Shortcuts for alpha 0
 * return the destination unchanged, which in ComposeColor also keeps the division away from zero.
 */
#include "KQColor.h"

#include <algorithm>
#include <cctype>

#include "platform/Ascii.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Math.h"

namespace {
constexpr float kInv255 = 1.0f / 255.0f; // 0.003921569 as a 32-bit float

uint8_t ClampRoundFloat(float v) { return RoundClampByte(static_cast<double>(v)); }
} // namespace

uint8_t TKQColor::GetChannel(int index) const {
  // Only the low two bits count, so every index picks a channel: 4 is blue again and -1 is alpha.
  switch (index & 3) {
  case 0: return Blue;
  case 1: return Green;
  case 2: return Red;
  default: return Alpha;
  }
}

void TKQColor::SetChannel(int index, uint8_t value) {
  switch (index & 3) {
  case 0: Blue = value; break;
  case 1: Green = value; break;
  case 2: Red = value; break;
  default: Alpha = value; break;
  }
}

TKQColor TKQColor::FromColor(TColor color) {
  const TColor rgb = ColorToRGB(color);
  return Create(uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255);
}

TKQColorVector TKQColorVector::FromColor(const TKQColor& c) {
  return TKQColorVector{c.Red * kInv255, c.Green * kInv255, c.Blue * kInv255, c.Alpha * kInv255};
}

TKQColor TKQColorVector::ToColor() const {
  return TKQColor::Create(ClampRoundFloat(Red * 255.0f), ClampRoundFloat(Green * 255.0f),
                          ClampRoundFloat(Blue * 255.0f), ClampRoundFloat(Alpha * 255.0f));
}

const std::array<uint8_t, 65536>& KQPremultiplyTable() {
  // Built on the first call and shared afterwards; the language makes other threads wait while one
  // builds it. For c = 200 and a = 128 the entry is (25600 + 127) / 255 = 100.
  static const std::array<uint8_t, 65536> table = [] {
    std::array<uint8_t, 65536> t{};
    for (unsigned c = 0; c < 256; ++c)
      for (unsigned a = 0; a < 256; ++a) t[c << 8 | a] = uint8_t((c * a + 127) / 255); // never a half
    return t;
  }();
  return table;
}

TKQColor ParseHexColor(const std::string& text) {
  const std::string upper = AsciiUpper(text);
  // The digits are split into three equal groups: F80 gives n = 1, FF8000 gives n = 2. Empty text
  // gives n = 0 and ends as opaque black.
  const size_t n = upper.size() / 3;
  if (n > 4) throw Exception(Format("Too many bytes for color (%s)", upper));

  uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    uint32_t value = 0;
    for (size_t k = 0; k < n; ++k) {
      const char ch = upper[i * n + k];
      int digit;
      if (ch >= '0' && ch <= '9') digit = ch - '0';
      else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
      else throw Exception(Format("Wrong character (%s) in hexadecimal number", std::string(1, ch)));
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    switch (n) {
    // F becomes 15 × 17 = 255 and 8 becomes 136, so one digit still spans 0 to 255.
    case 1: channels[i] = uint8_t(value * 0x11); break; // d × 0x1111, low byte
    case 2: channels[i] = uint8_t(value); break;        // v × 0x101, low byte
    case 3: channels[i] = uint8_t(value >> 4); break;   // first two of three digits
    case 4: channels[i] = uint8_t(value >> 8); break;   // first two of four digits
    default: channels[i] = 0; break;                    // empty text
    }
  }
  return TKQColor::Create(channels[0], channels[1], channels[2], 255);
}

TKQColor BlendColor(const TKQColor& dest, const TKQColor& src) {
  const unsigned a = src.Alpha;
  if (a == 255) return src;
  if (a == 0) return dest;
  const auto mix = [a](unsigned d, unsigned s) {
    // This sum and the shifts after it divide by 255 and drop the fraction. With a = 128, d = 100,
    // s = 200: t = 38300, then (38300 + 149 + 1) >> 8 = 150. Alpha goes through the same mix, so
    // an opaque destination under alpha 128 ends at 191.
    const unsigned t = (255 - a) * d + a * s;
    return uint8_t((t + (t >> 8) + 1) >> 8);
  };
  return TKQColor{mix(dest.Blue, src.Blue), mix(dest.Green, src.Green), mix(dest.Red, src.Red),
                  mix(dest.Alpha, src.Alpha)};
}

TKQColor BlendWithMasterAlpha(const TKQColor& dest, const TKQColor& src, uint8_t masterAlpha) {
  float x = (masterAlpha * kInv255) * static_cast<float>(src.Alpha);
  if (x == 0.0f) return dest;
  // Over a fully transparent destination the source is returned with its own alpha, not the scaled
  // one.
  if (x >= 255.0f || dest.Alpha == 0) return src;
  x = x * kInv255;
  const float rest = 1.0f - x;
  const auto mix = [x, rest](uint8_t d, uint8_t s) {
    return ClampRoundFloat(static_cast<float>(s) * x + static_cast<float>(d) * rest);
  };
  return TKQColor{mix(dest.Blue, src.Blue), mix(dest.Green, src.Green), mix(dest.Red, src.Red),
                  mix(dest.Alpha, src.Alpha)};
}

TKQColor ComposeColor(const TKQColor& dest, const TKQColor& src, const TKQColor& combined, uint8_t masterAlpha) {
  if (masterAlpha == 0 || src.Alpha == 0 || combined.Alpha == 0) return dest;
  const TKQColorVector d = TKQColorVector::FromColor(dest);
  const TKQColorVector c = TKQColorVector::FromColor(combined);
  const float sa = (src.Alpha * kInv255) * (masterAlpha * kInv255);
  const float da = d.Alpha;
  // Coverage of both layers together: 0.5 over 0.5 gives 0.75. The lanes divide by it to return to
  // straight colours, so source 1 over destination 0 gives 0.5 / 0.75, about 0.67.
  const float outA = sa + da - da * sa;
  if (outA <= 0.0f) return dest;
  const auto lane = [&](float s, float dd) { return (s * sa + dd * da * (1.0f - sa)) / outA; };
  return TKQColorVector{lane(c.Red, d.Red), lane(c.Green, d.Green), lane(c.Blue, d.Blue), outA}.ToColor();
}

// Factor 6 for the first colour and 2 for the second put the second on top: an opaque first under
// alpha 0.5 keeps 1 × 0.5 + 0.5 = 1. The sum of two lanes can reach 2 and is clamped by ToColor;
// the result stays premultiplied.
TKQColor BlendWithFactors(const TKQColor& first, const TKQColor& second, int factor1, int factor2) {
  const auto premultiplied = [](const TKQColor& c) {
    TKQColorVector v = TKQColorVector::FromColor(c);
    v.Red *= v.Alpha;
    v.Green *= v.Alpha;
    v.Blue *= v.Alpha;
    return v;
  };
  const TKQColorVector x = premultiplied(first);
  const TKQColorVector y = premultiplied(second);
  const auto splat = [](float f) { return TKQColorVector{f, f, f, f}; };
  const auto oneMinus = [](const TKQColorVector& v) {
    return TKQColorVector{1.0f - v.Red, 1.0f - v.Green, 1.0f - v.Blue, 1.0f - v.Alpha};
  };
  const auto factor = [&](int number) {
    switch (number) {
    case 2: return splat(1.0f);
    case 3: return splat(x.Alpha);
    case 4: return splat(1.0f - x.Alpha);
    case 5: return splat(y.Alpha);
    case 6: return splat(1.0f - y.Alpha);
    case 7: return x;
    case 8: return oneMinus(x);
    case 9: return y;
    case 10: return oneMinus(y);
    default: return splat(0.0f); // 1, and any number outside the table
    }
  };
  const TKQColorVector f1 = factor(factor1);
  const TKQColorVector f2 = factor(factor2);
  const auto lane = [](float a, float fa, float b, float fb) {
    return std::min(a * fa, 1.0f) + std::min(b * fb, 1.0f);
  };
  return TKQColorVector{lane(x.Red, f1.Red, y.Red, f2.Red), lane(x.Green, f1.Green, y.Green, f2.Green),
                        lane(x.Blue, f1.Blue, y.Blue, f2.Blue), lane(x.Alpha, f1.Alpha, y.Alpha, f2.Alpha)}
      .ToColor();
}
