#pragma once
// Loading a reader straight from bytes in memory, and telling how such a load failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"
#include "KQImageLimits.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

// A new reader of type TReader loaded from the bytes (a std::string or a byte vector).
template <typename TReader, typename TData>
std::unique_ptr<TReader> LoadReaderFromBytes(const TData& bytes) {
  auto reader = std::make_unique<TReader>();
  TMemoryStream stream(bytes.data(), int64_t(bytes.size()));
  reader->LoadFromStream(stream);
  return reader;
}

// How a load failed: Kind is "data", "header", "general" (the platform's exception) or "" when it
// loaded.
struct TLoadFailure {
  std::string Kind;
  std::string Message;
};

template <typename TReader, typename TData>
TLoadFailure LoadFailureOf(const TData& bytes) {
  try {
    LoadReaderFromBytes<TReader>(bytes);
  } catch (const EInvalidImageData& e) {
    return {"data", e.Message()};
  } catch (const EInvalidImageHeader& e) {
    return {"header", e.Message()};
  } catch (const Exception& e) {
    return {"general", e.Message()};
  }
  return {"", ""};
}

// `load` must throw: a message holding `refusal`, or, when `refusal` is empty, the guarded
// allocation's "Out of Memory".
template <typename TLoad>
void ExpectRefusedOrOutOfMemory(TLoad&& load, const char* refusal) {
  try {
    load();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    if (*refusal)
      EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
    else
      EXPECT_STREQ(e.what(), "Out of Memory");
  }
}

// Sets the pixel limit for one scope and puts the previous one back when the scope ends, also when
// an assertion returns early or an exception leaves it (a limit left behind fails later tests).
class TPixelLimitGuard {
public:
  explicit TPixelLimitGuard(uint64_t pixels) : FOld(GetMaxPicturePixels()) { SetMaxPicturePixels(pixels); }
  ~TPixelLimitGuard() { SetMaxPicturePixels(FOld); }
  TPixelLimitGuard(const TPixelLimitGuard&) = delete;
  TPixelLimitGuard& operator=(const TPixelLimitGuard&) = delete;

private:
  uint64_t FOld;
};
