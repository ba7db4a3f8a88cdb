#include "KQParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Timing.h"

namespace {

std::atomic<int64_t> gSpare{0};     // spare threads not lent at the moment
std::atomic<int64_t> gSpareSet{0};  // what the program spared
std::atomic<uint64_t> gMinPixels{uint64_t(4) << 20};
constexpr unsigned kMaxMemoryBoundHelpers = 7;

// One For call: its bands, what is left of them, and each band's error.
struct TLoop {
  const std::function<void(int64_t, int64_t, int64_t)>* Body;
  int64_t Count;
  int64_t Bands;
  std::vector<std::exception_ptr> Errors;
  int64_t Running; // bands not ended yet, under the pool's mutex
  std::condition_variable Ended;

  void Run(int64_t band) {
    try {
      (*Body)(band, Count * band / Bands, Count * (band + 1) / Bands);
    } catch (...) {
      Errors[size_t(band)] = std::current_exception();
    }
  }
};

struct TTask {
  TLoop* Loop;
  int64_t Band;
};

// The process's threads for row loops: started as loans need them, never more than the most
// spared at once, stopped when the program ends.
class TPool {
public:
  ~TPool() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
    }
    FWork.notify_all();
    for (std::thread& t : FThreads) t.join();
  }

  // Runs bands 1.. of `loop` on the pool and band 0 here; bands no pool thread has taken when
  // this thread is free run here too, so a loop never waits for a busy pool.
  void Run(TLoop& loop, unsigned helpers) {
    std::unique_lock<std::mutex> lock(FMutex);
    loop.Running = loop.Bands;
    for (int64_t band = 1; band < loop.Bands; ++band) FTasks.push_back({&loop, band});
    Grow(helpers);
    lock.unlock();
    FWork.notify_all();
    loop.Run(0);
    lock.lock();
    --loop.Running;
    for (auto it = FTasks.begin(); it != FTasks.end();) {
      if (it->Loop != &loop) {
        ++it;
        continue;
      }
      const int64_t band = it->Band;
      it = FTasks.erase(it);
      lock.unlock();
      loop.Run(band);
      lock.lock();
      --loop.Running;
      it = FTasks.begin();
    }
    loop.Ended.wait(lock, [&] { return loop.Running == 0; });
  }

private:
  // Starts threads (under the mutex) until every waiting band has an idle thread, never more
  // than `limit` in all. No thread to be had: the bands wait for their caller instead.
  void Grow(unsigned limit) {
    try {
      while (FIdle < FTasks.size() && FThreads.size() < limit) {
        FThreads.emplace_back([this] { Serve(); });
        ++FIdle;
      }
    } catch (...) {
    }
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
      FWork.wait(lock, [&] { return FStop || !FTasks.empty(); });
      if (FTasks.empty()) return; // stopping
      const TTask task = FTasks.front();
      FTasks.pop_front();
      --FIdle;
      lock.unlock();
      task.Loop->Run(task.Band);
      lock.lock();
      ++FIdle;
      if (--task.Loop->Running == 0) task.Loop->Ended.notify_all();
    }
  }

  std::mutex FMutex;
  std::condition_variable FWork;
  std::deque<TTask> FTasks;
  std::vector<std::thread> FThreads;
  size_t FIdle = 0; // threads started and not running a band
  bool FStop = false;
};

TPool& Pool() {
  static TPool pool;
  return pool;
}

} // namespace

void KQSetSpareThreads(unsigned count) {
  // Loans in progress keep what they took; the new figure counts from what is left of it.
  const int64_t old = gSpareSet.exchange(int64_t(count));
  gSpare += int64_t(count) - old;
}

unsigned KQSpareThreads() { return unsigned(std::max<int64_t>(0, gSpareSet.load())); }

unsigned KQAvailableProcessors() { return std::max(1u, AvailableProcessorCount()); }

void KQUseThreads(unsigned threads, unsigned callers) {
  const unsigned total = threads ? threads : KQAvailableProcessors();
  KQSetSpareThreads(total > callers ? total - callers : 0u);
}

uint64_t KQParallelMinPixels() { return gMinPixels.load(); }
void KQSetParallelMinPixels(uint64_t pixels) { gMinPixels = pixels; }

TKQThreadLoan::TKQThreadLoan(uint64_t picturePixels, TKQLoopKind kind) {
  if (picturePixels < gMinPixels.load()) return;
  const int64_t most = kind == TKQLoopKind::MemoryBound ? int64_t(kMaxMemoryBoundHelpers) : INT64_MAX;
  int64_t spare = gSpare.load();
  while (spare > 0) {
    const int64_t take = std::min<int64_t>(spare, most);
    if (gSpare.compare_exchange_weak(spare, spare - take)) {
      FHelpers = unsigned(take);
      return;
    }
  }
}

TKQThreadLoan::~TKQThreadLoan() {
  if (FHelpers) gSpare += FHelpers;
}

int64_t TKQThreadLoan::Bands(int64_t count) const { return std::clamp<int64_t>(count, 1, int64_t(FHelpers) + 1); }

void TKQThreadLoan::For(int64_t count, const std::function<void(int64_t, int64_t, int64_t)>& body) const {
  if (count <= 0) return;
  const int64_t bands = Bands(count);
  if (bands == 1) {
    body(0, 0, count);
    return;
  }
  TLoop loop{&body, count, bands, std::vector<std::exception_ptr>(size_t(bands)), 0, {}};
  // The pool holds at most as many threads as were ever spared at once (each loan's helpers come
  // out of that count, so the loans running together never ask for more).
  Pool().Run(loop, unsigned(std::max<int64_t>(gSpareSet.load(), bands - 1)));
  for (const std::exception_ptr& e : loop.Errors)
    if (e) std::rethrow_exception(e);
}
