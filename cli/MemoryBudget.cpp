#include "MemoryBudget.h"

#include <algorithm>
#include <limits>

#include "platform/Memory.h"

uint64_t TMemoryBudget::Reserve(uint64_t bytes) {
  const uint64_t want = std::min(bytes, FLimit);
  std::unique_lock<std::mutex> lock(FMutex);
  const uint64_t ticket = FNextTicket++;
  // Being next matters as much as fitting. With 70 of 100 used, a request for 50 waits, and a
  // later one for 20 waits behind it although it would fit.
  FChanged.wait(lock, [&] { return FServing == ticket && (FUsed == 0 || want <= FLimit - FUsed); });
  FUsed += want;
  FPeak = std::max(FPeak, FUsed);
  ++FServing;
  lock.unlock();
  // All waiters are woken because just one of them holds the ticket now served.
  FChanged.notify_all();
  return want;
}

bool TMemoryBudget::TryReserve(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FServing != FNextTicket || bytes > FLimit - FUsed) return false;
  FUsed += bytes;
  FPeak = std::max(FPeak, FUsed);
  return true;
}

bool TMemoryBudget::Waiting() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FServing != FNextTicket;
}

void TMemoryBudget::Release(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FUsed -= std::min(bytes, FUsed);
  }
  FChanged.notify_all();
}

uint64_t TMemoryBudget::Peak() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FPeak;
}

TWorkerMemory::~TWorkerMemory() {
  FKeep.Clear();
  FBudget.Release(FReserved);
}

// The allocator rounds each large block (1 MiB and more, the ones kept) up to whole pages, and
// kept blocks count at that size: a picture that needs such blocks reserves a few pages more, so
// that its own buffers fit in what it reserved.
namespace {
uint64_t WithBlockRounding(uint64_t need) {
  constexpr uint64_t kRounding = uint64_t(64) << 10;
  return need >= (uint64_t(1) << 20) && need <= UINT64_MAX - kRounding ? need + kRounding : need;
}
} // namespace

void TWorkerMemory::Begin(uint64_t need) {
  // What the worker holds while the picture is in work: the picture's buffers, taken from the
  // kept blocks where they fit, and the kept blocks no request took, which give up their room as
  // the picture's fresh requests need it (TKQBlockKeep::ChargeRequests). Never both at once for
  // the same bytes: the larger of the need and what is kept.
  const uint64_t target = std::max(WithBlockRounding(need), FKeep.HeldBytes());
  if (target <= FReserved) {
    FBudget.Release(FReserved - target);
    FReserved = target;
  } else if (FBudget.TryReserve(target - FReserved)) {
    FReserved = target;
  } else {
    FKeep.Clear();
    FBudget.Release(FReserved);
    FReserved = 0;
    FReserved = FBudget.Reserve(WithBlockRounding(need));
  }
  FKeep.SetCapacity(FReserved);
  FKeep.ChargeRequests(true);
}

void TWorkerMemory::KeepFreedBlocks() {
  FKeep.ChargeRequests(false);
  FKeep.SetCapacity(FReserved);
}

void TWorkerMemory::End() {
  FKeep.ChargeRequests(false);
  if (FBudget.Waiting()) FKeep.Clear();
  const uint64_t kept = FKeep.HeldBytes();
  FKeep.SetCapacity(kept);
  FBudget.Release(FReserved - std::min(FReserved, kept));
  FReserved = std::min(FReserved, kept);
}

uint64_t DefaultMemoryBudget() {
  const uint64_t available = AvailablePhysicalMemory();
  // Unknown: no budget rather than none at all.
  if (available == 0) return std::numeric_limits<uint64_t>::max();
  // Dividing first cannot overflow: 1000 gives 900.
  return available - available / 10;
}
