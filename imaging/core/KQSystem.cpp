#include "KQSystem.h"

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {
std::atomic<uint64_t> gCeiling{0};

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
  if (bytes > UINT64_MAX - 8192 || (ceiling != 0 && bytes > ceiling) ||
      bytes + 8192 >= AvailablePhysicalMemory())
    throw Exception("Out of Memory");
}

void* KQGuardedAllocZeroed(uint64_t bytes) {
  CheckGuardedAllocation(bytes);
  void* p = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  if (!p) throw Exception("Out of Memory");
  AdviseHugePages(p, bytes);
  return p;
}
