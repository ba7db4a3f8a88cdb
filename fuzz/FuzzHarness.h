#pragma once
// What every reader's fuzz target shares: the allocation ceiling and a load from memory.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "KQImageFileIO.h"

// What a target does with a decoded picture beyond the load (a round trip through the writer, a
// composition) is there to reach that code, not to spend time: pictures above this many pixels
// skip it.
constexpr int64_t kFuzzRoundTripPixels = int64_t(1) << 12;

// Loads `size` bytes through a new reader of `readerClass`, read from a memory stream exactly as
// a file would be. The library's own exceptions are the expected answer to bad input and are
// swallowed; a crash, a sanitizer report, a hang or any other exception is a finding. Returns the
// reader when the file was accepted and decoded, null otherwise.
std::unique_ptr<TKQCustomImageFileIO> FuzzLoad(const TKQImageFileIOClass& readerClass, const uint8_t* data,
                                               size_t size);
