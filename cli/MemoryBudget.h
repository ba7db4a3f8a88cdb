#pragma once
// The memory a batch may use at once: each worker reserves what its picture will need before
// loading it, and waits while the budget is spent. Requests are served in the order they came,
// so a large picture is not passed over forever; one larger than the whole budget is given all
// of it and so runs alone.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TMemoryBudget {
public:
  explicit TMemoryBudget(uint64_t limit) : FLimit(limit > 0 ? limit : 1) {}

  // Blocks until `bytes` (capped at the whole budget) fit beside what is reserved; returns the
  // amount reserved, to be given back to Release.
  uint64_t Reserve(uint64_t bytes);
  void Release(uint64_t bytes);

  uint64_t Limit() const { return FLimit; }
  // The most that was reserved at any one time.
  uint64_t Peak() const;

private:
  const uint64_t FLimit;
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  uint64_t FUsed = 0;
  uint64_t FPeak = 0;
  uint64_t FNextTicket = 0;
  uint64_t FServing = 0;
};

// A reservation held for a scope.
class TMemoryReservation {
public:
  TMemoryReservation(TMemoryBudget& budget, uint64_t bytes) : FBudget(budget), FBytes(budget.Reserve(bytes)) {}
  ~TMemoryReservation() { FBudget.Release(FBytes); }
  TMemoryReservation(const TMemoryReservation&) = delete;
  TMemoryReservation& operator=(const TMemoryReservation&) = delete;

private:
  TMemoryBudget& FBudget;
  uint64_t FBytes;
};

// The default budget: the memory the system reports available, less 10 %.
uint64_t DefaultMemoryBudget();
