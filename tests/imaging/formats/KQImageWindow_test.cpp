// Windows of raw-row files read by seeks give the pixels and heights of a whole-file load there; files that
// cannot be read so are left to the whole load.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "KQImageFileRAW.h"
#include "KQImageWindow.h"
#include "TestTempDir.h"
#include "platform/Format.h"

namespace {

// Reproducible bytes.
uint8_t Noise(uint64_t i) {
  // Unsigned overflow wraps by definition, so the product is the same on every platform; the top
  // byte is taken because it depends on the bits below it.
  i = (i ^ (i >> 31)) * 0x9E3779B97F4A7C15ull;
  return uint8_t(i >> 56);
}

std::string Raw(int32_t w, int32_t h, bool big) {
  std::string b;
  for (int64_t i = 0; i < int64_t(w) * h; ++i) {
    // Both bytes come from the same indices whatever the byte order, so big only swaps how a
    // sample is stored, never its value.
    const uint8_t hi = Noise(2 * i), lo = Noise(2 * i + 1);
    b += char(big ? hi : lo);
    b += char(big ? lo : hi);
  }
  return b;
}

std::string Netpbm(char type, int32_t w, int32_t h, int32_t max, const std::string& headerGap = "\n") {
  const int channels = type == '5' ? 1 : 3;
  std::string b = Format("P%c%s# a comment\n%d %d\n%d\n", type, headerGap.c_str(), w, h, max);
  for (int64_t i = 0; i < int64_t(w) * h * channels; ++i) {
    // The remainder runs from 0 to max + 1: at max 100 a sample can be 101, which makes the reader
    // deal with an excess value. At max 255 the one excess value, 256, is cut to byte 0 when it is
    // stored.
    const uint32_t v = (uint32_t(Noise(3 * i)) << 8 | Noise(3 * i + 1)) % uint32_t(max + 2); // a few above max
    if (max > 255) b += char(v >> 8);
    b += char(v);
  }
  return b;
}

std::string Bmp(int32_t w, int32_t h, int bits, bool topDown) {
  // Rows are padded to a multiple of four bytes: 13 pixels of 24 bits take 39 bytes and are stored
  // as 40. The padding is filled with noise too, so a reader that took it for pixels would not go
  // unnoticed.
  const int32_t bytes = bits / 8, stride = (w * bytes + 3) / 4 * 4;
  std::string b = "BM";
  const auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) b += char(v >> (8 * k));
  };
  const auto u16 = [&](uint32_t v) {
    b += char(v);
    b += char(v >> 8);
  };
  u32(uint32_t(54 + stride * h));
  u32(0);
  u32(54);
  u32(40);
  u32(uint32_t(w));
  // A negative height marks rows stored from the top down; a positive one means the bottom row
  // comes first.
  u32(uint32_t(topDown ? -h : h));
  u16(1);
  u16(uint32_t(bits));
  for (int k = 0; k < 6; ++k) u32(0);
  for (int64_t i = 0; i < int64_t(stride) * h; ++i) b += char(Noise(5 * i));
  return b;
}

// Takes the whole load as the reference and reads several windows of the same file against it. A
// failed ASSERT leaves only this helper, so the caller goes on to its next file, and the trace
// tells which file failed.
void ExpectWindowsMatchWholeLoad(const std::string& file) {
  SCOPED_TRACE(file);
  TKQBitmap whole;
  whole.LoadFromFile(file);
  const std::unique_ptr<TKQImageWindowReader> reader = OpenImageWindowReader(file);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->Width(), whole.Width());
  ASSERT_EQ(reader->Height(), whole.Height());
  ASSERT_EQ(reader->Heights16(), whole.HasHeights16());
  const int32_t w = whole.Width(), h = whole.Height();
  struct TWindow {
    int32_t X, Y, W, H;
  };
  // The sizes w - 3 and h - 5 must stay positive, so a test file needs at least 4 columns and 6
  // rows; the 21 x 6 one leaves a window a single row high.
  const TWindow windows[] = {
      {0, 0, w, h}, {0, 0, 1, 1}, {w - 1, h - 1, 1, 1}, {1, 2, w - 3, h - 5}, {w / 2, 0, w - w / 2, 3}};
  // One bitmap serves all the windows, so Read has to give it the new size each time.
  TKQBitmap part;
  for (const TWindow& win : windows) {
    reader->Read(win.X, win.Y, win.W, win.H, part);
    ASSERT_EQ(part.Width(), win.W);
    ASSERT_EQ(part.Height(), win.H);
    for (int32_t y = 0; y < win.H; ++y)
      for (int32_t x = 0; x < win.W; ++x) {
        ASSERT_EQ(part.GetPixel(x, y).Red, whole.GetPixel(win.X + x, win.Y + y).Red) << x << "," << y;
        if (whole.HasHeights16()) {
          ASSERT_EQ(part.HeightScanLine(y)[x], whole.HeightScanLine(win.Y + y)[win.X + x]) << x << "," << y;
        }
      }
  }
  EXPECT_THROW(reader->Read(1, 0, w, 1, part), std::out_of_range);
  EXPECT_THROW(reader->Read(INT64_MAX, 0, INT64_MAX, 1, part), std::out_of_range); // x + w passes 2^63
}

