#pragma once
// The base of a bitmap's helper objects: each works in place on the bitmap it was made for.
class TKQBitmap;

class TKQCustomOwnerBitmap {
public:
  explicit TKQCustomOwnerBitmap(TKQBitmap& bitmap) : FBitmap(&bitmap) {}
  virtual ~TKQCustomOwnerBitmap() = default;

  TKQCustomOwnerBitmap(const TKQCustomOwnerBitmap&) = delete;
  TKQCustomOwnerBitmap& operator=(const TKQCustomOwnerBitmap&) = delete;

  // Not owned: the bitmap owns its helpers, never the other way round.
  TKQBitmap& Bitmap() const { return *FBitmap; }

protected:
  TKQBitmap* FBitmap;
};
