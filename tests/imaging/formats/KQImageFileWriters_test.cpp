// The PNG and Netpbm writers and the save dispatch: what each kind of picture becomes, and what
// Pillow, ImageMagick and our own readers read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "KQBitmap.h"
#include "KQImageFileIO.h"
#include "KQImageFilePNG.h"
#include "KQImageFilePNGWriter.h"
#include "KQImageFilePPMWriter.h"
#include "KQParallel.h"
#include "TestTempDir.h"
#include "platform/ByteOrder.h"
#include "platform/Streams.h"

namespace {

// State of the generator behind every noisy sample, shared by all the tests in this process.
// Running a subset or reordering tests changes the pictures, so expectations must be taken from
// the bitmap just built, never from fixed noise values.
uint32_t gSeed = 2024;
uint8_t Noise() {
  gSeed = gSeed * 1664525u + 1013904223u;
  // The top byte is used because the low bits of a power-of-two congruential generator repeat with
  // very short periods.
  return uint8_t(gSeed >> 24);
}

enum TPictureKind { kGrey, kColour, kTranslucent, kHeights };

// A 53 × 37 picture of the kind: smooth areas (which the filters like) and noise.
std::unique_ptr<TKQBitmap> Picture(TPictureKind kind) {
  auto picture = std::make_unique<TKQBitmap>(53, 37);
  TKQBitmap& b = *picture;
  // The height plane must exist before HeightScanLine is written to in the loop.
  if (kind == kHeights) b.AllocateHeights16();
  for (int32_t y = 0; y < 37; ++y)
    for (int32_t x = 0; x < 53; ++x) {
      // The cast wraps on purpose: x = 25, y = 36 gives 261, stored as 5.
      const uint8_t v = x < 26 ? uint8_t(x * 9 + y) : Noise();
      switch (kind) {
      case kGrey: b.SetPixel(x, y, TKQColor::Create(v, v, v)); break;
      // v ^ 0x55 always differs from v, so no pixel of this kind is grey.
      case kColour: b.SetPixel(x, y, TKQColor::Create(v, uint8_t(v ^ 0x55), uint8_t(y * 7))); break;
      // Alpha runs from 0 in column 0 to 255 in column 51, then wraps to 4 in column 52. Fully
      // transparent pixels still carry colour, and the byte comparisons below require that colour
      // to survive.
      case kTranslucent: b.SetPixel(x, y, TKQColor::Create(v, uint8_t(255 - v), 9, uint8_t(x * 5))); break;
      case kHeights: {
        // The ramp peaks at 25 × 2500 + 36 × 3 = 62608, so it does not wrap. The two Noise calls
        // may run in either order; that is harmless because the tests compare with the stored
        // value.
        const uint16_t h = uint16_t(x < 26 ? x * 2500 + y * 3 : Noise() << 8 | Noise());
        // Rounds to the nearest 8-bit level, as 65535 = 255 × 257: 2500 becomes 2628 / 257 = 10,
        // where truncation would give 9. The sum is done in int, so 65535 + 128 does not overflow.
        const uint8_t g = uint8_t((h + 128) / 257);
        b.SetPixel(x, y, TKQColor::Create(g, g, g));
        b.HeightScanLine(y)[x] = h;
        break;
      }
      }
    }
  return picture;
}

// Goes through the same dispatch by extension as a normal save, so the bytes are those of a
// complete file.
std::string PngBytes(TKQCustomBitmap& b, const TKQImageWriteOptions& o = {}) {
  TMemoryStream s;
  SaveImageToStream(b, s, "png", o);
  return s.AsString();
}

TEST(PNGWriter, SmallestKindThatKeepsEveryPixel) {
  struct TCase {
    TPictureKind Kind;
    bool Heights16;
    uint8_t ColorType, Depth;
  };
  // The last two cases separate the option from the picture: without Heights16 a height plane is
  // dropped and the grey pixels go out in 8 bits, while with it even a colour picture that has no
  // height plane becomes 16-bit grey.
  const TCase cases[] = {{kGrey, false, pctGrey, 8},   {kColour, false, pctRGB, 8}, {kTranslucent, false, pctRGBA, 8},
                         {kHeights, true, pctGrey, 16}, {kHeights, false, pctGrey, 8}, {kColour, true, pctGrey, 16}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Kind));
    TKQImageWriteOptions o;
    o.Heights16 = c.Heights16;
    const std::string png = PngBytes(*Picture(c.Kind), o);
    ASSERT_EQ(png.compare(0, 8, std::string(KQPNGSignature.begin(), KQPNGSignature.end())), 0);
    // The IHDR fields start at byte 16: 8 of signature, 4 of chunk length, 4 of chunk type.
    const TKQPNGHeader h = KQPNGParseHeader(reinterpret_cast<const uint8_t*>(png.data()) + 16);
    EXPECT_EQ(h.Width, 53u);
    EXPECT_EQ(h.Height, 37u);
    EXPECT_EQ(h.ColorType, c.ColorType);
    EXPECT_EQ(h.BitDepth, c.Depth);
    EXPECT_EQ(h.InterlaceMethod, 0);
    // The closing chunk is 12 bytes: a zero length, the type and its CRC. The explicit count is
    // needed because the literal starts with NUL bytes, and it also proves that nothing follows
    // the chunk.
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  }
  // A single pixel that is not grey, or not opaque, decides.
  std::unique_ptr<TKQBitmap> grey = Picture(kGrey);
  TKQBitmap& b = *grey;
  // The bottom right pixel is changed, so a scan that stops early would still answer grey.
  b.SetPixel(52, 36, TKQColor::Create(1, 1, 2));
  EXPECT_EQ(KQPNGWriteKindOf(b, false), pwkRGB8);
  // Alpha 254 is the smallest step away from opaque, and it must outrank the coloured pixel set
  // just before.
  b.SetPixel(0, 0, TKQColor::Create(1, 1, 1, 254));
  EXPECT_EQ(KQPNGWriteKindOf(b, false), pwkRGBA8);
}

