// The sun model against the floor set by memory: a plain copy of the same 4096 × 4096 picture, in the
// same run. Shadows alone at several azimuths (rows, columns and both kinds of diagonal lines), then
// with the slope shading.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "SunLight.h"

namespace {

constexpr int32_t kSize = 4096;

// Rolling hills with some grain, the same on every run (as in the edge model's benchmark).
const TKQCustomBitmap& Relief() {
  static const TKQCustomBitmap* relief = [] {
    auto* bmp = new TKQCustomBitmap(kSize, kSize);
    uint32_t grain = 12345;
    for (int32_t y = 0; y < kSize; ++y) {
      TKQColor* row = bmp->GetScanLine(y);
      for (int32_t x = 0; x < kSize; ++x) {
        grain = grain * 1664525u + 1013904223u;
        const double hills = std::sin(x * 0.013) * std::cos(y * 0.011) + 0.5 * std::sin((x + 2 * y) * 0.037);
        const int v = int(110 + 80 * hills) + int(grain >> 28);
        row[x] = TKQColor::Create(uint8_t(std::clamp(v, 0, 255)), 0, 0);
      }
    }
    return bmp;
  }();
  return *relief;
}

void SetThroughput(benchmark::State& state, const TKQCustomBitmap& bmp) {
  state.SetBytesProcessed(int64_t(state.iterations()) * bmp.Size() * 2); // one read and one write
}

void BM_Copy(benchmark::State& state) {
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

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
