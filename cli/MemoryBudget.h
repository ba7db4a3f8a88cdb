#pragma once
// The memory a batch may use at once: each worker reserves what its picture will need before
// loading it, and waits while the budget is spent. Requests are served in the order they came,
// so a large picture is not passed over forever; one larger than the whole budget is given all
// of it and so runs alone.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KQSystem.h"

class TMemoryBudget {
public:
  explicit TMemoryBudget(uint64_t limit) : FLimit(limit > 0 ? limit : 1) {}

  // Blocks until `bytes` (capped at the whole budget) fit beside what is reserved; returns the
  // amount reserved, to be given back to Release.
  uint64_t Reserve(uint64_t bytes);
  void Release(uint64_t bytes);
  // Reserves `bytes` only if no one is waiting and they fit at once; false otherwise.
  bool TryReserve(uint64_t bytes);
  // Whether a reservation is waiting for memory.
  bool Waiting() const;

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

// A worker's share of the budget over a batch, on the worker's thread: what its picture needs, and
// the large blocks the thread keeps from one picture to the next (TKQBlockKeep), which stay
// reserved for as long as they are kept.
class TWorkerMemory {
public:
  explicit TWorkerMemory(TMemoryBudget& budget) : FBudget(budget) {}
  // Frees what is kept and gives every byte back.
  ~TWorkerMemory();
  TWorkerMemory(const TWorkerMemory&) = delete;
  TWorkerMemory& operator=(const TWorkerMemory&) = delete;

  // Before a picture: reserves the larger of what it needs and what is kept (its requests take
  // the kept blocks first, and the kept blocks they do not take are freed as its fresh requests
  // need their room); when that does not fit at once, the kept blocks are freed and given back
  // first, and the picture's need alone waits its turn.
  void Begin(uint64_t need);
  // Once the picture's work is over and only its own buffers are left: they may be kept, within
  // what is reserved, as they are freed.
  void KeepFreedBlocks();
  // After the picture: what is kept stays reserved and the rest goes back; all of it when
  // another worker waits for memory.
  void End();

private:
  TMemoryBudget& FBudget;
  TKQBlockKeep FKeep;
  uint64_t FReserved = 0;
};

// The default budget: the memory the system reports available, less 10 %.
uint64_t DefaultMemoryBudget();
