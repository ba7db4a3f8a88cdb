#include "KQSystem.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <malloc.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/Exception.h"
#include "platform/Memory.h"
#include "KQParallel.h"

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

// Whether `bytes` (plus a page or two of slack) fit in the memory available, read afresh when the
// figure is stale or too small (memory freed since it was read is not in it). A request that fits
// and `reserve`s takes its bytes off the figure in the same step, so that threads checking at
// once never count the same free memory twice.
bool FitsInAvailableMemory(uint64_t bytes, bool reserve) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  const auto read = [&] {
    gMemoryAvailable = AvailablePhysicalMemory();
    gMemoryReadAt = now;
    gMemoryKnown = true;
    gMemoryReads.fetch_add(1);
  };
  const bool fresh = !gMemoryKnown || now - gMemoryReadAt >= kMemoryFigureLife;
  if (fresh) read();
  if (bytes + 8192 >= gMemoryAvailable) {
    if (fresh) return false;
    read();
    if (bytes + 8192 >= gMemoryAvailable) return false;
  }
  if (reserve) gMemoryAvailable -= bytes;
  return true;
}

void CheckAllocation(uint64_t bytes, bool reserve) {
  const uint64_t ceiling = gCeiling.load();
  if (bytes > UINT64_MAX - 8192 || (ceiling != 0 && bytes > ceiling) || !FitsInAvailableMemory(bytes, reserve))
    throw Exception("Out of Memory");
}

// A fresh block's pages are given by the kernel one fault at a time, zeroed, as the block is
// first written; for a whole picture that is a large share of a fast decode, paid on the one
// thread that fills the picture. A block of at least this size is faulted in beforehand on the
// threads the program spares, piece by piece; the pages are zero as before. (No huge pages are
// asked for: in a virtual machine that hands freed memory back to its host, a huge page's first
// touch measured 6 times a run of small pages' whenever the memory had gone back, 2.3 s a GiB.)
constexpr uint64_t kPrefaultBytes = uint64_t(8) << 20;

thread_local bool tNoFaultIn = false;

// The whole pages inside [p, p + bytes) (the allocator's own words around a block stay as they
// are), in pieces of 2 MiB handed to piece(from, n) on the threads the program spares, each
// thread taking the next piece as it gets free: a borrowed thread that another program holds up
// delays the others by one piece at most. Nothing is done when no thread is spare.
template <typename F>
void ByPiecesOnSpareThreads(void* p, uint64_t bytes, const F& piece) {
  // The loan counts a pixel as 4 bytes, as the pictures' loops do.
  const TKQThreadLoan loan(bytes / 4);
  if (loan.Helpers() == 0) return;
  constexpr uint64_t kPage = 4096, kPiece = uint64_t(2) << 20;
  const uintptr_t first = (uintptr_t(p) + kPage - 1) & ~uintptr_t(kPage - 1);
  const uint64_t length = (uintptr_t(p) + bytes - first) / kPage * kPage;
  const int64_t pieces = int64_t((length + kPiece - 1) / kPiece);
  std::atomic<int64_t> next{0};
  loan.For(loan.Bands(pieces), [&](int64_t, int64_t, int64_t) {
    for (int64_t k; (k = next.fetch_add(1)) < pieces;)
      piece(reinterpret_cast<uint8_t*>(first + uint64_t(k) * kPiece), std::min(kPiece, length - uint64_t(k) * kPiece));
  });
}

void FaultInOnSpareThreads(void* p, uint64_t bytes) {
#if defined(__linux__)
  if (bytes < kPrefaultBytes || tNoFaultIn) return;
  ByPiecesOnSpareThreads(p, bytes, [](uint8_t* from, uint64_t n) {
#if defined(MADV_POPULATE_WRITE)
    if (madvise(from, n, MADV_POPULATE_WRITE) == 0) return;
#endif
    // Without the kernel's populate: a write of the zero already there faults each page in.
    constexpr uint64_t kPage = 4096;
    for (uint64_t at = 0; at < n; at += kPage) reinterpret_cast<volatile uint8_t*>(from)[at] = 0;
  });
#else
  (void)p;
  (void)bytes;
#endif
}

// Giving a large block back costs about as much as faulting it in (each page unmapped, uncharged
// and freed: 36 ms for a 256 MiB picture here, on the thread that frees it). A block of at least
// the same size has its pages dropped on the spare threads first, in pieces, which they can do
// side by side; freeing the emptied mapping is then quick. Only blocks the allocator surely maps
// for themselves: below 32 MiB (glibc's highest threshold, which it moves up to after the first
// free of a mapped block unless a program fixes it) a block may be the heap's, which keeps it for
// the next allocation with its pages in place; dropped, they would be faulted in again.
constexpr uint64_t kSurelyMappedBytes = uint64_t(32) << 20;
void DropPagesOnSpareThreads(void* p) noexcept try {
#if defined(__linux__) && defined(MADV_DONTNEED)
  const uint64_t bytes = malloc_usable_size(p);
  if (bytes < std::max(kPrefaultBytes, kSurelyMappedBytes)) return;
  ByPiecesOnSpareThreads(p, bytes, [](uint8_t* from, uint64_t n) { madvise(from, n, MADV_DONTNEED); });
#else
  (void)p;
#endif
} catch (...) {
  // No thread to lend (none could be started): the free does it all.
}

