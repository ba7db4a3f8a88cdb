/*
 * Opens a picture whose rows are stored raw and decodes just a requested rectangle of it.
 * OpenImageWindowReader picks a parser by extension, checks that the file is long enough for the
 * declared size, and hands the descriptor to one of three readers; a null result means that the
 * file does not qualify. Read then takes each window row in turn: Offset locates it, ReadAt
 * fetches its bytes and DecodeRow converts them. The readers differ only in those virtual methods
 * and in whether they supply 16-bit heights.
 */
#include "KQImageWindow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "KQImageFileBMP.h"
#include "KQImageFileIO.h"
#include "KQImageFileRAW.h"
#include "platform/ByteOrder.h"
#include "platform/Format.h"

namespace {

const char* const kDataEnded = "Fin prématurée des données de l'image";

// The whole of `n` bytes at `offset`, or false.
bool ReadAt(int fd, void* buffer, int64_t n, int64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    // pread takes its own offset and leaves the file position alone. Short reads are normal, so
    // the loop goes on; end of file and an error both count as failure.
    const ssize_t got = pread(fd, p, size_t(std::min<int64_t>(n, int64_t(1) << 30)), off_t(offset));
    if (got <= 0) return false;
    p += got;
    n -= got;
    offset += got;
  }
  return true;
}

// Headerless 16-bit samples, top row first; the grey of a sample is round(h / 257).
class TRawWindow : public TKQImageWindowReader {
public:
  TRawWindow(int fd, int64_t w, int64_t h, bool bigEndian) : TKQImageWindowReader(fd, w, h, true), FBig(bigEndian) {}

protected:
  int64_t Offset(int64_t x, int64_t y) const override { return (y * Width() + x) * 2; }
  int64_t PixelBytes() const override { return 2; }
  void DecodeRow(const uint8_t* p, int64_t n, TKQColor* dst, uint16_t* heights) const override {
    for (int64_t x = 0; x < n; ++x, p += 2) {
      const uint32_t h = FBig ? LoadBE16(p) : LoadLE16(p);
      heights[x] = uint16_t(h);
      // Adding 128, half of 257, makes the division round to nearest: 128 gives 0, 129 gives 1 and
      // 65535 gives 255.
      const uint8_t g = uint8_t((h + 128) / 257);
      dst[x] = TKQColor{g, g, g, 255};
    }
  }

private:
  bool FBig;
};

// Binary Netpbm grey or RGB samples of one or two bytes (most significant first), the red (first) sample
// scaled to a byte as v × 255 / max and, above 8 bits, to a height as round(v × 65535 / max).
class TNetpbmWindow : public TKQImageWindowReader {
public:
  TNetpbmWindow(int fd, int64_t w, int64_t h, int64_t start, int32_t channels, int32_t max)
      : TKQImageWindowReader(fd, w, h, max > 255), FStart(start), FChannels(channels), FMax(max) {}

protected:
  // The threshold of 255 must agree here, in DecodeRow and in the constructor's height flag, or
  // the offsets, the samples and the height plane would no longer match.
  int64_t PixelBytes() const override { return int64_t(FChannels) * (FMax > 255 ? 2 : 1); }
  int64_t Offset(int64_t x, int64_t y) const override { return FStart + (y * Width() + x) * PixelBytes(); }
  void DecodeRow(const uint8_t* p, int64_t n, TKQColor* dst, uint16_t* heights) const override {
    const int64_t max = FMax;
    const bool wide = FMax > 255;
    const int64_t stride = PixelBytes();
    for (int64_t x = 0; x < n; ++x, p += stride) {
      const auto sample = [&](int32_t c) -> int64_t {
        // A sample above the declared maximum is clamped, so the scaled values below stay within
        // 255 and 65535.
        return std::min<int64_t>(wide ? LoadBE16(p + 2 * c) : p[c], max);
      };
      const int64_t r = sample(0);
      const uint8_t red = uint8_t(r * 255 / max);
      if (FChannels == 1) {
        dst[x] = TKQColor{red, red, red, 255};
      } else {
        // TKQColor takes blue first, whereas the file stores red first, hence the samples in the
        // order 2, 1, 0.
        dst[x] = TKQColor{uint8_t(sample(2) * 255 / max), uint8_t(sample(1) * 255 / max), red, 255};
      }
      // Adding half the divisor rounds to nearest. With max 1000 and r 500: (65535000 + 1000) /
      // 2000 = 32768, while the red byte above truncates to 127. `heights` is null for 8-bit
      // files.
      if (heights) heights[x] = uint16_t((r * 65535 * 2 + max) / (2 * max));
    }
  }

private:
  int64_t FStart;
  int32_t FChannels;
  int32_t FMax;
};

