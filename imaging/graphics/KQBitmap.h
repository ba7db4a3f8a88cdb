#pragma once
// The concrete bitmap that the application and the readers create: the bitmap classes plus the
// processing helpers that work on it in place, and an optional mask picture.
#include <cstdint>
#include <memory>

#include "KQBitmapBlurFilters.h"
#include "KQBitmapTransformations.h"
#include "KQGraphic.h"

class TKQBitmap : public TKQCustomBitmap {
public:
  // A 1 × 1 bitmap.
  TKQBitmap();
  TKQBitmap(int32_t width, int32_t height);
  TKQBitmap(TPersistent* owner, int32_t width, int32_t height);
  ~TKQBitmap() override;

  // Resizes the bitmap and, while UseMask is set and a Mask is assigned, the mask with the same
  // values. When the mask cannot follow, the bitmap goes back to its previous size (its pixels
  // cleared) and the "Out of Memory" propagates.
  void SetSize(int32_t width, int32_t height) override;

  // As the base, and from another TKQBitmap also UseMask; the Mask itself stays with its owner.
  // A mask in use is then resized to the new size.
  void Assign(const TPersistent& source) override;
  // As the bitmap's TakeOver; a mask in use follows the new size.
  void TakeOver(TKQCustomBitmap&& source) override;

  // A new 1 × 1 bitmap of this class with the given owner.
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;

  // Writes the file through the format registry's class for its extension (KQImageFileIO); an
  // existing file survives any failure.
  void SaveToFile(const std::string& fileName) override;

  // A new, independent copy of this bitmap that the caller owns.
  std::unique_ptr<TKQBitmap> CreateClone() const;

  // A mask picture that follows this bitmap's size changes while UseMask is set; null after
  // creation, owned by this bitmap.
  TKQBitmap* Mask() const { return FMask.get(); }
  void SetMask(std::unique_ptr<TKQBitmap> mask) { FMask = std::move(mask); }
  bool UseMask() const { return FUseMask; }
  void SetUseMask(bool on) { FUseMask = on; }

  // Geometric operations (the stretch) and blurs (the box blur), working on this bitmap in place.
  TKQBitmapTransformations& Transformation() { return *FTransformation; }
  TKQBitmapBlurFilters& BlurFilter() { return *FBlurFilter; }

private:
  // The processing helpers (geometric transformations, blurs) are members here, created by the
  // constructor in the order transformations, blurs, each holding a reference to this bitmap and
  // working on it in place.
  std::unique_ptr<TKQBitmapTransformations> FTransformation;
  std::unique_ptr<TKQBitmapBlurFilters> FBlurFilter;
  std::unique_ptr<TKQBitmap> FMask;
  bool FUseMask = false;
};
