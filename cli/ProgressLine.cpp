/*
 * Keeps one fraction per item and redraws their average over the same terminal line. Workers
 * report through Set, which stores the value under the mutex and draws only when enough time has
 * passed; Clear takes the same mutex, so drawing and erasing do not mix.
 */
#include "ProgressLine.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <numeric>
#include <string>

ProgressLine::ProgressLine(size_t items, bool enabled)
    : FFractions(items, 0.0), FEnabled(enabled && isatty(STDERR_FILENO)),
      FStart(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Set(size_t index, double fraction) {
  // With no items every index is refused here, so Draw never divides by zero.
  if (!FEnabled || index >= FFractions.size()) return;
  std::lock_guard<std::mutex> lock(FMutex);
  FFractions[index] = fraction;
  const auto now = std::chrono::steady_clock::now();
  // The fraction is already stored, so a skipped drawing loses nothing: the next one includes it.
  if (now - FStart < std::chrono::milliseconds(500)) return;
  if (FShown && now - FLastDraw < std::chrono::milliseconds(100)) return;
  Draw(now);
}

// The caller must hold FMutex.
void ProgressLine::Draw(std::chrono::steady_clock::time_point now) {
  const double total = std::accumulate(FFractions.begin(), FFractions.end(), 0.0) / double(FFractions.size());
  const size_t done = size_t(std::count_if(FFractions.begin(), FFractions.end(), [](double f) { return f >= 1.0; }));
  constexpr int kWidth = 30;
  // The bar rounds while the percentage truncates: 0.996 fills all 30 cells but shows 99 %.
  const int filled = int(total * kWidth + 0.5);
  std::string bar(size_t(filled), '#');
  bar.resize(kWidth, ' ');
  std::fprintf(stderr, "\r[%s] %3d %%  %zu/%zu", bar.c_str(), int(total * 100.0), done, FFractions.size());
  std::fflush(stderr);
  FShown = true;
  FLastDraw = now;
}

void ProgressLine::Clear() {
  if (!FEnabled) return;
  std::lock_guard<std::mutex> lock(FMutex);
  if (FShown) {
    // Back to the first column, then the terminal's erase-to-end-of-line sequence.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    FShown = false;
  }
}
