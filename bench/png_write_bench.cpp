// The PNG writer against libpng on the same picture, at the same zlib level, in the same run: a
// 4096 × 4096 lightmap of a coloured light (so both write 8-bit RGB), from the 32-bit B G R A
// pixels in memory to a PNG file in memory. libpng gets the pixels as they are (its bgr and filler
// transforms) and its default filter choice (every filter, the smallest sum), as our writer uses.
// The grey case lights with the default grey light (8-bit grey files); libpng gets its grey rows
// packed beforehand. Ours also runs with 7 spare threads (large pictures deflate in bands on
// them). The label gives each file's size.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRelief.h"
#include "CastLightRays.h"
#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "KQParallel.h"
#include "platform/Streams.h"

namespace {

constexpr int32_t kSide = 4096;

// The benchmarks' relief (rolling hills with some grain), lit with the window's defaults but an orange light.
TKQBitmap& Lightmap(bool grey) {
  static std::unique_ptr<TKQBitmap> maps[2];
  std::unique_ptr<TKQBitmap>& map = maps[grey];
  if (!map) {
    TKQBitmap relief(kSide, kSide);
    FillBenchRelief(relief);
    map = std::make_unique<TKQBitmap>(kSide, kSide);
    CastLightRays(relief, *map, 127, 45, 400, 40, grey ? TKQColor::Create(79, 79, 79) : TKQColor::Create(90, 60, 20),
                  false, nullptr);
  }
  return *map;
}

std::string Megabytes(size_t bytes) { return std::to_string(double(bytes) / 1e6).substr(0, 5) + " MB"; }

// Args: zlib level, grey (0/1), spare threads.
void BM_Ours(benchmark::State& state) {
  TKQBitmap& map = Lightmap(state.range(1) != 0);
  KQSetSpareThreads(unsigned(state.range(2)));
  TKQImageWriteOptions options;
  options.CompressionLevel = int32_t(state.range(0));
  TMemoryStream out;
  int64_t size = 0;
  for (auto _ : state) {
    out.Seek(0, soBeginning); // the stream keeps its memory from one round to the next
    SaveImageToStream(map, out, "png", options);
    size = out.Position();
    benchmark::DoNotOptimize(out.Memory());
  }
  KQSetSpareThreads(0);
  state.SetLabel(Megabytes(size_t(size)));
}

struct TMemory {
  std::vector<uint8_t> Bytes;
  size_t Used = 0;
};

void WriteToMemory(png_structp png, png_bytep data, png_size_t count) {
  auto* m = static_cast<TMemory*>(png_get_io_ptr(png));
  if (m->Used + count > m->Bytes.size()) m->Bytes.resize(m->Used + count);
  std::memcpy(m->Bytes.data() + m->Used, data, count);
  m->Used += count;
}
void FlushMemory(png_structp) {}

// Args: zlib level, grey (0/1).
void BM_LibPNG(benchmark::State& state) {
  const bool grey = state.range(1) != 0;
  TKQBitmap& map = Lightmap(grey);
  std::vector<uint8_t> greyRows(grey ? size_t(kSide) * kSide : 0);
  for (size_t i = 0; i < greyRows.size(); ++i) greyRows[i] = map.GetScanLine(int32_t(i / kSide))[i % kSide].Red;
  TMemory m;
  for (auto _ : state) {
    m.Used = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng could not write the picture");
    png_set_write_fn(png, &m, WriteToMemory, FlushMemory);
    png_set_compression_level(png, int(state.range(0)));
    png_set_IHDR(png, info, kSide, kSide, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (!grey) {
      png_set_bgr(png);
      png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
    for (int32_t y = 0; y < kSide; ++y)
      png_write_row(png, grey ? greyRows.data() + size_t(y) * kSide
                              : reinterpret_cast<png_const_bytep>(map.GetScanLine(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(m.Bytes.data());
  }
  state.SetLabel(Megabytes(m.Used));
}

} // namespace

// Interleaved level by level, so that both see the same load on the machine.
BENCHMARK(BM_Ours)->Args({6, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({6, 0, 7})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibPNG)->Args({6, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({1, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({1, 0, 7})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibPNG)->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({9, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({9, 0, 7})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibPNG)->Args({9, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({6, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Args({6, 1, 7})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibPNG)->Args({6, 1})->Unit(benchmark::kMillisecond);
