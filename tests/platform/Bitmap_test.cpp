/*
 * Checks that a bitmap copies the pixels it is made from, refuses unusable input and saves itself
 * as a BMP file that other programs read correctly. Picture produces predictable pixels,
 * MakeBitmap turns them into a bitmap, and the tests then look at single pixels, at header bytes
 * in memory or at what an installed reader decodes. The last test makes a save fail half-way and
 * checks that the old file survives. Tests that change process-wide settings, such as the memory
 * ceiling or the file-size limit, put them back.
 */
#include "platform/Bitmap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace {

// Bytes blue, green, red, alpha of a small picture with distinct values everywhere.
std::vector<uint8_t> Picture(int32_t w, int32_t h, bool opaque) {
  // Widening before the multiplication keeps the byte count from overflowing 32 bits.
  std::vector<uint8_t> bits(size_t(w) * size_t(h) * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = bits.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      // Values wrap at 256. Pixel (2, 1) of a 3-wide picture starts at byte 20 and gets blue 87,
      // green 191, red 39 and, when not opaque, alpha 135. The channels follow different formulas,
      // so swapped channels, rows or columns show up.
      p[0] = uint8_t(10 + 37 * x + 3 * y);
      p[1] = uint8_t(200 - 11 * y + x);
      p[2] = uint8_t(17 * x * y + 5);
      p[3] = opaque ? 255 : uint8_t(255 - 40 * ((x + y) % 6));
    }
  return bits;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT; a failure is recorded and
// the caller goes on with the bitmap. The mask is expected to stay empty, since alpha is part of
// the pixels.
TBitmap MakeBitmap(int32_t w, int32_t h, const std::vector<uint8_t>& bits) {
  TBitmapHandle handle, mask;
  EXPECT_TRUE(RawImage_CreateBitmaps(TRawImage::BGRA32TopDown(w, h, bits.data(), bits.size()), handle, mask, false));
  EXPECT_FALSE(mask);
  TBitmap b;
  b.SetHandle(handle);
  b.SetMaskHandle(mask);
  return b;
}

// What a reader decodes from a file, as bytes red, green, blue, alpha, top row first.
bool Decode(const std::string& command, std::string& rgba) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  size_t n;
  rgba.clear();
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) rgba.append(buffer, n);
  // The exit status decides, so output from a reader that broke off with an error is not taken for
  // a picture.
  return pclose(pipe) == 0;
}

// The probe is a shell command that exits with 0 when the program is usable. The other member
// builds the command that writes the decoded pixels to standard output; it puts the path in single
// quotes, so the path must not contain one.
struct Reader {
  const char* name;
  const char* probe;
  std::string (*command)(const std::string& file);
};
// Both commands force four channels of eight bits, so a 24-bit file without alpha also yields four
// bytes per pixel and can be compared directly with the source.
const Reader kReaders[] = {
    {"ImageMagick", "convert -version >/dev/null 2>&1",
     [](const std::string& f) { return "convert '" + f + "' -depth 8 rgba:- 2>/dev/null"; }},
    {"Pillow", "/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1",
     [](const std::string& f) {
       return "/usr/bin/python3 -c 'import sys; from PIL import Image; "
              "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' '" + f + "' 2>/dev/null";
     }},
};

