#include "platform/Timing.h"

#include <gtest/gtest.h>

namespace {

TEST(Timing, PerformanceCounterIsNanosecondsAndMonotonic) {
  EXPECT_EQ(QueryPerformanceFrequency(), 1000000000);
  const int64_t a = QueryPerformanceCounter();
  const int64_t b = QueryPerformanceCounter();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

TEST(Timing, SleepLastsAtLeastItsMilliseconds) {
  const int64_t before = QueryPerformanceCounter();
  const int64_t tscBefore = ReadTimeStampCounter();
  Sleep(20);
  const int64_t elapsed = QueryPerformanceCounter() - before;
  EXPECT_GE(elapsed, 20 * 1000000);
  // Both clocks run forward across the sleep, with or without a processor counter.
  EXPECT_GT(ReadTimeStampCounter(), tscBefore);
  Sleep(0); // yields only
}

TEST(Timing, TimeStampCounterPresence) {
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_TRUE(HasTimeStampCounter());
#else
  EXPECT_FALSE(HasTimeStampCounter());
#endif
}

TEST(Timing, PriorityChangesAreBestEffortAndRestorable) {
  const int nice = GetProcessPriority();
  const TThreadPriority thread = GetThreadPriority();
  // Either outcome is fine (an unprivileged user is refused); neither may throw or crash.
  const bool raisedProcess = SetProcessPriority(ppRealTime);
  const bool raisedThread = SetThreadPriority(TimeCriticalThreadPriority());
  if (raisedProcess) {
    EXPECT_EQ(GetProcessPriority(), ppRealTime);
  }
  if (raisedThread) {
    EXPECT_EQ(GetThreadPriority().Policy, TimeCriticalThreadPriority().Policy);
  }
  // Restoring the remembered values always works: lowering a priority needs no privilege.
  EXPECT_TRUE(SetThreadPriority(thread));
  EXPECT_TRUE(SetProcessPriority(nice));
  EXPECT_EQ(GetProcessPriority(), nice);
  EXPECT_EQ(GetThreadPriority().Policy, thread.Policy);
  EXPECT_EQ(GetThreadPriority().Priority, thread.Priority);
}

} // namespace
