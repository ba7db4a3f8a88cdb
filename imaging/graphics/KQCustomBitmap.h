#pragma once
// The bitmap class: its storage core is a grid of Width × Height TKQColor pixels, rows top-down,
// no padding between rows, at least 1 × 1. Around it: the bitmap's own pixel-format description,
// an optional palette with one index byte per pixel, the frames of multi-image pictures, copying,
// and drawing one bitmap onto another.
#include <cstdint>
#include <memory>
#include <string>

#include "KQClasses.h"
#include "KQColor.h"
#include "KQColorList.h"
#include "KQGeoReference.h"
#include "KQRawImageDescription.h"
#include "KQSystem.h"

struct TKQRect {
  int32_t Left;
  int32_t Top;
  int32_t Right;
  int32_t Bottom;

  constexpr bool operator==(const TKQRect&) const = default;
};

// The memory a group of bitmaps holds together (the frames of one picture). Each buffer already
// goes through the guarded allocation on its own; the group's total does as well, so that a file
// declaring thousands of large frames is refused instead of exhausting memory frame by frame.
class TKQStorageBudget {
public:
  uint64_t Total() const { return FTotal; }
  // Raises "Out of Memory" when the total with `oldBytes` replaced by `newBytes` is refused.
  void Check(uint64_t oldBytes, uint64_t newBytes) const;
  void Change(uint64_t oldBytes, uint64_t newBytes);

private:
  uint64_t FTotal = 0;
};

// Draw modes of PutImage and DrawPixel: 0 takes the source colour, 1 keeps the destination's
// colour with the source's alpha, 2 would combine both by a numbered combine mode (not available:
// raises). Any other value behaves as 0.
constexpr int32_t kqDrawModeCopy = 0;
constexpr int32_t kqDrawModeAlphaOnly = 1;
constexpr int32_t kqDrawModeCombine = 2;

class TKQBitmapLayerList;
class TKQBitmap;
class TCanvas;
class TBitmap;

// A data file (loaded from files and streams, with progress and change notification) holding a
// picture.
// The root of the library's bitmap and picture-file errors.
class EKQBitmapException : public EKQBaseException {
public:
  using EKQBaseException::EKQBaseException;
};

class TKQCustomBitmap : public TKQCustomDataFile {
public:
  // A 1 × 1 bitmap.
  TKQCustomBitmap();
  // New pixels are zero-filled (transparent black). The description is Init'ed with the given
  // size and 32 bits; no palette, no layers, not premultiplied, Clipping off.
  TKQCustomBitmap(int32_t width, int32_t height);
  TKQCustomBitmap(TPersistent* owner, int32_t width, int32_t height);
  ~TKQCustomBitmap() override;

  // Takes the absolute values (a 0 becomes 1); the same size keeps pixels and clipping. A new
  // size gives zero-filled pixels (and index plane), resets ClipRect to the whole bitmap and
  // notifies the change. A size that cannot be allocated raises "Out of Memory" and leaves the
  // bitmap as it was.
  virtual void SetSize(int32_t width, int32_t height);

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int32_t MaxWidth() const { return FMaxWidth; }
  int32_t MaxHeight() const { return FMaxHeight; }
  int64_t Size() const { return FSize; }
  int64_t MaxSize() const { return FMaxSize; }
  int32_t CenterX() const { return FCenterX; }
  int32_t CenterY() const { return FCenterY; }
  int32_t LineSize() const { return FLineSize; }

  bool Clipping() const { return FClipping; }
  void SetClipping(bool on) { FClipping = on; }
  const TKQRect& ClipRect() const { return FClipRect; }
  void SetClipRect(const TKQRect& r) { FClipRect = r; }

  // Unchecked: the caller guarantees 0 <= y <= MaxHeight.
  TKQColor* GetScanLine(int32_t y) { return FPixels.get() + FLineOffsets[y]; }
  const TKQColor* GetScanLine(int32_t y) const { return FPixels.get() + FLineOffsets[y]; }
  TKQColor* Pixels() { return FPixels.get(); }
  const TKQColor* Pixels() const { return FPixels.get(); }
  // Pixel index of the start of row y (y × Width).
  int64_t LineOffset(int32_t y) const { return FLineOffsets[y]; }

