/*
 * Turns headerless 16-bit sample files into a grey picture and a 16-bit height plane. As the data
 * carries no dimensions, they come from the layout, or from the byte count when the layout gives
 * none. ValidateFormat has to run before ReadData and LoadMemoryNeed, which use the FWidth and
 * FHeight it stored. Each reader copies the mutex-guarded default layout when it is constructed,
 * so changing the default later does not affect existing readers.
 */
#include "KQImageFileRAW.h"
#include "KQImageLimits.h"

#include <algorithm>
#include <mutex>

#include "kqimagestrconsts.h"
#include "platform/ByteOrder.h"
#include "platform/Format.h"

using namespace kqimagestrconsts;

namespace {

const char* const kEmpty = "Fichier RAW vide";
const char* const kNotSquare =
    "Fichier RAW de %d octets : ce n'est pas une image carrée d'échantillons de 16 bits "
    "(indiquez sa taille, par exemple --raw-size 1024x512)";
const char* const kSizeMismatch = "Fichier RAW de %d octets : une image de %dx%d en 16 bits en demande %d";
const char* const kBadLayout = "Taille d'image RAW invalide : %dx%d";

std::mutex gLayoutMutex;
TKQRAWLayout gDefaultLayout;

// The integer square root of n (n < 2^63), or -1 when n is no perfect square.
int64_t ExactSquareRoot(int64_t n) {
  // Binary search for the largest lo with lo * lo <= n; the upper bound keeps mid * mid within
  // int64_t.
  int64_t lo = 0, hi = 3037000499; // floor(sqrt(2^63 - 1))
  while (lo < hi) {
    // Rounded up so that lo = mid makes progress: with lo = 4 and hi = 5, rounding down would give
    // 4 again and the loop would not end.
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (mid * mid <= n) lo = mid;
    else hi = mid - 1;
  }
  return lo * lo == n ? lo : -1;
}

} // namespace

TKQRAWLayout DefaultRAWLayout() {
  std::lock_guard<std::mutex> lock(gLayoutMutex);
  // The copy is made while the lock is still held, so no half-written layout is returned.
  return gDefaultLayout;
}

void SetDefaultRAWLayout(const TKQRAWLayout& layout) {
  std::lock_guard<std::mutex> lock(gLayoutMutex);
  gDefaultLayout = layout;
}

const TKQImageFileDescriptor& TKQBitmapRAWImage::Descriptor() {
  static const TKQImageFileDescriptor descriptor{
      .Name = "RAW", .Desc = "Heightmap 16 bits", .FileMask = "*.r16; *.raw", .Version = "16",
      .Extensions = {{"r16", "RAW 16-bit heightmap"}, {"raw", "RAW 16-bit heightmap"}}};
  return descriptor;
}

TKQBitmapRAWImage::~TKQBitmapRAWImage() = default;

std::string TKQBitmapRAWImage::GetImageInfo() {
  return Format("Échantillons de 16 bits, %s", FLayout.BigEndian ? "gros-boutiste" : "petit-boutiste");
}

bool TKQBitmapRAWImage::ValidateFormat() { return ReadImageProperties(); }

bool TKQBitmapRAWImage::ReadImageProperties() {
  const int64_t bytes = int64_t(BytesLeft());
  if (bytes == 0) RaiseInvalidImageData(kEmpty);
  // One non-zero dimension is enough to count as a given layout, so 1024x0 is refused instead of
  // being read as square.
  if (FLayout.Width != 0 || FLayout.Height != 0) {
    if (FLayout.Width < 1 || FLayout.Height < 1) RaiseInvalidImageData(Format(kBadLayout, FLayout.Width, FLayout.Height));
    const int64_t wanted = int64_t(FLayout.Width) * FLayout.Height * 2; // below 2^63
    if (bytes != wanted) RaiseInvalidImageData(Format(kSizeMismatch, bytes, FLayout.Width, FLayout.Height, wanted));
    FWidth = FLayout.Width;
    FHeight = FLayout.Height;
  } else {
    // An odd byte count cannot be whole samples. For example, 131072 bytes are 65536 samples,
    // which gives a side of 256.
    const int64_t side = bytes % 2 == 0 ? ExactSquareRoot(bytes / 2) : -1;
    if (side < 1 || side > INT32_MAX) RaiseInvalidImageData(Format(kNotSquare, bytes));
    FWidth = FHeight = int32_t(side);
  }
  ImageDescription().Init(FWidth, FHeight, 16);
  return true;
}

void TKQBitmapRAWImage::ReadData() {
  TKQCustomBufferedStream& s = *DataStream();
  const uint64_t pixels = uint64_t(FWidth) * uint64_t(FHeight);
  // Pixels and heights together, before either is allocated; two bytes a sample.
  AllocatePicture(FWidth, FHeight, BytesLeft() / 2, pixels * sizeof(uint16_t));
  AllocateHeights16();
  ResetProgress(FWidth, FHeight);
  OpenProgressSection(0, "");
  OpenProgressSection(100, rsloadingbitmapdata());
  const float step = float(100.0 / double(FHeight));

  const int64_t rowBytes = int64_t(FWidth) * 2;
  KQBuffer<uint8_t> row = KQAllocBuffer<uint8_t>(uint64_t(rowBytes));
  const bool bigEndian = FLayout.BigEndian;
  for (int32_t y = 0; y < FHeight; ++y) {
    // ValidateFormat matched the size, but the file may have shrunk since.
    if (s.Read(row.get(), rowBytes) < rowBytes) RaiseInvalidImageData("Fin prématurée des données de l'image");
    const uint8_t* p = row.get();
    uint16_t* heights = HeightScanLine(y);
    TKQColor* dst = GetScanLine(y);
    for (int32_t x = 0; x < FWidth; ++x, p += 2) {
      const uint32_t h = bigEndian ? LoadBE16(p) : LoadLE16(p);
      heights[x] = uint16_t(h);
      // Adding 128, half of 257 rounded down, makes the integer division round to nearest: 128
      // gives 0, 129 gives 1 and 65535 gives 255.
      const uint8_t g = uint8_t((h + 128) / 257);
      dst[x] = TKQColor{g, g, g, 255};
    }
    StepProgress(step, 0, 1, false);
  }
  CloseProgressSection(false);
  CloseProgressSection(true);
}

uint64_t TKQBitmapRAWImage::LoadMemoryNeed(const std::string& fileName, uint64_t fileSize) const {
  // Both dimensions are 0 until ReadImageProperties sets them, so an earlier call adds nothing for
  // the heights.
  return KQAddSat(TKQCustomImageFileIO::LoadMemoryNeed(fileName, fileSize),
                  KQMulSat(uint64_t(FWidth) * uint64_t(FHeight), sizeof(uint16_t)));
}
