#pragma once
// What the lightmap tests share: reproducible numbers and the choice of vector rows.
#include <cstdint>

#include "CastLightRays.h"

namespace lightmaptest {

// SplitMix64: the same numbers on every platform and standard library.
class TRandom {
public:
  explicit TRandom(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // lo..hi inclusive
  int32_t Int(int32_t lo, int32_t hi) { return lo + int32_t(Next() % uint64_t(int64_t(hi) - lo + 1)); }
  uint8_t Byte() { return uint8_t(Next()); }
  float Float(float lo, float hi) { return lo + (hi - lo) * float(Next() >> 40) / float(1 << 24); }
  double Real(double lo, double hi) { return lo + (hi - lo) * double(Next() >> 11) / 9007199254740992.0; }

private:
  uint64_t FState;
};

// Turns the vector rows of both light models on or off until the scope ends.
class TVectorRowsChoice {
public:
  explicit TVectorRowsChoice(bool enabled) : FSaved(LightMapVectorRows()) { SetLightMapVectorRows(enabled); }
  ~TVectorRowsChoice() { SetLightMapVectorRows(FSaved); }
  TVectorRowsChoice(const TVectorRowsChoice&) = delete;
  TVectorRowsChoice& operator=(const TVectorRowsChoice&) = delete;

private:
  bool FSaved;
};

} // namespace lightmaptest
