// The JPEG reader against independent decoders: files written by ImageMagick, Pillow and the
// libjpeg tools, decoded by djpeg (-dct fast) and ImageMagick, plus byte-built damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <jpeglib.h>
#include <jerror.h>

#include "CeilingGuard.h"
#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "KQImageFileJPEG.h"
#include "KQImageProbe.h"
#include "KQJpegCoefficients.h"
#include "TestTempDir.h"
#include "platform/SystemError.h"
#include "platform/ByteOrder.h"
#include "platform/Streams.h"

namespace {

using TBytes = std::vector<uint8_t>;

std::string ReadBytes(const std::string& path) { return TTestTempDir::ReadFile(path); }
void WriteBytes(const std::string& path, const TBytes& b) {
  TTestTempDir::WriteFile(path, std::string(b.begin(), b.end()));
}
TBytes ToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// True only for exit status 0. The commands put paths in single quotes, so a path must not contain
// one.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }
bool HaveCommand(const std::string& name) { return Shell("command -v " + name + " >/dev/null 2>&1"); }
// Asks the same interpreter that the Pillow commands run, so a Python found elsewhere on the path
// cannot give a wrong answer.
bool HavePillow() { return Shell("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1"); }

// A picture with smooth ramps, hard edges and noise, so every DCT coefficient matters.
void WriteSourcePPM(const std::string& path, int w, int h) {
  std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  // A fixed seed makes the picture the same on each run, so a failing pixel can be reproduced.
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps by definition, which the generator relies on. The top byte is
      // used because the low bits of such a generator repeat quickly.
      seed = seed * 1103515245u + 12345u;
      const uint8_t noise = uint8_t(seed >> 24);
      // Red climbs from 0 at the left edge to 255 at the right. The divisor is 1 for a picture one
      // pixel wide, which would otherwise divide by zero.
      data.push_back(char((x * 255) / (w > 1 ? w - 1 : 1)));
      // Green is a checkerboard of 4 × 4 cells, so hard edges fall inside the 8 × 8 blocks.
      data.push_back(char(((x / 4 + y / 4) % 2) ? 220 : 30));
      // Blue rises by 7 per row plus noise from 0 to 63, and wraps: row 40 without noise gives 280
      // & 255 = 24.
      data.push_back(char((y * 7 + noise / 4) & 0xFF));
    }
  TTestTempDir::WriteFile(path, data);
}

// A PGM (P5) or PPM (P6) file with maxval 255, as djpeg writes them.
struct TPnm {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  TBytes Data;
};
bool ReadPnm(const std::string& path, TPnm& out) {
  const std::string s = ReadBytes(path);
  if (s.size() < 2 || s[0] != 'P' || (s[1] != '5' && s[1] != '6')) return false;
  out.Channels = s[1] == '5' ? 1 : 3;
  size_t i = 2;
  int fields[3];
  // Reads width, height and maxval in turn. Comment lines are not handled, and a field without
  // digits stays 0, which the maxval check below then refuses.
  for (int& f : fields) {
    while (i < s.size() && std::isspace(uint8_t(s[i]))) ++i;
    f = 0;
    while (i < s.size() && std::isdigit(uint8_t(s[i]))) f = f * 10 + (s[i++] - '0');
  }
  ++i; // the single whitespace after maxval
  out.Width = fields[0];
  out.Height = fields[1];
  // The cast comes first so that the whole product is computed in size_t.
  const size_t n = size_t(out.Width) * out.Height * out.Channels;
  // Checked before the copy: a file shorter than its header promises would make the iterators
  // below run past the end.
  if (fields[2] != 255 || s.size() < i + n) return false;
  out.Data.assign(s.begin() + i, s.begin() + i + n);
  return true;
}

std::vector<TKQColor> Pixels(const TKQCustomBitmap& b) {
  std::vector<TKQColor> p;
  // Goes through GetScanLine row by row, top row first, so the result has the same order as a PNM
  // file however the bitmap stores its rows.
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) p.push_back(b.GetScanLine(y)[x]);
  return p;
}

std::vector<TKQColor> PnmColors(const TPnm& pnm) {
  std::vector<TKQColor> p;
  // One step per pixel, so a grey file gives as many colours as an RGB file of the same size, with
  // its one value in all three channels.
  for (size_t i = 0; i < pnm.Data.size(); i += pnm.Channels)
    p.push_back(pnm.Channels == 1 ? TKQColor::Create(pnm.Data[i], pnm.Data[i], pnm.Data[i])
                                  : TKQColor::Create(pnm.Data[i], pnm.Data[i + 1], pnm.Data[i + 2]));
  return p;
}

// The first differing pixel, for a readable failure.
::testing::AssertionResult SamePixels(const std::vector<TKQColor>& got, const std::vector<TKQColor>& want,
                                      int width) {
  // Compared first, because the loop indexes both lists by the length of the first.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " pixels, expected " << want.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return ::testing::AssertionFailure()
             << "pixel (" << i % width << ", " << i / width << "): got " << std::hex << got[i].Value()
             << ", expected " << want[i].Value();
  return ::testing::AssertionSuccess();
}

// djpeg's decode with the reader's parameters.
bool DecodeWithDjpeg(const std::string& jpeg, const std::string& options, TPnm& out) {
  // Written beside the JPEG, so it disappears with the test's directory. A second decode of the
  // same file overwrites it, so results have to be read before the next call.
  const std::string pnm = jpeg + ".pnm";
  // djpeg answers 2 after warnings (a truncated file), which is expected here.
  std::system(("djpeg -dct fast " + options + " -pnm -outfile '" + pnm + "' '" + jpeg + "' 2>/dev/null").c_str());
  // With the exit status of no use, success means that a complete PNM file was written.
  return ReadPnm(pnm, out);
}

// ---------------------------------------------------------------- byte-built files

void PutMarker(TBytes& b, uint8_t marker, const TBytes& payload) {
  b.push_back(0xFF);
  b.push_back(marker);
  uint8_t len[2];
  // The length field counts its own two bytes but not the marker: a quantisation table of 65 bytes
  // is stored with length 67. The tests that patch bytes by offset use that number.
  StoreBE16(len, uint16_t(payload.size() + 2));
  b.insert(b.end(), len, len + 2);
  b.insert(b.end(), payload.begin(), payload.end());
}