TEST(PNGWriter, OurReaderGetsThePicturesBackAtEveryLevel) {
  TTestTempDir dir;
  for (TPictureKind kind : {kGrey, kColour, kTranslucent, kHeights})
    for (int level = 0; level <= 9; level += 3) {
      SCOPED_TRACE(std::to_string(kind) + " level " + std::to_string(level));
      const std::unique_ptr<TKQBitmap> picture = Picture(kind);
      TKQBitmap& b = *picture;
      TKQImageWriteOptions o;
      o.CompressionLevel = level;
      o.Heights16 = kind == kHeights;
      const std::string name = dir.File("p.png");
      SaveImageFile(b, name, o);
      TKQBitmap back;
      back.LoadFromFile(name);
      EXPECT_EQ(back.LoadErrorCount(), 0);
      ASSERT_EQ(back.Width(), 53);
      // Compares all the pixel bytes, alpha included, so a colour lost under alpha 0 would fail
      // here.
      ASSERT_EQ(0, std::memcmp(back.Pixels(), b.Pixels(), size_t(b.Size())));
      ASSERT_EQ(back.HasHeights16(), kind == kHeights);
      // The kind is tested in the loop condition, so the height rows, two bytes per sample, are
      // touched only when there is a height plane.
      for (int32_t y = 0; kind == kHeights && y < 37; ++y)
        ASSERT_EQ(0, std::memcmp(back.HeightScanLine(y), b.HeightScanLine(y), 53 * 2));
    }
}

