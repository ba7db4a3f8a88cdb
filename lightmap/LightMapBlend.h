#pragma once
// The two blend rules of a hit, byte by byte (blue, green, red and alpha alike).
#include <cstdint>

#include "KQColor.h"

// P + ((L − P) >> 2), the difference as a signed 16-bit value (the shift rounds towards minus
// infinity), clamped to a byte: each hit closes a quarter of the gap to the light.
inline uint8_t LightMapExpBlend(uint8_t p, uint8_t l) {
  const int16_t diff = static_cast<int16_t>(int16_t(l) - int16_t(p));
  const int v = p + (diff >> 2);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// min(255, P + L).
inline uint8_t LightMapAddBlend(uint8_t p, uint8_t l) {
  const unsigned v = unsigned(p) + l;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline uint8_t LightMapBlendByte(uint8_t p, uint8_t l, bool expMode) {
  return expMode ? LightMapExpBlend(p, l) : LightMapAddBlend(p, l);
}

inline TKQColor LightMapBlend(TKQColor p, TKQColor l, bool expMode) {
  return TKQColor{LightMapBlendByte(p.Blue, l.Blue, expMode), LightMapBlendByte(p.Green, l.Green, expMode),
                  LightMapBlendByte(p.Red, l.Red, expMode), LightMapBlendByte(p.Alpha, l.Alpha, expMode)};
}
