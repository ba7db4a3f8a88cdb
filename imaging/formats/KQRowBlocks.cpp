#include "KQRowBlocks.h"

#include <algorithm>

#include "KQParallel.h"
#include "KQSystem.h"

namespace {
// The rows coded at once when threads share the work: a few MiB, small beside the picture (and
// its heights) that lives with it.
constexpr int64_t kBlockBytes = int64_t(2) << 20;
} // namespace

void KQWriteRowBlocks(TKQCustomBufferedStream& s, uint64_t pixels, int64_t rows, int64_t rowBytes,
                      const std::function<void(int64_t row, uint8_t* dst)>& code) {
  if (rows <= 0 || rowBytes <= 0) return;
  const TKQThreadLoan loan(pixels);
  const int64_t blockRows = loan.Helpers() ? std::clamp<int64_t>(kBlockBytes / rowBytes, 1, rows) : 1;
  KQBuffer<uint8_t> block = KQAllocBuffer<uint8_t>(uint64_t(blockRows) * uint64_t(rowBytes));
  for (int64_t first = 0; first < rows; first += blockRows) {
    const int64_t count = std::min(blockRows, rows - first);
    loan.For(count, [&](int64_t, int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) code(first + i, block.get() + i * rowBytes);
    });
    s.Write(block.get(), count * rowBytes);
  }
}