// A baseline frame header and scan header for `components` components of 1×1 sampling, all on
// quantisation table 0, with no Huffman tables (libjpeg then uses the standard ones) and the
// given entropy-coded bytes.
TBytes BuildJpeg(int width, int height, int components, const TBytes& scanData) {
  TBytes b{0xFF, 0xD8};
  // The zero byte selects 8-bit entries and table 0. The 64 ones after it are the divisors, so
  // coefficients are taken as they stand.
  TBytes dqt{0x00};
  dqt.insert(dqt.end(), 64, 1);
  PutMarker(b, 0xDB, dqt);
  // Sample precision, then height before width, both big-endian, then the component count. Nothing
  // is checked here, since some tests need a width of 0 or an unusual count.
  TBytes sof{8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), uint8_t(components)};
  // Component numbers start at 1, and 0x11 means sampling 1 × 1. The scan header below has to name
  // the same numbers.
  for (int c = 0; c < components; ++c) sof.insert(sof.end(), {uint8_t(c + 1), 0x11, 0x00});
  PutMarker(b, 0xC0, sof);
  // A scan holds four components at most.
  const int inScan = components < 4 ? components : 4;
  TBytes sos{uint8_t(inScan)};
  for (int c = 0; c < inScan; ++c) sos.insert(sos.end(), {uint8_t(c + 1), 0x00});
  // The full coefficient range 0 to 63 without successive approximation, as a baseline scan
  // requires.
  sos.insert(sos.end(), {0, 63, 0});
  PutMarker(b, 0xDA, sos);
  b.insert(b.end(), scanData.begin(), scanData.end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// The start and end of each scan (its header and entropy-coded data).
std::vector<std::pair<size_t, size_t>> Scans(const TBytes& d) {
  std::vector<std::pair<size_t, size_t>> scans;
  // Starts behind the two bytes of the start marker, at the first segment.
  size_t i = 2;
  // Needs a marker and its length field within the data, which makes the read of the length valid
  // for truncated files too. The walk ends at the end marker or where no marker follows.
  while (i + 4 <= d.size() && d[i] == 0xFF && d[i + 1] != 0xD9) {
    // Jumps over the two marker bytes and the segment, whose length includes its own field. For a
    // scan this is where the entropy-coded data begins.
    size_t j = i + 2 + LoadBE16(&d[i + 2]);
    // Entropy-coded data has no length, so its end is searched: the next 0xFF not followed by 0,
    // which marks a stuffed byte, nor by 0xD0 to 0xD7, the restart markers.
    if (d[i + 1] == 0xDA) {
      while (j + 1 < d.size() && !(d[j] == 0xFF && d[j + 1] != 0 && (d[j + 1] < 0xD0 || d[j + 1] > 0xD7))) ++j;
      scans.emplace_back(i, j);
    }
    i = j;
  }
  return scans;
}
int ScanCount(const TBytes& d) { return int(Scans(d).size()); }

// The file with its last scan repeated `extra` more times.
TBytes RepeatLastScan(const TBytes& d, int extra) {
  // Needs at least one scan, since back() on an empty list is undefined.
  const auto [start, end] = Scans(d).back();
  TBytes out(d.begin(), d.begin() + end);
  for (int k = 0; k < extra; ++k) out.insert(out.end(), d.begin() + start, d.begin() + end);
  // What follows the last scan, normally the end marker, goes behind the copies. With extra at 0
  // the file comes out unchanged.
  out.insert(out.end(), d.begin() + end, d.end());
  return out;
}

// The loaded picture, or the exception's message.
struct TLoad {
  bool Ok = false;
  std::string Error;
  std::vector<TKQColor> Pixels;
  int32_t Width = 0;
  int32_t Height = 0;
};
// Turns an exception into a result, so tests can compare the message or go on with the same
// reader. After a failure the size and pixels keep their zero defaults.
TLoad Load(TKQBitmapJPEGImage& reader, const std::string& path) {
  TLoad r;
  try {
    reader.LoadFromFile(path);
    r.Ok = true;
    r.Pixels = Pixels(reader);
    r.Width = reader.Width();
    r.Height = reader.Height();
  } catch (const std::exception& e) {
    r.Error = e.what();
  }
  return r;
}
// Uses a fresh reader with its settings at creation, for tests that only need the outcome.
TLoad Load(const std::string& path) {
  TKQBitmapJPEGImage reader;
  return Load(reader, path);
}

class JpegFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The encoders needed by some tests only
    // are checked in those tests.
    if (!HaveCommand("djpeg") || !HaveCommand("cjpeg"))
      GTEST_SKIP() << "djpeg and cjpeg (libjpeg-turbo-progs) are not installed";
    Source = Dir.File("source.ppm");
    // Neither 61 nor 45 is a multiple of 8 or 16, so the right and bottom blocks are only partly
    // inside the picture.
    WriteSourcePPM(Source, 61, 45);
  }
  TTestTempDir Dir;
  std::string Source;
};

} // namespace

// ================================================================ pixel conversion

TEST(JpegPixels, CmykTakesOutTheCommonPartWithinTheFourthByte) {
  struct TCase {
    uint8_t C[4];
    TKQColor Want;
  };
  const TCase cases[] = {
      {{200, 100, 50, 255}, TKQColor::Create(200, 100, 50)}, // 50 + 255 > 255: nothing taken out
      {{200, 100, 50, 0}, TKQColor::Create(150, 50, 0)},     // the smallest, 50, taken out
      {{200, 100, 50, 230}, TKQColor::Create(175, 75, 25)},  // limited to 255 - 230 = 25
      {{0, 0, 0, 0}, TKQColor::Create(0, 0, 0)},
      {{255, 255, 255, 0}, TKQColor::Create(0, 0, 0)},
      {{255, 255, 255, 255}, TKQColor::Create(255, 255, 255)},
  };
  for (const TCase& c : cases) {
    // The amount taken from each colour is the smaller of two values: the least of the three
    // colours, and 255 minus the fourth byte. For {255, 255, 255, 0} both are 255 and black
    // remains.
    const TKQColor got = KQJPEGColorFromCMYK(c.C[0], c.C[1], c.C[2], c.C[3]);
    EXPECT_EQ(got, c.Want) << int(c.C[0]) << " " << int(c.C[1]) << " " << int(c.C[2]) << " " << int(c.C[3]);
  }
}

TEST(JpegPixels, GreyRowsOfEveryWidthAndAlignmentBecomeGreys) {
  uint8_t grey[80];
  // 37 is odd, so the 80 values are distinct modulo 256 and a grey written to the wrong pixel
  // cannot match by chance.
  for (int i = 0; i < 80; ++i) grey[i] = uint8_t(i * 37 + 11);
  // The largest offset plus width is 73, which leaves at least 11 untouched colours behind the row
  // to catch writes past its end. The offsets move the row off the 16-byte boundary.
  alignas(16) TKQColor out[84];
  for (int offset = 0; offset < 4; ++offset)
    for (int width = 0; width <= 70; ++width) {
      // Refilled for each width, otherwise colours of the previous row would hide or fake an
      // overrun.
      std::fill(std::begin(out), std::end(out), clrTransparent);
      KQJPEGConvertGreyRow(grey, out + offset, width);
      // Walks the whole array and not just the row, so writes before the start or after the width
      // fail as well.
      for (int x = 0; x < 84; ++x) {
        const int i = x - offset;
        const TKQColor want = i >= 0 && i < width ? TKQColor::Create(grey[i], grey[i], grey[i], 255) : clrTransparent;
        ASSERT_EQ(out[x], want) << "offset " << offset << " width " << width << " x " << x;
      }
    }
}

TEST(JpegPixels, CmykRowsBecomeOpaqueColours) {
  const uint8_t cmyk[] = {200, 100, 50, 0, 10, 20, 30, 255, 9, 9, 9, 9};
  // The zeroed colours equal clrTransparent, which the check of the third pixel relies on.
  TKQColor out[3] = {};
  KQJPEGConvertCMYKRow(cmyk, out, 2);
  EXPECT_EQ(out[0], TKQColor::Create(150, 50, 0, 255));
  EXPECT_EQ(out[1], TKQColor::Create(10, 20, 30, 255));
  EXPECT_EQ(out[2], clrTransparent); // past the width: untouched
}

// ================================================================ files of other encoders

