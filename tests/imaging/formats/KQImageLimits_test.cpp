/*
 * Checks the guard that turns a picture down before its pixels are allocated, first as a pure
 * function of declared size and data bound, then through the readers, then through the
 * command-line program. The first tests feed requests straight to PictureRequestRefusal, where an
 * empty string means accepted. The later ones build files of a few bytes with a huge declared
 * size, pass them to a reader through LoadFailureOf and look at the kind and text of the failure.
 * The limit is process-wide state: tests lower or lift it through a scoped guard, and the
 * environment variable needs a child process.
 */
#include "KQImageLimits.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "KQImageFileBMP.h"
#include "KQImageFileGIF.h"
#include "KQImageFileJPEG.h"
#include "KQImageFilePCX.h"
#include "KQImageFilePNG.h"
#include "KQImageFilePPM.h"
#include "KQImageFileTGA.h"
#include "KQImageFileXPM.h"
#include "PNGBuilder.h"
#include "ReaderTesting.h"
#include "TestTempDir.h"
#include "TgaPcxBuilder.h"

using tgapcx_fixture::TPcxBuilder;
using tgapcx_fixture::TTgaBuilder;

namespace {

constexpr uint64_t k16384 = 16384;

// By default dataPixels is unbounded, so a request built from two arguments can only fail on the
// pixel limit.
TKQPictureRequest Request(uint64_t w, uint64_t h, uint64_t dataPixels = kUnboundedData) {
  return TKQPictureRequest{w, h, dataPixels};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(KQImageLimits, TheDefaultTakesA16384SquareAndRefusesOnePixelMore) {
  // An assertion and not an expectation, since every number below assumes the default of 268435456
  // pixels; with another limit in force the rest would fail for the wrong reason.
  ASSERT_EQ(GetMaxPicturePixels(), kDefaultMaxPicturePixels) << "RELUMINA_MAX_PIXELS is set for the tests";
  EXPECT_EQ(PictureRequestRefusal(Request(k16384, k16384)), "");
  // The same product in a single row: the limit is on the area, not on either side.
  EXPECT_EQ(PictureRequestRefusal(Request(k16384 * k16384, 1)), "");
  EXPECT_EQ(PictureRequestRefusal(Request(k16384 * k16384 + 1, 1)),
            "L'image de 268435457 × 1 pixels dépasse la limite de 268435456 pixels (option --max-pixels ou variable "
            "RELUMINA_MAX_PIXELS, 0 = sans limite)");
  // The frames of one file count together.
  TKQPictureRequest frame = Request(100, 100);
  // 268435456 - 10000 already held plus this 100 × 100 frame lands exactly on the limit and
  // passes; one more held pixel tips it over, with the message about the whole file.
  frame.HeldPixels = k16384 * k16384 - 10000;
  EXPECT_EQ(PictureRequestRefusal(frame), "");
  ++frame.HeldPixels;
  EXPECT_EQ(PictureRequestRefusal(frame),
            "Les images du fichier dépassent ensemble la limite de 268435456 pixels (option --max-pixels ou variable "
            "RELUMINA_MAX_PIXELS, 0 = sans limite)");
}

TEST(KQImageLimits, ZeroMeansNoLimitAndTheDataBoundStillHolds) {
  {
    const TPixelLimitGuard none(0);
    EXPECT_EQ(PictureRequestRefusal(Request(65535, 65535)), "");
    // Same size, but only 1000 pixels of data for 65535 × 65535: lifting the limit does not switch
    // off the comparison with the data.
    EXPECT_TRUE(Contains(PictureRequestRefusal(Request(65535, 65535, 1000)), "ne peut pas être faite des données"));
  }
  const TPixelLimitGuard hundred(100);
  EXPECT_TRUE(Contains(PictureRequestRefusal(Request(10, 11)), "dépasse la limite de 100 pixels"));
}

TEST(KQImageLimits, TheDataMustBackOnlyPicturesAbove16Megapixels) {
  // Up to 2^24 pixels a truncated file loads what it holds.
  EXPECT_EQ(PictureRequestRefusal(Request(4096, 4096, 0)), "");
  // 4097 × 4096 is 16781312, one row of 4096 above 2^24, so the data now counts. Exactly enough
  // passes and one pixel less is refused.
  EXPECT_EQ(PictureRequestRefusal(Request(4097, 4096, 4097 * 4096)), "");
  EXPECT_EQ(PictureRequestRefusal(Request(4097, 4096, 4097 * 4096 - 1)),
            "L'image de 4097 × 4096 pixels ne peut pas être faite des données du fichier, qui en donnent au plus "
            "16781311");
  // A file without any pixel data is refused whatever its size.
  TKQPictureRequest none = Request(1, 1);
  none.NoPixelData = true;
  EXPECT_EQ(PictureRequestRefusal(none), NoPictureDataRefusal());
}

TEST(KQImageLimits, CodingBoundsSaturateAndCountWhatACodingCanMake) {
  // raw rows: a started row counts whole
  EXPECT_EQ(KQDataBound::Rows(0, 12, 4), 0u);
  // 13 bytes at 12 per row start two rows, and two rows of 4 pixels give 8.
  EXPECT_EQ(KQDataBound::Rows(13, 12, 4), 8u);
  // run packets
  EXPECT_EQ(KQDataBound::Runs(4, 2, 255), 510u);
  // The fifth byte starts a third packet, so the bound is 3 × 255. Rounding up keeps it an upper
  // bound for truncated files.
  EXPECT_EQ(KQDataBound::Runs(5, 2, 255), 765u);
  // zlib: 1032 bytes out per byte in, one filter byte per row
  EXPECT_EQ(KQDataBound::Zlib(1, 3, 1), 258u);
  // LZW: 4096 pixels per 12-bit code
  EXPECT_EQ(KQDataBound::Lzw(3), 2u * 4096 + 4096);
  // One byte is 8 bits, each counted as a block of 64 pixels, plus one block more.
  EXPECT_EQ(KQDataBound::Jpeg(1), 8u * 64 + 64);
  // The product would overflow 64 bits. Wrapping could give a small bound and refuse a good file,
  // so it has to end at the unbounded value.
  EXPECT_EQ(KQDataBound::Runs(UINT64_MAX, 1, 128), kUnboundedData);
  EXPECT_EQ(KQDataBound::Rows(UINT64_MAX, 1, 2), kUnboundedData);
}

// ---------------------------------------------------------------- tiny files declaring huge pictures

namespace {

TBytes ToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Compression 1 is RLE8 and needs 8 bits per pixel with a palette: two colours of four bytes each,
// hence the 8-byte gap. Any other value here gives a 24-bit picture, for which the six bytes are
// two pixels.
TBytes BmpBomb(uint32_t w, uint32_t h, uint32_t compression) {
  TBmpBuilder b;
  b.Width = int32_t(w);
  b.Height = int32_t(h);
  b.BitsPerPixel = compression == 1 ? 8 : 24;
  b.Compression = compression;
  if (compression == 1) b.ColorsUsed = 2;
  if (compression == 1) b.Gap = TBytes(8, 0);
  b.Pixels = {0, 255, 0, 255, 0, 0};
  return b.Build();
}

// Type 2 is raw true colour, 10 its run-length form and 0 a file without an image. Read as 24-bit
// runs, the eight bytes are two packets, 0xFF standing for 128 repeats of the colour after it.
TBytes TgaBomb(uint32_t w, uint32_t h, uint8_t type) {
  TTgaBuilder b;
  b.ImageType = type;
  b.Width = uint16_t(w);
  b.Height = uint16_t(h);
  b.Pixels = {0xFF, 1, 2, 3, 0xFF, 1, 2, 3};
  return b.Build();
}

TBytes PcxBomb(uint32_t w, uint32_t h) {
  TPcxBuilder b;
  // PCX stores the last column and row, not the size, hence the minus one.
  b.XMax = uint16_t(w - 1);
  b.YMax = uint16_t(h - 1);
  b.Planes = 3;
  b.BytesPerLine = uint16_t(w + (w & 1));
  // A byte with its two top bits set is a run whose length is the low six bits: 0xFF, 7 repeats 7
  // 63 times.
  b.Data = {0xFF, 7, 0xFF, 7};
  return b.Build();
}

TBytes PngBomb(uint32_t w, uint32_t h) {
  using namespace pngtest;
  // The stream is valid but short. At 64 × 64 a row takes 65 bytes with its filter byte, so 1000
  // bytes fill 15 rows and part of the next.
  return ToBytes(Builder().Header(w, h, 8, pctGrey).ImageData(Compress(std::string(1000, '\0'))).End().Bytes());
}

TBytes GifBomb(uint32_t w, uint32_t h) {
  TBytes b = {'G', 'I', 'F', '8', '9', 'a'};
  PutU16(b, w);
  PutU16(b, h);
  for (uint8_t v : {0x80, 0, 0, 0, 0, 0, 255, 255, 255}) b.push_back(v); // two global colours
  b.push_back(0x2C);
  // Image descriptor: left and top are 0, then the width and height, so the frame covers the whole
  // screen.
  for (int i = 0; i < 4; ++i) PutU16(b, i < 2 ? 0 : (i == 2 ? w : h));
  for (uint8_t v : {0, 2, 2, 0x4C, 0x01, 0, 0x3B}) b.push_back(v);
  return b;
}

// A grey baseline JPEG whose one block is coded in a byte.
TBytes JpegBomb(uint32_t w, uint32_t h) {
  // The table segment's length, 0x43 or 67, counts its own two bytes, the table number and the 64
  // entries added next.
  TBytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 1);
  for (uint8_t v : {0xFF, 0xC0, 0x00, 0x0B, 0x08}) b.push_back(v);
  // JPEG stores the height before the width, high byte first.
  b.push_back(uint8_t(h >> 8));
  b.push_back(uint8_t(h));
  b.push_back(uint8_t(w >> 8));
  b.push_back(uint8_t(w));
  for (uint8_t v : {0x01, 0x01, 0x11, 0x00}) b.push_back(v);
  // Two Huffman tables, 0x00 for DC and 0x10 for AC, each with one code of length 1 for symbol 0.
  // Length 0x14 is 2 + 1 + 16 counts + 1 symbol.
  for (uint8_t table : {0x00, 0x10}) {
    for (uint8_t v : {0xFF, 0xC4, 0x00, 0x14}) b.push_back(v);
    b.push_back(table);
    b.push_back(1);
    b.insert(b.end(), 15, 0);
    b.push_back(0);
  }
  for (uint8_t v : {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x00, 0xFF, 0xD9}) b.push_back(v);
  return b;
}

TBytes PgmBomb(uint32_t w, uint32_t h) { return ToBytes("P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n\1\2\3"); }

TBytes XpmBomb(uint32_t w, uint32_t h) {
  return ToBytes("/* XPM */\nstatic char* x[] = {\n\"" + std::to_string(w) + " " + std::to_string(h) +
                 " 1 1\",\n\"a c #FF0000\",\n\"aaaa\"};\n");
}

struct TBomb {
  const char* Name;
  std::function<TLoadFailure(uint32_t, uint32_t)> Load;
};

// Takes a plain function pointer, so the lambdas in the table below must not capture anything.
template <typename TReader>
std::function<TLoadFailure(uint32_t, uint32_t)> Loader(TBytes (*make)(uint32_t, uint32_t)) {
  return [make](uint32_t w, uint32_t h) { return LoadFailureOf<TReader>(make(w, h)); };
}

} // namespace

TEST(KQImageLimits, TinyFilesDeclaringHugePicturesAreRefusedBeforeAllocating) {
  const std::vector<TBomb> bombs = {
      {"BMP", Loader<TKQBitmapBMPImage>([](uint32_t w, uint32_t h) { return BmpBomb(w, h, 0); })},
      {"BMP RLE8", Loader<TKQBitmapBMPImage>([](uint32_t w, uint32_t h) { return BmpBomb(w, h, 1); })},
      {"TGA", Loader<TKQBitmapTGAImage>([](uint32_t w, uint32_t h) { return TgaBomb(w, h, 2); })},
      {"TGA RLE", Loader<TKQBitmapTGAImage>([](uint32_t w, uint32_t h) { return TgaBomb(w, h, 10); })},
      {"PCX", Loader<TKQBitmapPCXImage>(PcxBomb)},
      {"PNG", Loader<TKQBitmapNetworkGraphicImage>(PngBomb)},
      {"GIF", Loader<TKQBitmapGIFImage>(GifBomb)},
      {"JPEG", Loader<TKQBitmapJPEGImage>(JpegBomb)},
      {"PGM", Loader<TKQBitmapPPMImage>(PgmBomb)},
      {"XPM", Loader<TKQBitmapXPMImage>(XpmBomb)},
  };
  for (const TBomb& bomb : bombs) {
    // 16384 squared just fits the default limit, so only the data bound can refuse it; 65535
    // squared is far above the limit.
    for (uint32_t side : {16384u, 65535u}) {
      SCOPED_TRACE(std::string(bomb.Name) + " " + std::to_string(side));
      // libjpeg takes at most 65500.
      const uint32_t size = bomb.Name == std::string("JPEG") ? std::min(side, 65500u) : side;
      const TLoadFailure f = bomb.Load(size, size);
      // Refused by the reader in its own words, never by the allocation ("Out of Memory").
      EXPECT_EQ(f.Kind, "data") << f.Message;
      // Netpbm and XPM refuse a raster the file cannot hold before the door; at 65535 BMP and PCX
      // refuse the header's size themselves.
      if (bomb.Name == std::string("PGM") || bomb.Name == std::string("XPM")) continue;
      if (side == 16384u) {
        EXPECT_TRUE(Contains(f.Message, "ne peut pas être faite des données du fichier")) << f.Message;
      } else if (!Contains(f.Message, "Dimension de l'image Invalides") &&
                 !Contains(f.Message, "Format PCX Invalide")) {
        EXPECT_TRUE(Contains(f.Message, "dépasse la limite de 268435456 pixels")) << f.Message;
      }
    }
    // The same coding at a size the data need not back loads what it holds.
    SCOPED_TRACE(bomb.Name);
    // 4096 pixels are below 2^24, so the data is not compared. This shows that the size caused the
    // refusals above, not a malformed file.
    const TLoadFailure small = bomb.Load(64, 64);
    if (bomb.Name != std::string("PGM") && bomb.Name != std::string("XPM")) {
      EXPECT_EQ(small.Kind, "") << small.Message;
    }
  }
}

TEST(KQImageLimits, FilesWithoutPixelDataAreRefusedWhateverTheirSize) {
  for (uint32_t side : {1u, 16384u}) {
    EXPECT_TRUE(Contains(LoadFailureOf<TKQBitmapTGAImage>(TgaBomb(side, side, 0)).Message, NoPictureDataRefusal()));
    TBmpBuilder b;
    b.Width = int32_t(side);
    b.Height = int32_t(side);
    // Sends the reader to byte 5000 for the pixels.
    b.Offset = 5000;
    EXPECT_TRUE(Contains(LoadFailureOf<TKQBitmapBMPImage>(b.Build()).Message, NoPictureDataRefusal()));
  }
}

#ifdef RELUMINA_CLI
// The environment is read once per process: a child process shows it.
TEST(KQImageLimits, TheEnvironmentSetsTheLimitForEveryCaller) {
  const std::string map = std::string(RELUMINA_SOURCE_DIR) + "/samples/heightmap.bmp";
  TTestTempDir dir;
  const auto info = [&](const std::string& env) {
    const std::string err = dir.File("err.txt");
    const std::string command =
        env + " '" RELUMINA_CLI "' info '" + map + "' >/dev/null 2>'" + err + "' </dev/null";
    // Waits for the child, so the error text is complete when read. A child that did not exit
    // normally gives -1, which matches no expected code.
    const int status = std::system(command.c_str());
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, TTestTempDir::ReadFile(err)};
  };
  const auto [refusedCode, refusedText] = info("RELUMINA_MAX_PIXELS=1000");
  EXPECT_EQ(refusedCode, 1);
  EXPECT_TRUE(Contains(refusedText, "dépasse la limite de 1000 pixels (option --max-pixels ou variable "
                                    "RELUMINA_MAX_PIXELS, 0 = sans limite)"))
      << refusedText;
  // 0 lifts the limit; a value that is not a number leaves the default.
  EXPECT_EQ(info("RELUMINA_MAX_PIXELS=0").first, 0);
  // The sample has over 1000 pixels, as the first run shows, so taking the leading 12 as the limit
  // would refuse it.
  EXPECT_EQ(info("RELUMINA_MAX_PIXELS=12abc").first, 0);
}
#endif
