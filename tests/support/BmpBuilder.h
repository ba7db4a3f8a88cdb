#pragma once
// Builds BMP files byte by byte for the reader's tests: every header kind, masks, palettes and
// pixel data as given, plus knobs to break any of them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"

using TBytes = std::vector<uint8_t>;

inline void PutU16(TBytes& b, uint32_t v) {
  uint8_t t[2];
  StoreLE16(t, uint16_t(v));
  b.insert(b.end(), t, t + 2);
}
inline void PutU32(TBytes& b, uint32_t v) {
  uint8_t t[4];
  StoreLE32(t, v);
  b.insert(b.end(), t, t + 4);
}
inline void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct TBmpBuilder {
  std::string Signature = "BM";
  // 12 (OS/2 1.x), 64 (OS/2 2.x), 40, 52, 56, 108, 124; other values make a broken header of
  // that size (the fields that fit are written, the rest zero).
  uint32_t HeaderSize = 40;
  int32_t Width = 1;
  int32_t Height = 1;
  uint16_t Planes = 1;
  uint16_t BitsPerPixel = 24;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  uint32_t ColorsUsed = 0;
  uint32_t ColorsImportant = 0;
  // Red, green, blue, alpha masks inside the header (52-byte kinds and larger).
  uint32_t Masks[4] = {0, 0, 0, 0};
  // Bytes between the header and the pixel data: masks, then the palette.
  TBytes Gap;
  TBytes Pixels;
  // Pixel-data offset; by default right after header and gap.
  std::optional<uint32_t> Offset;
  // Wrap the file in an OS/2 bitmap array ("BA" header of 14 bytes in front).
  bool Array = false;

  TBytes Build() const {
    TBytes h;
    PutU32(h, HeaderSize);
    if (HeaderSize == 12) {
      PutU16(h, uint32_t(Width));
      PutU16(h, uint32_t(Height));
      PutU16(h, Planes);
      PutU16(h, BitsPerPixel);
    } else {
      PutU32(h, uint32_t(Width));
      PutU32(h, uint32_t(Height));
      PutU16(h, Planes);
      PutU16(h, BitsPerPixel);
      PutU32(h, Compression);
      PutU32(h, ImageSize);
      PutU32(h, 2835);
      PutU32(h, 2835);
      PutU32(h, ColorsUsed);
      PutU32(h, ColorsImportant);
      if (HeaderSize != 64)
        for (uint32_t m : Masks) PutU32(h, m);
    }
    // broken sizes beyond the largest real header only need the size field to be wrong
    h.resize(HeaderSize <= 124 ? HeaderSize : std::max<size_t>(h.size(), 124), 0);
    const uint32_t lead = Array ? 14 : 0;
    const uint32_t offset = Offset ? *Offset : lead + 14 + HeaderSize + uint32_t(Gap.size());
    TBytes f;
    if (Array) {
      f.push_back('B');
      f.push_back('A');
      PutU32(f, 0);
      PutU32(f, 0); // no further bitmap in the array
      PutU16(f, 0);
      PutU16(f, 0);
    }
    for (int i = 0; i < 2; ++i) f.push_back(i < int(Signature.size()) ? uint8_t(Signature[i]) : 0);
    PutU32(f, uint32_t(f.size() + 12 + h.size() + Gap.size() + Pixels.size()));
    PutU32(f, 0);
    PutU32(f, offset);
    Append(f, h);
    Append(f, Gap);
    Append(f, Pixels);
    return f;
  }
};

// Palette entries as a BMP stores them: blue, green, red and a fourth byte (absent for OS/2 1.x).
struct TBmpPaletteEntry {
  uint8_t Blue, Green, Red, Fourth;
};
inline TBytes PaletteBytes(const std::vector<TBmpPaletteEntry>& entries, bool threeBytes = false) {
  TBytes b;
  for (const auto& e : entries) {
    b.push_back(e.Blue);
    b.push_back(e.Green);
    b.push_back(e.Red);
    if (!threeBytes) b.push_back(e.Fourth);
  }
  return b;
}
