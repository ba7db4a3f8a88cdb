/*
 * Exercises a list of picture frames: creation, access by index, deep copying, and the limit on
 * the memory all frames take together. The list hands out pointers to items it owns, and resizing
 * a frame through such a pointer still counts against the list's total. CeilingGuard lowers the
 * allowed size for a test, and the refusals that follow must leave list and frames as they were.
 */
#include "KQBitmapLayerList.h"

#include <gtest/gtest.h>

#include <string>

#include "CeilingGuard.h"
#include "KQSystem.h"
#include "platform/Exception.h"

namespace {

// A new item has a 1 x 1 bitmap, not an empty one, so it already costs storage before it is given
// a size.
TEST(KQBitmapLayerList, ValuesAtCreation) {
  const TKQBitmapLayerList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.BackgroundColor(), clrTransparent);
  EXPECT_FALSE(list.TransparentBackground());
  const TKQBitmapLayerItem item;
  EXPECT_EQ(item.Bitmap().Width(), 1);
  EXPECT_EQ(item.Bitmap().Height(), 1);
  EXPECT_EQ(item.Left(), 0);
  EXPECT_EQ(item.Top(), 0);
  EXPECT_EQ(item.Disposal(), 0);
  EXPECT_EQ(item.Delay(), 0);
  EXPECT_TRUE(item.Comments().empty());
  EXPECT_FALSE(item.Reserved());
  EXPECT_FALSE(item.Failed());
}

TEST(KQBitmapLayerList, AddNewGetItemClear) {
  TKQBitmapLayerList list;
  TKQBitmapLayerItem* a = list.AddNew();
  TKQBitmapLayerItem* b = list.AddNew();
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(0), a);
  EXPECT_EQ(list.GetItem(1), b);
  // One below the range, one past its end and the lowest integer. The message must name the index
  // exactly as it was asked for.
  for (int32_t index : {-1, 2, INT32_MIN}) {
    try {
      list.GetItem(index);
      FAIL() << index;
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "Liste Erreur Index : " + std::to_string(index));
    }
  }
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.StorageBytes(), 0u);
}

TEST(KQBitmapLayerList, AssignCopiesItemsAndBackground) {
  struct Frame {
    int32_t W, H, Left, Top, Delay;
    uint8_t Disposal;
    TKQColor Colour;
  };
  // The values are uneven on purpose: a negative Top, three different disposals and three alphas,
  // so that mixed-up or dropped fields show.
  const Frame frames[] = {{3, 2, 0, 0, 100, 0, TKQColor::Create(10, 20, 30)},
                          {1, 5, 4, -2, 70, 2, TKQColor::Create(40, 50, 60, 0)},
                          {6, 6, 1, 1, 1, 3, TKQColor::Create(70, 80, 90, 128)}};
  TKQBitmapLayerList src;
  for (const Frame& f : frames) {
    TKQBitmapLayerItem* item = src.AddNew();
    item->Bitmap().SetSize(f.W, f.H);
    item->Bitmap().Clear(f.Colour);
    item->SetLeft(f.Left);
    item->SetTop(f.Top);
    item->SetDelay(f.Delay);
    item->SetDisposal(f.Disposal);
    // Both flags are set in the source so that false in the copy can only mean they were left out.
    item->SetFailed(true);
    item->SetReserved(true);
  }
  // Comments() gives access to the item's own strings. The empty second line must survive the copy
  // as a line of its own.
  src.GetItem(0)->Comments() = {"first line", ""};
  src.SetBackgroundColor(TKQColor::Create(1, 2, 3));
  src.SetTransparentBackground(true);

  TKQBitmapLayerList dst;
  dst.AddNew()->SetDelay(9999); // replaced, not kept
  dst.Assign(src);
  ASSERT_EQ(dst.Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const Frame& f = frames[i];
    const TKQBitmapLayerItem* item = dst.GetItem(i);
    // The copy has to consist of new items; sharing them would tie the two lists together.
    EXPECT_NE(item, src.GetItem(i));
    EXPECT_EQ(item->Bitmap().Width(), f.W);
    EXPECT_EQ(item->Bitmap().Height(), f.H);
    EXPECT_EQ(item->Bitmap().GetPixel(f.W - 1, f.H - 1), f.Colour);
    EXPECT_EQ(item->Left(), f.Left);
    EXPECT_EQ(item->Top(), f.Top);
    EXPECT_EQ(item->Delay(), f.Delay);
    EXPECT_EQ(item->Disposal(), f.Disposal);
    EXPECT_FALSE(item->Failed()) << "the flags are not copied";
    EXPECT_FALSE(item->Reserved());
  }
  EXPECT_EQ(dst.GetItem(0)->Comments(), (std::vector<std::string>{"first line", ""}));
  EXPECT_EQ(dst.BackgroundColor(), TKQColor::Create(1, 2, 3));
  EXPECT_TRUE(dst.TransparentBackground());
  EXPECT_EQ(dst.StorageBytes(), src.StorageBytes());

  // Independent copies.
  src.GetItem(1)->Bitmap().Clear(clrTransparent);
  EXPECT_EQ(dst.GetItem(1)->Bitmap().GetPixel(0, 0), frames[1].Colour);

  // Only layer lists are assigned to a layer list.
  EXPECT_THROW(dst.Assign(TKQCustomBitmap(1, 1)), Exception);
  // The refusal comes before the old items are given up.
  EXPECT_EQ(dst.Count(), 3);

  // An empty source empties the list.
  dst.Assign(TKQBitmapLayerList());
  EXPECT_EQ(dst.Count(), 0);
  // Assigning the list to itself is allowed; here it is empty and stays so.
  dst.Assign(dst);
  EXPECT_EQ(dst.Count(), 0);
}

