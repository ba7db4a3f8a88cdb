#include "FuzzHarness.h"

#include "KQImageLimits.h"
#include "KQSystem.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace {

// The real rules at a smaller scale, so that each input stays fast under the sanitizers (the real
// limits are tested at their values by the unit tests): no input is skipped for its declared size,
// the pixel limit refuses pictures above 2^18 pixels (2^28 in use) and the bound from the data
// applies from 4096 pixels on (2^24 in use). A 4 KiB input could otherwise make a few million
// pixels (an LZW or run-length stream, a header alone below the data bound) and spend tens of
// milliseconds on them, the harness's time rather than the reader's paths.
constexpr uint64_t kFuzzAllocationCeiling = 256ull << 20;
constexpr uint64_t kFuzzMaxPixels = uint64_t(1) << 18;
constexpr uint64_t kFuzzDataBoundFreePixels = uint64_t(1) << 12;

void PrepareOnce() {
  static const bool prepared = [] {
    SetGuardedAllocationCeiling(kFuzzAllocationCeiling);
    SetMaxPicturePixels(kFuzzMaxPixels);
    SetDataBoundFreePixels(kFuzzDataBoundFreePixels);
    return true;
  }();
  (void)prepared;
}

} // namespace

std::unique_ptr<TKQCustomImageFileIO> FuzzLoad(const TKQImageFileIOClass& readerClass, const uint8_t* data,
                                               size_t size) {
  PrepareOnce();
  std::unique_ptr<TKQCustomImageFileIO> reader = readerClass.Create(0, 0);
  TMemoryStream stream(data, int64_t(size));
  try {
    reader->LoadFromStream(stream);
  } catch (const Exception&) {
    return nullptr;
  }
  if (!reader->FormatAccepted()) return nullptr;
  reader->GetImageInfo();
  return reader;
}
