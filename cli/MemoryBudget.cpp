/*
 * Shares a fixed number of bytes among threads with a ticket queue: a caller takes a number,
 * sleeps until it is its turn and its share fits, then lets the next number try.
 */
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

uint64_t DefaultMemoryBudget() {
  const uint64_t available = AvailablePhysicalMemory();
  // Unknown: no budget rather than none at all.
  if (available == 0) return std::numeric_limits<uint64_t>::max();
  // Dividing first cannot overflow: 1000 gives 900.
  return available - available / 10;
}
