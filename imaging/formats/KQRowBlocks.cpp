#include "KQRowBlocks.h"

#include <algorithm>

#include "KQParallel.h"
#include "KQSystem.h"

namespace {
// With a thread to spare, blocks of rows of about this many bytes are coded on it while this
// thread writes the ones before: a few MiB in all, small beside the picture (and its heights).
constexpr int64_t kBlockBytes = int64_t(1) << 20;
constexpr int64_t kBlocks = 3;
} // namespace

void KQWriteRowBlocks(TKQCustomBufferedStream& s, uint64_t pixels, int64_t rows, int64_t rowBytes,
                      const std::function<void(int64_t row, uint8_t* dst)>& code) {
  if (rows <= 0 || rowBytes <= 0) return;
  const TKQThreadLoan loan(pixels, TKQLoopKind::MemoryBound, 1);
  if (loan.Helpers() == 0) {
    KQBuffer<uint8_t> row = KQAllocBuffer<uint8_t>(uint64_t(rowBytes));
    for (int64_t y = 0; y < rows; ++y) {
      code(y, row.get());
      s.Write(row.get(), rowBytes);
    }
    return;
  }
  const int64_t blockRows = std::clamp<int64_t>(kBlockBytes / rowBytes, 1, rows);
  const int64_t blockBytes = blockRows * rowBytes;
  KQBuffer<uint8_t> blocks = KQAllocBuffer<uint8_t>(uint64_t(kBlocks) * uint64_t(blockBytes));
  const auto rowsOf = [&](int64_t k) { return std::min(blockRows, rows - k * blockRows); };
  KQRunTwoStages(
      loan, (rows + blockRows - 1) / blockRows, kBlocks, TKQCallerStage::Second,
      [&](int64_t k) {
        uint8_t* dst = blocks.get() + (k % kBlocks) * blockBytes;
        for (int64_t i = 0; i < rowsOf(k); ++i) code(k * blockRows + i, dst + i * rowBytes);
        return true;
      },
      [&](int64_t k) { s.Write(blocks.get() + (k % kBlocks) * blockBytes, rowsOf(k) * rowBytes); });
}