  // Checked against ClipRect when Clipping is on, else against the bitmap.
  bool InBounds(int32_t x, int32_t y) const;
  TKQColor* GetPixelPtr(int32_t x, int32_t y);
  TKQColor GetPixel(int32_t x, int32_t y) const;
  void SetPixel(int32_t x, int32_t y, TKQColor color);
  // The pixel at x and y wrapped into the bitmap (any coordinates: the bitmap repeats in every
  // direction).
  TKQColor GetPixelCycle(int32_t x, int32_t y) const;

  // Every pixel, ignoring Clipping.
  void Clear(TKQColor color);

  // The bitmap's own pixel format (32 bits, the TKQColor layout, unless a reader changed it).
  TKQRawImageDescription& ImageDescription() { return *FImageDescription; }
  const TKQRawImageDescription& ImageDescription() const { return *FImageDescription; }

  // The frames of a multi-image picture; empty for still pictures.
  TKQBitmapLayerList& Layers() { return *FLayers; }
  const TKQBitmapLayerList& Layers() const { return *FLayers; }

  // A palette-index plane exists beside the pixels. Turning it on allocates a zero-filled plane
  // (raises "Out of Memory" and changes nothing when refused); turning it off frees it.
  bool UsePalette() const { return FUsePalette; }
  void SetUsePalette(bool on);
  TKQColorsManager& Palette() { return *FPalette; }
  const TKQColorsManager& Palette() const { return *FPalette; }
  // One index byte per pixel, addressed like the pixels (row y starts at LineOffset(y)); null
  // when UsePalette is false.
  uint8_t* PaletteIndexPlane() { return FPaletteIndices.get(); }
  const uint8_t* PaletteIndexPlane() const { return FPaletteIndices.get(); }
  // Unchecked: UsePalette is on and 0 <= y <= MaxHeight.
  uint8_t* GetPaletteIndexScanLine(int32_t y) { return FPaletteIndices.get() + FLineOffsets[y]; }
  const uint8_t* GetPaletteIndexScanLine(int32_t y) const { return FPaletteIndices.get() + FLineOffsets[y]; }

  // An optional plane of 16-bit heights beside the pixels, for pictures whose samples hold more
  // than 8 bits (16-bit PNG and Netpbm, float maps, RAW heightmaps): one uint16 per pixel, rows
  // addressed like the pixels. The pixels keep the 8-bit picture; a bitmap without the plane
  // stands for h = Red × 257. The plane is the reader's: whoever changes the pixels afterwards
  // (drawing, blurring, lighting in place) must drop it or keep it consistent. Assign copies it,
  // TakeOver moves it, SetSize to another size drops it.
  bool HasHeights16() const { return bool(FHeights16); }
  // Unchecked: HasHeights16 and 0 <= y <= MaxHeight.
  uint16_t* HeightScanLine(int32_t y) { return FHeights16.get() + FLineOffsets[y]; }
  const uint16_t* HeightScanLine(int32_t y) const { return FHeights16.get() + FLineOffsets[y]; }
  // A zero-filled plane through the guarded allocation (and the storage budget); raises "Out of
  // Memory" and changes nothing when refused. An existing plane is kept as it is.
  void AllocateHeights16();
  void DropHeights16();

  // Where the picture lies and what its heights stand for (KQGeoReference.h), when its reader
  // knew: null for plain pictures. It travels with the storage like the heights plane: Assign
  // copies it, TakeOver and SwapStorage move it, SetSize to another size drops it (the pixels
  // would no longer be where it says). Lighting in place keeps it, so results can be written
  // back where their source lay.
  const TKQGeoReference* GeoReference() const { return FGeoReference.get(); }
  void SetGeoReference(const TKQGeoReference& geo) { FGeoReference = std::make_shared<const TKQGeoReference>(geo); }
  void DropGeoReference() { FGeoReference.reset(); }

