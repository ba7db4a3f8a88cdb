#pragma once
// The library's system services: the guarded allocation behind every pixel buffer, palette and
// palette plane.
#include <cstdint>
#include <cstdlib>
#include <memory>

// Refuses (raises Exception "Out of Memory") a request whose byte count plus 8192 is not below the
// available physical memory, or above the ceiling set with SetGuardedAllocationCeiling. The
// available memory is read at most once per 100 ms (less what was granted since).
void CheckGuardedAllocation(uint64_t bytes);
// How many times the available memory has been read from the system so far.
uint64_t GuardedAllocationMemoryReads();
// The next request reads the available memory afresh.
void ForgetAvailableMemory();

// An optional lower ceiling for one request, in bytes (0: none, the default). The fuzz targets
// set it so that a small file declaring a huge picture is refused instead of exhausting memory.
void SetGuardedAllocationCeiling(uint64_t bytes);
uint64_t GuardedAllocationCeiling();

struct KQFreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// A zero-filled block of `count` elements of trivially copyable T from the guarded allocation.
template <typename T>
using KQBuffer = std::unique_ptr<T[], KQFreeDeleter>;

void* KQGuardedAllocZeroed(uint64_t bytes);

template <typename T>
KQBuffer<T> KQAllocBuffer(uint64_t count) {
  if (count > UINT64_MAX / sizeof(T)) CheckGuardedAllocation(UINT64_MAX);
  return KQBuffer<T>(static_cast<T*>(KQGuardedAllocZeroed(count * sizeof(T))));
}