namespace {

std::string Fill(std::string command, const std::string& src, const std::string& dst) {
  // Replaces each occurrence, as a command may name the target more than once. The search restarts
  // from the beginning, so a path containing the key itself would loop without end.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{src}", src}, {"{dst}", dst}})
    for (size_t p; (p = command.find(key)) != std::string::npos;) command.replace(p, key.size(), value);
  return command;
}

// Opens a double quote that each command built from it must close. Paths inside the Python code
// are in single quotes for that reason. It has to stand before the tables, which use it while they
// are initialised.
const std::string kPillow = "/usr/bin/python3 -c \"from PIL import Image; ";

// Picks the reference for a case: djpeg's PNM output for grey and RGB files, ImageMagick's raw
// CMYK for the others, because ReadPnm knows one or three channels only.
enum TOracle { orDjpeg, orCmyk };

struct TEncoded {
  // More than a label: the check expects a grey file if the name contains "grey" and several scans
  // if it contains "progressive". It is also the name of the temporary files.
  const char* Name;
  int Width;
  int Height;
  std::string Command; // {src}: a PPM of Width × Height; {dst}: the JPEG to write
  TOracle Oracle;
};

const TEncoded kEncoded[] = {
    {"im-444", 61, 45, "convert '{src}' -quality 90 -sampling-factor 1x1 '{dst}'", orDjpeg},
    {"im-422", 61, 45, "convert '{src}' -quality 90 -sampling-factor 2x1 '{dst}'", orDjpeg},
    {"im-420", 61, 45, "convert '{src}' -quality 75 -sampling-factor 2x2 '{dst}'", orDjpeg},
    {"im-progressive", 61, 45, "convert '{src}' -interlace JPEG -sampling-factor 2x2 '{dst}'", orDjpeg},
    {"im-grey", 61, 45, "convert '{src}' -colorspace Gray -type Grayscale '{dst}'", orDjpeg},
    {"im-grey-progressive", 61, 45, "convert '{src}' -type Grayscale -interlace JPEG '{dst}'", orDjpeg},
    {"im-cmyk", 61, 45, "convert '{src}' -colorspace CMYK -quality 90 '{dst}'", orCmyk},
    {"im-restart-markers", 61, 45,
     "convert '{src}' -sampling-factor 2x2 '{dst}.tmp.jpg' && jpegtran -restart 1B -outfile '{dst}' '{dst}.tmp.jpg'",
     orDjpeg},
    {"pil-444", 61, 45, kPillow + "Image.open('{src}').save('{dst}', quality=92, subsampling=0)\"", orDjpeg},
    {"pil-422", 61, 45, kPillow + "Image.open('{src}').save('{dst}', quality=80, subsampling=1)\"", orDjpeg},
    {"pil-420", 61, 45, kPillow + "Image.open('{src}').save('{dst}', quality=60, subsampling=2)\"", orDjpeg},
    {"pil-progressive", 61, 45, kPillow + "Image.open('{src}').save('{dst}', progressive=True)\"", orDjpeg},
    {"pil-optimized", 61, 45, kPillow + "Image.open('{src}').save('{dst}', optimize=True, quality=95)\"", orDjpeg},
    {"pil-grey", 61, 45, kPillow + "Image.open('{src}').convert('L').save('{dst}')\"", orDjpeg},
    {"pil-cmyk", 61, 45, kPillow + "Image.open('{src}').convert('CMYK').save('{dst}', quality=90)\"", orCmyk},
    {"pil-cmyk-progressive", 61, 45,
     kPillow + "Image.open('{src}').convert('CMYK').save('{dst}', progressive=True)\"", orCmyk},
    {"cjpeg-restart-progressive", 61, 45, "cjpeg -progressive -restart 2 -outfile '{dst}' '{src}'", orDjpeg},
};

// Pictures smaller than one MCU (16 × 16 at 4:2:0, 16 × 8 at 4:2:2) or than one block.
const TEncoded kBelowOneMcu[] = {
    {"im-1x1-420", 1, 1, "convert '{src}' -sampling-factor 2x2 '{dst}'", orDjpeg},
    {"im-3x5-420", 3, 5, "convert '{src}' -sampling-factor 2x2 '{dst}'", orDjpeg},
    {"im-15x9-422-progressive", 15, 9, "convert '{src}' -sampling-factor 2x1 -interlace JPEG '{dst}'", orDjpeg},
    {"im-5x3-grey", 5, 3, "convert '{src}' -type Grayscale '{dst}'", orDjpeg},
    {"im-2x2-cmyk", 2, 2, "convert '{src}' -colorspace CMYK '{dst}'", orCmyk},
    {"pil-2x2-420", 2, 2, kPillow + "Image.open('{src}').save('{dst}', subsampling=2)\"", orDjpeg},
    {"pil-17x1-420-progressive", 17, 1, kPillow + "Image.open('{src}').save('{dst}', subsampling=2, progressive=True)\"",
     orDjpeg},
    {"cjpeg-1x17-restart", 1, 17, "cjpeg -sample 2x2 -restart 1B -outfile '{dst}' '{src}'", orDjpeg},
};

// What libjpeg delivers for a CMYK file, from ImageMagick's decode with the same DCT: it hands
// out Adobe CMYK inverted, so it is inverted back before the reader's conversion.
bool ExpectedCmyk(const std::string& jpeg, std::vector<TKQColor>& out) {
  const std::string raw = jpeg + ".cmyk";
  // The DCT method must be the fast one, as in the reader. Another method gives slightly different
  // samples and the exact comparison would fail.
  if (!Shell("convert -define jpeg:dct-method=ifast '" + jpeg + "' -depth 8 'cmyk:" + raw + "'")) return false;
  const std::string b = ReadBytes(raw);
  out.clear();
  // Four bytes per pixel, and an incomplete group at the end is ignored. Each byte is inverted, so
  // a stored 55 enters the conversion as 200.
  for (size_t i = 0; i + 3 < b.size(); i += 4)
    out.push_back(KQJPEGColorFromCMYK(uint8_t(255 - uint8_t(b[i])), uint8_t(255 - uint8_t(b[i + 1])),
                                      uint8_t(255 - uint8_t(b[i + 2])), uint8_t(255 - uint8_t(b[i + 3]))));
  return true;
}

// Encodes the case's picture, decodes it with the reader and compares with the reference.
void CheckAgainstReference(const TTestTempDir& dir, const TEncoded& c) {
  // Names the case in each failure below, since many cases run within one test.
  SCOPED_TRACE(c.Name);
  const std::string src = dir.File(std::string(c.Name) + ".ppm");
  const std::string jpeg = dir.File(std::string(c.Name) + ".jpg");
  WriteSourcePPM(src, c.Width, c.Height);
  // Prints the filled-in command on failure, so it can be repeated by hand.
  ASSERT_TRUE(Shell(Fill(c.Command, src, jpeg))) << Fill(c.Command, src, jpeg);

  std::vector<TKQColor> want;
  if (c.Oracle == orCmyk) {
    ASSERT_TRUE(ExpectedCmyk(jpeg, want));
  } else {
    TPnm pnm;
    ASSERT_TRUE(DecodeWithDjpeg(jpeg, "", pnm));
    want = PnmColors(pnm);
  }
  TKQBitmapJPEGImage reader;
  // The reader is kept outside the call because its properties are checked after the pixels.
  const TLoad got = Load(reader, jpeg);
  ASSERT_TRUE(got.Ok) << got.Error;
  EXPECT_EQ(got.Width, c.Width);
  EXPECT_EQ(got.Height, c.Height);
  EXPECT_TRUE(SamePixels(got.Pixels, want, c.Width));
  EXPECT_EQ(reader.Greyscale(), std::string(c.Name).find("grey") != std::string::npos);
  // The row layout follows from the kind of file: four channels for CMYK, one for grey and three
  // for the rest.
  EXPECT_EQ(reader.RowLayout(), c.Oracle == orCmyk ? jrlCMYK : reader.Greyscale() ? jrlGrey : jrlRGB);
  // The cases with restart markers alone must answer false: restarts divide a scan, they do not
  // add one.
  EXPECT_EQ(reader.MultiScan(), std::string(c.Name).find("progressive") != std::string::npos);
}

// djpeg is not listed, because the fixture has already checked it.
bool HaveEncoders() { return HaveCommand("convert") && HaveCommand("jpegtran") && HaveCommand("cjpeg") && HavePillow(); }

} // namespace

TEST_F(JpegFiles, DecodesLikeTheReferenceDecoders) {
  if (!HaveEncoders()) GTEST_SKIP() << "ImageMagick, jpegtran, cjpeg or Pillow is missing";
  // An ASSERT that fails in the helper leaves only the helper, so the remaining cases still run.
  for (const TEncoded& c : kEncoded) CheckAgainstReference(Dir, c);
}

TEST_F(JpegFiles, PicturesSmallerThanOneMcuDecodeLikeTheReferenceDecoders) {
  if (!HaveEncoders()) GTEST_SKIP() << "ImageMagick, jpegtran, cjpeg or Pillow is missing";
  for (const TEncoded& c : kBelowOneMcu) CheckAgainstReference(Dir, c);
}

