#include "MemoryBudget.h"

#include <algorithm>
#include <limits>

#include "platform/Memory.h"

uint64_t TMemoryBudget::Reserve(uint64_t bytes) {
  const uint64_t want = std::min(bytes, FLimit);
  std::unique_lock<std::mutex> lock(FMutex);
  const uint64_t ticket = FNextTicket++;
  FChanged.wait(lock, [&] { return FServing == ticket && (FUsed == 0 || want <= FLimit - FUsed); });
  FUsed += want;
  FPeak = std::max(FPeak, FUsed);
  ++FServing;
  lock.unlock();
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

void TWorkerMemory::Begin(uint64_t need) {
  const uint64_t kept = FKeep.HeldBytes();
  const uint64_t target = need > UINT64_MAX - kept ? UINT64_MAX : need + kept;
  if (target <= FReserved) {
    FBudget.Release(FReserved - target);
    FReserved = target;
  } else if (FBudget.TryReserve(target - FReserved)) {
    FReserved = target;
  } else {
    FKeep.Clear();
    FBudget.Release(FReserved);
    FReserved = 0;
    FReserved = FBudget.Reserve(need);
  }
  // While the picture is in work, only what was kept before may stay kept.
  FKeep.SetCapacity(FReserved > need ? FReserved - need : 0);
}

void TWorkerMemory::End() {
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
  return available - available / 10;
}
