#include "KQSystem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {
std::atomic<uint64_t> gCeiling{0};

// Reading /proc/meminfo costs a system call or three; a file of many small frames or chunks
// would pay it per request. The figure is kept for a short while, less what has been granted
// since it was read, so that a burst of requests cannot all count the same free memory.
constexpr auto kMemoryFigureLife = std::chrono::milliseconds(100);
std::mutex gMemoryMutex;
std::chrono::steady_clock::time_point gMemoryReadAt;
uint64_t gMemoryAvailable = 0;
bool gMemoryKnown = false;
std::atomic<uint64_t> gMemoryReads{0};

// The memory available now, and what a grant of `bytes` leaves of it.
uint64_t AvailableMemory(bool fresh) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  if (fresh || !gMemoryKnown || now - gMemoryReadAt >= kMemoryFigureLife) {
    gMemoryAvailable = AvailablePhysicalMemory();
    gMemoryReadAt = now;
    gMemoryKnown = true;
    gMemoryReads.fetch_add(1);
  }
  return gMemoryAvailable;
}

void NoteGranted(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  gMemoryAvailable -= std::min(gMemoryAvailable, bytes);
}

// Large blocks (whole pictures) are touched page by page right after they are allocated; in huge
// pages that costs one fault per 2 MiB instead of one per 4 KiB, which is most of a fast decode's
// time. Only a hint: the block stays zero-filled and is freed as before.
void AdviseHugePages(void* p, uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uint64_t kHuge = uint64_t(2) << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t start = (uintptr_t(p) + kHuge - 1) & ~uintptr_t(kHuge - 1);
  const uintptr_t end = (uintptr_t(p) + bytes) & ~uintptr_t(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}
} // namespace

void SetGuardedAllocationCeiling(uint64_t bytes) { gCeiling.store(bytes); }
uint64_t GuardedAllocationCeiling() { return gCeiling.load(); }

void CheckGuardedAllocation(uint64_t bytes) {
  const uint64_t ceiling = gCeiling.load();
  if (bytes > UINT64_MAX - 8192 || (ceiling != 0 && bytes > ceiling)) throw Exception("Out of Memory");
  // Memory freed since the figure was read is not in it: a refusal asks the system again.
  if (bytes + 8192 >= AvailableMemory(false) && bytes + 8192 >= AvailableMemory(true))
    throw Exception("Out of Memory");
}

uint64_t GuardedAllocationMemoryReads() { return gMemoryReads.load(); }

void ForgetAvailableMemory() {
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  gMemoryKnown = false;
}

void* KQGuardedAllocZeroed(uint64_t bytes) {
  CheckGuardedAllocation(bytes);
  void* p = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  if (!p) throw Exception("Out of Memory");
  NoteGranted(bytes);
  AdviseHugePages(p, bytes);
  return p;
}
