#include "KQImageFilePNGWriter.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#define PNGWRITER_SSE41 1
#include <immintrin.h>
#endif

#include "KQImageFilePNG.h"
#include "KQParallel.h"
#include "platform/ByteOrder.h"
#include "platform/Format.h"

namespace {

// Compressed bytes gathered before they go out as one IDAT chunk.
constexpr uint32_t kChunkCapacity = 1u << 20;

void WriteChunk(TKQCustomBufferedStream& s, const char* type, const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  StoreBE32(head, length);
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, head + 4, 4);
  if (length > 0) crc = crc32(crc, data, length);
  uint8_t tail[4];
  StoreBE32(tail, uint32_t(crc));
  s.Write(head, 8);
  if (length > 0) s.Write(data, length);
  s.Write(tail, 4);
}

// |b| of a filtered byte taken as a signed value: the measure the filter choice minimises.
inline uint32_t SignedMagnitude(uint8_t b) { return b < 128 ? b : 256u - b; }

inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return uint8_t((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Filters Sub, Up, Average and Paeth of bytes i .. n − 1 of a row into out[1..4] and adds their
// magnitudes to sums[1..4] (and the row's own to sums[0]); i >= bpp.
void FilterBytes(const uint8_t* row, const uint8_t* prior, size_t i, size_t n, uint32_t bpp, uint8_t* const out[5],
                 uint64_t sums[5]) {
  for (; i < n; ++i) {
    const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    const uint8_t f[5] = {row[i], uint8_t(row[i] - a), uint8_t(row[i] - b), uint8_t(row[i] - ((a + b) >> 1)),
                          uint8_t(row[i] - PaethPredictor(a, b, c))};
    for (int k = 1; k < 5; ++k) out[k][i] = f[k];
    for (int k = 0; k < 5; ++k) sums[k] += SignedMagnitude(f[k]);
  }
}

#ifdef PNGWRITER_SSE41
#define PNGWRITER_SSE41_FN __attribute__((target("sse4.1")))

PNGWRITER_SSE41_FN inline __m128i Magnitude(__m128i v) { return _mm_sad_epu8(_mm_abs_epi8(v), _mm_setzero_si128()); }

// Eight Paeth predictions in 16-bit lanes.
PNGWRITER_SSE41_FN inline __m128i Paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c)), pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
  const __m128i pc = _mm_abs_epi16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
  // pb <= pc ? b : c, then a where pa <= pb and pa <= pc
  const __m128i bc = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  return _mm_blendv_epi8(a, bc, notA);
}

// Sixteen bytes at a time; the Paeth choice in 16-bit lanes, where a + b − 2c fits.
PNGWRITER_SSE41_FN size_t FilterBytesSse41(const uint8_t* row, const uint8_t* prior, size_t i, size_t n,
                                                        uint32_t bpp, uint8_t* const out[5], uint64_t sums[5]) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1), low = _mm_set1_epi16(0xFF);
  __m128i acc[5] = {zero, zero, zero, zero, zero};
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i - bpp));
    const __m128i sub = _mm_sub_epi8(x, a), up = _mm_sub_epi8(x, b);
    // floor((a + b) / 2): avg rounds up
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i average = _mm_sub_epi8(x, mean);
    const __m128i predLo = Paeth8(_mm_cvtepu8_epi16(a), _mm_cvtepu8_epi16(b), _mm_cvtepu8_epi16(c));
    const __m128i predHi = Paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    const __m128i pred = _mm_packus_epi16(_mm_and_si128(predLo, low), _mm_and_si128(predHi, low));
    const __m128i paeth = _mm_sub_epi8(x, pred);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1] + i), sub);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2] + i), up);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[3] + i), average);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[4] + i), paeth);
    acc[0] = _mm_add_epi64(acc[0], Magnitude(x));
    acc[1] = _mm_add_epi64(acc[1], Magnitude(sub));
    acc[2] = _mm_add_epi64(acc[2], Magnitude(up));
    acc[3] = _mm_add_epi64(acc[3], Magnitude(average));
    acc[4] = _mm_add_epi64(acc[4], Magnitude(paeth));
  }
  for (int k = 0; k < 5; ++k)
    sums[k] += uint64_t(_mm_cvtsi128_si64(acc[k])) + uint64_t(_mm_extract_epi64(acc[k], 1));
  return i;
}

bool CpuHasSse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

