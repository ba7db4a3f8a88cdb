#include "FuzzHarness.h"

#include "KQSystem.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

namespace {

// A small file declaring a huge picture is refused instead of taking the machine's memory.
constexpr uint64_t kFuzzAllocationCeiling = 256ull << 20;

void PrepareOnce() {
  static const bool prepared = [] {
    SetGuardedAllocationCeiling(kFuzzAllocationCeiling);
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