TEST(PlatformBitmap, MadeFromARawImageHoldsItsOwnCopy) {
  std::vector<uint8_t> bits = Picture(3, 2, false);
  TBitmap b = MakeBitmap(3, 2, bits);
  const std::vector<uint8_t> before = bits;
  // Wiping the source exposes a bitmap that merely refers to the caller's buffer: its pixels would
  // now read 0.
  std::fill(bits.begin(), bits.end(), 0);
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 2);
  const uint8_t* p = before.data() + (1 * 3 + 2) * 4;
  // Blue is the lowest byte and alpha the highest. Pixel (2, 1) is the last of the six, with bytes
  // 87, 191, 39, 135, which gives 0x8727BF57.
  EXPECT_EQ(b.Pixel(2, 1), uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

TEST(PlatformBitmap, RefusesLayoutsAndSizesItCannotTake) {
  const std::vector<uint8_t> bits = Picture(4, 4, true);
  std::vector<TRawImage> bad;
  // A 4 × 4 picture needs 64 bytes, and this one claims 63. Each entry has one such defect, so a
  // refusal can be traced to a single check by its index.
  bad.push_back(TRawImage::BGRA32TopDown(4, 4, bits.data(), bits.size() - 1));
  bad.push_back(TRawImage::BGRA32TopDown(0, 4, bits.data(), bits.size()));
  bad.push_back(TRawImage::BGRA32TopDown(4, -4, bits.data(), bits.size()));
  bad.push_back(TRawImage::BGRA32TopDown(4, 4, nullptr, bits.size()));
  bad.push_back(TRawImage::BGRA32TopDown(4, 4, bits.data(), bits.size()));
  bad.back().BitsPerPixel = 24;
  bad.push_back(TRawImage::BGRA32TopDown(4, 4, bits.data(), bits.size()));
  bad.back().RedShift = 0;
  bad.push_back(TRawImage::BGRA32TopDown(4, 4, bits.data(), bits.size()));
  bad.back().TopToBottom = false;
  // The byte count comes close to 2 to the power of 64, so a size computed in a narrower or signed
  // type would wrap and might pass the length check.
  bad.push_back(TRawImage::BGRA32TopDown(INT32_MAX, INT32_MAX, bits.data(), bits.size()));
  for (size_t i = 0; i < bad.size(); ++i) {
    TBitmapHandle handle, mask;
    EXPECT_FALSE(RawImage_CreateBitmaps(bad[i], handle, mask, false)) << i;
    EXPECT_FALSE(handle) << i;
  }
  // Too little memory for the copy.
  const uint64_t ceiling = BitmapHandleCeiling();
  // The copy takes 64 bytes. A ceiling of 63 refuses it and 64 allows it, so the limit is
  // inclusive.
  SetBitmapHandleCeiling(63);
  TBitmapHandle handle, mask;
  EXPECT_FALSE(RawImage_CreateBitmaps(TRawImage::BGRA32TopDown(4, 4, bits.data(), bits.size()), handle, mask, false));
  SetBitmapHandleCeiling(64);
  EXPECT_TRUE(RawImage_CreateBitmaps(TRawImage::BGRA32TopDown(4, 4, bits.data(), bits.size()), handle, mask, false));
  SetBitmapHandleCeiling(ceiling);
}

TEST(PlatformBitmap, SavedFileDecodesToTheSamePixels) {
  TTestTempDir dir;
  struct Case {
    int32_t w, h;
    bool opaque;
  };
  // Opaque pictures take the 24-bit form (odd widths exercise the row padding), the others 32 bits.
  const Case cases[] = {{3, 2, true}, {5, 3, true}, {1, 1, true}, {3, 2, false}, {7, 4, false}};
  int readers = 0;
  for (const Reader& reader : kReaders) {
    if (std::system(reader.probe) != 0) continue;
    ++readers;
    for (const Case& c : cases) {
      const std::vector<uint8_t> bits = Picture(c.w, c.h, c.opaque);
      const std::string file = dir.File("p.bmp");
      MakeBitmap(c.w, c.h, bits).SaveToFile(file);
      std::string rgba;
      ASSERT_TRUE(Decode(reader.command(file), rgba)) << reader.name << ": " << c.w << " x " << c.h;
      // The size must match before the loop below indexes the decoded bytes by positions in the
      // source.
      ASSERT_EQ(rgba.size(), bits.size()) << reader.name << ": " << c.w << " x " << c.h;
      for (size_t i = 0; i < bits.size(); i += 4) {
        const uint8_t* d = reinterpret_cast<const uint8_t*>(rgba.data()) + i;
        // The reader delivers red first and the source holds blue first, so indices 0 and 2 change
        // places. Comparing in the source's row order also checks that the picture is not upside
        // down.
        ASSERT_EQ(d[0], bits[i + 2]) << reader.name << ": red of pixel " << i / 4 << " in " << c.w << " x " << c.h;
        ASSERT_EQ(d[1], bits[i + 1]) << "green of pixel " << i / 4;
        ASSERT_EQ(d[2], bits[i + 0]) << "blue of pixel " << i / 4;
        ASSERT_EQ(d[3], bits[i + 3]) << "alpha of pixel " << i / 4;
      }
    }
  }
  // Without a reader nothing was compared, and a skip says so where a pass would mislead.
  if (readers == 0) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
}

TEST(PlatformBitmap, HeadersOfTheTwoForms) {
  struct Case {
    bool opaque;
    uint32_t fileSize, offset, headerSize, bits, compression;
  };
  // 5 × 3: 24-bit rows of 15 bytes padded to 16; 32-bit rows of 20.
  const Case cases[] = {{true, 14 + 40 + 48, 54, 40, 24, 0}, {false, 14 + 108 + 60, 122, 108, 32, 3}};
  for (const Case& c : cases) {
    TMemoryStream out;
    MakeBitmap(5, 3, Picture(5, 3, c.opaque)).SaveToStream(out);
    const uint8_t* p = out.Memory();
    auto u32 = [&](size_t at) { return LoadLE32(p + at); };
    // Comes first and stops the test on failure, so the header reads below stay inside the stream.
    ASSERT_EQ(size_t(out.Size()), c.fileSize);
    EXPECT_EQ(p[0], 'B');
    EXPECT_EQ(p[1], 'M');
    EXPECT_EQ(u32(2), c.fileSize);
    EXPECT_EQ(u32(10), c.offset);
    EXPECT_EQ(u32(14), c.headerSize);
    EXPECT_EQ(u32(18), 5u);
    // A positive height in a BMP header means that the rows are stored from the bottom up.
    EXPECT_EQ(u32(22), 3u);
    // The bit count is a 16-bit field directly before the compression field; its low byte is
    // enough for 24 and 32.
    EXPECT_EQ(p[28], c.bits);
    EXPECT_EQ(u32(30), c.compression);
  }
}

TEST(PlatformBitmap, EmptyBitmapIsNotSaved) {
  TTestTempDir dir;
  TBitmap b;
  EXPECT_THROW(b.SaveToFile(dir.File("e.bmp")), Exception);
  // The refusal must come before anything appears under the target name.
  EXPECT_FALSE(std::filesystem::exists(dir.File("e.bmp")));
}

TEST(PlatformBitmap, FailedSaveLeavesTheExistingFileIntact) {
  TTestTempDir dir;
  const std::string file = dir.File("keep.bmp");
  TTestTempDir::WriteFile(file, "previous content");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Large enough to cross the limit set below: 64 rows of 192 bytes plus 54 bytes of headers make
  // 12342 bytes.
  const TBitmap b = MakeBitmap(64, 64, Picture(64, 64, true));

  // The file-size limit makes the writes fail part-way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
  // limit, which stays as it was.
  small.rlim_cur = 1000;
  // By default this signal ends the process. Ignored, it lets the write return an error, and that
  // has to be arranged before the limit takes effect.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is only noted here; the checks wait until limit and handler are restored, so an
  // early return cannot leave them changed.
  bool raised = false;
  try {
    b.SaveToFile(file);
  } catch (const Exception&) {
    raised = true;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(raised);
  EXPECT_EQ(TTestTempDir::ReadFile(file), "previous content");
  // One regular file means that just the original is left in the directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u) << "the temporary file was left behind";

  // A save that succeeds replaces the content and keeps the file's permissions.
  b.SaveToFile(file);
  EXPECT_EQ(TTestTempDir::ReadFile(file).substr(0, 2), "BM");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file had mode 0640 before the save. A file put in its place would come with its own mode,
  // so the old permissions have to be carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
