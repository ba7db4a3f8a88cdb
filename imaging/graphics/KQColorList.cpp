/*
 * Keeps a growing array of colours and raises a list error when a single colour is read or set at
 * an index outside it.
 */
#include "KQColorList.h"

#include <cstdint>

#include "platform/Exception.h"
#include "platform/Format.h"

namespace {
[[noreturn]] void RaiseIndexError(int32_t index) { throw EListError(Format("Liste Erreur Index : %d", index)); }
} // namespace

int32_t TKQColorList::Add(TKQColor color) {
  // Indices are 32-bit signed: a list never grows past them.
  if (FColors.size() >= size_t(INT32_MAX)) throw Exception("Out of Memory");
  FColors.push_back(color);
  return int32_t(FColors.size() - 1);
}

void TKQColorList::Reserve(int32_t count) {
  if (count > 0) FColors.reserve(size_t(count));
}

TKQColor TKQColorList::GetColor(int32_t index) const {
  // The unsigned cast turns -1 into 4294967295, which is above any possible count, so one
  // comparison refuses both ends.
  if (uint32_t(index) >= FColors.size()) RaiseIndexError(index);
  return FColors[size_t(index)];
}

void TKQColorList::SetColor(int32_t index, TKQColor color) {
  if (uint32_t(index) >= FColors.size()) RaiseIndexError(index);
  FColors[size_t(index)] = color;
}

void TKQColorList::Assign(const TKQColorList& source) {
  if (&source != this) FColors = source.FColors;
}
