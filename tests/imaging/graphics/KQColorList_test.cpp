/*
 * Checks the growable colour list: appending, access by index, fallback reads and copying. Add
 * returns the position of the new entry, and GetColor and SetColor raise EListError outside 0 to
 * Count - 1. GetColorOr returns a fallback instead, which suits palette lookups with unchecked
 * indices.
 */
#include "KQColorList.h"

#include <gtest/gtest.h>

#include "platform/Exception.h"

namespace {

TEST(KQColorList, AppendCountClear) {
  TKQColorsManager list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add(TKQColor::Create(1, 2, 3)), 0);
  EXPECT_EQ(list.Add(TKQColor::Create(4, 5, 6, 7)), 1);
  ASSERT_EQ(list.Count(), 2);
  // Three arguments to Create mean an opaque colour, so alpha 255 is expected back.
  EXPECT_EQ(list.GetColor(0), TKQColor::Create(1, 2, 3, 255));
  EXPECT_EQ(list.GetColor(1), TKQColor::Create(4, 5, 6, 7));
  EXPECT_EQ(list.Data()[1], TKQColor::Create(4, 5, 6, 7));
  list.SetColor(0, clrTransparent);
  EXPECT_EQ(list.GetColor(0), clrTransparent);

  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add(TKQColor::Create(9, 9, 9)), 0); // refilled from the start
  EXPECT_EQ(list.Count(), 1);
}

TEST(KQColorList, IndexOutsideTheList) {
  TKQColorList list;
  // Sixteen entries make 15 the last valid index and 16 the first one refused. The red channel
  // repeats the index.
  for (int i = 0; i < 16; ++i) list.Add(TKQColor::Create(uint8_t(i), 0, 0));
  const struct {
    int32_t index;
    const char* message;
  } cases[] = {{16, "Liste Erreur Index : 16"},
               {200, "Liste Erreur Index : 200"},
               {-1, "Liste Erreur Index : -1"},
               {INT32_MIN, "Liste Erreur Index : -2147483648"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    try {
      list.GetColor(c.index);
      // Records the failure without leaving the function, so the remaining indices are still
      // tried.
      ADD_FAILURE() << "no exception";
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_THROW(list.SetColor(c.index, clrTransparent), EListError);
    EXPECT_EQ(list.GetColorOr(c.index), clrTransparent);
    EXPECT_EQ(list.GetColorOr(c.index, TKQColor::Create(1, 1, 1)), TKQColor::Create(1, 1, 1));
  }
  EXPECT_EQ(list.GetColorOr(15, clrTransparent), TKQColor::Create(15, 0, 0));
  EXPECT_EQ(TKQColorList().GetColorOr(0), clrTransparent);
}

TEST(KQColorList, AssignCopies) {
  TKQColorList a, b;
  a.Add(TKQColor::Create(1, 2, 3));
  a.Add(TKQColor::Create(4, 5, 6));
  b.Add(TKQColor::Create(7, 7, 7));
  b.Assign(a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(b.GetColor(1), TKQColor::Create(4, 5, 6));
  a.SetColor(1, clrTransparent);
  EXPECT_EQ(b.GetColor(1), TKQColor::Create(4, 5, 6));
  // Self-assignment must not clear the list before copying from it.
  b.Assign(b);
  EXPECT_EQ(b.Count(), 2);
}

} // namespace
