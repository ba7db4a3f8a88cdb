#pragma once
// What a picture file declares before any pixel is decoded: enough to plan its memory.
#include <cstdint>
#include <string>

struct TKQImageHeader {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitCount = 0;
  int64_t FileSize = 0;
  // What a load of the file holds at its peak, in bytes (the reader's LoadMemoryNeed).
  uint64_t MemoryNeed = 0;
};

// Reads only the header of a picture with the reader its extension selects (the registry's
// choice, as a load makes it). Raises as a load would for a missing file, an unknown extension
// or a header the reader refuses.
TKQImageHeader ProbeImageFile(const std::string& fileName);