// Uncompressed 24- or 32-bit BMP rows (blue, green, red[, alpha]), padded to 4 bytes, bottom-up unless the
// height is negative.
class TBmpWindow : public TKQImageWindowReader {
public:
  TBmpWindow(int fd, int64_t w, int64_t h, int64_t start, int32_t bytes, bool topDown)
      : TKQImageWindowReader(fd, w, h, false), FStart(start), FBytes(bytes), FTopDown(topDown),
        FStride((w * bytes + 3) / 4 * 4) {}

protected:
  int64_t PixelBytes() const override { return FBytes; }
  int64_t Offset(int64_t x, int64_t y) const override {
    // In a bottom-up file picture row 0 is the last one stored: with height 10 it lies 9 strides
    // after the start.
    return FStart + (FTopDown ? y : Height() - 1 - y) * FStride + x * FBytes;
  }
  void DecodeRow(const uint8_t* p, int64_t n, TKQColor* dst, uint16_t*) const override {
    // The fourth byte of a 32-bit pixel is skipped and the result is opaque.
    for (int64_t x = 0; x < n; ++x, p += FBytes) dst[x] = TKQColor{p[0], p[1], p[2], 255};
  }

private:
  int64_t FStart;
  int32_t FBytes;
  bool FTopDown;
  int64_t FStride;
};