TEST_F(JpegFiles, ScaledDecodingMatchesDjpegAtTheSameScale) {
  const std::string jpeg = Dir.File("p.jpg");
  ASSERT_TRUE(Shell("cjpeg -sample 2x2 -outfile '" + jpeg + "' '" + Source + "'"));
  struct TCase {
    int32_t Shift;
    // With 0 there is no limit. The cases set either the shift or a maximum size, so each way of
    // choosing the scale is tested alone.
    int32_t MaxWidth, MaxHeight;
    const char* Scale;
    // Scaled sizes round up: 61 / 4 = 15.25 becomes 16 and 45 / 8 = 5.6 becomes 6.
    int32_t Width, Height;
  };
  // 61 × 45: a = round(61 / w - 0.5), b = round(45 / h - 0.5), the smaller picks the shift.
  const TCase cases[] = {
      {1, 0, 0, "1/2", 31, 23}, {2, 0, 0, "1/4", 16, 12}, {3, 0, 0, "1/8", 8, 6},
      {0, 20, 15, "1/2", 31, 23},  // a = 3, b = round(2.5) = 2: n = 2 > 1
      {0, 10, 5, "1/4", 16, 12},   // a = 6, b = 8: n = 6 > 3
      {0, 5, 5, "1/8", 8, 6},      // a = 12, b = round(8.5) = 8: n = 8 > 7
      {0, 40, 40, "1/1", 61, 45},  // a = 1 (round(1.025)), b = 1 (round(0.625))
      {0, 61, 45, "1/1", 61, 45},  // not larger: no scaling
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("shift ") + std::to_string(c.Shift) + " max " + std::to_string(c.MaxWidth));
    TKQBitmapJPEGImage reader;
    reader.SetScaleShift(c.Shift);
    reader.SetMaxScaleSize(c.MaxWidth, c.MaxHeight);
    const TLoad got = Load(reader, jpeg);
    ASSERT_TRUE(got.Ok) << got.Error;
    // An ASSERT, so that pixels are compared only between pictures of the same size.
    ASSERT_EQ(got.Width, c.Width);
    ASSERT_EQ(got.Height, c.Height);
    TPnm pnm;
    ASSERT_TRUE(DecodeWithDjpeg(jpeg, std::string("-scale ") + c.Scale, pnm));
    EXPECT_TRUE(SamePixels(got.Pixels, PnmColors(pnm), c.Width));
    // The description keeps the header's size.
    EXPECT_EQ(reader.ImageDescription().Width(), 61);
  }
}

TEST_F(JpegFiles, WithoutFastModeTheAccurateDctIsUsed) {
  // One sequential colour file and one progressive grey file, so the setting is seen to work for
  // both kinds.
  for (const char* options : {"-sample 2x2", "-progressive -grayscale"}) {
    SCOPED_TRACE(options);
    const std::string jpeg = Dir.File("p.jpg");
    ASSERT_TRUE(Shell(std::string("cjpeg ") + options + " -outfile '" + jpeg + "' '" + Source + "'"));
    TKQBitmapJPEGImage reader;
    reader.SetFastMode(0);
    const TLoad got = Load(reader, jpeg);
    ASSERT_TRUE(got.Ok) << got.Error;
    TPnm accurate, fast;
    // The options stand behind the "-dct fast" that the helper always passes, and djpeg lets the
    // later one win. Moving them in front would silently compare with the fast DCT.
    ASSERT_TRUE(DecodeWithDjpeg(jpeg, "-dct int", accurate));
    ASSERT_TRUE(DecodeWithDjpeg(jpeg, "", fast));
    EXPECT_TRUE(SamePixels(got.Pixels, PnmColors(accurate), 61));
    EXPECT_NE(PnmColors(accurate), PnmColors(fast)); // the two DCTs differ on this picture
  }
}

TEST_F(JpegFiles, TruncatedFilesLoadWithTheRestFilledLikeDjpeg) {
  struct TCase {
    const char* Options;
    bool Smoothing; // djpeg always smooths the blocks of an unfinished progressive file
  };
  const TCase cases[] = {{"-sample 2x2", false}, {"-sample 1x1 -restart 1", false}, {"-progressive", true}};
  for (const TCase& c : cases) {
    const std::string whole = Dir.File("whole.jpg");
    ASSERT_TRUE(Shell(std::string("cjpeg ") + c.Options + " -outfile '" + whole + "' '" + Source + "'"));
    const TBytes bytes = ToBytes(ReadBytes(whole));
    // A file with one scan gives the same range for the first, middle and last, so its cuts are
    // simply repeated.
    const auto scans = Scans(bytes);
    // Cuts inside the entropy-coded data of the first, a middle and the last scan.
    for (const auto& [start, end] : {scans.front(), scans[scans.size() / 2], scans.back()})
      for (double at : {0.3, 0.9}) {
        // Counted from the scan's own start, so the cut keeps the earlier scans whole. With 0.3, a
        // scan from byte 600 to 1600 is cut at byte 900.
        const size_t keep = start + size_t(double(end - start) * at);
        SCOPED_TRACE(std::string(c.Options) + " cut at " + std::to_string(keep) + " of " +
                     std::to_string(bytes.size()));
        const std::string cut = Dir.File("cut.jpg");
        WriteBytes(cut, TBytes(bytes.begin(), bytes.begin() + keep));
        TKQBitmapJPEGImage reader;
        // Has to match what djpeg does for the kind of file, or the estimated blocks would differ
        // from the reference.
        reader.SetBlockSmoothing(c.Smoothing);
        const TLoad got = Load(reader, cut);
        ASSERT_TRUE(got.Ok) << got.Error;
        TPnm pnm;
        ASSERT_TRUE(DecodeWithDjpeg(cut, "", pnm));
        EXPECT_TRUE(SamePixels(got.Pixels, PnmColors(pnm), 61));
      }
  }
}

TEST_F(JpegFiles, EveryExtensionLoadsThroughTheBitmap) {
  const std::string jpeg = Dir.File("a.jpg");
  ASSERT_TRUE(Shell("cjpeg -outfile '" + jpeg + "' '" + Source + "'"));
  TPnm pnm;
  ASSERT_TRUE(DecodeWithDjpeg(jpeg, "", pnm));
  // The same bytes go under each extension, so a difference can only come from the lookup. One
  // name is in upper case to include the case rule.
  for (const char* ext : {"jpg", "JPEG", "jpe", "jfif"}) {
    SCOPED_TRACE(ext);
    const std::string name = Dir.File(std::string("b.") + ext);
    TTestTempDir::WriteFile(name, ReadBytes(jpeg));
    TKQBitmap bitmap;
    bitmap.LoadFromFile(name);
    EXPECT_TRUE(SamePixels(Pixels(bitmap), PnmColors(pnm), 61));
  }
}

// ================================================================ format description and registry

// The description itself: ReaderDescriptions_test.cpp.
TEST(JpegFormat, DecodingSettingsAtCreation) {
  TKQBitmapJPEGImage reader;
  EXPECT_FALSE(reader.BlockSmoothing());
  EXPECT_EQ(reader.MaxScaleWidth(), 0);
  EXPECT_EQ(reader.ScaleShift(), 0);
  // Fast mode is on from the start, which is why the comparisons above use djpeg with "-dct fast"
  // unless they say otherwise.
  EXPECT_EQ(reader.FastMode(), 1);
  EXPECT_EQ(reader.Quality(), 75);
}

TEST(JpegFormat, RegistersItsFourExtensionsInOrder) {
  const TKQImageFileFormatsList& formats = GetImageFileFormats();
  std::vector<std::string> mine;
  for (int32_t i = 0; i < formats.Count(); ++i) {
    const TKQImageFileFormat& f = formats.Format(i);
    // Entries are recognised by the address of their class object, which is unique for each class.
    if (&f.BaseImageClass() != &TKQBitmapJPEGImage::ClassType()) continue;
    mine.push_back(f.Extension());
    EXPECT_EQ(f.Description(), "JPEG Graphics");
    EXPECT_EQ(f.DescResID(), 0);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"jpg", "jpeg", "jpe", "jfif"}));
  EXPECT_EQ(formats.FindExt("JFIF"), &TKQBitmapJPEGImage::ClassType());
}

// ================================================================ bad input

namespace {

// The common start of the texts for libjpeg's errors. The error number follows the # sign, and
// libjpeg's own message comes after "Message : ".
const std::string kLibjpegFailure = "Erreur lors du chargement du fichier JPEG.\r\nErreur  : #";

// The reader without its signature check, to reach the source's empty-input case.
class TUncheckedJPEGImage : public TKQBitmapJPEGImage {
public:
  // Goes directly to the header, so an empty stream gets as far as libjpeg. The normal reader
  // would turn it away at the missing start marker.
  bool ValidateFormat() override { return ReadImageProperties(); }
};

// Returns the error text of loading the bytes, or an empty string if they load. The fixed name
// f.jpg appears in some of the messages compared below.
std::string LoadBytes(const TBytes& bytes) {
  TTestTempDir dir;
  const std::string name = dir.File("f.jpg");
  WriteBytes(name, bytes);
  return Load(name).Error;
}

} // namespace

