// The box blur's cost against its radius and against one copy of the bitmap.
#include <benchmark/benchmark.h>

#include "KQBitmap.h"

namespace {

void Fill(TKQBitmap& b) {
  uint32_t s = 12345;
  TKQColor* p = b.Pixels();
  for (int64_t i = 0; i <= b.MaxSize(); ++i) {
    s = s * 1664525u + 1013904223u;
    p[i] = TKQColor::FromValue(s);
  }
}

// One copy of the bitmap into another of its size: the unit the blur's cost is compared with.
void BM_CopyBitmap(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  TKQBitmap source(size, size), target(size, size);
  Fill(source);
  for (auto _ : state) {
    target.Assign(source);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * source.Size());
}

// A copy into a new bitmap, allocation included.
void BM_CloneBitmap(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  TKQBitmap source(size, size);
  Fill(source);
  for (auto _ : state) benchmark::DoNotOptimize(source.CreateClone());
}

void BM_BoxBlur(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  const int32_t radius = int32_t(state.range(1));
  TKQBitmap b(size, size);
  Fill(b);
  for (auto _ : state) {
    b.BlurFilter().BoxBlur(radius);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * size * size);
}

} // namespace

BENCHMARK(BM_CopyBitmap)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneBitmap)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxBlur)->Args({4096, 1})->Args({4096, 255})->Args({512, 1})->Args({512, 255})->Unit(benchmark::kMillisecond);