// Owns the descriptor while the file is examined, so each early return closes it. After Release
// the destructor does nothing, and the window reader closes the descriptor instead.
class TFd {
public:
  explicit TFd(const std::string& name) : FFd(open(name.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  int Get() const { return FFd; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

private:
  int FFd;
};

// Gives -1 for anything but a regular file; the caller rejects that along with an empty one.
int64_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// The header of a binary PGM or PPM, read as the Netpbm reader reads it: "P5" or "P6", one blank, then width,
// height and maximum, each a token after blanks and comments and ended by one blank.
bool ParseNetpbm(int fd, int64_t size, int64_t& w, int64_t& h, int32_t& channels, int32_t& max, int64_t& start) {
  uint8_t head[1024];
  // The header must end within the first 1024 bytes. One with longer comments is reported as
  // unreadable here.
  const int64_t n = std::min<int64_t>(size, sizeof head);
  if (n < 3 || !ReadAt(fd, head, n, 0)) return false;
  const auto blank = [](uint8_t c) { return c == 9 || c == 10 || c == 13 || c == 32; };
  if (head[0] != 'P' || (head[1] != '5' && head[1] != '6') || !blank(head[2])) return false;
  channels = head[1] == '5' ? 1 : 3;
  int64_t i = 3;
  int64_t values[3];
  for (int64_t& v : values) {
    for (;;) { // blanks and comments
      if (i >= n) return false;
      if (head[i] == '#') {
        while (i < n && head[i] != 10) ++i;
        continue;
      }
      if (!blank(head[i])) break;
      ++i;
    }
    v = 0;
    int digits = 0;
    for (; i < n && !blank(head[i]); ++i, ++digits) {
      // At most nine digits are taken, so a value stays below 10^9 and cannot overflow.
      if (!std::isdigit(head[i]) || digits >= 9) return false;
      v = v * 10 + (head[i] - '0');
    }
    if (i >= n) return false;
    // Exactly one blank is passed, because the next byte may be a sample that happens to equal a
    // blank. For "P5\n4 2\n255\n" the samples start at 11.
    ++i; // the blank that ends it
  }
  w = values[0];
  h = values[1];
  max = int32_t(values[2]);
  start = i;
  return w >= 1 && h >= 1 && w <= INT32_MAX && h <= INT32_MAX && max >= 1 && max <= 65535;
}

bool ParseBmp(int fd, int64_t size, int64_t& w, int64_t& h, int32_t& bytes, bool& topDown, int64_t& start) {
  uint8_t head[54];
  if (size < 54 || !ReadAt(fd, head, 54, 0)) return false;
  if (head[0] != 'B' || head[1] != 'M' || LoadLE32(head + 14) != 40) return false;
  const int32_t width = int32_t(LoadLE32(head + 18)), height = int32_t(LoadLE32(head + 22));
  const uint32_t planes = LoadLE16(head + 26), bits = LoadLE16(head + 28), compression = LoadLE32(head + 30);
  if (planes != 1 || (bits != 24 && bits != 32) || compression != 0) return false;
  // INT32_MIN is refused, as its magnitude exceeds the int32_t range that Read casts row numbers
  // to.
  if (width < 1 || height == 0 || height == INT32_MIN) return false;
  w = width;
  h = height < 0 ? -int64_t(height) : height;
  topDown = height < 0;
  bytes = int32_t(bits / 8);
  start = LoadLE32(head + 10);
  return start >= 54;
}

} // namespace

// Takes ownership of `fd`, which the destructor closes.
TKQImageWindowReader::TKQImageWindowReader(int fd, int64_t width, int64_t height, bool heights16)
    : FFd(fd), FWidth(width), FHeight(height), FHeights16(heights16) {}

TKQImageWindowReader::~TKQImageWindowReader() { close(FFd); }

void TKQImageWindowReader::Read(int64_t x, int64_t y, int64_t w, int64_t h, TKQBitmap& into) {
  // Compares with FWidth - x rather than adding x + w, which could overflow for huge arguments.
  if (x < 0 || y < 0 || w < 1 || h < 1 || w > FWidth - x || h > FHeight - y)
    throw std::out_of_range(Format("fenêtre %lld,%lld %lldx%lld hors de l'image", (long long)x, (long long)y,
                                   (long long)w, (long long)h));
  into.SetSize(int32_t(w), int32_t(h));
  // Removes a height plane left from an earlier use of `into`, so that an 8-bit file does not come
  // with stale heights.
  into.DropHeights16();
  if (FHeights16) into.AllocateHeights16();
  std::vector<uint8_t> row(size_t(w * PixelBytes()));
  for (int64_t r = 0; r < h; ++r) {
    // The rows decoded before a failure stay in `into`, so its content is incomplete after the
    // exception.
    if (!ReadAt(FFd, row.data(), int64_t(row.size()), Offset(x, y + r))) throw EInvalidImageData(kDataEnded);
    DecodeRow(row.data(), w, into.GetScanLine(int32_t(r)), FHeights16 ? into.HeightScanLine(int32_t(r)) : nullptr);
  }
}

std::unique_ptr<TKQImageWindowReader> OpenImageWindowReader(const std::string& fileName) {
  std::string ext = ExtractImageFileExtension(fileName);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  TFd fd(fileName);
  if (fd.Get() < 0) return nullptr;
  const int64_t size = FileSize(fd.Get());
  if (size <= 0) return nullptr;
  if (ext == "r16" || ext == "raw") {
    const TKQRAWLayout layout = DefaultRAWLayout();
    int64_t w = layout.Width, h = layout.Height;
    if (w == 0 && h == 0) {
      // a square of 16-bit samples
      if (size % 2 != 0) return nullptr;
      const int64_t samples = size / 2;
      // The root of a large count may be rounded in double, so the two loops settle on the exact
      // integer root.
      int64_t side = int64_t(std::sqrt(double(samples)));
      while (side > 0 && side * side > samples) --side;
      while ((side + 1) * (side + 1) <= samples) ++side;
      w = h = side;
    }
    // The size must match exactly: 32 bytes are 16 samples and give 4 × 4, but 30 bytes give side
    // 3, and 18 ≠ 30 is refused.
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX || w * h * 2 != size) return nullptr;
    return std::make_unique<TRawWindow>(fd.Release(), w, h, layout.BigEndian);
  }
  if (ext == "pgm" || ext == "ppm" || ext == "pnm") {
    int64_t w = 0, h = 0, start = 0;
    int32_t channels = 1, max = 255;
    if (!ParseNetpbm(fd.Get(), size, w, h, channels, max, start)) return nullptr;
    const int64_t need = w * h * channels * (max > 255 ? 2 : 1); // below 2^31 × 2^31 × 6
    // Surplus bytes after the samples are accepted; only a shortage is refused.
    if (size - start < need) return nullptr;
    return std::make_unique<TNetpbmWindow>(fd.Release(), w, h, start, channels, max);
  }
  if (ext == "bmp" || ext == "dib") {
    int64_t w = 0, h = 0, start = 0;
    int32_t bytes = 3;
    bool topDown = false;
    if (!ParseBmp(fd.Get(), size, w, h, bytes, topDown, start)) return nullptr;
    // The last row must end inside the file; checked by division, as stride × height can pass 2^63.
    const int64_t rowBytes = w * bytes, stride = (rowBytes + 3) / 4 * 4;
    // The last row needs no padding. With width 5, height 2, 3 bytes per pixel and start 54, 85
    // bytes suffice: room is 85 - 54 - 15 = 16, one stride for the one other row.
    const int64_t room = size - start - rowBytes;
    if (room < 0 || h - 1 > room / stride) return nullptr;
    return std::make_unique<TBmpWindow>(fd.Release(), w, h, start, bytes, topDown);
  }
  return nullptr;
}
