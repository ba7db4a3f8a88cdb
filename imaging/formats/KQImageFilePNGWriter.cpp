#include "KQImageFilePNGWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#define PNGWRITER_SSE41 1
#include <immintrin.h>
#endif

#include "KQImageFilePNG.h"
#include "platform/Format.h"

namespace {

// Compressed bytes gathered before they go out as one IDAT chunk.
constexpr uint32_t kChunkCapacity = 1u << 20;

inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void WriteChunk(TKQCustomBufferedStream& s, const char* type, const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  PutBE32(head, length);
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, head + 4, 4);
  if (length > 0) crc = crc32(crc, data, length);
  uint8_t tail[4];
  PutBE32(tail, uint32_t(crc));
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
      for (int32_t x = 0; x < w; ++x, dst += 2) {
        dst[0] = uint8_t(h[x] >> 8);
        dst[1] = uint8_t(h[x]);
      }
    } else {
      // an 8-bit picture's heights are Red × 257: both bytes are the red level
      for (int32_t x = 0; x < w; ++x, dst += 2) dst[0] = dst[1] = src[x].Red;
    }
    break;
  }
}

// zlib's deflate into IDAT chunks.
class TIdatWriter {
public:
  TIdatWriter(TKQCustomBufferedStream& s, int level, bool filtered) : FStream(s) {
    FOut = KQAllocBuffer<uint8_t>(kChunkCapacity);
    FZ.zalloc = Z_NULL;
    FZ.zfree = Z_NULL;
    FZ.opaque = Z_NULL;
    if (deflateInit2(&FZ, level, Z_DEFLATED, 15, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
      throw EKQBitmapException("Fichier PNG : la compression zlib n'a pas pu démarrer");
    ResetOutput();
  }
  ~TIdatWriter() { deflateEnd(&FZ); }
  TIdatWriter(const TIdatWriter&) = delete;
  TIdatWriter& operator=(const TIdatWriter&) = delete;

  void Write(const uint8_t* data, size_t n) {
    // zlib counts in 32 bits
    for (constexpr size_t piece = size_t(1) << 30; n > piece; data += piece, n -= piece) Run(data, piece, Z_NO_FLUSH);
    Run(data, n, Z_NO_FLUSH);
  }
  void Finish() { Run(nullptr, 0, Z_FINISH); }

private:
  void ResetOutput() {
    FZ.next_out = FOut.get();
    FZ.avail_out = kChunkCapacity;
  }
  void Emit() {
    const uint32_t n = kChunkCapacity - FZ.avail_out;
    if (n > 0) WriteChunk(FStream, "IDAT", FOut.get(), n);
    ResetOutput();
  }
  void Run(const uint8_t* data, size_t n, int flush) {
    FZ.next_in = const_cast<Bytef*>(data);
    FZ.avail_in = uInt(n);
    for (;;) {
      const int rc = deflate(&FZ, flush);
      if (rc == Z_STREAM_ERROR) throw EKQBitmapException("Fichier PNG : erreur de la compression zlib");
      if (FZ.avail_out == 0) {
        Emit();
        continue;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : FZ.avail_in == 0) break;
    }
    if (flush == Z_FINISH) Emit();
  }

  TKQCustomBufferedStream& FStream;
  z_stream FZ{};
  KQBuffer<uint8_t> FOut;
};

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

TKQBitmapPNGWriter::TKQBitmapPNGWriter(TPersistent* owner, int32_t width, int32_t height)
    : TKQCustomImageFileIO(owner, width, height) {
  TKQDataFileFormatDesc& d = DataFormatDesc();
  d.SetName("PNG");
  d.SetDesc("Portable NetWork Graphic image");
  d.SetFileMask("*.png");
  d.SetVersion("1.2");
  d.SetFormatCode(5);
}

TKQBitmapPNGWriter::~TKQBitmapPNGWriter() = default;

const TKQImageFileIOClass& TKQBitmapPNGWriter::ClassType() {
  static const TKQImageFileIOClass type =
      TKQImageFileIOClass::Make<TKQBitmapPNGWriter>(TKQCustomImageFileIO::ClassType());
  return type;
}

std::unique_ptr<TKQCustomDataFile> TKQBitmapPNGWriter::CreateSibling(TPersistent* owner) const {
  if (typeid(*this) != typeid(TKQBitmapPNGWriter)) return TKQCustomDataFile::CreateSibling(owner);
  return std::make_unique<TKQBitmapPNGWriter>(owner, 0, 0);
}

void TKQBitmapPNGWriter::WriteData() {
  TKQCustomBufferedStream& s = *DataStream();
  const TKQImageWriteOptions& o = WriteOptions();
  const TKQPNGWriteKind kind = KQPNGWriteKindOf(*this, o.Heights16);
  static constexpr uint8_t kColorType[] = {pctGrey, pctRGB, pctRGBA, pctGrey};
  static constexpr uint32_t kBytesPerPixel[] = {1, 3, 4, 2};
  const uint32_t bpp = kBytesPerPixel[kind];

  s.Write(KQPNGSignature.data(), int64_t(KQPNGSignature.size()));
  uint8_t ihdr[KQPNGHeaderSize];
  PutBE32(ihdr, uint32_t(Width()));
  PutBE32(ihdr + 4, uint32_t(Height()));
  ihdr[8] = kind == pwkGrey16 ? 16 : 8;
  ihdr[9] = kColorType[kind];
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // no interlacing
  WriteChunk(s, "IHDR", ihdr, KQPNGHeaderSize);

  // Stored data gains nothing from filters.
  const bool filtered = o.CompressionLevel > 0;
  const size_t n = size_t(Width()) * bpp; // below 2^33
  KQBuffer<uint8_t> rows = KQAllocBuffer<uint8_t>(2 * uint64_t(n));
  KQBuffer<uint8_t> candidates = KQAllocBuffer<uint8_t>(4 * uint64_t(n));
  uint8_t* row = rows.get();
  uint8_t* prior = rows.get() + n; // zeros before the first row
  uint8_t* const out[5] = {nullptr, candidates.get(), candidates.get() + n, candidates.get() + 2 * n,
                           candidates.get() + 3 * n};
  TIdatWriter idat(s, o.CompressionLevel, filtered);
  for (int32_t y = 0; y < Height(); ++y) {
    PackRow(*this, y, kind, row);
    const uint8_t f = filtered ? FilterRow(row, prior, n, bpp, out) : 0;
    idat.Write(&f, 1);
    idat.Write(f == 0 ? row : out[f], n);
    std::swap(row, prior);
  }
  idat.Finish();
  WriteChunk(s, "IEND", nullptr, 0);
}
