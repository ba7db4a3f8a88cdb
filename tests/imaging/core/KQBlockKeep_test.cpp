// Large blocks kept on their thread for its next requests: reused cleared, within the capacity only.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "CeilingGuard.h"
#include "KQParallel.h"
#include "KQSystem.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

bool AllZero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(KQBlockKeep, AFreedPictureBufferServesTheNextRequestCleared) {
  TKQBlockKeep keep;
  keep.SetCapacity(64 * kMiB);
  const uint64_t size = 8 * kMiB + 123;
  KQBuffer<uint8_t> first = KQAllocBuffer<uint8_t>(size);
  std::memset(first.get(), 0xAB, size);
  const uint8_t* address = first.get();
  first.reset();
  EXPECT_GE(keep.HeldBytes(), size);
  // The same size, and a slightly smaller one, take the kept block, cleared.
  for (const uint64_t again : {size, size - 4096}) {
    KQBuffer<uint8_t> next = KQAllocBuffer<uint8_t>(again);
    EXPECT_EQ(next.get(), address) << again;
    EXPECT_EQ(keep.HeldBytes(), 0u);
    EXPECT_TRUE(AllZero(next.get(), again)) << again;
    std::memset(next.get(), 0xCD, again);
  }
  // A save's 1 MiB window takes the kept read window of a file of a few MiB, not a picture's
  // block many times its size.
  const struct {
    uint64_t Kept, Request;
    bool Taken;
  } cases[] = {{3 * kMiB + 54, kMiB, true}, {6 * kMiB - 8192, kMiB, true}, {size, kMiB, false}, {size, 2 * kMiB, false}};
  for (const auto& c : cases) {
    keep.Clear();
    keep.SetCapacity(64 * kMiB);
    KQBuffer<uint8_t> kept = KQAllocBuffer<uint8_t>(c.Kept);
    std::memset(kept.get(), 0xEF, c.Kept);
    const uint8_t* at = kept.get();
    kept.reset();
    ASSERT_GE(keep.HeldBytes(), c.Kept);
    KQBuffer<uint8_t> small = KQAllocBuffer<uint8_t>(c.Request);
    EXPECT_EQ(small.get() == at, c.Taken) << c.Kept << " " << c.Request;
    EXPECT_EQ(keep.HeldBytes() >= c.Kept, !c.Taken) << c.Kept << " " << c.Request;
    EXPECT_TRUE(AllZero(small.get(), c.Request)) << c.Kept << " " << c.Request;
  }
  // The guarded allocation's ceiling still refuses what is above it.
  {
    const CeilingGuard ceiling(4 * kMiB);
    EXPECT_ANY_THROW(KQAllocBuffer<uint8_t>(size));
  }
  keep.Clear();
  EXPECT_EQ(keep.HeldBytes(), 0u);
}

TEST(KQBlockKeep, OnlyTheCapacityOnlyLargeBlocksOnlyItsThread) {
  TKQBlockKeep keep;
  // No capacity (the default): nothing is kept.
  KQAllocBuffer<uint8_t>(4 * kMiB).reset();
  EXPECT_EQ(keep.HeldBytes(), 0u);
  keep.SetCapacity(6 * kMiB);
  // Small blocks go back to the system; two large ones do not both fit.
  KQAllocBuffer<uint8_t>(kMiB / 2).reset();
  EXPECT_EQ(keep.HeldBytes(), 0u);
  {
    KQBuffer<uint8_t> a = KQAllocBuffer<uint8_t>(4 * kMiB);
    KQBuffer<uint8_t> b = KQAllocBuffer<uint8_t>(4 * kMiB);
  }
  EXPECT_GE(keep.HeldBytes(), 4 * kMiB);
  EXPECT_LE(keep.HeldBytes(), 6 * kMiB);
  // Lowering the capacity frees what no longer fits.
  keep.SetCapacity(kMiB);
  EXPECT_EQ(keep.HeldBytes(), 0u);
  // A larger block freed takes the room of smaller ones kept when that is enough.
  keep.SetCapacity(9 * kMiB);
  {
    KQBuffer<uint8_t> a = KQAllocBuffer<uint8_t>(2 * kMiB);
    KQBuffer<uint8_t> b = KQAllocBuffer<uint8_t>(3 * kMiB);
    KQBuffer<uint8_t> large = KQAllocBuffer<uint8_t>(6 * kMiB);
    a.reset();
    b.reset();
    ASSERT_GE(keep.HeldBytes(), 5 * kMiB);
  }
  EXPECT_GE(keep.HeldBytes(), 6 * kMiB) << "the 6 MiB block is kept";
  EXPECT_LE(keep.HeldBytes(), 9 * kMiB);
  keep.Clear();
  // A block freed on another thread, which keeps nothing, is freed there.
  keep.SetCapacity(64 * kMiB);
  KQBuffer<uint8_t> moved = KQAllocBuffer<uint8_t>(4 * kMiB);
  std::thread([&] { moved.reset(); }).join();
  EXPECT_EQ(keep.HeldBytes(), 0u);
}