// Filters one row of n bytes (`bpp` bytes per pixel) four ways into out[1..4] (out[0] is the row
// itself) and answers the filter whose bytes sum smallest as signed values.
uint8_t FilterRow(const uint8_t* row, const uint8_t* prior, size_t n, uint32_t bpp, uint8_t* const out[5]) {
  uint64_t sums[5] = {0, 0, 0, 0, 0};
  const size_t lead = std::min<size_t>(bpp, n);
  for (size_t i = 0; i < lead; ++i) {
    // no pixel on the left: a = c = 0, and Paeth predicts b
    const uint8_t f[5] = {row[i], row[i], uint8_t(row[i] - prior[i]), uint8_t(row[i] - (prior[i] >> 1)),
                          uint8_t(row[i] - prior[i])};
    for (int k = 1; k < 5; ++k) out[k][i] = f[k];
    for (int k = 0; k < 5; ++k) sums[k] += SignedMagnitude(f[k]);
  }
  size_t i = lead;
#ifdef PNGWRITER_SSE41
  if (CpuHasSse41()) i = FilterBytesSse41(row, prior, i, n, bpp, out, sums);
#endif
  FilterBytes(row, prior, i, n, bpp, out, sums);
  uint8_t best = 0;
  for (uint8_t f = 1; f < 5; ++f)
    if (sums[f] < sums[best]) best = f;
  return best;
}

// The picture's row y as the kind's samples.
void PackRow(const TKQCustomBitmap& picture, int32_t y, TKQPNGWriteKind kind, uint8_t* dst) {
  const int32_t w = picture.Width();
  const TKQColor* src = picture.GetScanLine(y);
  switch (kind) {
  case pwkGrey8:
    for (int32_t x = 0; x < w; ++x) dst[x] = src[x].Red;
    break;
  case pwkRGB8:
    for (int32_t x = 0; x < w; ++x, dst += 3) {
      dst[0] = src[x].Red;
      dst[1] = src[x].Green;
      dst[2] = src[x].Blue;
    }
    break;
  case pwkRGBA8:
    for (int32_t x = 0; x < w; ++x, dst += 4) {
      dst[0] = src[x].Red;
      dst[1] = src[x].Green;
      dst[2] = src[x].Blue;
      dst[3] = src[x].Alpha;
    }
    break;
  case pwkGrey16:
    if (picture.HasHeights16()) {
      const uint16_t* h = picture.HeightScanLine(y);
      for (int32_t x = 0; x < w; ++x, dst += 2) StoreBE16(dst, h[x]);
    } else {
      // an 8-bit picture's heights are Red × 257: both bytes are the red level
      for (int32_t x = 0; x < w; ++x, dst += 2) dst[0] = dst[1] = src[x].Red;
    }
    break;
  }
}

// Compressed bytes gathered into IDAT chunks of up to kChunkCapacity bytes.
class TIdatChunker {
public:
  explicit TIdatChunker(TKQCustomBufferedStream& s) : FStream(s), FOut(KQAllocBuffer<uint8_t>(kChunkCapacity)) {}
  uint8_t* Room() { return FOut.get() + FUsed; }
  uint32_t RoomSize() const { return kChunkCapacity - FUsed; }
  // `n` bytes were put at Room().
  void Used(uint32_t n) {
    FUsed += n;
    if (FUsed == kChunkCapacity) Emit();
  }
  void Put(const uint8_t* data, size_t n) {
    while (n > 0) {
      const uint32_t take = uint32_t(std::min<size_t>(n, RoomSize()));
      std::memcpy(Room(), data, take);
      data += take;
      n -= take;
      Used(take);
    }
  }
  void Emit() {
    if (FUsed > 0) WriteChunk(FStream, "IDAT", FOut.get(), FUsed);
    FUsed = 0;
  }

private:
  TKQCustomBufferedStream& FStream;
  KQBuffer<uint8_t> FOut;
  uint32_t FUsed = 0;
};

