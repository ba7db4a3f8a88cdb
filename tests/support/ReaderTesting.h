#pragma once
// Loading a reader straight from bytes in memory, and telling how such a load failed.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"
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
