/*
 * Expands PCX run-length bytes from the bitmap's stream into the caller's buffer; nothing but the
 * stream position carries over between calls.
 */
#include "KQBitmapCompression.h"

#include <algorithm>
#include <cstring>

#include "KQStreamClasses.h"

int64_t TKQDataEncoderRLE_PCX::Decode(uint8_t* buffer, int64_t count) {
  TKQCustomBufferedStream& s = *Bitmap().DataStream();
  // Counted once, so that the loop needs no end-of-data test of the stream per byte.
  int64_t left = std::max<int64_t>(s.StreamSize() - s.GetPosition(), 0);
  int64_t done = 0;
  while (done < count && left > 0) {
    const uint8_t b = s.ReadByte();
    --left;
    if ((b & 0xC0) != 0xC0) {
      buffer[done++] = b;
      continue;
    }
    if (left == 0) break;
    const uint8_t value = s.ReadByte();
    --left;
    // Byte 0xC5 asks for 5 copies; with room for 3, n is 3 and a later call does not get the other
    // 2.
    const int64_t n = std::min<int64_t>(b & 63, count - done);
    std::memset(buffer + done, value, size_t(n));
    done += n;
  }
  return done;
}

void TKQDataEncoderRLE_PCX::Encode(const uint8_t*, int64_t) {}
