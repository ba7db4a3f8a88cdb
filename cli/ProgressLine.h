#pragma once
// A progress line on stderr for long batch work: drawn only when stderr is a terminal and the
// work has lasted half a second, redrawn at most ten times a second, safe to feed from workers.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

class ProgressLine {
public:
  ProgressLine(size_t items, bool enabled);
  ~ProgressLine();
  // The fraction (0..1) of item `index` done so far.
  void Set(size_t index, double fraction);
  // Erases the line (before other output, and at the end).
  void Clear();

private:
  void Draw(std::chrono::steady_clock::time_point now);

  std::mutex FMutex;
  std::vector<double> FFractions;
  bool FEnabled;
  bool FShown = false;
  std::chrono::steady_clock::time_point FStart;
  std::chrono::steady_clock::time_point FLastDraw;
};
