#include "KQBitmap.h"

#include <typeinfo>

TKQBitmap::TKQBitmap() : TKQBitmap(1, 1) {}

TKQBitmap::TKQBitmap(int32_t width, int32_t height) : TKQBitmap(nullptr, width, height) {}

TKQBitmap::TKQBitmap(TPersistent* owner, int32_t width, int32_t height)
    : TKQCustomBitmap(owner, width, height),
      FTransformation(std::make_unique<TKQBitmapTransformations>(*this)),
      FBlurFilter(std::make_unique<TKQBitmapBlurFilters>(*this)) {}

TKQBitmap::~TKQBitmap() = default;

void TKQBitmap::SetSize(int32_t width, int32_t height) {
  const int32_t oldWidth = Width();
  const int32_t oldHeight = Height();
  TKQCustomBitmap::SetSize(width, height);
  if (!FUseMask || !FMask) return;
  try {
    FMask->SetSize(width, height);
  } catch (...) {
    // Keep bitmap and mask of one size: the bitmap goes back to its previous size.
    TKQCustomBitmap::SetSize(oldWidth, oldHeight);
    throw;
  }
}

void TKQBitmap::Assign(const TPersistent& source) {
  TKQCustomBitmap::Assign(source);
  if (const auto* bitmap = dynamic_cast<const TKQBitmap*>(&source)) FUseMask = bitmap->FUseMask;
  if (FUseMask && FMask) FMask->SetSize(Width(), Height());
}

void TKQBitmap::TakeOver(TKQCustomBitmap&& source) {
  // The flag after the storage: a refused takeover changes nothing. The source keeps its flag
  // (it is not storage), so it is read afterwards.
  TKQCustomBitmap::TakeOver(std::move(source));
  if (const auto* bitmap = dynamic_cast<const TKQBitmap*>(&source)) FUseMask = bitmap->FUseMask;
  if (FUseMask && FMask) FMask->SetSize(Width(), Height());
}

std::unique_ptr<TKQCustomDataFile> TKQBitmap::CreateSibling(TPersistent* owner) const {
  if (typeid(*this) != typeid(TKQBitmap)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQBitmap>(owner, 1, 1);
}

std::unique_ptr<TKQBitmap> TKQBitmap::CreateClone() const {
  auto clone = std::make_unique<TKQBitmap>();
  clone->Assign(*this);
  return clone;
}