TEST(PNGWriter, RowsOfEveryWidthAroundTheSixteenByteSteps) {
  // The filters take sixteen bytes at a time after the first pixel: rows shorter than one step,
  // exactly one, and one byte more, for each pixel size, filled with noise so that every filter wins somewhere.
  for (int32_t w : {1, 2, 4, 5, 6, 15, 16, 17, 33, 100})
    for (TPictureKind kind : {kGrey, kColour, kTranslucent, kHeights}) {
      TKQBitmap b(w, 9);
      if (kind == kHeights) b.AllocateHeights16();
      for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t v = (x + y) % 3 ? Noise() : uint8_t(x * 3 + y * 5);
          b.SetPixel(x, y, kind == kGrey || kind == kHeights ? TKQColor::Create(v, v, v)
                                                              : TKQColor::Create(v, Noise(), uint8_t(y), kind == kTranslucent ? Noise() : 255));
          if (kind == kHeights) b.HeightScanLine(y)[x] = uint16_t(v << 8 | Noise());
        }
      TKQImageWriteOptions o;
      o.Heights16 = kind == kHeights;
      TMemoryStream file;
      SaveImageToStream(b, file, "png", o);
      // Saving leaves the stream at its end, so it must be rewound before it is read.
      file.Seek(0, soBeginning);
      TKQBitmapNetworkGraphicImage back;
      back.LoadFromStream(file);
      ASSERT_EQ(back.Width(), w);
      EXPECT_EQ(back.LoadErrorCount(), 0);
      for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < w; ++x) {
          // Only the heights are compared for this kind. The high byte is v but the low byte is
          // noise, so rounding may land one level away: v = 10 with low byte 200 is 2760, which
          // reads back as 11.
          if (kind == kHeights) {
            ASSERT_EQ(back.HeightScanLine(y)[x], b.HeightScanLine(y)[x]) << w << " " << x << "," << y;
          } else {
            ASSERT_EQ(back.GetPixel(x, y), b.GetPixel(x, y)) << w << " kind " << kind << " " << x << "," << y;
          }
        }
    }
}

// Pillow's samples (one line per pixel) and ImageMagick's 16-bit RGBA decode of a file.
std::vector<std::vector<int>> PillowSamples(const std::string& file, std::string& mode) {
  std::istringstream in(CaptureOutput(std::string("/usr/bin/python3 ") + RELUMINA_SOURCE_DIR +
                                      "/tests/imaging/formats/pil_readback.py " + ShellQuote(file)));
  std::getline(in, mode);
  std::vector<std::vector<int>> pixels;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<int> p;
    for (int v; l >> v;) p.push_back(v);
    pixels.push_back(p);
  }
  return pixels;
}

