// The horizons beside a plain copy of the same picture, in the same run: the sky at 4096² (16
// directions) and at 1024² (64 directions, maps per second) on every processor. (The sun with a size
// and the hard sun on every processor are in SunLight_bench.cpp.)
// Processors: this process's affinity mask (taskset), at most 8 per picture (the pool's limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "BenchRelief.h"
#include "BenchThreads.h"
#include "KQParallel.h"
#include "SunHorizon.h"
#include "SunLight.h"

namespace {

// The benchmarks' relief at each size, built once.
const TKQCustomBitmap& Relief(int32_t size) {
  static std::map<int32_t, std::unique_ptr<TKQCustomBitmap>> reliefs;
  std::unique_ptr<TKQCustomBitmap>& bmp = reliefs[size];
  if (!bmp) {
    bmp = std::make_unique<TKQCustomBitmap>(size, size);
    FillBenchRelief(*bmp);
  }
  return *bmp;
}


void BM_Copy(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  const TKQCustomBitmap& src = Relief(size);
  TKQCustomBitmap dst(size, size);
  dst.Clear(clrTransparent); // the pages are mapped before timing
  for (auto _ : state) {
    std::copy_n(src.Pixels(), int64_t(size) * size, dst.Pixels());
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
}

void BM_Light(benchmark::State& state, TSunLightParams p) {
  const int32_t size = int32_t(state.range(0));
  const TThreads threads(unsigned(state.range(1)));
  const TKQCustomBitmap& src = Relief(size);
  TKQCustomBitmap dst(size, size);
  dst.Clear(clrTransparent);
  for (auto _ : state) {
    CastSunLight(src, dst, p, nullptr);
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations()); // maps per second
}

void BM_Sky(benchmark::State& state, THorizonWalk walk) {
  if (!HorizonWalkAvailable(walk)) {
    state.SkipWithError("this processor lacks the walk's vectors");
    return;
  }
  const THorizonWalk was = UseHorizonWalk(walk);
  const int32_t size = int32_t(state.range(0));
  const TThreads threads(unsigned(state.range(1)));
  const TKQCustomBitmap& src = Relief(size);
  std::vector<double> v;
  for (auto _ : state) {
    ComputeSkyVisibility(THeightField(src), 40, int32_t(state.range(2)), false, v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations());
  UseHorizonWalk(was);
}

TSunLightParams SkyLight() {
  TSunLightParams p;
  p.SkyLight = TKQColor::Create(60, 70, 90);
  return p;
}

} // namespace

// {size, threads (0: every processor), directions}
BENCHMARK(BM_Copy)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sky, best, THorizonWalk::Best)->Args({4096, 0, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sky, best, THorizonWalk::Best)->Args({4096, 1, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sky, avx2, THorizonWalk::Avx2)->Args({4096, 0, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sky, avx2, THorizonWalk::Avx2)->Args({4096, 1, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sky, lines, THorizonWalk::Lines)->Args({4096, 1, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Light, sky_light, SkyLight())->Args({4096, 0})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sky, best, THorizonWalk::Best)->Args({1024, 0, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sky, best, THorizonWalk::Best)->Args({1024, 1, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Arg(4096)->Unit(benchmark::kMillisecond);