// Sets the default RAW layout for one scope. The destructor puts back a default-constructed
// layout, not the one found before, so guards must not be nested.
class TRawLayoutGuard {
public:
  explicit TRawLayoutGuard(const TKQRAWLayout& layout) { SetDefaultRAWLayout(layout); }
  ~TRawLayoutGuard() { SetDefaultRAWLayout(TKQRAWLayout{}); }
};

TEST(ImageWindow, WindowsOfRawRowFilesMatchTheWholeLoad) {
  GetImageFileFormats();
  TTestTempDir dir;
  struct TCase {
    std::string Name, Bytes;
  };
  // The .r16 file has no header: its 338 bytes are 169 samples, which only fit a square of side
  // 13.
  const TCase cases[] = {
      {"square.r16", Raw(13, 13, false)},
      {"grey.pgm", Netpbm('5', 17, 9, 255)},
      {"scaled.pgm", Netpbm('5', 17, 9, 100, " \t")},
      {"deep.pgm", Netpbm('5', 11, 8, 1000)},
      {"full16.pgm", Netpbm('5', 11, 8, 65535)},
      {"rgb.ppm", Netpbm('6', 9, 7, 255)},
      {"rgb16.ppm", Netpbm('6', 9, 7, 4095)},
      {"up24.bmp", Bmp(13, 7, 24, false)},
      {"down24.bmp", Bmp(13, 7, 24, true)},
      {"up32.bmp", Bmp(6, 9, 32, false)},
  };
  for (const TCase& c : cases) {
    TTestTempDir::WriteFile(dir.File(c.Name), c.Bytes);
    ExpectWindowsMatchWholeLoad(dir.File(c.Name));
  }
  // a RAW layout given by the user
  TTestTempDir::WriteFile(dir.File("wide.raw"), Raw(21, 6, true));
  const TRawLayoutGuard layout(TKQRAWLayout{21, 6, true});
  ExpectWindowsMatchWholeLoad(dir.File("wide.raw"));
}

TEST(ImageWindow, OtherFilesAreLeftToTheWholeLoad) {
  TTestTempDir dir;
  std::string rle = Bmp(4, 4, 24, false);
  // Offset 30 is the low byte of the compression field, and offset 28 below is that of the bits
  // per pixel.
  rle[30] = 1; // RLE8
  std::string eightBit = Bmp(4, 4, 24, false);
  eightBit[28] = 8;
  std::string huge = Bmp(4, 4, 32, false); // 2^31-1 square: the row span passes 2^63
  // Width starts at offset 18 and height at 22, both little-endian, so FF FF FF 7F gives 2^31 - 1
  // in each.
  for (int k = 0; k < 4; ++k) huge[18 + k] = huge[22 + k] = char(k == 3 ? 0x7F : 0xFF);
  const std::string cut = Netpbm('5', 17, 9, 255);
  const struct {
    std::string Name, Bytes;
  } cases[] = {
      {"rle.bmp", rle},
      {"palette.bmp", eightBit},
      {"huge.bmp", huge},
      {"cut.pgm", cut.substr(0, cut.size() - 1)},
      {"text.pgm", "P2\n2 1\n255\n0 1\n"},
      {"odd.r16", std::string(7, '\0')},
      {"notsquare.r16", std::string(12, '\0')},
      {"empty.r16", ""},
      {"map.png", "\x89PNG"},
  };
  for (const auto& c : cases) {
    TTestTempDir::WriteFile(dir.File(c.Name), c.Bytes);
    // A refusal is a null reader; an exception here would fail the test.
    EXPECT_FALSE(OpenImageWindowReader(dir.File(c.Name))) << c.Name;
  }
  EXPECT_FALSE(OpenImageWindowReader(dir.File("missing.r16")));
}

} // namespace
