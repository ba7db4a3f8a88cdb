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
    // Loans made from here on (a large block freed by a static object's destructor) borrow
    // nothing, so no loop comes to a stopped pool.
    gSpare = INT64_MIN / 2;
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
  // The sum may go negative while loans are out: 8 spared, 7 lent, then 2 set gives 1 - 6 = -5,
  // and the 7 returned bring it to 2.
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

TKQThreadLoan::TKQThreadLoan(uint64_t picturePixels, TKQLoopKind kind, unsigned limit) {
  if (picturePixels < gMinPixels.load()) return;
  const int64_t most = std::min<int64_t>(kind == TKQLoopKind::MemoryBound ? int64_t(kMaxMemoryBoundHelpers) : INT64_MAX,
                                         int64_t(limit));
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

namespace {

// What the two stages share, under its mutex. Made counts the first stage's items ended (the
// last one included when it answered false), Taken the second's. The stage that is not the
// caller's belongs to nobody until the borrowed thread takes it for good, or the caller runs one
// of its items (Lent) or, at the end, all that is left of it (Closed).
struct TTwoStages {
  std::mutex Mutex;
  std::condition_variable Changed;
  int64_t Made = 0, Taken = 0, End;
  bool Lent = false, Helper = false, Closed = false, Failed = false;
  explicit TTwoStages(int64_t count) : End(count) {}

  bool Stopped() const { return Failed || Closed; }
};

} // namespace

void KQRunTwoStages(const TKQThreadLoan& loan, int64_t count, int64_t depth, TKQCallerStage caller,
                    const std::function<bool(int64_t)>& first, const std::function<void(int64_t)>& second) {
  if (count <= 0) return;
  depth = std::max<int64_t>(depth, 1);
  TTwoStages st(count);
  using TLock = std::unique_lock<std::mutex>;
  // One item of a stage, outside the mutex; answers whether more items follow.
  const auto make = [&](TLock& lock, int64_t k) {
    lock.unlock();
    const bool more = first(k);
    lock.lock();
    st.Made = k + 1;
    if (!more) st.End = k + 1;
    st.Changed.notify_all();
  };
  const auto take = [&](TLock& lock, int64_t k) {
    lock.unlock();
    second(k);
    lock.lock();
    st.Taken = k + 1;
    st.Changed.notify_all();
  };
  // The caller runs one item of the other stage when nobody has that stage; answers whether it did.
  const auto lend = [&](const auto& step) {
    if (st.Helper || st.Lent) return false;
    st.Lent = true;
    step();
    st.Lent = false;
    st.Changed.notify_all();
    return true;
  };
  const auto makeAll = [&](TLock& lock) { // the first stage, on any thread
    for (int64_t k = st.Made; k < st.End && !st.Failed; k = st.Made) {
      if (k - st.Taken >= depth) {
        if (caller == TKQCallerStage::First && lend([&] { take(lock, st.Taken); })) continue;
        st.Changed.wait(lock);
        continue;
      }
      make(lock, k);
    }
  };
  const auto takeAll = [&](TLock& lock) { // the second stage, on any thread
    for (int64_t k = st.Taken; k < st.End && !st.Failed; k = st.Taken) {
      if (k >= st.Made) {
        if (caller == TKQCallerStage::Second && lend([&] { make(lock, st.Made); })) continue;
        st.Changed.wait(lock);
        continue;
      }
      take(lock, k);
    }
  };
  // Only the caller lends, so a failure while it lends is its own: the stage is free again.
  const auto fail = [&] {
    std::lock_guard<std::mutex> lock(st.Mutex);
    st.Failed = true;
    st.Lent = false;
    st.Changed.notify_all();
  };
  loan.For(2, [&](int64_t band, int64_t, int64_t) {
    try {
      TLock lock(st.Mutex);
      if (band == 0) {
        // The caller: its own stage, then whatever the other has left if no thread took it.
        if (caller == TKQCallerStage::First) makeAll(lock);
        else takeAll(lock);
        st.Changed.wait(lock, [&] { return !st.Lent; });
        if (!st.Helper) {
          st.Closed = true;
          if (caller == TKQCallerStage::First) takeAll(lock);
          else makeAll(lock);
        }
        // Both stages done (or failed): a borrowed thread still running its stage ends by itself.
        st.Changed.wait(lock, [&] { return st.Failed || !st.Helper || st.Taken >= st.End; });
      } else {
        st.Changed.wait(lock, [&] { return !st.Lent; });
        if (st.Stopped()) return;
        st.Helper = true;
        if (caller == TKQCallerStage::First) takeAll(lock);
        else makeAll(lock);
        st.Helper = false;
        st.Changed.notify_all();
      }
    } catch (...) {
      fail();
      throw;
    }
  });
}
