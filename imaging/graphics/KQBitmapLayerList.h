#pragma once
// The frames of a multi-image picture (an animated GIF): each a bitmap of its own with its place
// in the picture, its display time and what becomes of its area before the next frame.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KQClasses.h"
#include "KQColor.h"
#include "KQCustomBitmap.h"

class TKQBitmapLayerItem : public TKQUpdateAbleObject {
public:
  // A 1 × 1 bitmap at (0, 0), no delay, disposal 0, no comments, flags clear.
  TKQBitmapLayerItem();
  explicit TKQBitmapLayerItem(TPersistent* owner);
  ~TKQBitmapLayerItem() override;

  // From another item: copies the bitmap, Left, Top, Comments, Delay and Disposal, not the two
  // flags. Other sources go to the base class.
  void Assign(const TPersistent& source) override;

  TKQCustomBitmap& Bitmap() { return *FBitmap; }
  const TKQCustomBitmap& Bitmap() const { return *FBitmap; }

  int32_t Left() const { return FLeft; }
  void SetLeft(int32_t left) { FLeft = left; }
  int32_t Top() const { return FTop; }
  void SetTop(int32_t top) { FTop = top; }
  // What the animation does with the frame's area before the next frame (a GIF disposal code).
  uint8_t Disposal() const { return FDisposal; }
  void SetDisposal(uint8_t disposal) { FDisposal = disposal; }
  // Display time in milliseconds.
  int32_t Delay() const { return FDelay; }
  void SetDelay(int32_t delay) { FDelay = delay; }
  // Text lines attached to the frame.
  std::vector<std::string>& Comments() { return FComments; }
  const std::vector<std::string>& Comments() const { return FComments; }
  // Kept with the frame; nothing interprets it.
  bool Reserved() const { return FReserved; }
  void SetReserved(bool on) { FReserved = on; }
  // Set by a reader for a frame whose decoding met a problem.
  bool Failed() const { return FFailed; }
  void SetFailed(bool on) { FFailed = on; }

private:
  std::unique_ptr<TKQCustomBitmap> FBitmap;
  int32_t FLeft = 0;
  int32_t FTop = 0;
  uint8_t FDisposal = 0;
  int32_t FDelay = 0;
  std::vector<std::string> FComments;
  bool FReserved = false;
  bool FFailed = false;
};

// Owns its items. Count, Clear (frees every item, last first) and the other list operations are
// those of the owning list.
class TKQBitmapLayerList : public TKQPersistentObjectList {
public:
  TKQBitmapLayerList();
  ~TKQBitmapLayerList() override;

  // Raises EListError "Liste Erreur Index : " with the index when it is not below Count.
  TKQBitmapLayerItem* GetItem(int32_t index) const;
  // Appends a new item and returns it (owned by the list).
  TKQBitmapLayerItem* AddNew();
  // From another layer list: replaces the items with copies of the source's, then copies
  // BackgroundColor and TransparentBackground; raises "Out of Memory" and keeps this list as it
  // was when the copies cannot be allocated. Other sources go to the base class.
  void Assign(const TPersistent& source) override;
  // Takes over the items, BackgroundColor and TransparentBackground of `other`, which is left
  // empty.
  void MoveFrom(TKQBitmapLayerList& other);

  // The colour under the frames.
  TKQColor BackgroundColor() const { return FBackgroundColor; }
  void SetBackgroundColor(TKQColor color) { FBackgroundColor = color; }
  // With a frame that has transparency, erasing uses clrTransparent instead of BackgroundColor.
  bool TransparentBackground() const { return FTransparentBackground; }
  void SetTransparentBackground(bool on) { FTransparentBackground = on; }

  // Bytes of pixels and palette planes that the items made by AddNew or Assign hold together;
  // every resize of their bitmaps is checked against the guarded allocation with this total.
  uint64_t StorageBytes() const { return FBudget->Total(); }

private:
  static std::unique_ptr<TKQBitmapLayerItem> NewItem(const std::shared_ptr<TKQStorageBudget>& budget);

  TKQColor FBackgroundColor = clrTransparent;
  bool FTransparentBackground = false;
  std::shared_ptr<TKQStorageBudget> FBudget;
};