TEST(KQBitmapLayerList, TotalOfTheFramesIsGuarded) {
  const uint64_t frame = TKQCustomBitmap::StorageBytes(100, 100, false);
  const uint64_t tiny = TKQCustomBitmap::StorageBytes(1, 1, false);
  ASSERT_GT(frame, 40000u);
  // Every frame alone passes the ceiling; together they do not.
  CeilingGuard ceiling(2 * frame + tiny + 5000);
  // The spare 5000 bytes are less than the 10000 a palette index plane needs and far less than a
  // third frame of over 40000, so both requests below must fail.
  TKQBitmapLayerList list;
  list.AddNew()->Bitmap().SetSize(100, 100);
  list.AddNew()->Bitmap().SetSize(100, 100);
  EXPECT_EQ(list.StorageBytes(), 2 * frame);
  TKQBitmapLayerItem* third = list.AddNew();
  EXPECT_THROW(third->Bitmap().SetSize(100, 100), Exception);
  // A refused resize leaves the frame at its old size, and the total below still counts it as a
  // tiny one.
  EXPECT_EQ(third->Bitmap().Width(), 1);
  EXPECT_THROW(list.GetItem(0)->Bitmap().SetUsePalette(true), Exception); // 10000 bytes more
  EXPECT_EQ(list.StorageBytes(), 2 * frame + tiny);
  // Shrinking a frame frees room for another.
  list.GetItem(0)->Bitmap().SetSize(10, 10);
  EXPECT_NO_THROW(third->Bitmap().SetSize(100, 100));
  // The total follows each resize: the small first frame plus two full ones, with the 1 x 1 cost
  // of the third no longer counted.
  EXPECT_EQ(list.StorageBytes(), TKQCustomBitmap::StorageBytes(10, 10, false) + 2 * frame);
  list.Clear();
  EXPECT_EQ(list.StorageBytes(), 0u);
}

TEST(KQBitmapLayerList, CountOfTinyFramesIsGuarded) {
  // 1 × 1 frames by the thousand: each costs its objects, not just four bytes of pixels.
  CeilingGuard ceiling(1000 * TKQCustomBitmap::StorageBytes(1, 1, false));
  TKQBitmapLayerList list;
  EXPECT_THROW(
      for (int i = 0; i < 2000; ++i) list.AddNew(), Exception);
  // Exactly as many frames as the ceiling pays for are kept; the refused one leaves no entry
  // behind.
  EXPECT_EQ(list.Count(), 1000);
}

TEST(KQBitmapLayerList, RefusedAssignKeepsTheList) {
  TKQBitmapLayerList src;
  src.AddNew()->Bitmap().SetSize(100, 100);
  src.AddNew()->Bitmap().SetSize(100, 100);
  TKQBitmapLayerList dst;
  dst.AddNew()->SetDelay(42);
  dst.SetBackgroundColor(TKQColor::Create(5, 5, 5));
  // There is room for one of the source's frames but not for both, so the copy cannot be
  // completed.
  CeilingGuard ceiling(TKQCustomBitmap::StorageBytes(100, 100, false) + 20000);
  EXPECT_THROW(dst.Assign(src), Exception);
  // Old item, delay and background are all still there, so the list may give up its contents only
  // once the whole copy has succeeded.
  ASSERT_EQ(dst.Count(), 1);
  EXPECT_EQ(dst.GetItem(0)->Delay(), 42);
  EXPECT_EQ(dst.BackgroundColor(), TKQColor::Create(5, 5, 5));
}

} // namespace
