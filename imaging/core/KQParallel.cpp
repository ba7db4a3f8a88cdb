/*
 * Lends threads out of one process-wide atomic count and splits row loops among them. A loan takes
 * its share on construction and returns it on destruction, so it must outlive the loops it runs.
 * For joins the threads it starts before it returns.
 */
#include "KQParallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> gSpare{0};     // spare threads not lent at the moment
std::atomic<int64_t> gSpareSet{0};  // what the program spared
std::atomic<uint64_t> gMinPixels{uint64_t(4) << 20};
constexpr unsigned kMaxHelpers = 7;

} // namespace

void KQSetSpareThreads(unsigned count) {
  // Loans in progress keep what they took; the new figure counts from what is left of it.
  const int64_t old = gSpareSet.exchange(int64_t(count));
  // The sum may go negative while loans are out: 8 spared, 7 lent, then 2 set gives 1 - 6 = -5,
  // and the 7 returned bring it to 2.
  gSpare += int64_t(count) - old;
}

unsigned KQSpareThreads() { return unsigned(std::max<int64_t>(0, gSpareSet.load())); }

uint64_t KQParallelMinPixels() { return gMinPixels.load(); }
void KQSetParallelMinPixels(uint64_t pixels) { gMinPixels = pixels; }

TKQThreadLoan::TKQThreadLoan(uint64_t picturePixels) {
  if (picturePixels < gMinPixels.load()) return;
  int64_t spare = gSpare.load();
  while (spare > 0) {
    const int64_t take = std::min<int64_t>(spare, kMaxHelpers);
    // A failed exchange reloads spare, so the share is worked out again.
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
  std::vector<std::exception_ptr> errors(static_cast<size_t>(bands));
  const auto run = [&](int64_t band) {
    try {
      // Neighbours share a bound, so no item is lost: 10 items in 4 bands start at 0, 2, 5 and 7.
      body(band, count * band / bands, count * (band + 1) / bands);
    } catch (...) {
      // An exception leaving a thread's function would end the process. Each band has its own
      // slot, so no lock is needed.
      errors[size_t(band)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(size_t(bands - 1));
  try {
    for (int64_t band = 1; band < bands; ++band) threads.emplace_back(run, band);
  } catch (...) {
    // No thread to be had: the bands not started run here.
    for (int64_t band = int64_t(threads.size()) + 1; band < bands; ++band) run(band);
  }
  run(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}
