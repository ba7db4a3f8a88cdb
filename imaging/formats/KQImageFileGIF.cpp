#include "KQImageFileGIF.h"

#include <algorithm>
#include <bit>
#include <cstring>

// ================================================================ LZW decoder

namespace {

constexpr uint32_t kTableSize = 4096;     // codes are at most 12 bits wide
constexpr uint32_t kNoPrevious = 4096;    // after a clear code: no string to extend yet
constexpr uint64_t kCopySlack = 16;       // a fast string copy may write this far past its end

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The next code at bit `bitPos`: eight bytes at a time, except in the last eight bytes of the input.
inline uint32_t PeekCode(const uint8_t* input, uint64_t inputSize, uint64_t bitPos, uint32_t mask) {
  const uint64_t byte = bitPos >> 3;
  uint64_t word = 0;
  if (byte + 8 <= inputSize) {
    word = LoadLE64(input + byte);
  } else {
    for (uint64_t i = 0; byte + i < inputSize; ++i) word |= uint64_t(input[byte + i]) << (8 * i);
  }
  return uint32_t(word >> (bitPos & 7)) & mask;
}

// Copies n bytes of earlier output from `src` to `dst` (dst >= src + n, so the bytes read are
// never ones this copy writes). Needs kCopySlack bytes of room after dst + n: it moves 16 bytes at
// a time, through registers, and may leave garbage past dst + n that later strings overwrite.
inline void CopyStringFast(uint8_t* out, uint64_t src, uint64_t dst, uint32_t n) {
  uint8_t chunk[16];
  uint32_t i = 0;
  do {
    std::memcpy(chunk, out + src + i, 16);
    std::memcpy(out + dst + i, chunk, 16);
    i += 16;
  } while (i < n);
}

inline void CopyStringBytes(uint8_t* out, uint64_t src, uint64_t dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[dst + i] = out[src + i];
}

} // namespace

TKQGIFLZWOutcome DecodeGIFLZW(const uint8_t* input, int64_t inputSize, uint8_t* output, int64_t outputSize,
                              int32_t minCodeSize) {
  TKQGIFLZWOutcome r;
  if (inputSize <= 0 && outputSize <= 0) {
    r.Result = lzwInvalidBufferSize;
    return r;
  }
  if (inputSize <= 0) {
    r.Result = lzwInvalidInputBufferSize;
    return r;
  }
  if (outputSize <= 0) {
    r.Result = lzwInvalidOutputBufferSize;
    return r;
  }

  const uint32_t rootBits = uint32_t(std::clamp(minCodeSize, 2, 8));
  const uint32_t clearCode = 1u << rootBits;
  const uint32_t endCode = clearCode + 1;

  // Every string of the table was written to the output once already (the previous string
  // followed by the first byte of the next one), so an entry is just where that copy starts and
  // how long it is: decoding a code is one copy from earlier output, with no stack to unwind.
  // Roots (codes below the clear code) are their own single byte and need no entry.
  uint64_t entryPos[kTableSize];
  uint16_t entryLen[kTableSize];

  uint32_t codeSize = rootBits + 1;
  uint32_t codeMask = (1u << codeSize) - 1;
  uint32_t nextFree = clearCode + 2;
  // A stream that does not begin with a clear code starts in the same state as after one.
  uint32_t previous = kNoPrevious;
  uint64_t prevPos = 0;
  uint32_t prevLen = 0;

  const uint64_t inSize = uint64_t(inputSize);
  const uint64_t outSize = uint64_t(outputSize);
  const uint64_t totalBits = inSize * 8;
  uint64_t bitPos = 0;
  uint64_t p = 0;

  // A code is taken as soon as the bits it needs are there.
  while (p < outSize && bitPos + codeSize <= totalBits) {
    const uint32_t code = PeekCode(input, inSize, bitPos, codeMask);
    bitPos += codeSize;

    if (code == endCode) break;
    if (code == clearCode || code > nextFree || (code == nextFree && previous == kNoPrevious)) {
      // A code that names no string yet cannot be decoded; it restarts the table like a clear.
      if (code != clearCode) ++r.InvalidCodes;
      codeSize = rootBits + 1;
      codeMask = (1u << codeSize) - 1;
      nextFree = clearCode + 2;
      previous = kNoPrevious;
      continue;
    }

    const uint64_t left = outSize - p;
    uint32_t n;
    if (code < clearCode) {
      n = 1;
      output[p] = uint8_t(code);
    } else if (code < nextFree) {
      n = entryLen[code];
      const uint64_t src = entryPos[code];
      if (n > left) {
        CopyStringBytes(output, src, p, left);
        p += left;
        r.Result = lzwOutputTooSmall;
        break;
      }
      if (p + n + kCopySlack <= outSize)
        CopyStringFast(output, src, p, n);
      else
        CopyStringBytes(output, src, p, n);
    } else {
      // The code being defined by this very step: the previous string and its own first byte.
      n = prevLen + 1;
      if (n > left) {
        CopyStringBytes(output, prevPos, p, std::min<uint64_t>(prevLen, left));
        p += left;
        r.Result = lzwOutputTooSmall;
        break;
      }
      if (p + n + kCopySlack <= outSize)
        CopyStringFast(output, prevPos, p, prevLen);
      else
        CopyStringBytes(output, prevPos, p, prevLen);
      output[p + prevLen] = output[prevPos];
    }

    if (previous != kNoPrevious && nextFree < kTableSize) {
      // The new entry is the previous string plus this one's first byte, which follows it.
      entryPos[nextFree] = prevPos;
      entryLen[nextFree] = uint16_t(prevLen + 1);
      if (nextFree == codeMask && codeSize < 12) {
        ++codeSize;
        codeMask = (1u << codeSize) - 1;
      }
      ++nextFree; // at 4096 the table is full until the next clear code
    }
    previous = code;
    prevPos = p;
    prevLen = n;
    p += n;
  }

  r.Written = int64_t(p);
  return r;
}

// ================================================================ index to colour

TKQGIFRowConverter::TKQGIFRowConverter(const TKQColorList& palette, bool localTable, bool interlaced,
                                       bool transparent, uint8_t transparentIndex, TKQColor fill)
    : FTransparent(transparent), FTransparentIndex(transparentIndex), FFill(fill) {
  const int32_t count = std::clamp(palette.Count(), 0, 256);
  FPaletteCount = uint32_t(count);
  TKQColor outside = clrTransparent;
  if (interlaced && count > 0) {
    if (localTable)
      FKeepPrevious = count < 256;
    else
      outside = palette.Data()[count - 1];
  }
  for (int32_t i = 0; i < 256; ++i) FTable[size_t(i)] = i < count ? palette.Data()[i] : outside;
  // The stateful path applies transparency per pixel; the table path has it built in.
  if (transparent && !FKeepPrevious) FTable[transparentIndex].Alpha = 0;
}

void TKQGIFRowConverter::Convert(const uint8_t* indices, int32_t count, int32_t width, TKQColor* row) {
  count = std::clamp(count, 0, width);
  if (!FKeepPrevious) {
    const TKQColor* table = FTable.data();
    for (int32_t x = 0; x < count; ++x) row[x] = table[indices[x]];
  } else {
    for (int32_t x = 0; x < count; ++x) {
      const uint8_t i = indices[x];
      TKQColor c = i < FPaletteCount ? FTable[i] : FPrevious;
      FPrevious = c;
      if (FTransparent && i == FTransparentIndex) c.Alpha = 0;
      row[x] = c;
    }
  }
  for (int32_t x = count; x < width; ++x) row[x] = FFill;
}
