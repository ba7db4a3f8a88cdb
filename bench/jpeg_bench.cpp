// The JPEG reader against libjpeg alone on the same 4096 × 4096 file with the same parameters
// (fast integer DCT, RGB or grey output, one scanline per call, buffered-image mode for the
// progressive file): the difference is what the reader adds (memory copy, writing the 64 MB
// bitmap, progress). BM_LibjpegIntoBitmap adds a plain per-pixel conversion of libjpeg's rows into
// a bitmap, the write path the reader avoids for colour files. BM_ReaderCoefficientFile decodes the
// progressive file with its coefficients in the temporary file (the reader's path above 64 MiB of
// coefficients, here forced), beside BM_Reader's in-memory arrays on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "KQImageFileJPEG.h"
#include "platform/Streams.h"

namespace {

constexpr int kSize = 4096;

// A picture with smooth areas, edges and some noise, so the entropy decoder has real work.
std::vector<uint8_t> Encode(int components, int sampling, bool progressive) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&info, &out, &outSize);
  info.image_width = kSize;
  info.image_height = kSize;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (components == 3) {
    info.comp_info[0].h_samp_factor = sampling;
    info.comp_info[0].v_samp_factor = sampling;
  }
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t(kSize) * components);
  uint32_t seed = 1;
  while (info.next_scanline < info.image_height) {
    const int y = int(info.next_scanline);
    for (int x = 0; x < kSize; ++x)
      for (int c = 0; c < components; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const int ramp = (x * (c + 1) + y * (3 - c)) / 32;
        const int edge = ((x / 64 + y / 48) & 1) ? 60 : 0;
        row[size_t(x) * components + c] = uint8_t(ramp + edge + (seed >> 29));
      }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> file(out, out + outSize);
  jpeg_destroy_compress(&info);
  std::free(out);
  return file;
}

const std::vector<uint8_t>& File(int kind) {
  static const std::vector<uint8_t> files[] = {Encode(3, 2, false), Encode(3, 1, false), Encode(1, 1, false),
                                               Encode(3, 2, true)};
  return files[kind];
}
const char* const kKindNames[] = {"baseline 4:2:0", "baseline 4:4:4", "baseline grey", "progressive 4:2:0"};

// A straightforward conversion of libjpeg's 3-byte (or 1-byte) rows: one 32-bit store per pixel.
void ExpandRow(const uint8_t* in, int components, TKQColor* out, int32_t width) {
  for (int32_t x = 0; x < width; ++x, in += components) {
    const uint32_t v = components == 1 ? 0xFF000000u | in[0] * 0x010101u
                                       : 0xFF000000u | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    std::memcpy(out + x, &v, sizeof v);
  }
}

// libjpeg by itself: memory source, the reader's parameters, rows into one buffer. With a bitmap,
// each row is also converted into it, which is the reader's write path without the rest.
void Decode(benchmark::State& state, TKQCustomBitmap* bitmap) {
  const std::vector<uint8_t>& file = File(int(state.range(0)));
  std::vector<uint8_t> row;
  for (auto _ : state) {
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    const bool multiScan = jpeg_has_multiple_scans(&info);
    if (info.jpeg_color_space == JCS_GRAYSCALE) info.out_color_space = JCS_GRAYSCALE;
    info.dct_method = JDCT_IFAST;
    info.do_block_smoothing = FALSE;
    info.buffered_image = multiScan ? TRUE : FALSE;
    jpeg_start_decompress(&info);
    row.resize(size_t(info.output_width) * info.output_components);
    JSAMPROW rows[1] = {row.data()};
    if (multiScan) {
      while (jpeg_consume_input(&info) != JPEG_REACHED_EOI) {
      }
      jpeg_start_output(&info, info.input_scan_number);
    }
    while (info.output_scanline < info.output_height) {
      const int32_t y = int32_t(info.output_scanline);
      jpeg_read_scanlines(&info, rows, 1);
      if (bitmap) ExpandRow(row.data(), info.output_components, bitmap->GetScanLine(y), bitmap->Width());
    }
    if (multiScan) jpeg_finish_output(&info);
    benchmark::DoNotOptimize(row.data());
    jpeg_destroy_decompress(&info);
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
  state.counters["file_bytes"] = double(file.size());
}
void BM_Libjpeg(benchmark::State& state) { Decode(state, nullptr); }
void BM_LibjpegIntoBitmap(benchmark::State& state) {
  TKQCustomBitmap bitmap(kSize, kSize);
  Decode(state, &bitmap);
}

// The reader: the same file through LoadFromStream into its bitmap (kept from one load to the next).
void BM_Reader(benchmark::State& state) {
  const std::vector<uint8_t>& file = File(int(state.range(0)));
  TMemoryStream stream(file.data(), int64_t(file.size()));
  TKQBitmapJPEGImage reader;
  for (auto _ : state) {
    stream.Seek(0, soBeginning);
    reader.LoadFromStream(stream);
    benchmark::DoNotOptimize(reader.GetScanLine(reader.MaxHeight()));
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

// The progressive file with its coefficients in the temporary file, windows of the reader's size.
void BM_ReaderCoefficientFile(benchmark::State& state) {
  const std::vector<uint8_t>& file = File(3);
  TMemoryStream stream(file.data(), int64_t(file.size()));
  TKQBitmapJPEGImage reader;
  reader.SetCoefficientFileThreshold(0);
  for (auto _ : state) {
    stream.Seek(0, soBeginning);
    reader.LoadFromStream(stream);
    benchmark::DoNotOptimize(reader.GetScanLine(reader.MaxHeight()));
  }
  state.SetLabel(kKindNames[3]);
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

// A new reader per load, as the bitmap's LoadFromFile does: its 64 MB bitmap is allocated zero-filled
// each time.
void BM_ReaderFresh(benchmark::State& state) {
  const std::vector<uint8_t>& file = File(int(state.range(0)));
  TMemoryStream stream(file.data(), int64_t(file.size()));
  for (auto _ : state) {
    stream.Seek(0, soBeginning);
    TKQBitmapJPEGImage reader;
    reader.LoadFromStream(stream);
    benchmark::DoNotOptimize(reader.GetScanLine(reader.MaxHeight()));
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

} // namespace

BENCHMARK(BM_Libjpeg)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibjpegIntoBitmap)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderCoefficientFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderFresh)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

