// The sun model against the floor set by memory: a plain copy of the same 4096 × 4096 picture, in the
// same run. Shadows alone at several azimuths (rows, columns and both kinds of diagonal lines), then
// with the slope shading.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "BenchRelief.h"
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

void BM_Sun(benchmark::State& state, double azimuth, TSunShading shading, bool castShadows,
            TKQColor light = TKQColor::Create(79, 79, 79)) {
  const TKQCustomBitmap& src = Relief();
  TKQCustomBitmap dst(kSize, kSize);
  dst.Clear(clrTransparent);
  TSunLightParams p;
  p.Azimuth = azimuth;
  p.Shading = shading;
  p.CastShadows = castShadows;
  p.Light = light;
  for (auto _ : state) {
    CastSunLight(src, dst, p, nullptr);
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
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
