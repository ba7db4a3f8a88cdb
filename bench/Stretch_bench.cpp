// The nearest-neighbour stretch into the window's 512 × 512 view, and a whole view repaint.
#include <benchmark/benchmark.h>

#include "KQBitmap.h"
#include "platform/Canvas.h"

namespace {

void Fill(TKQBitmap& b) {
  uint32_t s = 777;
  TKQColor* p = b.Pixels();
  for (int64_t i = 0; i <= b.MaxSize(); ++i) {
    s = s * 1664525u + 1013904223u;
    p[i] = TKQColor::FromValue(s | 0xFF000000u);
  }
}

// The stretch alone: the view takes the picture again between iterations, untimed.
void BM_Stretch(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  TKQBitmap source(size, size), view(size, size);
  Fill(source);
  for (auto _ : state) {
    state.PauseTiming();
    view.Assign(source);
    state.ResumeTiming();
    view.Transformation().Stretch(512, 512, false);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 512 * 512);
}

// The sampling alone, into a target grid that already exists.
void BM_StretchSampling(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  TKQBitmap source(size, size), target(512, 512);
  Fill(source);
  for (auto _ : state) {
    KQStretchPixels(source, target);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 512 * 512);
}

// What one paint of a view costs: the copy, the stretch, the draw on a 512 × 512 surface.
void BM_RepaintView(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  TKQBitmap source(size, size), view(256, 256);
  Fill(source);
  TMemoryCanvas canvas(512, 512);
  canvas.Brush().Color = clBlack;
  for (auto _ : state) {
    view.Assign(source);
    view.Transformation().Stretch(512, 512, false);
    view.DrawToCanvas(canvas, {0, 0, 512, 512}, true, true);
    benchmark::ClobberMemory();
  }
}

} // namespace

BENCHMARK(BM_Stretch)->Arg(4096)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StretchSampling)->Arg(4096)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepaintView)->Arg(4096)->Arg(256)->Unit(benchmark::kMicrosecond);
