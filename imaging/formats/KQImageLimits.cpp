/*
 * Holds the pixel limits, turns a count of remaining file bytes into the most pixels a coding
 * could yield, and checks picture requests against both. AllocatePicture goes through a fixed
 * order: size range, PictureRequestRefusal, CheckPictureMemory, the header-only stop, then
 * SetSize, so a refused request never resizes the target. The limits are atomics shared by all
 * loads. Sizes saturate, so an absurd request compares as huge instead of wrapping round to a
 * small one.
 */
#include "KQImageLimits.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KQImageFileIO.h"
#include "KQSystem.h"
#include "platform/Exception.h"
#include "platform/Format.h"

namespace {

const char* const kHowToRaise = "option --max-pixels ou variable RELUMINA_MAX_PIXELS, 0 = sans limite";

// Rounds up without forming a + b - 1, which could wrap: 10 bytes in rows of 4 give 2 + 1 = 3. A
// zero divisor gives the unbounded value.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? kUnboundedData : a / b + (a % b != 0); }

std::atomic<uint64_t> gMaxPixels{kDefaultMaxPicturePixels};
std::atomic<uint64_t> gDataBoundFreePixels{kDataBoundFreePixels};
std::once_flag gEnvironmentRead;

// A set RELUMINA_MAX_PIXELS (decimal digits only) replaces the default once, before the first use.
void ReadEnvironmentOnce() {
  std::call_once(gEnvironmentRead, [] {
    const char* text = std::getenv("RELUMINA_MAX_PIXELS");
    if (!text || !*text) return;
    uint64_t n = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, n);
    // Text that does not parse to its very end, or overflows, leaves the default in place: "12x"
    // stops before `end`. A plain 0 is accepted and turns the limit off.
    if (ec == std::errc() && ptr == end) gMaxPixels.store(n);
  });
}

} // namespace

uint64_t GetMaxPicturePixels() {
  ReadEnvironmentOnce();
  return gMaxPixels.load();
}

void SetMaxPicturePixels(uint64_t n) {
  // The environment no longer applies once a caller has chosen.
  ReadEnvironmentOnce();
  gMaxPixels.store(n);
}

uint64_t GetDataBoundFreePixels() { return gDataBoundFreePixels.load(); }
void SetDataBoundFreePixels(uint64_t n) { gDataBoundFreePixels.store(n); }

namespace KQDataBound {

uint64_t Rows(uint64_t bytes, uint64_t rowBytes, uint64_t width) {
  // Returns before the multiplication, because a zero width would turn the unbounded value into 0,
  // the strictest bound.
  if (rowBytes == 0) return kUnboundedData;
  return KQMulSat(CeilDiv(bytes, rowBytes), width);
}

uint64_t Runs(uint64_t bytes, uint64_t packetBytes, uint64_t pixelsPerPacket) {
  return KQMulSat(CeilDiv(bytes, packetBytes), pixelsPerPacket);
}

// 12 bytes give 12 × 32768 / 12 = 32768 pixels; the added 4096 is one more full code, as the
// division rounds down.
uint64_t Lzw(uint64_t bytes) { return KQMulSat(bytes, 8 * 4096) / 12 + 4096; }

// With 1 byte, rowBytes 300 and width 100, 1032 bytes touch ceil(1032 / 301) = 4 rows, so 400
// pixels.
uint64_t Zlib(uint64_t bytes, uint64_t rowBytes, uint64_t width) {
  return Rows(KQMulSat(bytes, 1032), KQAddSat(rowBytes, 1), width);
}

uint64_t Jpeg(uint64_t bytes) { return KQAddSat(KQMulSat(bytes, 8 * 64), 64); }

} // namespace KQDataBound

std::string PictureRequestRefusal(const TKQPictureRequest& r) {
  const uint64_t pixels = KQMulSat(r.Width, r.Height);
  if (r.NoPixelData) return NoPictureDataRefusal();
  const uint64_t limit = GetMaxPicturePixels();
  // A total equal to the limit passes. The held pixels count too, so many small frames can be
  // refused together.
  if (limit != 0 && KQAddSat(pixels, r.HeldPixels) > limit) {
    if (r.HeldPixels == 0)
      return Format("L'image de %llu × %llu pixels dépasse la limite de %llu pixels (%s)",
                    (unsigned long long)r.Width, (unsigned long long)r.Height, (unsigned long long)limit, kHowToRaise);
    return Format("Les images du fichier dépassent ensemble la limite de %llu pixels (%s)", (unsigned long long)limit,
                  kHowToRaise);
  }
  if (pixels > gDataBoundFreePixels.load() && r.DataPixels < pixels)
    return Format("L'image de %llu × %llu pixels ne peut pas être faite des données du fichier, qui en donnent au "
                  "plus %llu",
                  (unsigned long long)r.Width, (unsigned long long)r.Height, (unsigned long long)r.DataPixels);
  return {};
}

void CheckPictureMemory(const TKQPictureRequest& r) {
  // Pixels of 4 bytes; the sum saturates, and a saturated request is refused as too large.
  const uint64_t bytes = KQAddSat(KQAddSat(KQMulSat(KQMulSat(r.Width, r.Height), 4), r.ExtraBytes), r.HeldBytes);
  CheckGuardedAllocation(bytes);
}

std::string NoPictureDataRefusal() { return "Le fichier ne contient aucune donnée d'image"; }

// ================================================================ the reader's door

void TKQCustomImageFileIO::AllocatePicture(TKQCustomBitmap& target, const TKQPictureRequest& request) {
  // SetSize takes int32_t, so larger values must stop here, before the casts below could change
  // them.
  if (request.Width < 1 || request.Height < 1 || request.Width > uint64_t(INT32_MAX) ||
      request.Height > uint64_t(INT32_MAX))
    throw Exception("Out of Memory");
  const std::string refusal = PictureRequestRefusal(request);
  if (!refusal.empty()) RaiseInvalidImageData(refusal);
  CheckPictureMemory(request);
  StopIfHeaderCheckOnly();
  target.SetSize(int32_t(request.Width), int32_t(request.Height));
}

uint64_t TKQCustomImageFileIO::LoadMemoryNeed(const std::string&, uint64_t fileSize) const {
  // Widened before abs, since the negation of INT32_MIN does not fit in 32 bits. The product is at
  // most 2^62; only the later × 4 can saturate.
  const uint64_t pixels = uint64_t(std::abs(int64_t(ImageDescription().Width()))) *
                          uint64_t(std::abs(int64_t(ImageDescription().Height())));
  return KQAddSat(KQMulSat(pixels, 4), std::min<uint64_t>(fileSize, KQDataFileBufferSize));
}

uint64_t TKQCustomImageFileIO::BytesLeft() const {
  const TKQCustomBufferedStream* s = DataStream();
  if (!s) return 0;
  // A position past the end counts as nothing left instead of wrapping to a huge unsigned number.
  const int64_t left = s->StreamSize() - s->GetPosition();
  return left > 0 ? uint64_t(left) : 0;
}
