// The lightmap against the floor set by memory: a plain copy of the same bitmap. The march, which
// costs rows × rays × columns, is measured on 512 × 512 only (once at the longest rays: about a minute).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "BenchRelief.h"
#include "CastLightRays.h"
#include "RayMarchOracle.h"

namespace {

// Times the lightmap generator against a plain pixel copy and against the much slower ray march,
// at several picture sizes. The registrations at the end pair a size with a setting; the benchmark
// functions fetch a cached relief, allocate their own target, and repeat one operation in the
// timed loop. They all report throughput by the same rule, so a generator's rate can be divided by
// the copy's rate at the same size. The relief caches are shared by the runs, and sources are
// handed out const so that each run reads the same picture.
struct TSetting {
  float Angle, RayMaxHeight, HMax;
  bool ExpMode;
};
// The add and exp settings of a pair differ in ExpMode alone, so their times compare the two modes
// on equal rays.
const TSetting kDefaultAdd{45, 400, 40, false};
const TSetting kDefaultExp{45, 400, 40, true};
// the window's extremes: 640000 rays per row
const TSetting kExtremeAdd{89, 10000, 255, false};
const TSetting kExtremeExp{89, 10000, 255, true};
const TKQColor kLight = TKQColor::Create(79, 79, 79);

// The benchmarks' relief, built once per size.
const TKQCustomBitmap& Relief(int32_t w, int32_t h) {
  // Each bitmap sits behind its own pointer and stays until the process ends, so a returned
  // reference remains valid when other sizes are added later.
  static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<TKQCustomBitmap>> cache;
  auto& slot = cache[{w, h}];
  // The lookup inserts an empty pointer for a new size, which marks the relief as still to be
  // built.
  if (!slot) {
    slot = std::make_unique<TKQCustomBitmap>(w, h);
    FillBenchRelief(*slot);
  }
  return *slot;
}

// The same relief with 16-bit heights (finer than its red levels by the grain below one level).
const TKQCustomBitmap& Relief16(int32_t w, int32_t h) {
  static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<TKQCustomBitmap>> cache;
  auto& slot = cache[{w, h}];
  if (!slot) {
    slot = std::make_unique<TKQCustomBitmap>(w, h);
    // The colours must be copied first, because the heights below are derived from this bitmap's
    // own red channel.
    slot->Assign(Relief(w, h));
    slot->AllocateHeights16();
    uint32_t grain = 777;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        grain = grain * 1664525u + 1013904223u;
        // Multiplying by 257 spreads red 0..255 over 0..65535, and the grain adds 0..255, less
        // than one level: red 100 gives 25700 to 25955, while red 101 starts at 25957. Red 255 is
        // already 65535, so without the cap a grain of 255 would make 65790 and wrap to 254 in 16
        // bits.
        slot->HeightScanLine(y)[x] = uint16_t(std::min<uint32_t>(65535, slot->GetScanLine(y)[x].Red * 257u + (grain >> 24)));
      }
  }
  return *slot;
}

void SetThroughput(benchmark::State& state, const TKQCustomBitmap& bmp) {
  // one read and one write of every pixel
  state.SetBytesProcessed(int64_t(state.iterations()) * bmp.Size() * 2); // Size() is in bytes
}

void BM_Copy(benchmark::State& state, int32_t w, int32_t h) {
  const TKQCustomBitmap& src = Relief(w, h);
  TKQCustomBitmap dst(w, h);
  dst.Clear(clrTransparent); // the pages are mapped before timing
  for (auto _ : state) {
    std::copy_n(src.Pixels(), int64_t(w) * h, dst.Pixels());
    // Together with the next line this makes the written pixels count as observed; otherwise the
    // compiler could drop a copy nobody reads.
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
}

void BM_Fast(benchmark::State& state, int32_t w, int32_t h, TSetting s, bool heights16 = false) {
  // The source is fetched before the loop, so building a relief on first use is not timed.
  const TKQCustomBitmap& src = heights16 ? Relief16(w, h) : Relief(w, h);
  TKQCustomBitmap dst(w, h);
  dst.Clear(clrTransparent);
  for (auto _ : state) {
    CastLightRays(src, dst, 127, s.Angle, s.RayMaxHeight, s.HMax, kLight, s.ExpMode, nullptr);
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
  // Read while the override of BM_PixelByPixel is still in force, so the label tells which path
  // was selected for this run.
  state.SetLabel(LightMapVectorRows() ? "vector rows" : "pixel by pixel");
}

// The same without vector instructions, as on a processor without AVX2.
void BM_PixelByPixel(benchmark::State& state, int32_t w, int32_t h, TSetting s, bool heights16 = false) {
  // The switch outlasts this call, so the previous value is put back; otherwise benchmarks run
  // afterwards would also go without vector rows.
  const bool saved = LightMapVectorRows();
  SetLightMapVectorRows(false);
  BM_Fast(state, w, h, s, heights16);
  SetLightMapVectorRows(saved);
}

// Takes the same relief, shadow value and light as BM_Fast, so for one setting the two times
// compare directly.
void BM_March(benchmark::State& state, int32_t w, int32_t h, TSetting s) {
  const TKQCustomBitmap& src = Relief(w, h);
  TKQCustomBitmap dst(w, h);
  for (auto _ : state) {
    raymarch::CastLightRaysByMarch(src, dst, 127, s.Angle, s.RayMaxHeight, s.HMax, kLight, s.ExpMode);
    benchmark::DoNotOptimize(dst.Pixels());
    benchmark::ClobberMemory();
  }
  SetThroughput(state, src);
}

} // namespace

BENCHMARK_CAPTURE(BM_Copy, 512x512, 512, 512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, default_add_512x512, 512, 512, kDefaultAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, default_exp_512x512, 512, 512, kDefaultExp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, extreme_add_512x512, 512, 512, kExtremeAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, extreme_exp_512x512, 512, 512, kExtremeExp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, heights16_default_add_512x512, 512, 512, kDefaultAdd, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, heights16_extreme_add_512x512, 512, 512, kExtremeAdd, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixelByPixel, heights16_default_add_512x512, 512, 512, kDefaultAdd, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixelByPixel, default_add_512x512, 512, 512, kDefaultAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixelByPixel, extreme_add_512x512, 512, 512, kExtremeAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_March, default_add_512x512, 512, 512, kDefaultAdd)->Unit(benchmark::kMillisecond);
// The fixed count keeps the library from choosing its own number of repetitions for so slow a run.
BENCHMARK_CAPTURE(BM_March, extreme_add_512x512, 512, 512, kExtremeAdd)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_CAPTURE(BM_Copy, 4096x4096, 4096, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, default_add_4096x4096, 4096, 4096, kDefaultAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, default_exp_4096x4096, 4096, 4096, kDefaultExp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, extreme_add_4096x4096, 4096, 4096, kExtremeAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, extreme_exp_4096x4096, 4096, 4096, kExtremeExp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, heights16_default_add_4096x4096, 4096, 4096, kDefaultAdd, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, heights16_extreme_exp_4096x4096, 4096, 4096, kExtremeExp, true)->Unit(benchmark::kMillisecond);

// Same number of rows as the square size above but four times as long, which shows how the cost
// follows the row length.
BENCHMARK_CAPTURE(BM_Copy, 16384x4096, 16384, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, default_add_16384x4096, 16384, 4096, kDefaultAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, default_exp_16384x4096, 16384, 4096, kDefaultExp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, extreme_add_16384x4096, 16384, 4096, kExtremeAdd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fast, extreme_exp_16384x4096, 16384, 4096, kExtremeExp)->Unit(benchmark::kMillisecond);
