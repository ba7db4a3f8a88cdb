#pragma once
// Clocks, scheduling priorities and sleeping: what the stopwatch needs from the system.
#include <cstdint>

// The performance counter: a monotonic clock (CLOCK_MONOTONIC) in nanoseconds, so its frequency
// is always 1,000,000,000 ticks per second.
int64_t QueryPerformanceFrequency();
int64_t QueryPerformanceCounter();

// True where the processor has a time-stamp counter the program can read (x86: rdtsc).
bool HasTimeStampCounter();
// The processor's time-stamp counter. Where there is none, the performance counter stands in, so
// callers that calibrate the rate against a sleep still get a consistent clock.
int64_t ReadTimeStampCounter();

// The process's priority is its nice value (-20 highest ... 19 lowest). Linux keeps nice values
// per thread, so a change reaches the calling thread and the threads it starts afterwards.
constexpr int ppRealTime = -20;
int GetProcessPriority();
// Best effort: false when the system refuses (an unprivileged user may not raise it).
bool SetProcessPriority(int nice);

// The calling thread's scheduling policy and its static priority within that policy.
struct TThreadPriority {
  int Policy;
  int Priority;
};
TThreadPriority GetThreadPriority();
// The highest real-time priority (first-in first-out at the top level).
TThreadPriority TimeCriticalThreadPriority();
// Best effort: false when the system refuses (real-time scheduling needs a privilege).
bool SetThreadPriority(const TThreadPriority& priority);

// The processors the process may run on (its affinity mask, as taskset or a cluster's scheduler
// set it); at least 1. Falls back to every processor when the mask cannot be read.
unsigned AvailableProcessorCount();

// Suspends the calling thread for at least the given number of milliseconds (0 yields).
void Sleep(uint32_t milliseconds);
