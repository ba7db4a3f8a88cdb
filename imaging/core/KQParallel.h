#pragma once
// Row loops of large pictures spread over one pool of threads for the whole process. The program
// says how many threads it can spare (none by default: every loop stays on its caller's thread); a
// picture of at least KQParallelMinPixels() pixels borrows some of them for its loops and gives
// them back when done, so several pictures decoded at once never use more than were spared. The
// pool's threads are started once, when a loan first needs them, and wait for work in between.
// Bands are contiguous and fixed by the count alone: a loop whose bands write disjoint data gives
// the same bytes on any number of threads.
#include <cstdint>
#include <functional>

// Threads the row loops may add to their callers' (0: none). Set by the program, e.g. the
// processors it may use minus the workers it runs.
void KQSetSpareThreads(unsigned count);
unsigned KQSpareThreads();
// Spares what `threads` threads leave beside `callers` threads of the program's own (each worker
// of a batch, or the main thread of one picture): threads - callers, at least 0. `threads` 0
// stands for every processor this process may use (its affinity mask).
void KQUseThreads(unsigned threads, unsigned callers = 1);
// The processors this process may use (its affinity mask), at least 1.
unsigned KQAvailableProcessors();

// Pictures below this size keep their loops on one thread (default 4 Mi pixels, 2048 x 2048).
uint64_t KQParallelMinPixels();
void KQSetParallelMinPixels(uint64_t pixels);

// How many spare threads a loop can use. Loops that stream through memory stop gaining beyond a
// few threads (memory bandwidth, not processors, sets their pace); loops that compute per pixel
// gain from every processor.
enum class TKQLoopKind { MemoryBound, ComputeBound };

// Spare threads borrowed for one picture: none when it is small or nothing is spare; at most 7
// for a memory-bound loop, every spare thread for a compute-bound one, and never more than `most`
// (a two-stage pipeline needs one).
class TKQThreadLoan {
public:
  explicit TKQThreadLoan(uint64_t picturePixels, TKQLoopKind kind = TKQLoopKind::MemoryBound,
                         unsigned most = UINT32_MAX);
  ~TKQThreadLoan();
  TKQThreadLoan(const TKQThreadLoan&) = delete;
  TKQThreadLoan& operator=(const TKQThreadLoan&) = delete;

  // Threads borrowed (the caller's own not counted).
  unsigned Helpers() const { return FHelpers; }
  // The number of bands For splits `count` items into: Helpers() + 1, at most count, at least 1.
  int64_t Bands(int64_t count) const;
  // body(band, begin, end) over contiguous bands covering [0, count) in order, one band per
  // thread (the caller's thread takes band 0, and any band no pool thread has started yet). The
  // first exception of a band, in band order, is raised once every band has ended.
  void For(int64_t count, const std::function<void(int64_t band, int64_t begin, int64_t end)>& body) const;

private:
  unsigned FHelpers = 0;
};

// Two stages of one stream of items, item k of the second after item k of the first and at most
// `depth` items behind it (the first stage's item k + depth reuses what item k of the second
// stage used). One stage runs on the caller's thread, the other on one borrowed thread of
// `loan`; without one, or until the pool starts it, the caller runs the other stage's items
// itself whenever it would wait for them, so nothing ever waits for a thread the pool has not
// given. `first(k)` answers false for its last item (items after it are neither made nor taken).
// The first exception of either stage stops both and is raised once both have ended.
enum class TKQCallerStage { First, Second };
void KQRunTwoStages(const TKQThreadLoan& loan, int64_t count, int64_t depth, TKQCallerStage caller,
                    const std::function<bool(int64_t item)>& first, const std::function<void(int64_t item)>& second);
