/*
 * Holds the pixels of a picture together with its optional index and height planes, and does the
 * copying, blending and resizing on them. Every size change ends in Reallocate, which builds the
 * new buffers before it replaces the old ones and leaves notification to its callers. Pixel access
 * goes through a table of row starts, so size, table and planes must change together. A bitmap may
 * share a budget with others: each operation that grows storage checks the budget, allocates, and
 * only then counts the new bytes. Loading and saving are passed to two installed hooks, and raise
 * while these are null.
 */
#include "KQCustomBitmap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <typeinfo>

#include "KQBitmap.h"
#include "KQBitmapLayerList.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Log.h"

// ---------------------------------------------------------------------------------------------
// File hooks

namespace {

// Atomic: installed once by whichever thread registers the formats first, read by every load.
std::atomic<void (*)(TKQCustomBitmap&, const std::string&)> gLoadHook{nullptr};
std::atomic<void (*)(TKQBitmap&, const std::string&)> gSaveHook{nullptr};

[[noreturn]] void RaiseNoFormats() {
  throw EKQBitmapException("Aucun format de fichier d'image n'est enregistré");
}

} // namespace

// Passing a default-constructed struct stores null in both hooks, which brings back the state
// where every file name is refused.
void SetBitmapFileHooks(const TKQBitmapFileHooks& hooks) {
  gLoadHook = hooks.Load;
  gSaveHook = hooks.Save;
}

TKQBitmapFileHooks GetBitmapFileHooks() { return {gLoadHook.load(), gSaveHook.load()}; }

void TKQCustomBitmap::LoadFromFile(const std::string& fileName) {
  // Read once into a local, so the pointer tested for null is the same one that is called even if
  // another thread installs hooks in between.
  const auto load = gLoadHook.load();
  if (!load) RaiseNoFormats();
  load(*this, fileName);
}

void TKQBitmap::SaveToFile(const std::string& fileName) {
  const auto save = gSaveHook.load();
  if (!save) RaiseNoFormats();
  save(*this, fileName);
}

// ---------------------------------------------------------------------------------------------
// TKQStorageBudget

void TKQStorageBudget::Check(uint64_t oldBytes, uint64_t newBytes) const {
  // The group's total without this bitmap's old share. The min keeps the unsigned subtraction from
  // wrapping when oldBytes is larger than the total.
  const uint64_t rest = FTotal - std::min(FTotal, oldBytes);
  // Tested by subtraction because rest + newBytes could itself wrap to a small number and pass the
  // guard below.
  if (newBytes > UINT64_MAX - rest) throw Exception("Out of Memory");
  CheckGuardedAllocation(rest + newBytes);
}

// Only bookkeeping, with no refusal of its own: callers that grow storage run Check first. With a
// total of 100, replacing 30 by 50 gives 120.
void TKQStorageBudget::Change(uint64_t oldBytes, uint64_t newBytes) {
  FTotal = FTotal - std::min(FTotal, oldBytes) + newBytes;
}

// ---------------------------------------------------------------------------------------------
// Pixel modes