TEST(JpegBadInput, GarbageAfterTheStartMarkerRaisesTheLibjpegMessage) {
  struct TCase {
    const char* Name;
    TBytes Bytes;
    // Null where the message depends on the bytes; then only the general form of the text is
    // checked.
    const char* Text; // libjpeg's message for the fault, its parameters filled in
  };
  TBytes twelveBits = BuildJpeg(8, 8, 1, {0x00});
  // The offset adds up as 2 for the start marker, 2 for the table's marker, 67 for its segment,
  // then 4 for the frame's marker and length: byte 75 is the precision.
  twelveBits[2 + 2 + 67 + 4] = 12; // the frame header's precision
  TBytes badComponent = BuildJpeg(8, 8, 1, {0x00});
  const uint8_t sosMarker[] = {0xFF, 0xDA};
  const auto sos = std::search(badComponent.begin(), badComponent.end(), std::begin(sosMarker), std::end(sosMarker));
  // Marker and length take four bytes and the component count one, so index 5 is the first
  // selector. The frame declares component 1 only, hence 9 is unknown.
  sos[5] = 9; // the scan's first component selector
  // Begins with the start marker, so the bytes pass the signature check and the failure comes from
  // libjpeg.
  TBytes random{0xFF, 0xD8};
  uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) random.push_back(uint8_t((seed = seed * 69069u + 1u) >> 24));
  const TCase cases[] = {
      {"only the start marker", {0xFF, 0xD8}, "JPEG datastream contains no image"},
      {"start and end markers", {0xFF, 0xD8, 0xFF, 0xD9}, "JPEG datastream contains no image"},
      {"random bytes", random, nullptr},
      {"zero width", BuildJpeg(0, 8, 3, {0x00}), "Empty JPEG image (DNL not supported)"},
      {"a table length of 0", {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x00}, "Bogus marker length"},
      {"12-bit samples", twelveBits, "Unsupported JPEG data precision 12"},
      {"a scan naming no component", badComponent, "Invalid component ID 9 in SOS"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string error = LoadBytes(c.Bytes);
    // Searching backwards from position 0 can match only there, so this asks whether the text
    // starts with the prefix.
    EXPECT_EQ(error.rfind(kLibjpegFailure, 0), 0u) << error;
    EXPECT_NE(error.find("\r\nMessage : "), std::string::npos) << error;
    if (c.Text) {
      // 10 is the length of "Message : ", so the comparison covers the rest of the text to its
      // end.
      EXPECT_EQ(error.substr(error.find("Message : ") + 10), c.Text);
    }
  }
}

TEST(JpegBadInput, FailuresAreTheLibrarysExceptionsAndLeaveTheBitmapAsItWas) {
  TTestTempDir dir;
  const std::string name = dir.File("bad.jpg");
  // A valid start marker followed by bytes that are not a marker, so the refusal comes from
  // decoding and not from the signature check.
  WriteBytes(name, {0xFF, 0xD8, 0x12, 0x34, 0x56});
  TKQBitmap bitmap(3, 2);
  bitmap.Clear(TKQColor::Create(1, 2, 3));
  EXPECT_THROW(bitmap.LoadFromFile(name), EInvalidImageFile);
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.GetPixel(2, 1), TKQColor::Create(1, 2, 3));
}

TEST(JpegBadInput, AnEmptyInputIsLibjpegsEmptyInputError) {
  TUncheckedJPEGImage reader;
  TMemoryStream empty;
  try {
    reader.LoadFromStream(empty);
    FAIL() << "no exception";
  } catch (const EInvalidImageFile& e) {
    // The number is taken from libjpeg's header instead of being written out, as it is the
    // position in an enumeration.
    EXPECT_EQ(std::string(e.what()), kLibjpegFailure + std::to_string(int(JERR_INPUT_EMPTY)) +
                                         "\r\nMessage : Empty input file");
  }
}

TEST(JpegBadInput, WithoutTheStartMarkerTheFileIsNotTaken) {
  // Nothing at all, half a marker, the marker's bytes in the wrong place, and the start of another
  // format.
  for (const TBytes& bytes : {TBytes{}, TBytes{0xFF}, TBytes{0xD8, 0xFF, 0xE0}, TBytes{'B', 'M', 0, 0}}) {
    TKQBitmapJPEGImage reader;
    TMemoryStream s(std::string(bytes.begin(), bytes.end()));
    // A refused stream raises nothing at this level: the reader keeps its 1 × 1 picture and an
    // image width of 0. Loading through a bitmap is what turns a refusal into an exception.
    reader.LoadFromStream(s);
    EXPECT_EQ(reader.Width(), 1);
    EXPECT_EQ(reader.ImageWidth(), 0);
  }
}

TEST(JpegBadInput, ComponentCountsOtherThanOneThreeOrFourAreRefused) {
  // Values around the accepted 1, 3 and 4. For 5 and 10 the scan names four components while the
  // frame declares them all, and the frame's count is what is refused.
  for (int components : {2, 5, 10}) {
    SCOPED_TRACE(components);
    const std::string error = LoadBytes(BuildJpeg(16, 16, components, {0x00, 0x00}));
    EXPECT_NE(error.find("Nombre de composantes de couleur non supporté : " + std::to_string(components)),
              std::string::npos)
        << error;
    // The message is the one for a bad header, so the count is refused while the header is
    // examined and not during decoding.
    EXPECT_EQ(error.rfind("En-tête du fichier : f.jpg", 0), 0u) << error;
  }
  // The same file with three components is decoded (its data is mostly missing: libjpeg fills).
  EXPECT_EQ(LoadBytes(BuildJpeg(16, 16, 3, {0x00, 0x00})), "");
}

TEST(JpegBadInput, AHugeDeclaredSizeIsRefusedBeforeAnythingIsAllocated) {
  const CeilingGuard ceiling(256u << 20);
  struct TCase {
    int Width, Height, Components;
    bool Progressive;
    size_t DataBytes;
    std::string Refusal; // part of the message; empty for the allocation refusal
  };
  // The last one has data enough for its size but not the memory (a 7000² progressive picture
  // with the memory check passed: TheDefaultThresholdSendsOnlyLargePicturesToTheFile).
  for (const TCase& c : {TCase{65500, 65500, 1, false, 1, "dépasse la limite de 268435456 pixels"},
                         TCase{65500, 2000, 1, false, 1, "ne peut pas être faite des données du fichier"},
                         TCase{7000, 7000, 3, true, 1, "ne peut pas être faite des données du fichier"},
                         TCase{9000, 9000, 1, false, 200000, ""}}) {
    SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height));
    TBytes b = BuildJpeg(c.Width, c.Height, c.Components, TBytes(c.DataBytes, 0x00));
    if (c.Progressive) b[2 + 2 + 67 + 1] = 0xC2; // the frame header's marker after SOI and DQT
    TTestTempDir dir;
    const std::string name = dir.File("huge.jpg");
    WriteBytes(name, b);
    TKQBitmap bitmap(4, 4);
    try {
      bitmap.LoadFromFile(name);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      if (c.Refusal.empty())
        EXPECT_STREQ(e.what(), "Out of Memory");
      else
        EXPECT_NE(std::string(e.what()).find(c.Refusal), std::string::npos) << e.what();
    }
    EXPECT_EQ(bitmap.Width(), 4);
  }
}

TEST_F(JpegFiles, AProgressiveFileWithTooManyScansIsRefused) {
  const std::string jpeg = Dir.File("p.jpg");
  ASSERT_TRUE(Shell("cjpeg -progressive -outfile '" + jpeg + "' '" + Source + "'"));
  const TBytes original = ToBytes(ReadBytes(jpeg));
  const int scans = ScanCount(original);
  // More than one scan is needed for a progressive file, and it confirms that the scan walk
  // understood the file.
  ASSERT_GT(scans, 1);
  // Repeating the last scan is a bogus progression that libjpeg only warns about.
  struct TCase {
    int Scans;
    bool Refused;
  };
  // 500 is the last count allowed and 501 the first refused, so both sides of the limit are
  // tested.
  for (const TCase& c : {TCase{400, false}, TCase{500, false}, TCase{501, true}, TCase{5000, true}}) {
    SCOPED_TRACE(c.Scans);
    const std::string name = Dir.File("many.jpg");
    // The count is the total, so the scans already in the file are subtracted from the copies to
    // add.
    WriteBytes(name, RepeatLastScan(original, c.Scans - scans));
    const TLoad got = Load(name);
    if (!c.Refused) {
      EXPECT_TRUE(got.Ok) << got.Error;
      continue;
    }
    EXPECT_EQ(got.Error.rfind("Erreur lors du chargement du fichier : many.jpg", 0), 0u) << got.Error;
    EXPECT_NE(got.Error.find("Message : Le fichier JPEG progressif compte plus de 500 passes"), std::string::npos)
        << got.Error;
  }
}