// Returns four samples per pixel in RGBA order, whatever the file's own layout. The byte order
// asked of convert has to match LoadBE16.
std::vector<uint16_t> MagickRGBA16(const std::string& file) {
  const std::string raw = CaptureOutput("convert " + ShellQuote(file) + " -depth 16 -endian MSB rgba:-");
  std::vector<uint16_t> v(raw.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = LoadBE16(reinterpret_cast<const uint8_t*>(raw.data()) + 2 * i);
  return v;
}

class WritersInterop : public ::testing::Test {
protected:
  // A skip in SetUp returns at once and keeps the test body from running, so the body can rely on
  // both tools.
  void SetUp() override {
    if (!ToolWorks("convert -version")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    if (!ToolWorks("/usr/bin/python3 -c 'import PIL'")) GTEST_SKIP() << "Pillow (/usr/bin/python3) is missing";
  }
  TTestTempDir FDir;
};

TEST_F(WritersInterop, PillowAndImageMagickReadWhatTheWritersWrite) {
  struct TCase {
    const char* Name;
    const char* Ext;
    TPictureKind Kind;
    bool Heights16;
    const char* PillowMode;
  };
  const TCase cases[] = {
      {"png grey", "png", kGrey, false, "L"},           {"png rgb", "png", kColour, false, "RGB"},
      {"png rgba", "png", kTranslucent, false, "RGBA"}, {"png heights", "png", kHeights, true, "I"},
      {"pgm grey", "pgm", kGrey, false, "L"},           {"pgm heights", "pgm", kHeights, true, "I"},
      {"ppm rgb", "ppm", kColour, false, "RGB"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::unique_ptr<TKQBitmap> picture = Picture(c.Kind);
      TKQBitmap& b = *picture;
    const std::string file = FDir.File(std::string("w.") + c.Ext);
    TKQImageWriteOptions o;
    o.Heights16 = c.Heights16;
    SaveImageFile(b, file, o);

    std::string mode;
    const auto pil = PillowSamples(file, mode);
    // Pillow may open 16-bit grey as "I" or as "I;16"; both carry the full values, so either
    // passes for the height cases only.
    EXPECT_TRUE(mode == c.PillowMode || (c.Heights16 && mode == "I;16")) << mode;
    const std::vector<uint16_t> im = MagickRGBA16(file);
    ASSERT_EQ(pil.size(), 53u * 37u);
    ASSERT_EQ(im.size(), 53u * 37u * 4u);
    for (int32_t i = 0; i < 53 * 37; ++i) {
      const int32_t x = i % 53, y = i / 53;
      const TKQColor p = b.GetPixel(x, y);
      const uint16_t* m = &im[size_t(i) * 4];
      if (c.Heights16) {
        const uint16_t h = b.HeightScanLine(y)[x];
        ASSERT_EQ(pil[size_t(i)], std::vector<int>{h}) << x << "," << y;
        // The height is compared unscaled with the first of the four samples, the red one.
        ASSERT_EQ(m[0], h) << x << "," << y;
        continue;
      }
      // The vector has as many entries as the mode has channels, so the comparison also catches a
      // missing or extra channel.
      const std::vector<int> want = c.Kind == kGrey          ? std::vector<int>{p.Red}
                                    : c.Kind == kTranslucent ? std::vector<int>{p.Red, p.Green, p.Blue, p.Alpha}
                                                             : std::vector<int>{p.Red, p.Green, p.Blue};
      ASSERT_EQ(pil[size_t(i)], want) << x << "," << y;
      // An 8-bit sample widens to 16 bits by repeating its byte, which is a product with 257: 0xAB
      // becomes 0xABAB and 255 becomes 65535. Files without alpha must decode as opaque, 65535.
      ASSERT_EQ(m[0], p.Red * 257) << x << "," << y;
      ASSERT_EQ(m[1], p.Green * 257) << x << "," << y;
      ASSERT_EQ(m[2], p.Blue * 257) << x << "," << y;
      ASSERT_EQ(m[3], c.Kind == kTranslucent ? p.Alpha * 257 : 65535) << x << "," << y;
    }
  }
}

// Pictures of 4 Mi pixels and more are deflated in bands on the spare threads; the file must be
// one whole zlib stream (Adler-32 included), the same bytes on any number of threads.
class PNGWriterBands : public ::testing::Test {
protected:
  // The spare thread count outlives a test, so it is reset even when an assertion or an exception
  // leaves the body early.
  void TearDown() override { KQSetSpareThreads(0); }
  // Sets the thread count for this one save and puts it back to 0, so that building and comparing
  // pictures never depends on it.
  std::string Write(TKQCustomBitmap& b, unsigned spare, int level) {
    KQSetSpareThreads(spare);
    TKQImageWriteOptions o;
    o.CompressionLevel = level;
    const std::string bytes = PngBytes(b, o);
    KQSetSpareThreads(0);
    return bytes;
  }
  TTestTempDir FDir;
};

TEST_F(PNGWriterBands, SameBytesOnAnyThreadCountAndEveryDecoderAgrees) {
  struct TCase {
    const char* Name;
    int32_t Width, Height;
    bool Colour;
    int Level;
  };
  // 2048 rows of 2 KiB (many rows a band, the dictionary spanning rows); rows of 1.2 MB (one row a
  // band, wider than the window); a 4 Mi-pixel picture whose last band is short.
  const TCase cases[] = {{"grey 2048²", 2048, 2048, false, 6},
                         {"rgb 400000 × 11", 400000, 11, true, 1},
                         {"rgb 1365 × 3073", 1365, 3073, true, 6}};
  // Every case is checked by our own reader even without Pillow; the skip comes after them.
  const bool pillow = ToolWorks("/usr/bin/python3 -c 'import PIL'");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKQBitmap b(c.Width, c.Height);
    for (int32_t y = 0; y < c.Height; ++y) {
      TKQColor* row = b.GetScanLine(y);
      for (int32_t x = 0; x < c.Width; ++x) {
        // plateaus and slopes like a lightmap's, some noise for the colour cases
        const uint8_t v = uint8_t(((x / 37 + y / 23) % 3) * 60 + (x % 300 < 150 ? 0 : (x + y) & 31));
        row[x] = c.Colour ? TKQColor::Create(v, uint8_t(v + (Noise() & 3)), uint8_t(y)) : TKQColor::Create(v, v, v);
      }
    }
    // The file written with no spare threads is the reference for the runs with 7 and 2.
    const std::string one = Write(b, 0, c.Level);
    const std::string many = Write(b, 7, c.Level);
    ASSERT_EQ(one.size(), many.size());
    // ASSERT_TRUE rather than ASSERT_EQ, which would print both files on a mismatch.
    ASSERT_TRUE(one == many);
    ASSERT_TRUE(one == Write(b, 2, c.Level));

    TMemoryStream file;
    file.Write(one.data(), int64_t(one.size()));
    file.Seek(0, soBeginning);
    TKQBitmapNetworkGraphicImage back;
    KQSetSpareThreads(7); // the reader's large-picture path too
    back.LoadFromStream(file);
    KQSetSpareThreads(0);
    EXPECT_EQ(back.LoadErrorCount(), 0);
    ASSERT_EQ(back.Width(), c.Width);
    ASSERT_EQ(back.Height(), c.Height);
    ASSERT_EQ(0, std::memcmp(back.Pixels(), b.Pixels(), size_t(b.Size())));

    if (!pillow) continue;
    // Python's zlib checks the stream's end and Adler-32, Pillow decodes the pixels
    const std::string name = FDir.File("band.png");
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(one.data(), 1, one.size(), f), one.size());
    // Closing flushes the buffered bytes, so it has to come before Python opens the file.
    std::fclose(f);
    const std::string raw = CaptureOutput(std::string("/usr/bin/python3 ") + RELUMINA_SOURCE_DIR +
                                          "/tests/imaging/formats/pil_zlib_readback.py " + ShellQuote(name));
    // The script gives three bytes per pixel for the grey case too. A failed run gives the wrong
    // size and stops here, before the loop indexes into raw.
    ASSERT_EQ(raw.size(), size_t(c.Width) * size_t(c.Height) * 3);
    for (int32_t y = 0; y < c.Height; ++y) {
      const TKQColor* row = b.GetScanLine(y);
      for (int32_t x = 0; x < c.Width; ++x) {
        const uint8_t* m = reinterpret_cast<const uint8_t*>(raw.data()) + (size_t(y) * size_t(c.Width) + size_t(x)) * 3;
        ASSERT_TRUE(m[0] == row[x].Red && m[1] == row[x].Green && m[2] == row[x].Blue) << x << "," << y;
      }
    }
  }
  // Skipping does not hide an earlier failure: a test with a failed check is still reported as
  // failed.
  if (!pillow) GTEST_SKIP() << "Pillow (/usr/bin/python3) is missing: the files were not read by Pillow";
}

TEST(NetpbmWriter, HeadersSamplesAndGreyOfColour) {
  TKQBitmap b(2, 1);
  b.SetPixel(0, 0, TKQColor::Create(255, 0, 0, 7)); // alpha is not kept
  b.SetPixel(1, 0, TKQColor::Create(10, 200, 30));
  TMemoryStream ppm, pgm, pgm16;
  SaveImageToStream(b, ppm, "ppm");
  SaveImageToStream(b, pgm, "pgm");
  TKQImageWriteOptions o;
  o.Heights16 = true;
  SaveImageToStream(b, pgm16, "pgm", o);
  // The counts include the NUL samples, at which a plain literal would be cut: 11 bytes of header
  // and 6 of samples.
  EXPECT_EQ(ppm.AsString(), std::string("P6\n2 1\n255\n\xFF\0\0\x0A\xC8\x1E", 17));
  // round(0.299 × 255) = 76; round(2.99 + 117.4 + 3.42) = 124
  EXPECT_EQ(pgm.AsString(), std::string("P5\n2 1\n255\n\x4C\x7C", 13));
  // without a height plane the heights are Red × 257
  EXPECT_EQ(pgm16.AsString(), std::string("P5\n2 1\n65535\n\xFF\xFF\x0A\x0A", 17));
}

TEST(ImageFileWriters, TableAndRefusalsBeforeTheFileIsTouched) {
  EXPECT_EQ(GetImageFileFormats().WritableExtensions(),
            (std::vector<std::string>{"bmp", "dib", "rle", "png", "pgm", "ppm", "tif", "tiff"}));
  TTestTempDir dir;
  const std::unique_ptr<TKQBitmap> picture = Picture(kHeights);
      TKQBitmap& b = *picture;
  TKQImageWriteOptions heights;
  heights.Heights16 = true;
  TKQImageWriteOptions badLevel;
  badLevel.CompressionLevel = 10;
  struct TCase {
    const char* File;
    TKQImageWriteOptions Options;
    const char* Message;
  };
  // Covers three kinds of refusal: an option the format cannot honour, a level out of range, and
  // an extension that cannot be written. GIF and R16 are known but not writable, while WEBP gets
  // the message for an unknown format, whose trailing blank is part of the text.
  const TCase cases[] = {
      {"keep.bmp", heights, "Format de fichier BMP : les hauteurs sur 16 bits ne peuvent pas y être enregistrées"},
      {"keep.ppm", heights, "Format de fichier PPM : les hauteurs sur 16 bits ne peuvent pas y être enregistrées"},
      {"keep.png", badLevel, "Niveau de compression invalide : 10 (0 à 9)"},
      {"keep.gif", {}, "Format de fichier GIF non supporté en écriture"},
      {"keep.r16", {}, "Format de fichier R16 non supporté en écriture"},
      {"keep.webp", {}, "Format de fichier WEBP non supporté "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string name = dir.File(c.File);
    // The target already exists with known content, so opening it for writing before the checks
    // would show up as a truncated file.
    TTestTempDir::WriteFile(name, "precious");
    try {
      SaveImageFile(b, name, c.Options);
      ADD_FAILURE() << "saved";
    } catch (const EKQInvalidImageFormatException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
    EXPECT_EQ(TTestTempDir::ReadFile(name), "precious");
  }
  // The bitmap's own save picks the writer by extension too.
  std::unique_ptr<TKQBitmap> colourPicture = Picture(kColour);
  TKQBitmap& colour = *colourPicture;
  // The upper-case extension must find the same writer as "png".
  colour.SaveToFile(dir.File("c.PNG"));
  // Starts at byte 1 because the signature's first byte, 0x89, is not a letter.
  EXPECT_EQ(TTestTempDir::ReadFile(dir.File("c.PNG")).substr(1, 3), "PNG");
  colour.SaveToFile(dir.File("c.ppm"));
  EXPECT_EQ(TTestTempDir::ReadFile(dir.File("c.ppm")).substr(0, 2), "P6");
}

TEST(ImageFileWriters, SixteenBitHeightsSurviveRawToPngAndPgm) {
  TTestTempDir dir;
  std::string raw;
  std::vector<uint16_t> h;
  for (int i = 0; i < 64 * 64; ++i) {
    // Values rise strictly up to 4095 × 16 = 65520, so none wraps or repeats and a misplaced
    // sample is noticed. The i % 7 term varies the low bits.
    h.push_back(uint16_t(i * 16 + i % 7));
    // Low byte first, the order the raw reader is expected to use.
    raw += {char(h.back() & 0xFF), char(h.back() >> 8)};
  }
  TTestTempDir::WriteFile(dir.File("m.r16"), raw);
  TKQBitmap map;
  // The file is 8192 bytes of bare samples with no header, so the 64 × 64 shape has to come from
  // the reader.
  map.LoadFromFile(dir.File("m.r16"));
  TKQImageWriteOptions o;
  o.Heights16 = true;
  for (const char* ext : {"png", "pgm"}) {
    const std::string out = dir.File(std::string("m.") + ext);
    SaveImageFile(map, out, o);
    TKQBitmap back;
    back.LoadFromFile(out);
    ASSERT_TRUE(back.HasHeights16()) << ext;
    for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(back.HeightScanLine(i / 64)[i % 64], h[size_t(i)]) << ext << " " << i;
    // The 16-bit PNG reader rounds to 8 bits as the RAW reader does (the Netpbm reader truncates).
    if (std::string(ext) == "png") {
      // Sample 156 is 2498: rounding gives 2626 / 257 = 10 and truncation 9, so the same check on
      // the PGM copy would fail although its heights are exact.
      EXPECT_EQ(0, std::memcmp(back.Pixels(), map.Pixels(), size_t(map.Size())));
    }
  }
}

} // namespace
