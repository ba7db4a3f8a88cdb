#pragma once
// Builds TGA and PCX files byte by byte for the readers' tests: every header field as given, plus
// the encoders that turn raw pixel bytes into each format's run-length data.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"

namespace tgapcx_fixture {

using TBytes = std::vector<uint8_t>;

inline void PutLE16(TBytes& b, uint32_t v) {
  uint8_t t[2];
  StoreLE16(t, uint16_t(v));
  b.insert(b.end(), t, t + 2);
}
inline void AppendBytes(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct TTgaBuilder {
  uint8_t ColorMapType = 0;
  uint8_t ImageType = 2;
  uint16_t MapFirst = 0;
  uint16_t MapLength = 0;
  uint8_t MapEntrySize = 0;
  uint16_t Width = 1;
  uint16_t Height = 1;
  uint8_t PixelDepth = 24;
  uint8_t Descriptor = 0;
  // The identification field length is taken from Id unless given.
  std::optional<uint8_t> IdLength;
  TBytes Id;
  TBytes Map;
  TBytes Pixels;

  TBytes Build() const {
    TBytes f;
    f.push_back(IdLength ? *IdLength : uint8_t(Id.size()));
    f.push_back(ColorMapType);
    f.push_back(ImageType);
    PutLE16(f, MapFirst);
    PutLE16(f, MapLength);
    f.push_back(MapEntrySize);
    PutLE16(f, 0);
    PutLE16(f, 0);
    PutLE16(f, Width);
    PutLE16(f, Height);
    f.push_back(PixelDepth);
    f.push_back(Descriptor);
    AppendBytes(f, Id);
    AppendBytes(f, Map);
    AppendBytes(f, Pixels);
    return f;
  }
};

// TGA run-length packets for pixel values of `bytes` bytes each: runs for repeated values, raw
// packets for the rest, at most 128 values a packet.
inline TBytes TgaRleEncode(const TBytes& raw, size_t bytes) {
  TBytes out;
  const size_t count = raw.size() / bytes;
  const auto same = [&](size_t a, size_t b) {
    return std::equal(raw.begin() + long(a * bytes), raw.begin() + long((a + 1) * bytes), raw.begin() + long(b * bytes));
  };
  size_t i = 0;
  while (i < count) {
    size_t n = 1;
    while (i + n < count && n < 128 && same(i, i + n)) ++n;
    if (n >= 2) {
      out.push_back(uint8_t(0x80 | (n - 1)));
      out.insert(out.end(), raw.begin() + long(i * bytes), raw.begin() + long((i + 1) * bytes));
      i += n;
      continue;
    }
    n = 1;
    while (i + n < count && n < 128 && !(i + n + 1 < count && same(i + n, i + n + 1))) ++n;
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), raw.begin() + long(i * bytes), raw.begin() + long((i + n) * bytes));
    i += n;
  }
  return out;
}

struct TPcxBuilder {
  uint8_t Manufacturer = 10;
  uint8_t Version = 5;
  uint8_t Encoding = 1;
  uint8_t BitsPerPixel = 8;
  uint16_t XMin = 0;
  uint16_t YMin = 0;
  uint16_t XMax = 0;
  uint16_t YMax = 0;
  // Red, green, blue triplets of the 16-colour header palette (zero beyond what is given).
  TBytes HeaderPalette;
  uint8_t Planes = 1;
  uint16_t BytesPerLine = 1;
  uint16_t PaletteInfo = 1;
  // Pixel data exactly as it goes into the file (already encoded when Encoding is 1).
  TBytes Data;
  // A 256-colour palette block (marker 12 and 768 bytes) appended after the data when set.
  std::optional<TBytes> Palette256;

  TBytes Build() const {
    TBytes f;
    f.push_back(Manufacturer);
    f.push_back(Version);
    f.push_back(Encoding);
    f.push_back(BitsPerPixel);
    PutLE16(f, XMin);
    PutLE16(f, YMin);
    PutLE16(f, XMax);
    PutLE16(f, YMax);
    PutLE16(f, 72);
    PutLE16(f, 72);
    TBytes pal = HeaderPalette;
    pal.resize(48, 0);
    AppendBytes(f, pal);
    f.push_back(0);
    f.push_back(Planes);
    PutLE16(f, BytesPerLine);
    PutLE16(f, PaletteInfo);
    PutLE16(f, 0);
    PutLE16(f, 0);
    f.resize(128, 0);
    AppendBytes(f, Data);
    if (Palette256) {
      f.push_back(12);
      TBytes p = *Palette256;
      p.resize(768, 0);
      AppendBytes(f, p);
    }
    return f;
  }
};

// PCX run-length data: runs of up to 63 equal bytes, and a run of one for a lone byte of 0xC0 or
// above. Runs may cross scan lines.
inline TBytes PcxRleEncode(const TBytes& raw) {
  TBytes out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t n = 1;
    while (i + n < raw.size() && n < 63 && raw[i + n] == raw[i]) ++n;
    if (n > 1 || raw[i] >= 0xC0) {
      out.push_back(uint8_t(0xC0 | n));
      out.push_back(raw[i]);
    } else {
      out.push_back(raw[i]);
    }
    i += n;
  }
  return out;
}

} // namespace tgapcx_fixture
