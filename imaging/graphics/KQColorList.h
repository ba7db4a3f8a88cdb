#pragma once
// Colour lists: a bitmap's palette (TKQColorsManager) and the palettes a reader collects while it
// decodes. A plain array of TKQColor: appending, emptying, counting and reading by index.
#include <cstdint>
#include <vector>

#include "KQColor.h"

class TKQColorList {
public:
  TKQColorList() = default;
  virtual ~TKQColorList() = default;

  TKQColorList(const TKQColorList&) = delete;
  TKQColorList& operator=(const TKQColorList&) = delete;

  // Appends a colour and returns its index.
  int32_t Add(TKQColor color);
  void Clear() { FColors.clear(); }
  int32_t Count() const { return int32_t(FColors.size()); }
  // Room for `count` colours without reallocating (a hint; negative counts are ignored).
  void Reserve(int32_t count);

  // The colour at `index`. An index that, taken as unsigned, is not below Count raises EListError
  // "Liste Erreur Index : " followed by the index.
  TKQColor GetColor(int32_t index) const;
  void SetColor(int32_t index, TKQColor color);
  // The colour at `index`, or `fallback` (transparent black unless given) for an index outside the
  // list; never raises.
  TKQColor GetColorOr(int32_t index, TKQColor fallback = clrTransparent) const noexcept {
    return uint32_t(index) < FColors.size() ? FColors[size_t(index)] : fallback;
  }
  // Count colours in a row, for loops that check their indices against Count themselves.
  const TKQColor* Data() const noexcept { return FColors.data(); }

  // Replaces this list's colours with a copy of the source's.
  void Assign(const TKQColorList& source);

private:
  std::vector<TKQColor> FColors;
};

// The palette every bitmap owns: a colour list (gradients are not needed here).
class TKQColorsManager final : public TKQColorList {};
