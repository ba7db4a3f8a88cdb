#include "platform/Color.h"

#include <array>

namespace {
// A light desktop theme: the classic system colour indices, in their usual order.
constexpr std::array<TColor, 31> kSystemColors = {
    0xC8D0D4, // scrollbar
    0x984E00, // background
    0xD1B499, // active caption
    0xDBCDBF, // inactive caption
    0xF0F0F0, // menu
    0xFFFFFF, // window
    0x646464, // window frame
    0x000000, // menu text
    0x000000, // window text
    0x000000, // caption text
    0xB4B4B4, // active border
    0xFCF7F4, // inactive border
    0xABABAB, // app workspace
    0xD77800, // highlight
    0xFFFFFF, // highlight text
    0xF0F0F0, // button face
    0xA0A0A0, // button shadow
    0x6D6D6D, // grey text
    0x000000, // button text
    0x000000, // inactive caption text
    0xFFFFFF, // button highlight
    0x696969, // 3D dark shadow
    0xE3E3E3, // 3D light
    0x000000, // info text
    0xE1FFFF, // info background
    0xB5B5B5, // hot light
    0xCC6600, // gradient active caption
    0xF2E4D7, // gradient inactive caption
    0xF0F0F0, // menu highlight
    0xF0F0F0, // menu bar
    0xF0F0F0, // form
};
} // namespace

TColor ColorToRGB(TColor color) {
  if ((color & 0xFF000000u) == clSystemColor) {
    const uint32_t index = color & 0xFFu;
    return index < kSystemColors.size() ? kSystemColors[index] : clBlack;
  }
  return color & 0x00FFFFFFu;
}