TEST_F(JpegFiles, AScanHeavyProgressiveFileIsRefusedWhenTheScanIsSeen) {
  // A flat 4000 x 4000 grey picture: its scans hold a few bytes each but visit 250 000 blocks.
  const std::string pgm = Dir.File("flat.pgm");
  {
    std::string bytes = "P5\n4000 4000\n255\n";
    bytes.append(size_t(4000) * 4000, char(128));
    WriteBytes(pgm, TBytes(bytes.begin(), bytes.end()));
  }
  const std::string jpeg = Dir.File("flat.jpg");
  ASSERT_TRUE(Shell("cjpeg -progressive -outfile '" + jpeg + "' '" + pgm + "'"));
  const TBytes original = ToBytes(ReadBytes(jpeg));
  // As cjpeg wrote it, the file loads.
  EXPECT_TRUE(Load(jpeg).Ok);
  const std::string heavy = Dir.File("heavy.jpg");
  // 400 scans stay under the limit of 500, so only the check of the work per scan can refuse this
  // file.
  WriteBytes(heavy, RepeatLastScan(original, 400 - ScanCount(original)));
  const TLoad got = Load(heavy);
  ASSERT_FALSE(got.Ok);
  // 2^25 block visits allowed for a file this small: refused at the 135th scan, before its data.
  EXPECT_NE(got.Error.find("Les passes du fichier JPEG progressif demandent plus de travail que ses"),
            std::string::npos)
      << got.Error;
  // A scan visits 500 × 500 = 250 000 blocks. 134 scans make 33 500 000 visits, still below 2^25 =
  // 33 554 432, and the 135th brings them to 33 750 000.
  EXPECT_NE(got.Error.find("(passe 135)"), std::string::npos) << got.Error;
}

TEST_F(JpegFiles, ATruncatedFileLoadsWithThePrematureEndListedOnce) {
  const std::string jpeg = Dir.File("t.jpg");
  for (const char* options : {"", "-progressive"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(Shell(std::string("cjpeg ") + options + " -outfile '" + jpeg + "' '" + Source + "'"));
    TBytes bytes = ToBytes(ReadBytes(jpeg));
    // Half the file has no end marker and stops within the picture data, yet the load must succeed
    // with a warning.
    bytes.resize(bytes.size() / 2);
    const std::string cut = Dir.File("cut.jpg");
    WriteBytes(cut, bytes);
    TKQBitmapJPEGImage reader;
    ASSERT_TRUE(Load(reader, cut).Ok);
    const std::vector<std::string>& errors = reader.LoadErrors();
    // Counts this one text. Other warnings may stand beside it in the list, so its length is not
    // compared.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Avertissement du décodeur JPEG : Premature end of JPEG file"),
              1)
        << ::testing::PrintToString(errors);
    // No literal placeholders in any of them.
    for (const std::string& e : errors) EXPECT_EQ(e.find('%'), std::string::npos) << e;
  }
}

// Damage that libjpeg meets only past the last scanline (bytes before the end marker, the end
// marker missing) changes no pixel, and is listed as djpeg reports it, for baseline and
// progressive files alike.
TEST_F(JpegFiles, DamageAfterTheLastRowIsListedAsDjpegReportsIt) {
  const std::string jpeg = Dir.File("whole.jpg"), damaged = Dir.File("damaged.jpg"), err = Dir.File("djpeg.txt");
  for (const char* options : {"", "-progressive", "-grayscale"}) {
    ASSERT_TRUE(Shell(std::string("cjpeg ") + options + " -outfile '" + jpeg + "' '" + Source + "'"));
    const TBytes whole = ToBytes(ReadBytes(jpeg));
    ASSERT_EQ(whole[whole.size() - 2], 0xFF);
    ASSERT_EQ(whole.back(), 0xD9);
    const TLoad intact = Load(jpeg);
    ASSERT_TRUE(intact.Ok);
    const TBytes body(whole.begin(), whole.end() - 2);
    // More bytes than the entropy decoder's bit buffer reads ahead, then the end marker.
    TBytes extraneous = body;
    for (int i = 0; i < 15; ++i) extraneous.push_back(uint8_t(0x11 * (i + 1)));
    extraneous.insert(extraneous.end(), {0xFF, 0xD9});
    for (const auto& [name, bytes] : {std::pair{"bytes before the end marker", extraneous}, {"no end marker", body}}) {
      SCOPED_TRACE(std::string(options) + ": " + name);
      WriteBytes(damaged, bytes);
      std::system(("djpeg -outfile /dev/null '" + damaged + "' 2>'" + err + "'").c_str());
      std::vector<std::string> expected;
      std::istringstream lines(ReadBytes(err));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) expected.push_back("Avertissement du décodeur JPEG : " + line);
      ASSERT_FALSE(expected.empty());
      TKQBitmapJPEGImage reader;
      const TLoad r = Load(reader, damaged);
      ASSERT_TRUE(r.Ok) << r.Error;
      EXPECT_EQ(reader.LoadErrors(), expected);
      EXPECT_TRUE(SamePixels(r.Pixels, intact.Pixels, 61));
    }
  }
}

// ================================================================ progress

TEST_F(JpegFiles, ProgressOpensTwoSectionsStepsOncePerRowAndClosesBoth) {
  for (const char* options : {"-sample 2x2", "-progressive"}) {
    SCOPED_TRACE(options);
    const std::string jpeg = Dir.File("p.jpg");
    ASSERT_TRUE(Shell(std::string("cjpeg ") + options + " -outfile '" + jpeg + "' '" + Source + "'"));
    struct TEvent {
      TKQProgressStage Stage;
      uint8_t Percent;
      bool Redraw;
      TRect Area;
      std::string Text;
    };
    std::vector<TEvent> events;
    TKQBitmapJPEGImage reader;
    reader.SetOnProgress([&](TObject*, TKQProgressStage stage, uint8_t percent, bool redraw, const TRect& area,
                             const std::string& text, bool&) { events.push_back({stage, percent, redraw, area, text}); });
    ASSERT_TRUE(Load(reader, jpeg).Ok);
    // Two sections opened, one step for each of the 45 rows, two sections closed: 49 events. An
    // ASSERT, because the checks below use fixed indexes up to 48.
    ASSERT_EQ(events.size(), 2u + 45u + 2u);
    EXPECT_EQ(events[0].Stage, progressStart);
    EXPECT_EQ(events[0].Percent, 0);
    EXPECT_EQ(events[0].Text, "");
    EXPECT_EQ(events[0].Area.Right, 61);
    EXPECT_EQ(events[0].Area.Bottom, 45);
    EXPECT_EQ(events[1].Stage, progressRun);
    EXPECT_EQ(events[1].Text, "Chargement de l'image");
    // Events 2 to 46 are the rows. The area's top is the number of rows done, from 1 at index 2 to
    // 45 at index 46.
    for (size_t i = 2; i < 47; ++i) {
      EXPECT_EQ(events[i].Stage, progressRun);
      EXPECT_FALSE(events[i].Redraw);
      EXPECT_EQ(events[i].Text, "Chargement de l'image");
      EXPECT_EQ(events[i].Area.Top, int32_t(i - 1)); // one row further each time
      // The first row is compared with the opening of the section, so the percentage may not fall
      // there either.
      EXPECT_GE(events[i].Percent, events[i - 1].Percent);
    }
    EXPECT_EQ(events[47].Stage, progressRun);
    EXPECT_FALSE(events[47].Redraw);
    EXPECT_EQ(events[48].Stage, progressEnd);
    // Only the closing of the outer section asks for a redraw, and it reports 100 percent.
    EXPECT_TRUE(events[48].Redraw);
    EXPECT_EQ(events[48].Percent, 100);
  }
}