// While requests are charged, what is kept plus what the thread's requests hold stays within the
// capacity set at the start: a kept block serves a request without growing the total, fresh
// requests push out the kept blocks that no longer fit beside them, before they are allocated,
// and a freed block gives back what its request took.
TEST(KQBlockKeep, ChargedRequestsAndKeptBlocksNeverExceedTheCapacity) {
  TKQBlockKeep keep;
  keep.SetCapacity(64 * kMiB);
  {
    KQBuffer<uint8_t> a = KQAllocBuffer<uint8_t>(8 * kMiB);
    KQBuffer<uint8_t> b = KQAllocBuffer<uint8_t>(3 * kMiB);
  }
  const uint64_t kept = keep.HeldBytes();
  ASSERT_GE(kept, 11 * kMiB);
  // The next picture's share: what is kept and 256 KiB.
  keep.SetCapacity(kept + 256 * 1024);
  keep.ChargeRequests(true);
  {
    KQBuffer<uint8_t> reused = KQAllocBuffer<uint8_t>(7 * kMiB); // the 8 MiB block
    EXPECT_GE(keep.HeldBytes(), 3 * kMiB);
    EXPECT_LT(keep.HeldBytes(), 4 * kMiB);
    KQBuffer<uint8_t> fresh = KQAllocBuffer<uint8_t>(200 * 1024);
    EXPECT_GE(keep.HeldBytes(), 3 * kMiB) << "still fits beside the requests";
    KQBuffer<uint8_t> more = KQAllocBuffer<uint8_t>(100 * 1024); // no longer fits: the kept block goes
    EXPECT_EQ(keep.HeldBytes(), 0u);
    // Freed while charged: its room comes back, so it is kept beside the small requests.
    reused.reset();
    EXPECT_GE(keep.HeldBytes(), 8 * kMiB);
    EXPECT_LE(keep.HeldBytes() + 300 * 1024, kept + 256 * 1024);
  }
  // Not charged any more: the picture's freed buffers may be kept again within the capacity.
  keep.ChargeRequests(false);
  keep.SetCapacity(kept);
  KQAllocBuffer<uint8_t>(8 * kMiB).reset();
  EXPECT_GE(keep.HeldBytes(), 8 * kMiB);
}

// A block of 8 MiB and more is faulted in beforehand on the spare threads: it comes back zero on
// every page (odd sizes, a partial last page), with or without threads to spare, also when asked
// for from inside a loop that already holds every spare thread.
TEST(KQGuardedAllocation, LargeBlocksFaultedInOnSpareThreadsAreZero) {
  struct TSpare {
    ~TSpare() { KQSetSpareThreads(0); }
  } restore;
  for (const unsigned spare : {0u, 3u, 7u}) {
    KQSetSpareThreads(spare);
    for (const uint64_t size : {8 * kMiB, 8 * kMiB + 4095, 37 * kMiB + 1}) {
      KQBuffer<uint8_t> block = KQAllocBuffer<uint8_t>(size);
      ASSERT_TRUE(AllZero(block.get(), size)) << spare << " " << size;
      std::memset(block.get(), 0x5A, size); // every byte is writable
    }
    const TKQThreadLoan loan(uint64_t(64) << 20);
    loan.For(4, [](int64_t, int64_t, int64_t) {
      KQBuffer<uint8_t> inner = KQAllocBuffer<uint8_t>(9 * kMiB + 17);
      if (!AllZero(inner.get(), 9 * kMiB + 17)) throw std::runtime_error("not zero");
    });
  }
}

} // namespace
