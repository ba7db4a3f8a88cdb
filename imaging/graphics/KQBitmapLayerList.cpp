#include "KQBitmapLayerList.h"

#include "platform/Exception.h"
#include "platform/Format.h"

// ---------------------------------------------------------------------------------------------
// TKQBitmapLayerItem

TKQBitmapLayerItem::TKQBitmapLayerItem() : FBitmap(std::make_unique<TKQCustomBitmap>(1, 1)) {}

TKQBitmapLayerItem::~TKQBitmapLayerItem() = default;

void TKQBitmapLayerItem::Assign(const TKQBitmapLayerItem& source) {
  if (&source == this) return;
  std::vector<std::string> comments = source.FComments;
  FBitmap->Assign(*source.FBitmap);
  FLeft = source.FLeft;
  FTop = source.FTop;
  FComments = std::move(comments);
  FDelay = source.FDelay;
  FDisposal = source.FDisposal;
}

// ---------------------------------------------------------------------------------------------
// TKQBitmapLayerList

TKQBitmapLayerList::TKQBitmapLayerList() : FBudget(std::make_shared<TKQStorageBudget>()) {}

TKQBitmapLayerList::~TKQBitmapLayerList() { Clear(); }

int32_t TKQBitmapLayerList::Count() const { return int32_t(FItems.size()); }

TKQBitmapLayerItem* TKQBitmapLayerList::GetItem(int32_t index) const {
  if (uint32_t(index) >= FItems.size()) throw EListError(Format("Liste Erreur Index : %d", index));
  return FItems[size_t(index)].get();
}

std::unique_ptr<TKQBitmapLayerItem> TKQBitmapLayerList::NewItem(const std::shared_ptr<TKQStorageBudget>& budget) const {
  auto item = std::make_unique<TKQBitmapLayerItem>();
  item->FBitmap->SetStorageBudget(budget);
  return item;
}

TKQBitmapLayerItem* TKQBitmapLayerList::AddNew() {
  // Indices are 32-bit signed: the list never grows past them.
  if (FItems.size() >= size_t(INT32_MAX)) throw Exception("Out of Memory");
  FItems.push_back(NewItem(FBudget));
  return FItems.back().get();
}

void TKQBitmapLayerList::Clear() {
  while (!FItems.empty()) FItems.pop_back();
}

void TKQBitmapLayerList::Assign(const TKQBitmapLayerList& source) {
  if (&source == this) return;
  // The copies are made on a budget of their own and replace the items only once all exist.
  auto budget = std::make_shared<TKQStorageBudget>();
  std::vector<std::unique_ptr<TKQBitmapLayerItem>> items;
  items.reserve(source.FItems.size());
  for (const auto& from : source.FItems) {
    items.push_back(NewItem(budget));
    items.back()->Assign(*from);
  }
  Clear();
  FItems = std::move(items);
  FBudget = std::move(budget);
  FBackgroundColor = source.FBackgroundColor;
  FTransparentBackground = source.FTransparentBackground;
}

void TKQBitmapLayerList::Swap(TKQBitmapLayerList& other) noexcept {
  FItems.swap(other.FItems);
  std::swap(FBackgroundColor, other.FBackgroundColor);
  std::swap(FTransparentBackground, other.FTransparentBackground);
  FBudget.swap(other.FBudget);
}