namespace {

[[noreturn]] void RaiseCombineMode(int32_t combineMode) {
  throw Exception(Format("Mode de dessin non supporté : combinaison %d", combineMode));
}

[[noreturn]] void RaiseAlphaMode(int32_t alphaMode) {
  throw Exception(Format("Mode alpha non supporté : %d", alphaMode));
}

// Runs before any pixel is touched. The alpha mode is not tested for alpha-only drawing, which
// never uses it; for the other draw modes, SelectModeRow relies on this range check.
void CheckModes(int32_t drawMode, int32_t alphaMode, int32_t combineMode) {
  if (drawMode == kqDrawModeCombine) RaiseCombineMode(combineMode);
  if (drawMode != kqDrawModeAlphaOnly && (alphaMode < 0 || alphaMode > 8)) RaiseAlphaMode(alphaMode);
}

// The values that stay the same for every pixel of one drawing call, gathered once so that all row
// functions can share one signature.
struct TPixelModes {
  uint8_t MasterAlpha;
  int32_t Factor1;
  int32_t Factor2;
  // Alpha mode 8: the transparency of the source's description.
  bool SourceHasAlpha;
  TKQColor SourceTransparent;
};

inline TKQColor WithAlpha(TKQColor c, uint8_t alpha) {
  c.Alpha = alpha;
  return c;
}

// The new destination pixel for destination D and colour C = S (draw modes other than 1 and 2).
template <int AlphaMode>
inline TKQColor ApplyAlphaMode(TKQColor d, TKQColor s, const TPixelModes& m) {
  const TKQColor c = s;
  if constexpr (AlphaMode == 0) return c.Alpha != 0 ? c : d;
  else if constexpr (AlphaMode == 1) return WithAlpha(c, 255);
  else if constexpr (AlphaMode == 2) return c.Alpha != 0 ? BlendColor(d, c) : d;
  else if constexpr (AlphaMode == 3) return c.Alpha != 0 ? BlendWithMasterAlpha(d, c, m.MasterAlpha) : d;
  else if constexpr (AlphaMode == 4) return c.Alpha != 0 ? ComposeColor(d, s, c, m.MasterAlpha) : d;
  else if constexpr (AlphaMode == 5) return BlendWithFactors(d, c, m.Factor1, m.Factor2);
  else if constexpr (AlphaMode == 6) return BlendColor(WithAlpha(d, s.Alpha), c);
  else if constexpr (AlphaMode == 7) return BlendColor(d, WithAlpha(c, d.Alpha));
  else {
    // A source pixel of alpha 0 is normally skipped. It still takes part when the description has
    // alpha and the pixel is not the declared transparent colour.
    const bool visible = c.Alpha != 0 || (m.SourceHasAlpha && c.IsDifferent(m.SourceTransparent));
    return visible ? BlendColor(d, c) : d;
  }
}

// Each result depends only on the two pixels at the same index and is written in place. Source and
// destination must therefore not overlap at shifted positions; PutImage makes a copy when they
// could.
template <int AlphaMode>
void ModeRow(TKQColor* dst, const TKQColor* src, int64_t n, const TPixelModes& m) {
  for (int64_t i = 0; i < n; ++i) dst[i] = ApplyAlphaMode<AlphaMode>(dst[i], src[i], m);
}

// Blue, green and red of the destination stay as they are. The unused last parameter keeps the
// signature that TModeRow requires.
void AlphaOnlyRow(TKQColor* dst, const TKQColor* src, int64_t n, const TPixelModes&) {
  for (int64_t i = 0; i < n; ++i) dst[i].Alpha = src[i].Alpha;
}

using TModeRow = void (*)(TKQColor*, const TKQColor*, int64_t, const TPixelModes&);

// Chosen once per call, so the pixel loop itself carries no mode test.
TModeRow SelectModeRow(int32_t drawMode, int32_t alphaMode) {
  if (drawMode == kqDrawModeAlphaOnly) return AlphaOnlyRow;
  switch (alphaMode) {
  // Reached only from PutImage with a draw mode other than 0, 1 and 2: plain copies take the
  // block-copy path there, and DrawPixel handles alpha mode 0 by itself.
  case 0: return ModeRow<0>;
  case 1: return ModeRow<1>;
  case 2: return ModeRow<2>;
  case 3: return ModeRow<3>;
  case 4: return ModeRow<4>;
  case 5: return ModeRow<5>;
  case 6: return ModeRow<6>;
  case 7: return ModeRow<7>;
  // Stands for mode 8 alone, since CheckModes has already refused everything outside 0 to 8.
  default: return ModeRow<8>;
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TKQCustomBitmap

TKQCustomBitmap::TKQCustomBitmap() : TKQCustomBitmap(1, 1) {}

TKQCustomBitmap::TKQCustomBitmap(int32_t width, int32_t height) : TKQCustomBitmap(nullptr, width, height) {}

TKQCustomBitmap::TKQCustomBitmap(TPersistent* owner, int32_t width, int32_t height)
    : TKQCustomDataFile(owner),
      FImageDescription(std::make_unique<TKQRawImageDescription>()),
      FLayers(std::make_unique<TKQBitmapLayerList>()),
      FPalette(std::make_unique<TKQColorsManager>()) {
  FImageDescription->Init(width, height, 32);
  // During construction a virtual call resolves to this class's own SetSize, even when a derived
  // object is being built. The width is still 0 here, so the same-size shortcut cannot apply and
  // the buffers are allocated.
  SetSize(width, height);
  FClipping = false;
}

TKQCustomBitmap::~TKQCustomBitmap() {
  // Gives the share back to a budget that other bitmaps may go on using. The amount is computed
  // from the current size and planes, so storage lent through SwapStorage has to be back by now
  // for the total to come out right.
  if (FStorageBudget) FStorageBudget->Change(StorageBytes(FWidth, FHeight, FUsePalette, HasHeights16()), 0);
}

uint64_t TKQCustomBitmap::StorageBytes(int32_t w, int32_t h, bool usePalette, bool heights16) {
  // The objects around the buffers, with some room for the allocator's own bookkeeping.
  constexpr uint64_t objects = sizeof(TKQCustomBitmap) + sizeof(TKQRawImageDescription) +
                               sizeof(TKQBitmapLayerList) + sizeof(TKQColorsManager) +
                               sizeof(TKQBitmapLayerItem) + 256;
  // A bitmap that has no storage yet counts as 0, so its first allocation is charged in full.
  if (w <= 0 || h <= 0) return 0;
  const uint64_t pixels = uint64_t(w) * uint64_t(h); // below 2^62
  // Four bytes per pixel, one more for the index plane, two more for the heights, and eight per
  // row for the offsets. A 10 × 10 bitmap with both planes counts objects + 400 + 100 + 200 + 80.
  return objects + pixels * 4 + (usePalette ? pixels : 0) + (heights16 ? pixels * 2 : 0) +
         uint64_t(h) * sizeof(int64_t);
}

void TKQCustomBitmap::SetSize(int32_t width, int32_t height) {
  // The smallest 32-bit value has no absolute value: refused like any size we cannot allocate.
  if (width == INT32_MIN || height == INT32_MIN) throw Exception("Out of Memory");
  int32_t w = width < 0 ? -width : width;
  int32_t h = height < 0 ? -height : height;
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  // This return also keeps the index plane, the heights and the geo reference, and sends no
  // notification.
  if (FPixels && w == FWidth && h == FHeight) return;
  Reallocate(w, h, FUsePalette);
  NotifyChange(this);
}

// Only the index plane and the flag change. Turning it on does not derive indices from the
// existing pixels: they all start at 0 while the pixels keep their colours.
void TKQCustomBitmap::SetUsePalette(bool on) {
  if (on == FUsePalette) return;
  if (!on) {
    if (FStorageBudget)
      FStorageBudget->Change(StorageBytes(FWidth, FHeight, true, HasHeights16()),
                             StorageBytes(FWidth, FHeight, false, HasHeights16()));
    FPaletteIndices.reset();
    FUsePalette = false;
    return;
  }
  const uint64_t oldBytes = StorageBytes(FWidth, FHeight, false, HasHeights16());
  const uint64_t newBytes = StorageBytes(FWidth, FHeight, true, HasHeights16());
  if (FStorageBudget) FStorageBudget->Check(oldBytes, newBytes);
  // This allocation may throw. The flag and the budget are updated after it, so a refusal leaves
  // neither claiming a plane that does not exist.
  FPaletteIndices = KQAllocBuffer<uint8_t>(uint64_t(FWidth) * uint64_t(FHeight));
  FUsePalette = true;
  if (FStorageBudget) FStorageBudget->Change(oldBytes, newBytes);
}

void TKQCustomBitmap::AllocateHeights16() {
  if (FHeights16) return;
  const uint64_t oldBytes = StorageBytes(FWidth, FHeight, FUsePalette, false);
  const uint64_t newBytes = StorageBytes(FWidth, FHeight, FUsePalette, true);
  // The same order as for the index plane: check, allocate, then count, so a failed allocation is
  // never charged.
  if (FStorageBudget) FStorageBudget->Check(oldBytes, newBytes);
  FHeights16 = KQAllocBuffer<uint16_t>(uint64_t(FWidth) * uint64_t(FHeight));
  if (FStorageBudget) FStorageBudget->Change(oldBytes, newBytes);
}

void TKQCustomBitmap::DropHeights16() {
  if (!FHeights16) return;
  if (FStorageBudget)
    FStorageBudget->Change(StorageBytes(FWidth, FHeight, FUsePalette, true),
                           StorageBytes(FWidth, FHeight, FUsePalette, false));
  FHeights16.reset();
}

void TKQCustomBitmap::Reallocate(int32_t w, int32_t h, bool usePalette) {
  const uint64_t pixelCount = uint64_t(w) * uint64_t(h); // below 2^62
  // Keeps the byte size within a signed 64-bit value. It also keeps StorageBytes from wrapping: at
  // most 7 bytes for each of about 2^61 pixels stays below 2^64.
  if (pixelCount > uint64_t(INT64_MAX) / 4) throw Exception("Out of Memory");
  const int64_t size = int64_t(pixelCount * 4);
  if (KQLog::Verbose()) {
    KQLog::Notice("TKQCustomBitmap.SetSize : " + std::to_string(w) + "x" + std::to_string(h));
    KQLog::Notice("TKQCustomBitmap.SetSize Buffer size : " + std::to_string(size));
  }
  // A new size has no heights: they would no longer match the pixels.
  const uint64_t oldBytes = StorageBytes(FWidth, FHeight, FUsePalette, HasHeights16());
  // The heights argument is left at its default of false because the new storage starts without
  // that plane.
  const uint64_t newBytes = StorageBytes(w, h, usePalette);
  if (FStorageBudget) FStorageBudget->Check(oldBytes, newBytes);
  // Allocate first: a refusal leaves the bitmap usable at its previous size.
  KQBuffer<TKQColor> pixels = KQAllocBuffer<TKQColor>(pixelCount);
  KQBuffer<int64_t> offsets = KQAllocBuffer<int64_t>(uint64_t(h));
  // One index byte per pixel is all the plane is ever addressed with.
  KQBuffer<uint8_t> indices = usePalette ? KQAllocBuffer<uint8_t>(pixelCount) : nullptr;
  // Offsets count pixels, not bytes: a width of 3 gives 0, 3, 6. The cast makes the product
  // 64-bit, since y × w can exceed 32 bits.
  for (int32_t y = 0; y < h; ++y) offsets[y] = int64_t(y) * w;

  // From here on nothing allocates, so the members change as one set.
  FPixels = std::move(pixels);
  FLineOffsets = std::move(offsets);
  FPaletteIndices = std::move(indices);
  // Reset directly and not through DropHeights16, which would also adjust the budget. The old
  // plane is already part of oldBytes, and the Change at the end settles it once.
  FHeights16.reset();
  FGeoReference.reset();
  FUsePalette = usePalette;
  FWidth = w;
  FHeight = h;
  FSize = size;
  FMaxWidth = w - 1;
  FMaxHeight = h - 1;
  FMaxSize = int64_t(w) * h - 1;
  // Halved and then lowered by one: a width of 10 gives 4, a width of 5 gives 1, and a width of 1
  // gives -1.
  FCenterX = (w >> 1) - 1;
  FCenterY = (h >> 1) - 1;
  // Bytes per row, capped at INT32_MAX: a width of 600,000,000 would need 2,400,000,000, which
  // does not fit the field.
  FLineSize = int32_t(std::min<int64_t>(int64_t(w) * 4, INT32_MAX));
  // Right and Bottom are inclusive, so a 4 × 3 bitmap gets 0, 0, 3, 2.
  FClipRect = TKQRect{0, 0, FMaxWidth, FMaxHeight};
  if (FStorageBudget) FStorageBudget->Change(oldBytes, newBytes);
}

void TKQCustomBitmap::SetStorageBudget(std::shared_ptr<TKQStorageBudget> budget) {
  const uint64_t bytes = StorageBytes(FWidth, FHeight, FUsePalette, HasHeights16());
  // The new budget is asked before the old one is released, so a refusal leaves the bitmap
  // attached and counted where it was.
  if (budget) budget->Check(0, bytes);
  if (FStorageBudget) FStorageBudget->Change(bytes, 0);
  FStorageBudget = std::move(budget);
  if (FStorageBudget) FStorageBudget->Change(0, bytes);
}

bool TKQCustomBitmap::InBounds(int32_t x, int32_t y) const {
  // SetClipRect accepts any rectangle, including one larger than the bitmap. The bitmap's own
  // edges are therefore tested as well, or the row table could be read out of range.
  if (FClipping)
    return x >= FClipRect.Left && x <= FClipRect.Right && y >= FClipRect.Top && y <= FClipRect.Bottom &&
           x >= 0 && x <= FMaxWidth && y >= 0 && y <= FMaxHeight;
  return x >= 0 && x <= FMaxWidth && y >= 0 && y <= FMaxHeight;
}

TKQColor* TKQCustomBitmap::GetPixelPtr(int32_t x, int32_t y) {
  return InBounds(x, y) ? FPixels.get() + FLineOffsets[y] + x : nullptr;
}

TKQColor TKQCustomBitmap::GetPixel(int32_t x, int32_t y) const {
  // A position outside gives the same value as a pixel that really is transparent; GetPixelPtr
  // returns null there and can tell the two apart.
  return InBounds(x, y) ? FPixels[FLineOffsets[y] + x] : clrTransparent;
}

void TKQCustomBitmap::SetPixel(int32_t x, int32_t y, TKQColor color) {
  if (InBounds(x, y)) FPixels[FLineOffsets[y] + x] = color;
}

TKQColor TKQCustomBitmap::GetPixelCycle(int32_t x, int32_t y) const {
  if (KQLog::Verbose()) KQLog::Notice("GetPixelCycle : " + std::to_string(y));
  // The bitmap repeats in every direction: -1 is the last column or row. The divisor is never
  // -1, so even INT32_MIN has a remainder.
  const auto wrap = [](int32_t v, int32_t n) {
    // The remainder takes the sign of v. With n = 4, -5 gives -1 and becomes 3, while 5 gives 1.
    // The result is in range for any v, so the clip rectangle is not consulted.
    const int32_t m = v % n;
    return m < 0 ? m + n : m;
  };
  x = wrap(x, FWidth);
  y = wrap(y, FHeight);
  return FPixels[FLineOffsets[y] + x];
}

void TKQCustomBitmap::Clear(TKQColor color) {
  // The product is taken in 64 bits because the pixel count can exceed an int32. The index plane
  // and the heights are left as they are.
  std::fill_n(FPixels.get(), int64_t(FWidth) * FHeight, color);
}

uint8_t TKQCustomBitmap::GetPixelIndex(int32_t x, int32_t y) const {
  if (!FUsePalette || !FPaletteIndices || !InBounds(x, y)) return 0;
  return FPaletteIndices[FLineOffsets[y] + x];
}

// Writes both planes, so index and colour stay in step. SetPixel changes the colour alone and
// leaves the old index behind.
void TKQCustomBitmap::SetPixelIndex(int32_t x, int32_t y, uint8_t index) {
  if (!FUsePalette || !FPaletteIndices || !InBounds(x, y)) return;
  const int64_t i = FLineOffsets[y] + x;
  FPaletteIndices[i] = index;
  FPixels[i] = FPalette->GetColorOr(index);
}

void TKQCustomBitmap::DrawPixel(int32_t x, int32_t y, TKQColor color, int32_t drawMode, int32_t alphaMode,
                                uint8_t masterAlpha, int32_t combineMode, int32_t factor1, int32_t factor2) {
  // Comes before the mode check, so a pixel outside the clip rectangle returns quietly even with
  // an unsupported mode.
  if (FClipping && (x < FClipRect.Left || x > FClipRect.Right || y < FClipRect.Top || y > FClipRect.Bottom))
    return;
  CheckModes(drawMode, alphaMode, combineMode);
  if (drawMode != kqDrawModeAlphaOnly && alphaMode == 0) {
    // Alpha mode 0 writes the colour as it is, even fully transparent.
    SetPixel(x, y, color);
    return;
  }
  // Outside the bitmap this reads the transparent colour and the SetPixel at the end drops the
  // result, so no separate bounds test is needed.
  TKQColor d = GetPixel(x, y);
  const TPixelModes m{masterAlpha, factor1, factor2, FImageDescription->HasAlpha(),
                      FImageDescription->TransparentColor()};
  // Runs the row function on a single pixel, so that both drawing methods share the same blending
  // code.
  SelectModeRow(drawMode, alphaMode)(&d, &color, 1, m);
  SetPixel(x, y, d);
}

void TKQCustomBitmap::PutImage(const TKQCustomBitmap& source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                               int32_t dx, int32_t dy, int32_t drawMode, int32_t alphaMode, uint8_t masterAlpha,
                               int32_t combineMode, int32_t factor1, int32_t factor2) {
  // Done before clipping, so an unsupported mode raises even when the rectangle turns out to be
  // empty.
  CheckModes(drawMode, alphaMode, combineMode);
  // The rectangle in 64 bits: no start or extent, however large, can overflow here.
  int64_t srcX = sx, srcY = sy, dstX = dx, dstY = dy, cw = w, ch = h;
  // A start before either bitmap's edge moves both starts forward and shortens the extent.
  const auto clipStart = [](int64_t& a, int64_t& b, int64_t& extent) {
    // With a = -3, b = 5 and extent 10, the result is a = 0, b = 8, extent 7: the three columns
    // missing at the start are skipped on both sides. The second test can only raise a again, so
    // both starts end up at 0 or more.
    if (a < 0) {
      b -= a;
      extent += a;
      a = 0;
    }
    if (b < 0) {
      a -= b;
      extent += b;
      b = 0;
    }
  };
  clipStart(srcX, dstX, cw);
  clipStart(srcY, dstY, ch);
  // A start beyond the far edge makes one of these terms zero or negative, which the test below
  // turns into an early return.
  cw = std::min({cw, int64_t(source.FWidth) - srcX, int64_t(FWidth) - dstX});
  ch = std::min({ch, int64_t(source.FHeight) - srcY, int64_t(FHeight) - dstY});
  if (cw <= 0 || ch <= 0) return;

  const TKQCustomBitmap* src = &source;
  std::unique_ptr<TKQCustomBitmap> copy;
  if (src == this && !(drawMode == 0 && alphaMode == 0)) {
    // Drawing a bitmap onto itself pixel by pixel would read pixels it has already changed.
    copy = std::make_unique<TKQCustomBitmap>(int32_t(cw), int32_t(ch));
    // Alpha mode 8 reads the source's description, so the copy must carry the one of this bitmap
    // and not its freshly initialised one.
    copy->FImageDescription->Assign(*FImageDescription);
    // Uses the default modes, which take the block-copy path, so this call does not make a further
    // copy.
    copy->PutImage(*this, int32_t(srcX), int32_t(srcY), int32_t(cw), int32_t(ch), 0, 0);
    src = copy.get();
    // The copy holds only the clipped rectangle, so reading starts at its top-left corner.
    srcX = 0;
    srcY = 0;
  }

  if (drawMode == 0 && alphaMode == 0) {
    // When the extent equals the size of both bitmaps, all starts must be 0. Rows have no padding,
    // so the whole buffer can be copied at once, and a bitmap copied onto itself needs no work.
    if (cw == FWidth && ch == FHeight && cw == src->FWidth && ch == src->FHeight) {
      if (src != this) std::memcpy(FPixels.get(), src->FPixels.get(), size_t(FSize));
      return;
    }
    const size_t rowBytes = size_t(cw) * sizeof(TKQColor);
    // Rows of a bitmap copied onto itself downwards are taken from the bottom up.
    const bool upwards = src == this && dstY > srcY;
    for (int64_t i = 0; i < ch; ++i) {
      // Moving three rows from 0 to 2 takes them in the order 2, 1, 0. Going from the top, row 0
      // would overwrite row 2 before it was read.
      const int64_t row = upwards ? ch - 1 - i : i;
      // Source and destination can be the same row shifted sideways, and memmove handles that
      // overlap where memcpy may not.
      std::memmove(GetScanLine(int32_t(dstY + row)) + dstX, src->GetScanLine(int32_t(srcY + row)) + srcX,
                   rowBytes);
    }
    return;
  }

  // Taken from the source's description, whereas DrawPixel, which has no source bitmap, uses its
  // own.
  const TPixelModes m{masterAlpha, factor1, factor2, src->FImageDescription->HasAlpha(),
                      src->FImageDescription->TransparentColor()};
  const TModeRow modeRow = SelectModeRow(drawMode, alphaMode);
  for (int64_t row = 0; row < ch; ++row)
    modeRow(GetScanLine(int32_t(dstY + row)) + dstX, src->GetScanLine(int32_t(srcY + row)) + srcX, cw, m);
}

void TKQCustomBitmap::Assign(const TPersistent& source) {
  const auto* bitmap = dynamic_cast<const TKQCustomBitmap*>(&source);
  if (!bitmap) {
    TKQCustomDataFile::Assign(source);
    return;
  }
  if (bitmap == this) return;
  // Everything that can be refused is built first, so a refusal leaves this bitmap unchanged.
  auto description = std::make_unique<TKQRawImageDescription>();
  description->Assign(*bitmap->FImageDescription);
  auto palette = std::make_unique<TKQColorsManager>();
  palette->Assign(*bitmap->FPalette);
  TKQBitmapLayerList layers;
  layers.Assign(*bitmap->FLayers);
  const bool resized = bitmap->FWidth != FWidth || bitmap->FHeight != FHeight;
  // The heights are allocated (and counted) before anything changes.
  const uint64_t planePixels = uint64_t(bitmap->FWidth) * uint64_t(bitmap->FHeight);
  KQBuffer<uint16_t> heights = bitmap->FHeights16 ? KQAllocBuffer<uint16_t>(planePixels) : nullptr;
  // Reallocate and SetUsePalette check the budget without the source's heights, so the total that
  // includes them is tested here first.
  if (FStorageBudget && heights)
    FStorageBudget->Check(StorageBytes(FWidth, FHeight, FUsePalette, HasHeights16()),
                          StorageBytes(bitmap->FWidth, bitmap->FHeight, bitmap->FUsePalette, true));
  // Either branch can still be refused, but at this point nothing in this bitmap has changed yet.
  if (resized)
    Reallocate(bitmap->FWidth, bitmap->FHeight, bitmap->FUsePalette);
  else
    SetUsePalette(bitmap->FUsePalette);
  // A resize has already removed the heights. With an unchanged size the old plane is dropped and
  // uncounted here, so the Change below can start from a bitmap without heights.
  DropHeights16();
  if (heights) {
    std::memcpy(heights.get(), bitmap->FHeights16.get(), size_t(planePixels) * sizeof(uint16_t));
    if (FStorageBudget)
      FStorageBudget->Change(StorageBytes(FWidth, FHeight, FUsePalette, false),
                             StorageBytes(FWidth, FHeight, FUsePalette, true));
    FHeights16 = std::move(heights);
  }

  // Both bitmaps have the same width and height by now, so FSize is the byte size of either
  // buffer.
  std::memcpy(FPixels.get(), bitmap->FPixels.get(), size_t(FSize));
  if (FPaletteIndices && bitmap->FPaletteIndices)
    std::memcpy(FPaletteIndices.get(), bitmap->FPaletteIndices.get(), size_t(FWidth) * size_t(FHeight));
  FClipping = bitmap->FClipping;
  FClipRect = bitmap->FClipRect;
  FPremultiplied = bitmap->FPremultiplied;
  FImageDescription = std::move(description);
  FPalette = std::move(palette);
  // Both bitmaps now share one constant object. SetGeoReference on either of them installs a new
  // object and does not alter the shared one.
  FGeoReference = bitmap->FGeoReference;
  FLayers->MoveFrom(layers);
  TKQCustomDataFile::Assign(source);
  // The size change is told once the new content is in place.
  if (resized) NotifyChange(this);
}

// FStorageBudget stays where it is and is not adjusted. The caller must either settle the budgets,
// as TakeOver does, or swap back.
void TKQCustomBitmap::SwapStorage(TKQCustomBitmap& other) noexcept {
  std::swap(FImageDescription, other.FImageDescription);
  std::swap(FHeight, other.FHeight);
  std::swap(FWidth, other.FWidth);
  std::swap(FPixels, other.FPixels);
  std::swap(FLayers, other.FLayers);
  std::swap(FLineOffsets, other.FLineOffsets);
  std::swap(FMaxHeight, other.FMaxHeight);
  std::swap(FMaxWidth, other.FMaxWidth);
  std::swap(FSize, other.FSize);
  std::swap(FMaxSize, other.FMaxSize);
  std::swap(FCenterX, other.FCenterX);
  std::swap(FCenterY, other.FCenterY);
  std::swap(FLineSize, other.FLineSize);
  std::swap(FUsePalette, other.FUsePalette);
  std::swap(FPalette, other.FPalette);
  std::swap(FPaletteIndices, other.FPaletteIndices);
  std::swap(FHeights16, other.FHeights16);
  std::swap(FGeoReference, other.FGeoReference);
  std::swap(FClipping, other.FClipping);
  std::swap(FClipRect, other.FClipRect);
  std::swap(FPremultiplied, other.FPremultiplied);
}

void TKQCustomBitmap::TakeOver(TKQCustomBitmap&& source) {
  if (&source == this) return;
  const uint64_t oldBytes = StorageBytes(FWidth, FHeight, FUsePalette, HasHeights16());
  const uint64_t newBytes = StorageBytes(source.FWidth, source.FHeight, source.FUsePalette, source.HasHeights16());
  // The only refusal comes first; what follows cannot fail.
  if (FStorageBudget) FStorageBudget->Check(oldBytes, newBytes);
  // Compared before the swap, because afterwards the two sizes have changed places.
  const bool resized = source.FWidth != FWidth || source.FHeight != FHeight;
  SwapStorage(source);
  if (FStorageBudget) FStorageBudget->Change(oldBytes, newBytes);
  // The source now holds this bitmap's former storage, so its budget is adjusted by the same two
  // amounts in reverse.
  if (source.FStorageBudget) source.FStorageBudget->Change(newBytes, oldBytes);
  // Names the base class on purpose: this class's own Assign would copy the storage just given
  // away back from the source.
  TKQCustomDataFile::Assign(source);
  if (resized) NotifyChange(this);
}

std::unique_ptr<TKQCustomDataFile> TKQCustomBitmap::CreateSibling(TPersistent* owner) const {
  // Compares the exact type, so an object of a derived class goes to the base implementation and
  // is not answered with a plain TKQCustomBitmap.
  if (typeid(*this) != typeid(TKQCustomBitmap)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQCustomBitmap>(owner, 1, 1);
}

// LoadFromFile picks its reader through the format registry: see KQImageFileIO.cpp.
