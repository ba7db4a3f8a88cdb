#pragma once
// Rounding and integer helpers with the exact semantics the library's arithmetic relies on.
#include <cmath>
#include <cstdint>
#include <limits>

// Round to the nearest integer, ties to even (banker's rounding), as a double.
inline double RoundHalfEvenDouble(double v) { return std::nearbyint(v); }

// The same for 0 <= v < 2^52, without a library call (for inner loops): 2^52 added leaves no
// fraction bits, so the sum is rounded half to even in the default rounding mode, and taking 2^52
// off again gives that whole number exactly.
inline double RoundHalfEvenNonNegative(double v) {
  constexpr double kNoFraction = 4503599627370496.0; // 2^52
  return (v + kNoFraction) - kNoFraction;
}

// Round to nearest, ties to even; the caller guarantees the value fits (see FitsInt32).
inline int32_t RoundHalfEven(double v) {
  // nearbyint uses the current rounding mode, which this program never changes (round to nearest even).
  return static_cast<int32_t>(std::nearbyint(v));
}

inline int64_t RoundHalfEven64(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// True when the value, rounded half to even, fits a 32-bit signed integer (false for NaN).
inline bool FitsInt32(double v) {
  const double r = std::nearbyint(v);
  return r >= -2147483648.0 && r <= 2147483647.0;
}

// Clamp a float or double to 0..255 after rounding half to even (NaN gives 0).
inline uint8_t RoundClampByte(double v) {
  if (!(v > 0.0)) return 0;
  const double r = std::nearbyint(v);
  return r >= 255.0 ? 255 : static_cast<uint8_t>(r);
}
