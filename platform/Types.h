#pragma once
// Small value types of the platform layer.
#include <cstdint>

// A rectangle by its edges.
struct TRect {
  int32_t Left;
  int32_t Top;
  int32_t Right;
  int32_t Bottom;
  constexpr bool operator==(const TRect&) const = default;
};
