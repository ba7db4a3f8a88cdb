#pragma once
// Spare threads for the row loops for one scope; a lowered size threshold lets small pictures share
// their rows too. What was set before comes back when the scope ends.
#include <cstdint>

#include "KQParallel.h"

class TThreadsGuard {
public:
  TThreadsGuard(unsigned spare, uint64_t minPixels) : FSpare(KQSpareThreads()), FMin(KQParallelMinPixels()) {
    KQSetSpareThreads(spare);
    KQSetParallelMinPixels(minPixels);
  }
  ~TThreadsGuard() {
    KQSetSpareThreads(FSpare);
    KQSetParallelMinPixels(FMin);
  }
  TThreadsGuard(const TThreadsGuard&) = delete;
  TThreadsGuard& operator=(const TThreadsGuard&) = delete;

private:
  unsigned FSpare;
  uint64_t FMin;
};