void ReleaseBlock(void* p) noexcept {
  DropPagesOnSpareThreads(p);
  std::free(p);
}
} // namespace

TKQNoFaultIn::TKQNoFaultIn() : FOuter(tNoFaultIn) { tNoFaultIn = true; }
TKQNoFaultIn::~TKQNoFaultIn() { tNoFaultIn = FOuter; }

void SetGuardedAllocationCeiling(uint64_t bytes) { gCeiling.store(bytes); }
uint64_t GuardedAllocationCeiling() { return gCeiling.load(); }

void CheckGuardedAllocation(uint64_t bytes) { CheckAllocation(bytes, false); }

uint64_t GuardedAllocationMemoryReads() { return gMemoryReads.load(); }

void ForgetAvailableMemory() {
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  gMemoryKnown = false;
}

namespace {
thread_local TKQBlockKeep* tKeep = nullptr;
constexpr uint64_t kKeptBlockMin = uint64_t(1) << 20;
constexpr uint64_t kKeptBlockSlack = uint64_t(4) << 20;
} // namespace

TKQBlockKeep::TKQBlockKeep() : FOuter(tKeep) { tKeep = this; }

TKQBlockKeep::~TKQBlockKeep() {
  Clear();
  tKeep = FOuter;
}

void TKQBlockKeep::MakeRoom(uint64_t bytes) {
  const uint64_t capacity = FCapacity;
  SetCapacity(FCapacity - std::min(FCapacity, bytes));
  FCapacity = capacity;
}

void TKQBlockKeep::SetCapacity(uint64_t bytes) {
  FCapacity = bytes;
  // The smallest go first: the large ones are the pictures' own buffers.
  while (FHeld > FCapacity && FCount > 0) {
    int smallest = 0;
    for (int i = 1; i < FCount; ++i)
      if (FBlocks[i].Size < FBlocks[smallest].Size) smallest = i;
    ReleaseBlock(FBlocks[smallest].Pointer);
    FHeld -= FBlocks[smallest].Size;
    FBlocks[smallest] = FBlocks[--FCount];
  }
}

void KQFreeBlock(void* p) noexcept {
  if (!p) return;
  TKQBlockKeep* keep = tKeep;
  if (keep && keep->FCharging) {
    // What a request took comes back as its block is freed.
    const uint64_t back = std::min<uint64_t>(malloc_usable_size(p), keep->FCharged);
    keep->FCapacity += back;
    keep->FCharged -= back;
  }
  if (keep && malloc_usable_size(p) >= kKeptBlockMin) {
    const uint64_t size = malloc_usable_size(p);
    // A larger block is worth more than smaller ones kept (a picture beside its windows): they
    // make room for it when that is enough.
    uint64_t smaller = 0;
    for (int i = 0; i < keep->FCount; ++i)
      if (keep->FBlocks[i].Size < size) smaller += keep->FBlocks[i].Size;
    if (keep->FHeld + size > keep->FCapacity && size <= keep->FCapacity && keep->FHeld - smaller + size <= keep->FCapacity)
      keep->MakeRoom(size);
  }
  if (keep && keep->FCount < int(std::size(keep->FBlocks))) {
    const uint64_t size = malloc_usable_size(p);
    if (size >= kKeptBlockMin && keep->FHeld + size <= keep->FCapacity) {
      keep->FBlocks[keep->FCount++] = {p, size};
      keep->FHeld += size;
      return;
    }
  }
  ReleaseBlock(p);
}

void* KQGuardedAllocZeroed(uint64_t bytes) {
  if (TKQBlockKeep* keep = tKeep; keep && bytes >= kKeptBlockMin / 2) {
    // The smallest kept block that holds the request; it is memory already held, so only the
    // ceiling is asked. A block may be up to twice the request and a file's read window (4 MiB)
    // more: a save's 1 MiB window then takes the load's window of a file of a few MiB, kept
    // since the load, instead of fresh pages beside it; a picture's block stays for a picture.
    int best = -1;
    for (int i = 0; i < keep->FCount; ++i)
      if (keep->FBlocks[i].Size >= bytes && keep->FBlocks[i].Size <= 2 * bytes + kKeptBlockSlack &&
          (best < 0 || keep->FBlocks[i].Size < keep->FBlocks[best].Size))
        best = i;
    const uint64_t ceiling = gCeiling.load();
    if (best >= 0 && (ceiling == 0 || bytes <= ceiling)) {
      void* p = keep->FBlocks[best].Pointer;
      const uint64_t size = keep->FBlocks[best].Size;
      keep->FHeld -= size;
      keep->FBlocks[best] = keep->FBlocks[--keep->FCount];
      if (keep->FCharging) {
        keep->FCapacity -= std::min(keep->FCapacity, size);
        keep->FCharged += size;
      }
      std::memset(p, 0, static_cast<size_t>(bytes));
      return p;
    }
  }
  // Fresh memory for a charged request: the kept blocks give up its room first.
  if (TKQBlockKeep* keep = tKeep; keep && keep->FCharging) {
    keep->SetCapacity(keep->FCapacity - std::min(keep->FCapacity, bytes));
    keep->FCharged += bytes;
  }
  CheckAllocation(bytes, true);
  void* p = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  if (!p) throw Exception("Out of Memory");
  FaultInOnSpareThreads(p, bytes);
  return p;
}