  // The pixels have been premultiplied by their alpha.
  bool Premultiplied() const { return FPremultiplied; }
  void SetPremultiplied(bool on) { FPremultiplied = on; }

  // The palette index at (x, y), checked like GetPixel; 0 without a palette plane or outside.
  virtual uint8_t GetPixelIndex(int32_t x, int32_t y) const;
  // With a palette plane: stores the index and sets the pixel to the Palette colour of that index
  // (transparent black for an index past the palette's end). Dropped outside or without a plane.
  virtual void SetPixelIndex(int32_t x, int32_t y, uint8_t index);

  // One pixel through the modes of PutImage with `color` as the source pixel. Returns at once
  // outside ClipRect when Clipping is on. Alpha mode 0 always writes (even a colour of alpha 0);
  // alpha mode 8 consults this bitmap's own description. Draw mode 2 and alpha modes outside 0..8
  // raise an Exception.
  virtual void DrawPixel(int32_t x, int32_t y, TKQColor color, int32_t drawMode = 0, int32_t alphaMode = 0,
                         uint8_t masterAlpha = 255, int32_t combineMode = 0, int32_t factor1 = 2,
                         int32_t factor2 = 5);

  // Draws the w × h rectangle of `source` at (sx, sy) onto this bitmap at (dx, dy), clipped to
  // both bitmaps (any position or extent is safe; nothing outside either buffer is touched).
  // Clipping and ClipRect are not consulted. With draw mode and alpha mode 0 the rows are block
  // copies. Otherwise per pixel, D the destination and S the source pixel: draw mode 1 writes D's
  // colour with S's alpha; any other draw mode but 2 takes C = S and applies the alpha mode:
  //   0 C when C's alpha is not 0        1 C made opaque
  //   2 BlendColor(D, C) when C's alpha is not 0
  //   3 BlendWithMasterAlpha(D, C, masterAlpha) when C's alpha is not 0
  //   4 ComposeColor(D, S, C, masterAlpha) when C's alpha is not 0
  //   5 BlendWithFactors(D, C, factor1, factor2)
  //   6 BlendColor(D with S's alpha, C)    7 BlendColor(D, C with D's alpha)
  //   8 BlendColor(D, C) when C's alpha is not 0, or when the source's description HasAlpha and
  //     C differs from its TransparentColor
  // Draw mode 2 (the combine modes) and alpha modes outside 0..8 raise an Exception before any
  // pixel is written. The source may be this bitmap itself.
  void PutImage(const TKQCustomBitmap& source, int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx,
                int32_t dy, int32_t drawMode = 0, int32_t alphaMode = 0, uint8_t masterAlpha = 255,
                int32_t combineMode = 0, int32_t factor1 = 2, int32_t factor2 = 5);

  // From another bitmap: makes this one a copy of it (size, pixels, palette and index plane,
  // clipping, premultiplied flag, description, layers), then the data-file part (file names and
  // format description). Either everything is copied or, when memory is refused ("Out of
  // Memory"), nothing changes. Assigning a bitmap to itself does nothing. Other sources go to the
  // data file's Assign.
  void Assign(const TPersistent& source) override;

  // Makes this bitmap what `source` was without copying a pixel: size, pixel buffer, palette and
  // index plane, 16-bit heights, clipping, premultiplied flag, description and layers change hands (the source
  // gets this bitmap's previous storage), then the data-file part is copied as by Assign. Raises
  // "Out of Memory" and changes nothing when this bitmap's storage budget refuses the new size.
  // Taking over from itself does nothing.
  virtual void TakeOver(TKQCustomBitmap&& source);
  // Exchanges the storage TakeOver hands over (not the data-file part) with `other`, without a
  // notification or a budget change: for lending a picture to a writer for one save, after which
  // the same call gives it back.
  void SwapStorage(TKQCustomBitmap& other) noexcept;

  // A new 1 × 1 bitmap of this class with the given owner.
  std::unique_ptr<TKQCustomDataFile> CreateSibling(TPersistent* owner) const override;

