// The 16-bit height plane a bitmap may carry beside its pixels.
#include <gtest/gtest.h>

#include <memory>

#include "CeilingGuard.h"
#include "KQBitmap.h"
#include "KQCustomBitmap.h"
#include "KQSystem.h"

namespace {

void FillHeights(TKQCustomBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) b.HeightScanLine(y)[x] = uint16_t(y * 1000 + x * 7 + 1);
}

TEST(Heights16, AllocatedZeroFilledOnlyWhenAskedAndDropped) {
  TKQCustomBitmap b(5, 3);
  EXPECT_FALSE(b.HasHeights16());
  b.AllocateHeights16();
  ASSERT_TRUE(b.HasHeights16());
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(b.HeightScanLine(y)[x], 0);
  FillHeights(b);
  b.AllocateHeights16(); // an existing plane stays as it is
  EXPECT_EQ(b.HeightScanLine(2)[4], 2029);
  // Same size keeps the plane, another size drops it (it would not match the pixels any more).
  b.SetSize(5, 3);
  EXPECT_TRUE(b.HasHeights16());
  b.SetSize(6, 3);
  EXPECT_FALSE(b.HasHeights16());
  b.AllocateHeights16();
  b.DropHeights16();
  EXPECT_FALSE(b.HasHeights16());
}

TEST(Heights16, AssignCopiesThePlaneOrItsAbsence) {
  TKQBitmap source(4, 4);
  source.AllocateHeights16();
  FillHeights(source);
  for (const auto& [w, h] : {std::pair{4, 4}, std::pair{9, 2}}) {
    TKQBitmap target(w, h);
    target.Assign(source);
    ASSERT_TRUE(target.HasHeights16());
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) ASSERT_EQ(target.HeightScanLine(y)[x], source.HeightScanLine(y)[x]);
    // an independent copy
    target.HeightScanLine(0)[0] = 9;
    EXPECT_EQ(source.HeightScanLine(0)[0], 1);
    // and a picture without heights takes the plane away
    target.Assign(TKQBitmap(4, 4));
    EXPECT_FALSE(target.HasHeights16());
  }
}

TEST(Heights16, TakeOverMovesThePlane) {
  TKQBitmap source(3, 2);
  source.AllocateHeights16();
  FillHeights(source);
  TKQBitmap target(5, 5);
  target.TakeOver(std::move(source));
  ASSERT_TRUE(target.HasHeights16());
  EXPECT_EQ(target.HeightScanLine(1)[2], 1015);
  EXPECT_FALSE(source.HasHeights16());
}

TEST(Heights16, StorageBudgetCountsThePlaneAndARefusalChangesNothing) {
  auto budget = std::make_shared<TKQStorageBudget>();
  TKQCustomBitmap b(100, 100);
  b.SetStorageBudget(budget);
  const uint64_t before = budget->Total();
  b.AllocateHeights16();
  EXPECT_EQ(budget->Total(), before + 100 * 100 * 2);
  b.DropHeights16();
  EXPECT_EQ(budget->Total(), before);

  // A plane the guarded allocation refuses leaves the bitmap without one, nothing else touched.
  TKQCustomBitmap big(4096, 4096);
  TKQCustomBitmap withHeights(4096, 1024);
  withHeights.AllocateHeights16();
  TKQCustomBitmap target(4096, 1024);
  {
    const CeilingGuard ceiling(4 * 1024 * 1024);
    EXPECT_THROW(big.AllocateHeights16(), std::exception);
    EXPECT_THROW(target.Assign(withHeights), std::exception);
  }
  EXPECT_FALSE(big.HasHeights16());
  EXPECT_FALSE(target.HasHeights16());
}

} // namespace