// One zlib deflate stream (windowBits 15: a zlib stream; -15: raw deflate).
class TDeflater {
public:
  TDeflater(int level, int windowBits, int strategy) {
    if (deflateInit2(&FZ, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK)
      throw EKQBitmapException("Fichier PNG : la compression zlib n'a pas pu démarrer");
  }
  ~TDeflater() { deflateEnd(&FZ); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  void SetDictionary(const uint8_t* data, size_t n) {
    if (n > 0 && deflateSetDictionary(&FZ, data, uInt(n)) != Z_OK)
      throw EKQBitmapException("Fichier PNG : erreur de la compression zlib");
  }
  // Compresses `n` bytes (all of them when flush is Z_NO_FLUSH; then the flush), handing each
  // filled output buffer to out(bytes, count); the output room is room(&size).
  template <typename TRoom, typename TOut>
  void Run(const uint8_t* data, size_t n, int flush, TRoom room, TOut out) {
    // zlib counts in 32 bits
    constexpr size_t piece = size_t(1) << 30;
    for (;;) {
      const size_t take = std::min(n, piece);
      const bool last = take == n;
      const int f = last ? flush : Z_NO_FLUSH;
      FZ.next_in = const_cast<Bytef*>(data);
      FZ.avail_in = uInt(take);
      for (;;) {
        uint32_t size = 0;
        uint8_t* at = room(&size);
        FZ.next_out = at;
        FZ.avail_out = size;
        const int rc = deflate(&FZ, f);
        if (rc == Z_STREAM_ERROR) throw EKQBitmapException("Fichier PNG : erreur de la compression zlib");
        out(at, size - FZ.avail_out);
        if (FZ.avail_out == 0) continue; // more may be pending
        if (f == Z_FINISH ? rc == Z_STREAM_END : FZ.avail_in == 0) break;
      }
      data += take;
      n -= take;
      if (last) break;
    }
  }

private:
  z_stream FZ{};
};

// The picture's rows filtered one after another, each against the one before it; n bytes a row.
class TRowFilter {
public:
  TRowFilter(const TKQCustomBitmap& picture, TKQPNGWriteKind kind, uint32_t bpp, bool filtered, size_t n)
      : FPicture(picture), FKind(kind), FBpp(bpp), FFiltered(filtered), FN(n),
        FRows(KQAllocBuffer<uint8_t>(2 * uint64_t(n))), FCandidates(KQAllocBuffer<uint8_t>(4 * uint64_t(n))),
        FRow(FRows.get()), FPrior(FRows.get() + n) {} // zeros before the first row
  // The next rows start at y > 0 instead of 0.
  void StartAt(int32_t y) { PackRow(FPicture, y - 1, FKind, FPrior); }
  // Filters row y, the one after the last; answers its filter and sets *bytes to its n filtered bytes.
  uint8_t Next(int32_t y, const uint8_t** bytes) {
    uint8_t* const out[5] = {nullptr, FCandidates.get(), FCandidates.get() + FN, FCandidates.get() + 2 * FN,
                             FCandidates.get() + 3 * FN};
    PackRow(FPicture, y, FKind, FRow);
    const uint8_t f = FFiltered ? FilterRow(FRow, FPrior, FN, FBpp, out) : 0;
    *bytes = f == 0 ? FRow : out[f];
    std::swap(FRow, FPrior); // the bytes answered stay as they are until the next call
    return f;
  }

private:
  const TKQCustomBitmap& FPicture;
  const TKQPNGWriteKind FKind;
  const uint32_t FBpp;
  const bool FFiltered;
  const size_t FN;
  KQBuffer<uint8_t> FRows, FCandidates;
  uint8_t* FRow;
  uint8_t* FPrior;
};

// Filtered rows y0 .. y1 − 1 (filter byte then the row's bytes) into dst; n bytes a row.
void FilterRows(const TKQCustomBitmap& picture, TKQPNGWriteKind kind, uint32_t bpp, bool filtered, int32_t y0,
                int32_t y1, size_t n, uint8_t* dst) {
  TRowFilter rows(picture, kind, bpp, filtered, n);
  if (y0 > 0) rows.StartAt(y0);
  for (int32_t y = y0; y < y1; ++y, dst += n + 1) {
    const uint8_t* bytes = nullptr;
    dst[0] = rows.Next(y, &bytes);
    std::memcpy(dst + 1, bytes, n);
  }
}

// Pictures of at least this many pixels are deflated in bands, on the threads the program spares.
constexpr uint64_t kBandedPixels = uint64_t(4) << 20;
// Filtered bytes of a band (whole rows, at least one): fixed by the width alone, so that the file
// is the same on any number of threads.
constexpr size_t kBandBytes = size_t(1) << 20;
constexpr size_t kWindowBytes = 32768;
// Bands compressed before their output goes to the file, per thread: a thread that is slowed
// (another program on its processor) holds up the others only at the end of such a window.
constexpr int64_t kBandsInFlightPerThread = 3;
constexpr unsigned kMostDeflateHelpers = 7;

// The bands of one picture and how they are cut.
struct TBandLayout {
  const TKQCustomBitmap& Picture;
  TKQPNGWriteKind Kind;
  uint32_t Bpp;
  bool Filtered;
  int Level, Strategy;
  size_t N;
  int32_t BandRows, DictRows;
  int64_t BandCount;
};

// One band's deflated bytes; its buffers are kept from one band to the next.
struct TBand {
  std::vector<uint8_t> Out;
  uLong Adler = 1;
  size_t Length = 0;
};

// Band b, filtered (with the rows before it that make up its dictionary, filtered again here)
// into `data` and deflated into `band` as its own raw deflate stream.
void DeflateBand(const TBandLayout& l, int64_t b, KQBuffer<uint8_t>& data, TBand& band) {
  const int32_t height = l.Picture.Height();
  const int32_t y0 = int32_t(b * l.BandRows), y1 = int32_t(std::min<int64_t>(height, (b + 1) * int64_t(l.BandRows)));
  const int32_t d0 = std::max(0, y0 - l.DictRows);
  const size_t n = l.N;
  if (!data) data = KQAllocBuffer<uint8_t>(uint64_t(l.BandRows + l.DictRows) * (n + 1));
  FilterRows(l.Picture, l.Kind, l.Bpp, l.Filtered, d0, y1, n, data.get());
  const size_t dictBytes = std::min(size_t(y0 - d0) * (n + 1), kWindowBytes);
  const uint8_t* own = data.get() + size_t(y0 - d0) * (n + 1);
  band.Length = size_t(y1 - y0) * (n + 1);
  band.Adler = adler32_z(adler32(0L, Z_NULL, 0), own, band.Length);
  band.Out.resize(size_t(deflateBound(nullptr, uLong(std::min<size_t>(band.Length, UINT32_MAX)))) + 64);
  size_t used = 0;
  TDeflater z(l.Level, -15, l.Strategy);
  z.SetDictionary(own - dictBytes, dictBytes);
  z.Run(
      own, band.Length, b + 1 == l.BandCount ? Z_FINISH : Z_SYNC_FLUSH,
      [&](uint32_t* size) {
        if (band.Out.size() - used < 4096) band.Out.resize(band.Out.size() * 2);
        *size = uint32_t(std::min<size_t>(band.Out.size() - used, UINT32_MAX));
        return band.Out.data() + used;
      },
      [&](const uint8_t*, uint32_t produced) { used += produced; });
  band.Out.resize(used);
}

// Band by band, each its own raw deflate stream primed with the last 32 KiB of the bytes before
// it and ended on a byte boundary (Z_SYNC_FLUSH; the last Z_FINISH): the streams concatenated
// are one deflate stream. The zlib header and Adler-32 around them are ours. Deflating computes
// per byte: every spare thread helps, each taking the next band of the window as it gets free.
void WriteBanded(const TKQCustomBitmap& picture, TKQPNGWriteKind kind, uint32_t bpp, bool filtered, int level,
                 int strategy, size_t n, TIdatChunker& idat) {
  const int32_t height = picture.Height();
  const int32_t bandRows = int32_t(std::clamp<size_t>(kBandBytes / (n + 1), 1, size_t(height)));
  const int32_t dictRows = int32_t(std::min<size_t>((kWindowBytes + n) / (n + 1), size_t(height)));
  const TBandLayout layout{picture, kind,     bpp,      filtered, level,
                           strategy, n,    bandRows, dictRows, (int64_t(height) + bandRows - 1) / bandRows};

  // zlib header: deflate, 32 KiB window, the level's flag as zlib gives it
  const int flevel = (strategy >= Z_HUFFMAN_ONLY || level < 2) ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  uint8_t head[2] = {0x78, uint8_t(flevel << 6)};
  head[1] = uint8_t(head[1] + 31 - (uint32_t(head[0]) * 256 + head[1]) % 31);
  idat.Put(head, 2);

  // At most 8 threads: what the bands in flight hold (3 a thread, about 1 MiB each, and each
  // thread's filtered rows) stays within what a batch's budget counts for a writer.
  const TKQThreadLoan loan(uint64_t(picture.Width()) * uint64_t(height), TKQLoopKind::ComputeBound,
                           kMostDeflateHelpers);
  const int64_t threads = int64_t(loan.Helpers()) + 1;
  const int64_t window = threads == 1 ? 1 : threads * kBandsInFlightPerThread;
  std::vector<TBand> bands(static_cast<size_t>(window));
  std::vector<KQBuffer<uint8_t>> rows(static_cast<size_t>(threads)); // each thread's filtered rows
  uLong adler = adler32(0L, Z_NULL, 0);
  for (int64_t first = 0; first < layout.BandCount; first += window) {
    const int64_t count = std::min(window, layout.BandCount - first);
    std::atomic<int64_t> next{0};
    loan.For(std::min(threads, count), [&](int64_t thread, int64_t, int64_t) {
      for (int64_t i; (i = next.fetch_add(1)) < count;) DeflateBand(layout, first + i, rows[size_t(thread)], bands[size_t(i)]);
    });
    for (int64_t i = 0; i < count; ++i) {
      const TBand& band = bands[size_t(i)];
      idat.Put(band.Out.data(), band.Out.size());
      adler = adler32_combine(adler, band.Adler, z_off_t(band.Length));
    }
  }
  uint8_t tail[4];
  StoreBE32(tail, uint32_t(adler));
  idat.Put(tail, 4);
}

} // namespace

TKQPNGWriteKind KQPNGWriteKindOf(const TKQCustomBitmap& picture, bool heights16) {
  if (heights16) return pwkGrey16;
  bool opaque = true, grey = true;
  for (int32_t y = 0; y < picture.Height() && (opaque || grey); ++y) {
    const TKQColor* row = picture.GetScanLine(y);
    for (int32_t x = 0; x < picture.Width(); ++x) {
      opaque &= row[x].Alpha == 255;
      grey &= row[x].Red == row[x].Green && row[x].Green == row[x].Blue;
    }
  }
  if (!opaque) return pwkRGBA8;
  return grey ? pwkGrey8 : pwkRGB8;
}

void KQWritePNG(const TKQCustomBitmap& picture, TKQCustomBufferedStream& s, const TKQImageWriteOptions& o) {
  const TKQPNGWriteKind kind = KQPNGWriteKindOf(picture, o.Heights16);
  static constexpr uint8_t kColorType[] = {pctGrey, pctRGB, pctRGBA, pctGrey};
  static constexpr uint32_t kBytesPerPixel[] = {1, 3, 4, 2};
  const uint32_t bpp = kBytesPerPixel[kind];

  s.Write(KQPNGSignature.data(), int64_t(KQPNGSignature.size()));
  uint8_t ihdr[KQPNGHeaderSize];
  StoreBE32(ihdr, uint32_t(picture.Width()));
  StoreBE32(ihdr + 4, uint32_t(picture.Height()));
  ihdr[8] = kind == pwkGrey16 ? 16 : 8;
  ihdr[9] = kColorType[kind];
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // no interlacing
  WriteChunk(s, "IHDR", ihdr, KQPNGHeaderSize);

  // Stored data gains nothing from filters.
  const bool filtered = o.CompressionLevel > 0;
  // Grey pictures (heightmaps, lightmaps) filter to runs of a few values: up to level 6 zlib's
  // run-length matching gives smaller files there than its string search, several times faster.
  const bool grey = kind == pwkGrey8 || kind == pwkGrey16;
  const int strategy = !filtered ? Z_DEFAULT_STRATEGY : (grey && o.CompressionLevel <= 6) ? Z_RLE : Z_FILTERED;
  const size_t n = size_t(picture.Width()) * bpp; // below 2^33
  TIdatChunker idat(s);
  if (uint64_t(picture.Width()) * uint64_t(picture.Height()) >= kBandedPixels) {
    WriteBanded(picture, kind, bpp, filtered, o.CompressionLevel, strategy, n, idat);
  } else {
    // one row at a time through one stream
    TDeflater z(o.CompressionLevel, 15, strategy);
    const auto room = [&](uint32_t* size) {
      *size = idat.RoomSize();
      return idat.Room();
    };
    const auto out = [&](const uint8_t*, uint32_t produced) { idat.Used(produced); };
    TRowFilter rows(picture, kind, bpp, filtered, n);
    for (int32_t y = 0; y < picture.Height(); ++y) {
      const uint8_t* bytes = nullptr;
      const uint8_t f = rows.Next(y, &bytes);
      z.Run(&f, 1, Z_NO_FLUSH, room, out);
      z.Run(bytes, n, Z_NO_FLUSH, room, out);
    }
    z.Run(nullptr, 0, Z_FINISH, room, out);
  }
  idat.Emit();
  WriteChunk(s, "IEND", nullptr, 0);
}
