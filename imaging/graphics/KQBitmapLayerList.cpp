/*
 * Holds the frames of a multi-image picture and copies or moves them between lists. A list makes
 * its items on one shared storage budget, so the bitmaps of its frames are limited by their total
 * and not one by one. Assign builds complete copies in a temporary list and hands them over
 * through MoveFrom, which takes the items and their budget together, so the counts stay with the
 * bitmaps they describe.
 */
#include "KQBitmapLayerList.h"

#include <utility>

#include "platform/Exception.h"

// ---------------------------------------------------------------------------------------------
// TKQBitmapLayerItem

TKQBitmapLayerItem::TKQBitmapLayerItem() : TKQBitmapLayerItem(nullptr) {}

TKQBitmapLayerItem::TKQBitmapLayerItem(TPersistent* owner)
    : TKQUpdateAbleObject(owner), FBitmap(std::make_unique<TKQCustomBitmap>(1, 1)) {}

TKQBitmapLayerItem::~TKQBitmapLayerItem() = default;

void TKQBitmapLayerItem::Assign(const TPersistent& source) {
  const auto* item = dynamic_cast<const TKQBitmapLayerItem*>(&source);
  if (!item) {
    TKQUpdateAbleObject::Assign(source);
    return;
  }
  if (item == this) return;
  // The text lines are copied first and moved in after the bitmap, so a failure while copying
  // either one leaves the item as it was.
  std::vector<std::string> comments = item->FComments;
  FBitmap->Assign(*item->FBitmap);
  FLeft = item->FLeft;
  FTop = item->FTop;
  FComments = std::move(comments);
  FDelay = item->FDelay;
  FDisposal = item->FDisposal;
}

// ---------------------------------------------------------------------------------------------
// TKQBitmapLayerList

TKQBitmapLayerList::TKQBitmapLayerList() : FBudget(std::make_shared<TKQStorageBudget>()) {}

TKQBitmapLayerList::~TKQBitmapLayerList() { Clear(); }

TKQBitmapLayerItem* TKQBitmapLayerList::GetItem(int32_t index) const {
  return GetItemAs<TKQBitmapLayerItem>(index);
}

std::unique_ptr<TKQBitmapLayerItem> TKQBitmapLayerList::NewItem(const std::shared_ptr<TKQStorageBudget>& budget) {
  auto item = std::make_unique<TKQBitmapLayerItem>();
  // Joining the budget counts the 1 × 1 bitmap at once; later size changes are charged as
  // differences from it.
  item->Bitmap().SetStorageBudget(budget);
  return item;
}

TKQBitmapLayerItem* TKQBitmapLayerList::AddNew() {
  auto item = NewItem(FBudget);
  TKQBitmapLayerItem* result = item.get();
  Add(std::move(item));
  return result;
}

void TKQBitmapLayerList::Assign(const TPersistent& source) {
  const auto* list = dynamic_cast<const TKQBitmapLayerList*>(&source);
  if (!list) {
    TKQPersistentObjectList::Assign(source);
    return;
  }
  if (list == this) return;
  // The copies are made on a budget of their own and replace the items only once all exist.
  TKQBitmapLayerList copy;
  for (int32_t i = 0; i < list->Count(); ++i) {
    const TKQBitmapLayerItem* from = list->GetItem(i);
    if (from) copy.AddNew()->Assign(*from);
  }
  copy.FBackgroundColor = list->FBackgroundColor;
  copy.FTransparentBackground = list->FTransparentBackground;
  MoveFrom(copy);
}

void TKQBitmapLayerList::MoveFrom(TKQBitmapLayerList& other) {
  if (&other == this) return;
  Clear();
  // The items keep counting in the budget they were made with, which now belongs to this list.
  std::vector<std::unique_ptr<TObject>> items;
  items.reserve(size_t(other.Count()));
  // Taking from the end yields items 2, 1, 0 of three; the next loop runs backwards and adds them
  // as 0, 1, 2 again.
  for (int32_t i = other.Count(); i-- > 0;) items.push_back(other.Delete(i));
  for (size_t i = items.size(); i-- > 0;) Add(std::move(items[i]));
  other.Clear();
  FBudget.swap(other.FBudget);
  FBackgroundColor = other.FBackgroundColor;
  FTransparentBackground = other.FTransparentBackground;
}