  // Loads a picture file through the reader the format registry gives for its extension (the
  // file hooks below). A failed load leaves this bitmap as it was.
  void LoadFromFile(const std::string& fileName) override;

  // Multiplies blue, green and red of every pixel by its alpha (round(c × a / 255)), alpha kept,
  // once per content: does nothing while Premultiplied is set, and sets it.
  void PremultiplyAlpha();
  // Draws the whole bitmap at its own size with its top-left corner at rect's Left and Top (Right
  // and Bottom are not used), inside one Lock / Unlock of the canvas. eraseFirst: the canvas is
  // first painted with its brush (unless the brush is clear). With a 32-bit description the
  // pixels are premultiplied first (once, see PremultiplyAlpha). opaque: the rows are copied, so
  // translucent pixels show composed over black; otherwise they are blended over the canvas.
  void DrawToCanvas(TCanvas& canvas, const TRect& rect, bool opaque, bool eraseFirst);
  // A new platform bitmap of the same size holding a copy of the pixels; the caller owns it.
  // Raises EKQBitmapException "Failed to create bitmap handle" when the platform cannot make a
  // bitmap of the pixels, "Erreur de conversion vers TBitmap" when no bitmap object results.
  std::unique_ptr<TBitmap> ExportToBitmap() const;

  // Counts this bitmap's storage (pixels and index plane) in a budget shared with other bitmaps
  // (the layer list does this for its frames): from then on every resize is refused with "Out of
  // Memory" when the shared total would not pass the guarded allocation. Null detaches.
  void SetStorageBudget(std::shared_ptr<TKQStorageBudget> budget);

  // The memory a bitmap of that size holds, as a storage budget counts it: pixels, index plane,
  // height plane, row offsets and a fixed share for the objects every bitmap (and layer item) carries, so that
  // a great many tiny frames are limited as well as a few large ones.
  static uint64_t StorageBytes(int32_t w, int32_t h, bool usePalette, bool heights16 = false);

private:
  // The one place storage is replaced: allocates everything first, so a refusal changes nothing.
  void Reallocate(int32_t w, int32_t h, bool usePalette);

  std::unique_ptr<TKQRawImageDescription> FImageDescription;
  int32_t FHeight = 0;
  int32_t FWidth = 0;
  KQBuffer<TKQColor> FPixels;
  std::unique_ptr<TKQBitmapLayerList> FLayers;
  KQBuffer<int64_t> FLineOffsets;
  int32_t FMaxHeight = 0;
  int32_t FMaxWidth = 0;
  int64_t FSize = 0;
  int64_t FMaxSize = 0;
  int32_t FCenterX = 0;
  int32_t FCenterY = 0;
  int32_t FLineSize = 0;
  bool FUsePalette = false;
  std::unique_ptr<TKQColorsManager> FPalette;
  KQBuffer<uint8_t> FPaletteIndices;
  KQBuffer<uint16_t> FHeights16;
  std::shared_ptr<const TKQGeoReference> FGeoReference;
  bool FClipping = false;
  TKQRect FClipRect{0, 0, 0, 0};
  bool FPremultiplied = false;
  std::shared_ptr<TKQStorageBudget> FStorageBudget;
};

// The bitmaps' file entry points (TKQCustomBitmap::LoadFromFile, TKQBitmap::SaveToFile) choose a
// reader or writer by the file's extension, which only the formats layer above knows: it installs
// these hooks when it registers its formats (GetImageFileFormats, KQImageFileIO). Until then every
// file name is refused with EKQBitmapException.
struct TKQBitmapFileHooks {
  void (*Load)(TKQCustomBitmap& target, const std::string& fileName) = nullptr;
  // The source lends its storage to the writer for the save and has it back when Save returns.
  void (*Save)(TKQBitmap& source, const std::string& fileName) = nullptr;
};
void SetBitmapFileHooks(const TKQBitmapFileHooks& hooks);
TKQBitmapFileHooks GetBitmapFileHooks();
