#include "FuzzHarness.h"

#include "KQImageLimits.h"
#include "KQSystem.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace {

// The real rules at a smaller scale, so that each input stays fast under the sanitizers: no
// input is skipped for its declared size, the pixel limit refuses the largest pictures and the
// bound from the data applies from 64 K pixels on (2^24 in use).
constexpr uint64_t kFuzzAllocationCeiling = 256ull << 20;
constexpr uint64_t kFuzzMaxPixels = uint64_t(1) << 22;
constexpr uint64_t kFuzzDataBoundFreePixels = uint64_t(1) << 16;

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
