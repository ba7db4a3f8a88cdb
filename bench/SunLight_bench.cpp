// The sun model against the floor set by memory: a plain copy of the same 4096 × 4096 picture, in the
// same run. Shadows alone at several azimuths (rows, columns and both kinds of diagonal lines), then
// with the slope shading; the sun with a size (2°) on one thread; and the hard sun with shading at
// 8192² on one thread, on 7 and on every processor of this process's affinity mask, beside a copy of
// that picture on as many threads (the memory's own bound).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "BenchRelief.h"
#include "BenchThreads.h"
#include "KQParallel.h"
#include "SunLight.h"

namespace {

constexpr int32_t kSize = 4096;

// The benchmarks' relief, built once.
const TKQCustomBitmap& Relief() {
  static const TKQCustomBitmap* relief = [] {
    auto* bmp = new TKQCustomBitmap(kSize, kSize);
    FillBenchRelief(*bmp);
    return bmp;
  }();
  return *relief;
}

void SetThroughput(benchmark::State& state, const TKQCustomBitmap& bmp) {
  state.SetBytesProcessed(int64_t(state.iterations()) * bmp.Size() * 2); // one read and one write
}

void BM_SunCopy(benchmark::State& state) {
  const TKQCustomBitmap& src = Relief();
  TKQCustomBitmap dst(kSize, kSize);
  dst.Clear(clrTransparent); // the pages are mapped before timing
  for (auto _ : state) {
    std::copy_n(src.Pixels(), int64_t(kSize) * kSize, dst.Pixels());
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
}

void RunSun(benchmark::State& state, const TSunLightParams& p) {
  const TKQCustomBitmap& src = Relief();
  TKQCustomBitmap dst(kSize, kSize);
  dst.Clear(clrTransparent);
  for (auto _ : state) {
    CastSunLight(src, dst, p, nullptr);
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
}

void BM_Sun(benchmark::State& state, double azimuth, TSunShading shading, bool castShadows,
            TKQColor light = TKQColor::Create(79, 79, 79)) {
  TSunLightParams p;
  p.Azimuth = azimuth;
  p.Shading = shading;
  p.CastShadows = castShadows;
  p.Light = light;
  RunSun(state, p);
}

void BM_SoftSun(benchmark::State& state, double azimuth, TSunShading shading) {
  TSunLightParams p;
  p.SunSize = 2;
  p.Azimuth = azimuth;
  p.Shading = shading;
  RunSun(state, p);
}

// The benchmarks' relief at 8192², built once.
const TKQCustomBitmap& LargeRelief() {
  static const TKQCustomBitmap* relief = [] {
    auto* bmp = new TKQCustomBitmap(2 * kSize, 2 * kSize);
    FillBenchRelief(*bmp);
    return bmp;
  }();
  return *relief;
}


void SetThreadsLabel(benchmark::State& state) { state.SetLabel(std::to_string(KQSpareThreads() + 1) + " threads"); }

// A copy of the 8192² picture in bands of rows, one per thread.
void BM_LargeCopy(benchmark::State& state) {
  const TThreads threads(unsigned(state.range(0)));
  const TKQCustomBitmap& src = LargeRelief();
  TKQCustomBitmap dst(src.Width(), src.Height());
  dst.Clear(clrTransparent);
  const TKQThreadLoan loan(uint64_t(src.Width()) * uint64_t(src.Height()), TKQLoopKind::ComputeBound);
  for (auto _ : state) {
    loan.For(src.Height(), [&](int64_t, int64_t begin, int64_t end) {
      std::copy_n(src.GetScanLine(int32_t(begin)), (end - begin) * src.Width(), dst.GetScanLine(int32_t(begin)));
    });
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
  SetThreadsLabel(state);
}

void BM_LargeHardShaded(benchmark::State& state, double azimuth) {
  const TThreads threads(unsigned(state.range(0)));
  const TKQCustomBitmap& src = LargeRelief();
  TKQCustomBitmap dst(src.Width(), src.Height());
  dst.Clear(clrTransparent);
  TSunLightParams p;
  p.Azimuth = azimuth;
  for (auto _ : state) {
    CastSunLight(src, dst, p, nullptr);
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
  SetThreadsLabel(state);
}

} // namespace

BENCHMARK(BM_SunCopy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az270, 270.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az315, 315.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az0, 0.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az100, 100.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az160, 160.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az200, 200.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, shadows_az250, 250.0, TSunShading::None, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, diffuse_shadows_az315, 315.0, TSunShading::Diffuse, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, diffuse_shadows_az100, 100.0, TSunShading::Diffuse, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, diffuse_shadows_colour_az315, 315.0, TSunShading::Diffuse, true, TKQColor::Create(255, 200, 120))
    ->Unit(benchmark::kMillisecond);
// lighting nothing: heights read, the lit colour written
BENCHMARK_CAPTURE(BM_Sun, neither_az315, 315.0, TSunShading::None, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sun, diffuse_only_az315, 315.0, TSunShading::Diffuse, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SunCopy)->Unit(benchmark::kMillisecond);
// the sun with a size, 2°, one thread: lines diagonal, along y, along x
BENCHMARK_CAPTURE(BM_SoftSun, soft_az315, 315.0, TSunShading::None)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SoftSun, soft_az0, 0.0, TSunShading::None)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SoftSun, soft_az100, 100.0, TSunShading::None)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SoftSun, soft_diffuse_az315, 315.0, TSunShading::Diffuse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SoftSun, soft_diffuse_az100, 100.0, TSunShading::Diffuse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SunCopy)->Unit(benchmark::kMillisecond);
// 8192², threads: 1, 7, every processor (0)
BENCHMARK(BM_LargeCopy)->Arg(1)->Arg(7)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeHardShaded, az315, 315.0)->Arg(1)->Arg(7)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeHardShaded, az100, 100.0)->Arg(1)->Arg(7)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeCopy)->Arg(1)->Arg(7)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
