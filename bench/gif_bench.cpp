// The GIF reader on a 4096 x 4096 single-frame picture, against giflib decoding the same file.
//   GIFReader/*        our whole load from memory: frame layer, colours and the composed pixels
//   GIFLZW/*           our LZW decoder alone, on the frame's gathered data
//   Giflib/*           DGifSlurp: giflib's decode into palette indices
//   GiflibRGBA/*       DGifSlurp and the indices turned into 32-bit pixels (the same product as ours)
// Pictures: "photo" is smooth relief with fine noise (13 MB of LZW data), "flat" large areas of one
// colour (long strings, 0.3 MB), "noise" a new index on nearly every pixel (23 MB).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "KQBitmapLayerList.h"
#include "KQImageFileGIF.h"
#include "platform/Streams.h"

namespace {

// Index pictures are made by formula, encoded once each by giflib and kept in memory, so the
// benchmarks decode identical bytes and touch no disk. Each benchmark fetches its file before its
// timing loop, then repeats the decode and reports pixels per second and file size. The side
// length also fixes the output buffers and the pixel count reported.
constexpr int kSize = 4096;

enum Picture { picPhoto = 0, picFlat = 1, picNoise = 2 };

// Deterministic mixing: the same pixel number gives the same value on each run, so the encoded
// files stay comparable between runs.
uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

std::vector<uint8_t> MakeIndices(Picture picture) {
  std::vector<uint8_t> indices(size_t(kSize) * kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const uint32_t h = Hash(uint32_t(y) * kSize + uint32_t(x));
      double v = 0;
      if (picture == picPhoto) {
        // The sum stays between 28 and 232, so the mask below never wraps it and the relief has no
        // artificial jumps.
        v = 128 + 60 * std::sin(x * 0.004) * std::cos(y * 0.003) + 40 * std::sin((x + 2 * y) * 0.011) +
            double(h % 5);
      } else if (picture == picFlat) {
        // Tiles of 256 x 256 pixels: x = 300, y = 600 gives 1 * 37 + 2 * 91 = 219.
        v = ((x / 256) * 37 + (y / 256) * 91) % 256;
      } else {
        v = h % 256;
      }
      indices[size_t(y) * kSize + size_t(x)] = uint8_t(int(v) & 255);
    }
  return indices;
}

// giflib takes a return value other than the requested length as a write failure.
int WriteToVector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// The picture written by giflib's encoder with a 256-colour global table.
std::vector<uint8_t> EncodeWithGiflib(const std::vector<uint8_t>& indices) {
  std::vector<uint8_t> file;
  int error = 0;
  GifFileType* gif = EGifOpen(&file, WriteToVector, &error);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  GifColorType colours[256];
  // The blue channel wraps at 256: entry 100 becomes red 100, green 155, blue 44.
  for (int i = 0; i < 256; ++i) colours[i] = GifColorType{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // The null local map makes the frame use the global table, which GIFLZW and GiflibRGBA depend
  // on.
  bool ok = EGifPutScreenDesc(gif, kSize, kSize, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, kSize, kSize, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < kSize; ++y)
    ok = EGifPutLine(gif, const_cast<GifPixelType*>(indices.data() + size_t(y) * kSize), kSize) == GIF_OK;
  GifFreeMapObject(map);
  // The close comes first in the condition, so the handle is released even when a row failed.
  if (EGifCloseFile(gif, &error) != GIF_OK || !ok) throw std::runtime_error("giflib could not write the picture");
  return file;
}

// An empty entry means not yet encoded. The static array keeps the returned reference valid for
// later calls.
const std::vector<uint8_t>& PictureFile(Picture picture) {
  static std::vector<uint8_t> files[3];
  if (files[picture].empty()) files[picture] = EncodeWithGiflib(MakeIndices(picture));
  return files[picture];
}

struct MemoryReader {
  const std::vector<uint8_t>* Data;
  size_t Pos;
};

int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* in = static_cast<MemoryReader*>(gif->UserData);
  // Pos never passes the end, so the subtraction cannot wrap; at the end the callback returns 0.
  const size_t n = std::min(size_t(length), in->Data->size() - in->Pos);
  std::memcpy(buffer, in->Data->data() + in->Pos, n);
  in->Pos += n;
  return int(n);
}

// giflib keeps the address of `reader`, so the caller owns it and must keep it alive until
// DGifCloseFile, which is also the caller's job.
GifFileType* SlurpWithGiflib(const std::vector<uint8_t>& file, MemoryReader& reader) {
  reader = MemoryReader{&file, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
  if (!gif || DGifSlurp(gif) != GIF_OK) throw std::runtime_error("giflib could not read the picture");
  return gif;
}

void SetCounters(benchmark::State& state, const std::vector<uint8_t>& file) {
  state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
  state.counters["file_MB"] = double(file.size()) / 1e6;
}

void GIFReader(benchmark::State& state) {
  const std::vector<uint8_t>& file = PictureFile(Picture(state.range(0)));
  TMemoryStream stream(file.data(), int64_t(file.size()));
  for (auto _ : state) {
    TKQBitmapGIFImage reader;
    // The previous load moved the stream's position, so each round rewinds it.
    stream.Seek(0, soBeginning);
    reader.LoadFromStream(stream);
    benchmark::DoNotOptimize(reader.Pixels());
    if (reader.Layers().Count() != 1 || !reader.LoadErrors().empty()) state.SkipWithError("bad load");
  }
  SetCounters(state, file);
}

void GIFLZW(benchmark::State& state) {
  const std::vector<uint8_t>& file = PictureFile(Picture(state.range(0)));
  // The frame's data sub-blocks gathered as the reader does; the picture has a 256-entry
  // global table, so the image descriptor starts at 13 + 768.
  size_t p = 13 + 768;
  while (file[p] != 0x2C) p += 1;
  // Skips the separator and the descriptor's nine bytes; with no local table, the minimum code
  // size follows directly.
  p += 10;
  const int minCodeSize = file[p++];
  std::vector<uint8_t> data;
  // Each sub-block starts with its length, and a zero length ends the data: a length of 255
  // advances p by 256.
  while (file[p] != 0) {
    data.insert(data.end(), file.begin() + std::ptrdiff_t(p + 1), file.begin() + std::ptrdiff_t(p + 1 + file[p]));
    p += 1 + file[p];
  }
  // Allocated once outside the loop, so only decoding is timed, unlike the whole-load benchmarks.
  std::vector<uint8_t> out(size_t(kSize) * kSize);
  for (auto _ : state) {
    const TKQGIFLZWOutcome r =
        DecodeGIFLZW(data.data(), int64_t(data.size()), out.data(), int64_t(out.size()), minCodeSize);
    benchmark::DoNotOptimize(out.data());
    if (r.Written != int64_t(out.size())) state.SkipWithError("short decode");
  }
  SetCounters(state, file);
}

void Giflib(benchmark::State& state) {
  const std::vector<uint8_t>& file = PictureFile(Picture(state.range(0)));
  for (auto _ : state) {
    MemoryReader reader{};
    GifFileType* gif = SlurpWithGiflib(file, reader);
    benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits);
    int error = 0;
    DGifCloseFile(gif, &error);
  }
  SetCounters(state, file);
}

void GiflibRGBA(benchmark::State& state) {
  const std::vector<uint8_t>& file = PictureFile(Picture(state.range(0)));
  for (auto _ : state) {
    MemoryReader reader{};
    GifFileType* gif = SlurpWithGiflib(file, reader);
    const ColorMapObject* map = gif->SColorMap;
    // With 256 entries, any byte index is in range; those beyond the colour map give 0.
    uint32_t table[256] = {};
    for (int i = 0; i < map->ColorCount && i < 256; ++i)
      table[i] = 0xFF000000u | uint32_t(map->Colors[i].Red) << 16 | uint32_t(map->Colors[i].Green) << 8 |
                 map->Colors[i].Blue;
    // Allocated in each round, so its cost is part of the measured time.
    std::vector<uint32_t> pixels(size_t(kSize) * kSize);
    const GifByteType* bits = gif->SavedImages[0].RasterBits;
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = table[bits[i]];
    benchmark::DoNotOptimize(pixels.data());
    int error = 0;
    DGifCloseFile(gif, &error);
  }
  SetCounters(state, file);
}

// The argument becomes range(0), which the benchmarks cast back to Picture.
void Pictures(benchmark::internal::Benchmark* b) {
  b->ArgName("picture")->Arg(picPhoto)->Arg(picFlat)->Arg(picNoise)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(GIFReader)->Apply(Pictures);
BENCHMARK(GIFLZW)->Apply(Pictures);
BENCHMARK(Giflib)->Apply(Pictures);
BENCHMARK(GiflibRGBA)->Apply(Pictures);
