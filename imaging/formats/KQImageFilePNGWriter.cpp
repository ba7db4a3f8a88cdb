#include "KQImageFilePNGWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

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

// The five filters of one row of n bytes (`bpp` bytes per pixel) into out[filter] + 1, each with its
// filter byte in front; answers the filter whose bytes sum smallest. Written without branches in the
// byte loops so that they vectorise.
uint8_t FilterRow(const uint8_t* row, const uint8_t* prior, size_t n, uint32_t bpp, uint8_t* const out[5]) {
  uint32_t sums[5] = {0, 0, 0, 0, 0};
  for (int f = 0; f < 5; ++f) out[f][0] = uint8_t(f);
  uint8_t* none = out[0] + 1;
  uint8_t* sub = out[1] + 1;
  uint8_t* up = out[2] + 1;
  uint8_t* avg = out[3] + 1;
  uint8_t* paeth = out[4] + 1;
  const size_t lead = std::min<size_t>(bpp, n);
  for (size_t i = 0; i < lead; ++i) {
    // no pixel on the left: a = c = 0
    none[i] = row[i];
    sub[i] = row[i];
    up[i] = uint8_t(row[i] - prior[i]);
    avg[i] = uint8_t(row[i] - (prior[i] >> 1));
    paeth[i] = uint8_t(row[i] - prior[i]); // the predictor is b
  }
  for (size_t i = lead; i < n; ++i) {
    const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    none[i] = row[i];
    sub[i] = uint8_t(row[i] - a);
    up[i] = uint8_t(row[i] - b);
    avg[i] = uint8_t(row[i] - ((a + b) >> 1));
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    paeth[i] = uint8_t(row[i] - pred);
  }
  for (int f = 0; f < 5; ++f) {
    const uint8_t* p = out[f] + 1;
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += SignedMagnitude(p[i]);
    sums[f] = sum;
  }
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
  KQBuffer<uint8_t> candidates = KQAllocBuffer<uint8_t>(5 * (uint64_t(n) + 1));
  uint8_t* row = rows.get();
  uint8_t* prior = rows.get() + n; // zeros before the first row
  uint8_t* const out[5] = {candidates.get(), candidates.get() + (n + 1), candidates.get() + 2 * (n + 1),
                           candidates.get() + 3 * (n + 1), candidates.get() + 4 * (n + 1)};
  TIdatWriter idat(s, o.CompressionLevel, filtered);
  for (int32_t y = 0; y < Height(); ++y) {
    PackRow(*this, y, kind, row);
    if (filtered) {
      const uint8_t f = FilterRow(row, prior, n, bpp, out);
      idat.Write(out[f], n + 1);
    } else {
      const uint8_t none = 0;
      idat.Write(&none, 1);
      idat.Write(row, n);
    }
    std::swap(row, prior);
  }
  idat.Finish();
  WriteChunk(s, "IEND", nullptr, 0);
}
