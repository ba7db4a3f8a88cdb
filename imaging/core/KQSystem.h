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

// Frees a block of the guarded allocation, or keeps it for the thread's next requests (TKQBlockKeep).
void KQFreeBlock(void* p) noexcept;

struct KQFreeDeleter {
  void operator()(void* p) const noexcept { KQFreeBlock(p); }
};

// Large blocks kept for their thread's next requests. While one is installed on a thread, blocks of
// at least 1 MiB of the guarded allocation freed on that thread are kept instead of going back to
// the system, as long as they fit in its capacity; a request of that thread that a kept block can
// hold takes it, cleared, instead of fresh pages. A batch's worker so reuses one picture's
// buffers for the next without mapping, faulting in and unmapping them again. A freed block that
// does not fit may take the room of smaller ones kept. What is kept is
// memory the program holds: the capacity is what the caller has budgeted for it.
class TKQBlockKeep {
public:
  TKQBlockKeep();
  // Frees every block kept; the thread keeps none from then on.
  ~TKQBlockKeep();
  TKQBlockKeep(const TKQBlockKeep&) = delete;
  TKQBlockKeep& operator=(const TKQBlockKeep&) = delete;

  // Bytes kept now (the blocks' usable sizes).
  uint64_t HeldBytes() const { return FHeld; }
  // Blocks beyond `bytes` are freed at once, the largest kept first being the last to go.
  void SetCapacity(uint64_t bytes);
  // Frees every block kept.
  void Clear() { SetCapacity(0); }
  // While on (a picture in work), each request of the thread takes its size off the capacity,
  // whether a kept block serves it or fresh memory does, and the kept blocks beyond what is left
  // are freed before fresh memory is asked for; a block the thread frees gives its size back (no
  // more than its requests took), and may then be kept. What is kept plus what the thread's
  // requests hold never exceeds the capacity set when it began.
  void ChargeRequests(bool on) {
    FCharging = on;
    FCharged = 0;
  }

private:
  // Frees the smallest blocks kept until `bytes` more fit.
  void MakeRoom(uint64_t bytes);
  friend void KQFreeBlock(void* p) noexcept;
  friend void* KQGuardedAllocZeroed(uint64_t bytes);
  struct TBlock {
    void* Pointer;
    uint64_t Size;
  };
  TBlock FBlocks[16];
  int FCount = 0;
  uint64_t FHeld = 0;
  uint64_t FCapacity = 0;
  bool FCharging = false;
  uint64_t FCharged = 0; // taken off the capacity by requests and not given back
  TKQBlockKeep* FOuter;
};

// While one is alive on a thread, the large blocks that thread asks for are not faulted in
// beforehand on the spare threads: for a reader whose threads then write the whole block side by
// side, faulting its pages in as they go, beside the reading (a fault-in first would only hold
// the reading up: 3 ms of 45 for a 4096² BMP here).
class TKQNoFaultIn {
public:
  TKQNoFaultIn();
  ~TKQNoFaultIn();
  TKQNoFaultIn(const TKQNoFaultIn&) = delete;
  TKQNoFaultIn& operator=(const TKQNoFaultIn&) = delete;

private:
  bool FOuter;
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
