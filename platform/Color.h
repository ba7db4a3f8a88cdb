#pragma once
// The platform colour value: red in bits 0..7, green in 8..15, blue in 16..23. Values with the
// top byte 0x80 name a system colour (its index in the low byte), resolved by ColorToRGB.
#include <cstdint>

using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clSystemColor = 0x80000000u;

// Resolves a system colour to plain red-green-blue; a plain colour is returned as it is, with its
// top byte cleared.
TColor ColorToRGB(TColor color);
