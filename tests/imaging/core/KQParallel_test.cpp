#include "KQParallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ThreadsGuard.h"

namespace {

TEST(KQParallel, NothingSpareOrSmallPicturesStayOnTheCallersThread) {
  EXPECT_EQ(KQSpareThreads(), 0u); // the default: a library user opts in
  EXPECT_EQ(KQParallelMinPixels(), uint64_t(4) << 20);
  EXPECT_EQ(TKQThreadLoan(uint64_t(1) << 30).Helpers(), 0u);
  TThreadsGuard guard(6, uint64_t(4) << 20);
  EXPECT_EQ(TKQThreadLoan((uint64_t(4) << 20) - 1).Helpers(), 0u);
  EXPECT_EQ(TKQThreadLoan(uint64_t(4) << 20).Helpers(), 6u);
  // A loan that asks for fewer leaves the rest to the others.
  const TKQThreadLoan one(uint64_t(4) << 20, TKQLoopKind::ComputeBound, 1);
  EXPECT_EQ(one.Helpers(), 1u);
  EXPECT_EQ(TKQThreadLoan(uint64_t(4) << 20).Helpers(), 5u);
}

TEST(KQParallel, BandsCoverEveryItemOnceInOrder) {
  TThreadsGuard guard(5, 1);
  const TKQThreadLoan loan(1);
  ASSERT_EQ(loan.Helpers(), 5u);
  for (const int64_t count : {1, 2, 5, 6, 7, 1000, 1001}) {
    std::vector<int> hits(size_t(count), 0);
    std::vector<std::pair<int64_t, int64_t>> bands(size_t(loan.Bands(count)), {-1, -1});
    std::mutex m;
    std::vector<std::thread::id> threads;
    loan.For(count, [&](int64_t band, int64_t begin, int64_t end) {
      bands[size_t(band)] = {begin, end};
      for (int64_t i = begin; i < end; ++i) ++hits[size_t(i)];
      std::lock_guard<std::mutex> lock(m);
      threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(loan.Bands(count), std::min<int64_t>(count, 6)) << count;
    for (int h : hits) ASSERT_EQ(h, 1) << count;
    int64_t next = 0;
    for (const auto& [begin, end] : bands) {
      EXPECT_EQ(begin, next) << count;
      EXPECT_LT(begin, end) << count;
      next = end;
    }
    EXPECT_EQ(next, count);
    EXPECT_EQ(threads.size(), bands.size());
  }
}

TEST(KQParallel, FirstErrorInBandOrderAfterEveryBandEnded) {
  TThreadsGuard guard(3, 1);
  const TKQThreadLoan loan(1);
  std::atomic<int> ended{0};
  try {
    loan.For(4, [&](int64_t band, int64_t, int64_t) {
      ++ended;
      if (band == 3) throw std::runtime_error("three");
      if (band == 1) throw std::runtime_error("one");
    });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "one");
  }
  EXPECT_EQ(ended, 4);
}

TEST(KQParallel, LoansShareWhatWasSpared) {
  TThreadsGuard guard(10, 1);
  {
    const TKQThreadLoan a(1); // at most 7 per picture
    const TKQThreadLoan b(1);
    const TKQThreadLoan c(1);
    EXPECT_EQ(a.Helpers(), 7u);
    EXPECT_EQ(b.Helpers(), 3u);
    EXPECT_EQ(c.Helpers(), 0u);
  }
  // Given back: the next picture finds them again.
  EXPECT_EQ(TKQThreadLoan(1).Helpers(), 7u);
  // Sparing fewer while a loan runs: the loan keeps its threads, later ones find what is left.
  {
    const TKQThreadLoan a(1);
    KQSetSpareThreads(8);
    EXPECT_EQ(TKQThreadLoan(1).Helpers(), 1u);
  }
  EXPECT_EQ(TKQThreadLoan(1).Helpers(), 7u);
  KQSetSpareThreads(0);
  EXPECT_EQ(TKQThreadLoan(1).Helpers(), 0u);
}

// Two stages a few items apart: every item of the second stage sees what the first made for it
// (a slot reused too early shows as a wrong value), in order, on either side of the caller, with
// a thread to borrow or none; an early last item ends both; an error in either stage ends both
// and is raised, with no thread left waiting.
TEST(KQParallel, TwoStagesHandEveryItemOverInOrderWithinTheirDepth) {
  for (const unsigned spare : {0u, 1u, 3u}) {
    TThreadsGuard guard(spare, 1);
    const TKQThreadLoan loan(1);
    for (const TKQCallerStage caller : {TKQCallerStage::First, TKQCallerStage::Second}) {
      for (const int64_t depth : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << spare << " spare, caller " << int(caller) << ", depth " << depth);
        const int64_t count = 300;
        std::vector<int64_t> slots(size_t(depth), -1);
        std::vector<int64_t> seen;
        std::atomic<int64_t> made{0};
        const int64_t last = depth == 2 ? 200 : count - 1; // depth 2: the first stage stops early
        KQRunTwoStages(
            loan, count, depth, caller,
            [&](int64_t k) {
              slots[size_t(k % depth)] = k;
              made = k + 1;
              if (k % 7 == 0) std::this_thread::yield();
              return k < last;
            },
            [&](int64_t k) {
              EXPECT_LT(k, made.load());
              EXPECT_LE(made.load() - k, depth);
              seen.push_back(slots[size_t(k % depth)]);
            });
        ASSERT_EQ(int64_t(seen.size()), last + 1);
        for (int64_t k = 0; k <= last; ++k) ASSERT_EQ(seen[size_t(k)], k);
        for (const bool inFirst : {true, false}) {
          int64_t taken = 0;
          EXPECT_THROW(KQRunTwoStages(
                           loan, count, depth, caller,
                           [&](int64_t k) {
                             if (inFirst && k == 50) throw std::runtime_error("first");
                             return true;
                           },
                           [&](int64_t k) {
                             if (!inFirst && k == 50) throw std::runtime_error("second");
                             ++taken;
                           }),
                       std::runtime_error);
          EXPECT_LE(taken, 50);
        }
      }
    }
  }
}

} // namespace