TEST_F(JpegFiles, AProgressHandlerThatRaisesStopsTheLoadCleanly) {
  const std::string jpeg = Dir.File("p.jpg");
  ASSERT_TRUE(Shell("cjpeg -progressive -outfile '" + jpeg + "' '" + Source + "'"));
  TKQBitmapJPEGImage reader;
  // Counts events and not only rows: the two openings come first, so the tenth is the eighth row
  // and the exception strikes in the middle of the decoding.
  int rows = 0;
  reader.SetOnProgress([&](TObject*, TKQProgressStage, uint8_t, bool, const TRect&, const std::string&, bool&) {
    if (++rows == 10) throw Exception("stop");
  });
  // The handler's exception arrives with its own message, not wrapped in the texts used for
  // libjpeg's errors.
  EXPECT_EQ(Load(reader, jpeg).Error, "stop");
  // The reader is usable again: nothing of the failed load was kept.
  reader.SetOnProgress(nullptr);
  EXPECT_TRUE(Load(reader, jpeg).Ok);
}

// ================================================================ coefficients in a temporary file

namespace {

// $TMPDIR for one scope, put back when it ends.
class TTempDirGuard {
public:
  explicit TTempDirGuard(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    FHad = old != nullptr;
    if (old) FOld = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TTempDirGuard() {
    if (FHad)
      setenv("TMPDIR", FOld.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  TTempDirGuard(const TTempDirGuard&) = delete;
  TTempDirGuard& operator=(const TTempDirGuard&) = delete;

private:
  bool FHad = false;
  std::string FOld;
};

// A folder nobody can create a file in, whoever runs the tests.
const std::string kNoFolder = "/proc/relumina-no-such-folder";

struct TCoefficientReader {
  jpeg_decompress_struct Info{};
  jpeg_error_mgr Errors{};
  std::jmp_buf Jump;
  TKQJpegCoefficientFile* Store = nullptr;
  char Message[JMSG_LENGTH_MAX] = {};
};
TKQJpegCoefficientFile* StoreOf(j_common_ptr info) { return static_cast<TCoefficientReader*>(info->client_data)->Store; }
[[noreturn]] void LeaveReader(j_common_ptr info) {
  auto& r = *static_cast<TCoefficientReader*>(info->client_data);
  info->err->format_message(info, r.Message);
  std::longjmp(r.Jump, 1);
}

// Every block of every component as jpeg_read_coefficients leaves them, read through the memory
// manager's access method two rows at a time: top to bottom into `down`, bottom to top into `up`
// (each row where it belongs), so that windows move both ways and overlap the rows they held.
void ReadAllBlocks(TCoefficientReader& r, const TBytes& file, TBytes& down, TBytes& up) {
  jpeg_create_decompress(&r.Info);
  jpeg_mem_src(&r.Info, file.data(), (unsigned long)file.size());
  jpeg_read_header(&r.Info, TRUE);
  if (r.Store) r.Store->Install<StoreOf>(reinterpret_cast<j_common_ptr>(&r.Info));
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&r.Info);
  const j_common_ptr common = reinterpret_cast<j_common_ptr>(&r.Info);
  for (int c = 0; c < r.Info.num_components; ++c) {
    const jpeg_component_info& comp = r.Info.comp_info[c];
    const size_t rowBytes = size_t(comp.width_in_blocks) * sizeof(JBLOCK);
    const size_t base = down.size();
    down.resize(base + rowBytes * comp.height_in_blocks);
    up.resize(down.size());
    const auto copyRow = [&](TBytes& to, JDIMENSION row, bool upwards) {
      const JDIMENSION start = upwards && row > 0 ? row - 1 : row;
      const JDIMENSION count = std::min<JDIMENSION>(2, comp.height_in_blocks - start);
      JBLOCKARRAY blocks = r.Info.mem->access_virt_barray(common, arrays[c], start, count, FALSE);
      std::memcpy(to.data() + base + rowBytes * row, blocks[row - start], rowBytes);
    };
    for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) copyRow(down, row, false);
    for (JDIMENSION row = comp.height_in_blocks; row-- > 0;) copyRow(up, row, true);
  }
  jpeg_finish_decompress(&r.Info);
}

struct TCoefficients {
  bool Ok = false;
  std::string Error;
  TBytes Down, Up;
};
// The coefficients with libjpeg's own arrays (no store) or with the store's.
TCoefficients ReadCoefficients(const TBytes& file, TKQJpegCoefficientFile* store) {
  TCoefficients out;
  TCoefficientReader r;
  r.Info.err = jpeg_std_error(&r.Errors);
  r.Errors.error_exit = LeaveReader;
  r.Errors.output_message = [](j_common_ptr) {};
  r.Info.client_data = &r;
  r.Store = store;
  if (setjmp(r.Jump) == 0) {
    ReadAllBlocks(r, file, out.Down, out.Up);
    out.Ok = true;
  } else {
    out.Error = r.Message;
  }
  jpeg_destroy_decompress(&r.Info);
  return out;
}

// Progressive files of other encoders, tall enough for many windows of a few block rows.
const TEncoded kProgressive[] = {
    {"im-420", 97, 203, "convert '{src}' -interlace JPEG -sampling-factor 2x2 '{dst}'", orDjpeg},
    {"im-444", 61, 150, "convert '{src}' -interlace JPEG -sampling-factor 1x1 '{dst}'", orDjpeg},
    {"pil-grey", 45, 301, kPillow + "Image.open('{src}').convert('L').save('{dst}', progressive=True)\"", orDjpeg},
    {"pil-420-optimized", 130, 170,
     kPillow + "Image.open('{src}').save('{dst}', progressive=True, subsampling=2, optimize=True)\"", orDjpeg},
    {"pil-cmyk", 40, 120, kPillow + "Image.open('{src}').convert('CMYK').save('{dst}', progressive=True)\"", orCmyk},
    {"cjpeg-restart", 77, 190, "cjpeg -progressive -restart 2 -outfile '{dst}' '{src}'", orDjpeg},
};

// The case's file, and the same file cut in the middle of its middle scan.
std::vector<std::pair<std::string, TBytes>> ProgressiveFiles(const TTestTempDir& dir) {
  std::vector<std::pair<std::string, TBytes>> files;
  for (const TEncoded& c : kProgressive) {
    const std::string src = dir.File(std::string(c.Name) + ".ppm"), jpeg = dir.File(std::string(c.Name) + ".jpg");
    WriteSourcePPM(src, c.Width, c.Height);
    if (!Shell(Fill(c.Command, src, jpeg))) {
      ADD_FAILURE() << Fill(c.Command, src, jpeg);
      continue;
    }
    const TBytes bytes = ToBytes(ReadBytes(jpeg));
    const auto scans = Scans(bytes);
    const auto [start, end] = scans[scans.size() / 2];
    files.emplace_back(c.Name, bytes);
    files.emplace_back(std::string(c.Name) + " cut", TBytes(bytes.begin(), bytes.begin() + (start + end) / 2));
  }
  return files;
}

} // namespace

TEST_F(JpegFiles, WindowedCoefficientsAreLibjpegsOwnByteForByte) {
  if (!HaveEncoders()) GTEST_SKIP() << "ImageMagick, jpegtran, cjpeg or Pillow is missing";
  for (const auto& [name, bytes] : ProgressiveFiles(Dir)) {
    SCOPED_TRACE(name);
    const TCoefficients want = ReadCoefficients(bytes, nullptr);
    ASSERT_TRUE(want.Ok) << want.Error;
    ASSERT_EQ(want.Up, want.Down);
    // Windows of the fewest rows an access asks for, and of a few rows more.
    for (size_t windowBytes : {size_t(1), size_t(7000)}) {
      SCOPED_TRACE(windowBytes);
      TKQJpegCoefficientFile store(windowBytes);
      const TCoefficients got = ReadCoefficients(bytes, &store);
      ASSERT_TRUE(got.Ok) << got.Error;
      EXPECT_TRUE(got.Down == want.Down);
      EXPECT_TRUE(got.Up == want.Down);
      EXPECT_TRUE(store.FileCreated());
      EXPECT_GT(store.BytesWritten(), 0u);
      EXPECT_GT(store.BytesRead(), 0u);
    }
  }
}

TEST_F(JpegFiles, PicturesFromWindowedCoefficientsAreThoseOfTheArraysInMemory) {
  if (!HaveEncoders()) GTEST_SKIP() << "ImageMagick, jpegtran, cjpeg or Pillow is missing";
  struct TSetting {
    const char* Name;
    bool Smoothing;
    int32_t Shift;
    int32_t FastMode;
  };
  const TSetting settings[] = {{"plain", false, 0, 1}, {"block smoothing", true, 0, 1}, {"half size", false, 1, 1},
                               {"accurate DCT with smoothing", true, 0, 0}};
  const auto files = ProgressiveFiles(Dir);
  const std::string jpeg = Dir.File("p.jpg");
  for (const auto& [name, bytes] : files)
    for (const TSetting& s : settings) {
      SCOPED_TRACE(name + ", " + s.Name);
      WriteBytes(jpeg, bytes);
      const auto load = [&](uint64_t threshold) {
        TKQBitmapJPEGImage reader;
        reader.SetBlockSmoothing(s.Smoothing);
        reader.SetScaleShift(s.Shift);
        reader.SetFastMode(s.FastMode);
        reader.SetCoefficientFileThreshold(threshold);
        reader.SetCoefficientWindowBytes(1);
        TLoad r = Load(reader, jpeg);
        r.Error += ::testing::PrintToString(reader.LoadErrors());
        return r;
      };
      const TLoad inMemory = load(UINT64_MAX);
      ASSERT_TRUE(inMemory.Ok) << inMemory.Error;
      TLoad onFile;
      {
        // The temporary file never shows in its folder.
        const TTestTempDir folder;
        const TTempDirGuard inFolder(folder.Path().string());
        onFile = load(0);
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
      }
      ASSERT_TRUE(onFile.Ok) << onFile.Error;
      EXPECT_EQ(onFile.Error, inMemory.Error); // the same warnings
      EXPECT_TRUE(SamePixels(onFile.Pixels, inMemory.Pixels, inMemory.Width));
      // The file was used: without a folder for it the load fails.
      const TTempDirGuard noFolder(kNoFolder);
      EXPECT_NE(load(0).Error.find("Le fichier temporaire des coefficients JPEG ne peut pas être créé dans " + kNoFolder),
                std::string::npos);
    }
}

// A temporary folder in memory (tmpfs) would hold the file as memory no budget sees: it is passed
// over for one on a disk. A folder that cannot be looked at is taken as given, so that the load
// says what failed there.
TEST(JpegCoefficientFile, AFolderInMemoryIsPassedOver) {
  const auto inMemory = [](const std::string& dir) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  };
  if (!inMemory("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  {
    const TTempDirGuard shm("/dev/shm");
    const std::string folder = KQJpegCoefficientFolder();
    EXPECT_NE(folder, "/dev/shm");
    if (!folder.empty()) {
      EXPECT_FALSE(inMemory(folder)) << folder;
    }
  }
  {
    const TTempDirGuard none(kNoFolder);
    EXPECT_EQ(KQJpegCoefficientFolder(), kNoFolder);
  }
  // A folder on a disk is taken (where the tests' own folder is on one).
  const TTestTempDir disk;
  if (!inMemory(disk.Path().string())) {
    const TTempDirGuard onDisk(disk.Path().string());
    EXPECT_EQ(KQJpegCoefficientFolder(), disk.Path().string());
  }
}

// At the reader's own threshold (64 MiB of coefficients), a large progressive picture passes the
// memory check with its windows and goes to the file; a smaller one keeps libjpeg's arrays and
// needs no temporary folder. Headers with little data: the large one fails before decoding.
TEST(JpegCoefficientFile, TheDefaultThresholdSendsOnlyLargePicturesToTheFile) {
  const CeilingGuard ceiling(256u << 20);
  TTestTempDir dir;
  const auto progressiveHeader = [&](int size, const char* name) {
    TBytes b = BuildJpeg(size, size, 3, TBytes(100000, 0x00));
    b[2 + 2 + 67 + 1] = 0xC2; // the frame header's marker after SOI and DQT
    // A first scan of DC coefficients only (Ss = Se = 0), as a progressive file begins.
    const uint8_t sosMarker[] = {0xFF, 0xDA};
    const auto sos = std::search(b.begin(), b.end(), std::begin(sosMarker), std::end(sosMarker));
    sos[2 + 2 + 1 + 3 * 2 + 1] = 0;
    // Its Huffman table: one code of one bit, for a difference of 0.
    TBytes dht{0xFF, 0xC4, 0, 2 + 1 + 16 + 1, 0x00, 1};
    dht.insert(dht.end(), 15, 0);
    dht.push_back(0);
    b.insert(sos, dht.begin(), dht.end());
    const std::string path = dir.File(name);
    WriteBytes(path, b);
    return path;
  };
  // 7000²: 196 MB of picture, 294 MB of coefficients. 2000²: 24 MB of coefficients.
  const std::string large = progressiveHeader(7000, "large.jpg"), small = progressiveHeader(2000, "small.jpg");
  EXPECT_EQ(TKQBitmapJPEGImage::DefaultCoefficientFileThreshold, uint64_t(64) << 20);

  const uint64_t largePicture = uint64_t(7000) * 7000 * 4, smallPicture = uint64_t(2000) * 2000 * 4;
  const uint64_t largeNeed = ProbeImageFile(large).MemoryNeed, smallNeed = ProbeImageFile(small).MemoryNeed;
  EXPECT_GT(largeNeed, largePicture + 6 * 875 * 128); // the windows: at least 5 rows of MCUs of each
  EXPECT_LT(largeNeed, largePicture + (32u << 20));
  EXPECT_GT(smallNeed, smallPicture + uint64_t(2000) * 2000 * 6);

  const TTempDirGuard noFolder(kNoFolder);
  TKQBitmapJPEGImage reader;
  const TLoad got = Load(reader, large);
  EXPECT_NE(got.Error.find("Le fichier temporaire des coefficients JPEG ne peut pas être créé dans " + kNoFolder +
                           " : " + SystemErrorText(ENOENT)),
            std::string::npos)
      << got.Error;
  EXPECT_EQ(got.Error.rfind("Erreur lors du chargement du fichier : large.jpg", 0), 0u) << got.Error;
  EXPECT_EQ(reader.Width(), 1);
  // Kept in memory, the same coefficients would not fit beside the picture.
  reader.SetCoefficientFileThreshold(UINT64_MAX);
  EXPECT_EQ(Load(reader, large).Error, "Out of Memory");
  // The small one decodes without the folder (its data is zeros: libjpeg warns and fills).
  TKQBitmapJPEGImage smallReader;
  const TLoad smallLoad = Load(smallReader, small);
  EXPECT_TRUE(smallLoad.Ok) << smallLoad.Error;
  EXPECT_EQ(smallLoad.Width, 2000);
}

// A temporary file that cannot grow (a file-size limit, as a full disk) fails the load with the
// system's reason, and the reader loads again afterwards.
TEST_F(JpegFiles, ATemporaryFileThatCannotBeWrittenFailsTheLoad) {
  const std::string jpeg = Dir.File("p.jpg"), tall = Dir.File("tall.ppm");
  WriteSourcePPM(tall, 64, 400);
  ASSERT_TRUE(Shell("cjpeg -progressive -outfile '" + jpeg + "' '" + tall + "'"));
  TKQBitmapJPEGImage reader;
  reader.SetCoefficientFileThreshold(0);
  reader.SetCoefficientWindowBytes(1);
  TLoad got;
  {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    got = Load(reader, jpeg);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
  }
  EXPECT_NE(got.Error.find("Le fichier temporaire des coefficients JPEG (dans "), std::string::npos) << got.Error;
  EXPECT_NE(got.Error.find(") ne peut pas être écrit : " + SystemErrorText(EFBIG)), std::string::npos) << got.Error;
  const TLoad again = Load(reader, jpeg);
  EXPECT_TRUE(again.Ok) << again.Error;
  EXPECT_EQ(again.Height, 400);
}
