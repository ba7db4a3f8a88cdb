// The bitmap's way onto the platform: premultiplication, drawing on a canvas, export to a
// platform bitmap. The pixel layout (bytes blue, green, red, alpha, rows top-down, no padding) is
// the platform's own, so the buffer is handed over as it is.
#include <cstring>
#include <new>

#include "KQCustomBitmap.h"
// The bitmap errors belong to the image-file framework's exception tree.
#include "KQCustomBitmap.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"

void TKQCustomBitmap::PremultiplyAlpha() {
  if (Premultiplied()) return;
  const std::array<uint8_t, 65536>& table = KQPremultiplyTable();
  TKQColor* p = Pixels();
  const int64_t count = MaxSize() + 1;
  for (int64_t i = 0; i < count; ++i) {
    TKQColor& c = p[i];
    const size_t a = c.Alpha;
    if (a == 255) continue;  // the table's entry (c × 256 + 255) is c
    c.Blue = table[size_t(c.Blue) << 8 | a];
    c.Green = table[size_t(c.Green) << 8 | a];
    c.Red = table[size_t(c.Red) << 8 | a];
  }
  SetPremultiplied(true);
}

void TKQCustomBitmap::DrawToCanvas(TCanvas& canvas, const TRect& rect, bool opaque, bool eraseFirst) {
  if (Size() <= 0) return;
  // A row the surface cannot address in one stride is wider than any surface.
  if (int64_t(Width()) * 4 > INT32_MAX) return;
  canvas.Lock();
  struct TUnlock {
    TCanvas& C;
    ~TUnlock() { C.Unlock(); }
  } unlock{canvas};
  if (eraseFirst) canvas.Erase();
  if (ImageDescription().BitsPerPixel() == 32) PremultiplyAlpha();
  canvas.DrawBits(rect.Left, rect.Top, Width(), Height(), reinterpret_cast<const uint8_t*>(Pixels()),
                  Width() * 4, !opaque);
}

std::unique_ptr<TBitmap> TKQCustomBitmap::ExportToBitmap() const {
  // 32 bits, red 16, green 8, blue 0, alpha 24, rows top to bottom: the pixel buffer as it is.
  const TRawImage raw = TRawImage::BGRA32TopDown(Width(), Height(), Pixels(), uint64_t(Size()));
  TBitmapHandle handle, mask;
  if (!RawImage_CreateBitmaps(raw, handle, mask, false)) throw EKQBitmapException("Failed to create bitmap handle");
  std::unique_ptr<TBitmap> bitmap(new (std::nothrow) TBitmap());
  if (bitmap) {
    bitmap->SetHandle(std::move(handle));
    bitmap->SetMaskHandle(std::move(mask));
  }
  if (!bitmap || bitmap->Empty()) throw EKQBitmapException("Erreur de conversion vers TBitmap");
  return bitmap;
}
