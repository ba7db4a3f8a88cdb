#include "KQSystem.h"

#include <atomic>

#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {
std::atomic<uint64_t> gCeiling{0};
}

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
  return p;
}
