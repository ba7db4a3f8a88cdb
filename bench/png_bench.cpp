// The PNG reader against libpng on the same files: 4096 × 4096 RGB and RGBA pictures written by
// libpng with its default compression and filter choice. Both decoders read the file from memory
// and deliver 32-bit B G R A pixels into a new picture (libpng with its bgr and filler
// transforms); libpng's plain decode (no transform, rows as stored) is shown as well.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "KQImageFilePNG.h"
#include "platform/Streams.h"

namespace {

constexpr uint32_t kSide = 4096;

struct TMemory {
  std::vector<uint8_t> Bytes;
};

struct TReadCursor {
  const std::vector<uint8_t>* Bytes;
  size_t Position;
};

void WriteToMemory(png_structp png, png_bytep data, png_size_t count) {
  auto* m = static_cast<TMemory*>(png_get_io_ptr(png));
  m->Bytes.insert(m->Bytes.end(), data, data + count);
}
void FlushMemory(png_structp) {}
void ReadFromMemory(png_structp png, png_bytep data, png_size_t count) {
  auto* m = static_cast<TReadCursor*>(png_get_io_ptr(png));
  if (count > m->Bytes->size() - m->Position) png_error(png, "read past the end");
  std::memcpy(data, m->Bytes->data() + m->Position, count);
  m->Position += count;
}

// Smooth shading with a little grain on every channel, like a photograph: the filters and the
// inflate both have real work, as they would on a real picture.
const std::vector<uint8_t>& PictureFile(uint32_t channels) {
  static std::map<uint32_t, TMemory> files;
  TMemory& m = files[channels];
  if (!m.Bytes.empty()) return m.Bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng could not write the picture");
  png_set_write_fn(png, &m, WriteToMemory, FlushMemory);
  png_set_IHDR(png, info, kSide, kSide, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(kSide) * channels);
  uint32_t grain = 12345;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      grain = grain * 1664525u + 1013904223u;
      const double shade = std::sin(x * 0.0031) * std::cos(y * 0.0047) + 0.4 * std::sin((x + 3.0 * y) * 0.011);
      for (uint32_t c = 0; c < channels; ++c) {
        const int v = int(120 + 90 * shade + 25 * int(c)) + int(grain >> (28 + c % 2));
        row[size_t(x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return m.Bytes;
}

void SetCounters(benchmark::State& state, const std::vector<uint8_t>& file) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSide) * kSide * 4); // pixels delivered
  state.counters["file_MB"] = double(file.size()) / 1e6;
}

void BM_Ours(benchmark::State& state) {
  const std::vector<uint8_t>& file = PictureFile(uint32_t(state.range(0)));
  TMemoryStream stream(file.data(), int64_t(file.size()));
  for (auto _ : state) {
    TKQBitmapNetworkGraphicImage reader;
    stream.Seek(0, soBeginning);
    reader.LoadFromStream(stream);
    if (reader.Width() != int32_t(kSide) || reader.LoadErrorCount() != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reader.Pixels());
  }
  SetCounters(state, file);
}

// `pixels` lives in the caller's frame: nothing with a destructor is jumped over on an error.
bool DecodeWithLibpng(const std::vector<uint8_t>& file, bool toBGRA, std::unique_ptr<uint8_t[]>& pixels) {
  TReadCursor cursor{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &cursor, ReadFromMemory);
  png_read_info(png, info);
  if (toBGRA) {
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER); // RGB files only; RGBA keeps its alpha
  }
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const uint32_t height = png_get_image_height(png, info);
  pixels.reset(new uint8_t[rowBytes * height]);
  for (uint32_t y = 0; y < height; ++y) png_read_row(png, pixels.get() + rowBytes * y, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void RunLibpng(benchmark::State& state, bool toBGRA) {
  const std::vector<uint8_t>& file = PictureFile(uint32_t(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> pixels;
    if (!DecodeWithLibpng(file, toBGRA, pixels)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(pixels.get());
  }
  SetCounters(state, file);
}

void BM_Libpng(benchmark::State& state) { RunLibpng(state, true); }
void BM_LibpngUntransformed(benchmark::State& state) { RunLibpng(state, false); }

// range(0): 3 for RGB, 4 for RGBA
BENCHMARK(BM_Ours)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Libpng)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LibpngUntransformed)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
