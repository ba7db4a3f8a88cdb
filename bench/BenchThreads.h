#pragma once
// The threads a benchmark lends one picture: 1, 7, or every processor (0), given back after it.
#include "KQParallel.h"

class TThreads {
public:
  explicit TThreads(unsigned threads) : FSpare(KQSpareThreads()) { KQUseThreads(threads); }
  ~TThreads() { KQSetSpareThreads(FSpare); }
  TThreads(const TThreads&) = delete;
  TThreads& operator=(const TThreads&) = delete;

private:
  unsigned FSpare;
};
