/*
 * Assembles PNG files in memory, both well-formed and deliberately broken. Samples go through
 * ImageRows, which picks the pixels of each pass, packs each row with PackSamples and filters it
 * with FilterRow; ImageData then compresses the result and splits it into chunks. Builder appends
 * to one string in call order and checks neither order nor values, so the caller decides whether
 * the file is valid.
 */
#include "PNGBuilder.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/ByteOrder.h"

namespace pngtest {

std::string BE32(uint32_t v) {
  uint8_t b[4];
  StoreBE32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

std::string Compress(std::string_view raw, int level) {
  // compressBound gives the worst case, so the buffer always suffices. compress2 then overwrites
  // size with the length really used, and the string is cut to it.
  uLongf size = compressBound(uLong(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

// Returns the filter byte followed by the filtered row. An empty prior stands for the row above
// the first one and reads as zeros. The distance is the byte step to the same sample of the pixel
// on the left.
std::string FilterRow(uint8_t filter, std::string_view row, std::string_view prior, uint32_t distance) {
  // Straight from the definitions: a left, b above, c upper left, 0 outside the row.
  const auto at = [](std::string_view s, size_t i) -> int { return i < s.size() ? uint8_t(s[i]) : 0; };
  std::string out(1, char(filter));
  for (size_t i = 0; i < row.size(); ++i) {
    const int x = uint8_t(row[i]);
    const int a = i >= distance ? uint8_t(row[i - distance]) : 0;
    const int b = at(prior, i);
    const int c = i >= distance ? at(prior, i - distance) : 0;
    int predictor = 0;
    switch (filter) {
    case 1: predictor = a; break;
    case 2: predictor = b; break;
    // The sum is taken in int, so it does not wrap at 256: 200 and 100 give 150.
    case 3: predictor = (a + b) / 2; break;
    case 4: {
      // Takes the neighbour closest to a + b - c, with ties going to a, then b. For a = 50, b =
      // 60, c = 40, p is 70 and the distances are 20, 10 and 30, so b is chosen.
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      break;
    }
    // Filter 0 and unknown numbers leave the bytes as they are, though the filter byte is still
    // written.
    default: break;
    }
    // Differences wrap modulo 256: 5 minus a predictor of 10 is stored as 251.
    out += char((x - predictor) & 0xFF);
  }
  return out;
}

// Packs the first sample into the highest bits. Depths below 16 must divide 8, since a byte is
// written only when exactly 8 bits are gathered. At depth 2 the samples 1, 2, 3 become 01 10 11
// and are padded to 0x6C.
std::string PackSamples(const std::vector<uint16_t>& samples, uint8_t depth) {
  std::string out;
  if (depth == 16) {
    out.resize(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) StoreBE16(reinterpret_cast<uint8_t*>(out.data()) + 2 * i, samples[i]);
    return out;
  }
  uint32_t acc = 0, bits = 0;
  for (uint16_t v : samples) {
    // The mask drops bits above the depth, so an oversized sample cannot spill into its
    // neighbours.
    acc = acc << depth | (v & ((1u << depth) - 1));
    bits += depth;
    if (bits == 8) {
      out += char(acc);
      acc = bits = 0;
    }
  }
  if (bits > 0) out += char(acc << (8 - bits));
  return out;
}

std::string ImageRows(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height, uint32_t samplesPerPixel,
                      uint8_t depth, bool adam7, uint8_t filter) {
  struct Pass { uint32_t y0, dy, x0, dx; };
  static const Pass whole[1] = {{0, 1, 0, 1}};
  static const Pass passes[7] = {{0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
                                 {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1}};
  // The filter distance is at least one byte: three 16-bit samples give 6, and depths below 8 give
  // 1.
  const uint32_t bytesPerPixel = depth >= 8 ? samplesPerPixel * depth / 8 : 1;
  std::string out;
  for (const Pass& p : adam7 ? std::vector<Pass>(passes, passes + 7) : std::vector<Pass>(whole, whole + 1)) {
    // A pass without columns adds nothing, not even filter bytes. With width 4 the second pass,
    // which starts at column 4, is left out.
    if (p.x0 >= width) continue;
    // Each pass is filtered as an image of its own, so its first row has no row above.
    std::string prior;
    for (uint32_t y = p.y0; y < height; y += p.dy) {
      std::vector<uint16_t> row;
      for (uint32_t x = p.x0; x < width; x += p.dx)
        for (uint32_t s = 0; s < samplesPerPixel; ++s) row.push_back(samples[(size_t(y) * width + x) * samplesPerPixel + s]);
      const std::string packed = PackSamples(row, depth);
      out += FilterRow(filter, packed, prior, bytesPerPixel);
      // Filters predict from the unfiltered bytes, so the packed row is kept rather than the
      // filtered one.
      prior = packed;
    }
  }
  return out;
}

Builder::Builder() : FBytes("\x89PNG\r\n\x1a\n", 8) {}

Builder::Builder(std::string_view signature) : FBytes(signature) {}

Builder& Builder::Chunk(std::string_view type, std::string_view data) {
  std::string body(type);
  body += data;
  // The checksum covers type and data but not the length field.
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  return ChunkWithCRC(type, data, crc);
}

// Writes the given checksum unchecked, which lets a test store a wrong one.
Builder& Builder::ChunkWithCRC(std::string_view type, std::string_view data, uint32_t crc) {
  FBytes += BE32(uint32_t(data.size()));
  FBytes += type;
  FBytes += data;
  FBytes += BE32(crc);
  return *this;
}

// The length is written as given, whatever the size of the data, and no checksum follows. This
// makes truncated chunks or false lengths possible.
Builder& Builder::ChunkHeader(std::string_view type, uint32_t length, std::string_view data) {
  FBytes += BE32(length);
  FBytes += type;
  FBytes += data;
  return *this;
}

Builder& Builder::Header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, uint8_t interlace,
                         uint8_t compression, uint8_t filter) {
  std::string d = BE32(width) + BE32(height);
  d += char(depth);
  d += char(colorType);
  // In the file, compression and filter come before interlace, unlike in the parameter list.
  d += char(compression);
  d += char(filter);
  d += char(interlace);
  return Chunk("IHDR", d);
}

Builder& Builder::Palette(const std::vector<uint32_t>& rgb) {
  std::string d;
  for (uint32_t c : rgb) {
    // Colours are 0xRRGGBB; the cast keeps the low 8 bits of each shift.
    d += char(c >> 16);
    d += char(c >> 8);
    d += char(c);
  }
  return Chunk("PLTE", d);
}

Builder& Builder::ImageData(std::string_view rows, int pieces) {
  const std::string z = Compress(rows);
  // Rounded up, so there are at most as many chunks as asked for: 10 bytes in 4 pieces give 3, 3,
  // 3 and 1, but 5 bytes give 2, 2 and 1. The number of pieces must be at least 1.
  const size_t step = (z.size() + size_t(pieces) - 1) / size_t(pieces);
  for (size_t at = 0; at < z.size(); at += step) Chunk("IDAT", std::string_view(z).substr(at, step));
  return *this;
}

Builder& Builder::End() { return Chunk("IEND", {}); }

Builder& Builder::Raw(std::string_view bytes) {
  FBytes += bytes;
  return *this;
}

} // namespace pngtest
