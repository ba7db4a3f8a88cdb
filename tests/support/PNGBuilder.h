#pragma once
// Builds PNG files byte by byte for the reader's tests: chunks with their CRC, headers, palettes,
// zlib-compressed image data, and the five filters applied to raw rows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pngtest {

// Big-endian 32-bit value.
std::string BE32(uint32_t v);

// The zlib stream (header, deflate data, Adler-32) of `raw`.
std::string Compress(std::string_view raw, int level = 6);

// PNG filter encoding of one row of `length` bytes against the row above (empty: zeros), with
// the given filter type and filter distance; the result starts with the filter byte.
std::string FilterRow(uint8_t filter, std::string_view row, std::string_view prior, uint32_t distance);

// Samples of `depth` bits (1, 2, 4, 8 or 16) packed as PNG stores them: most significant first,
// 16-bit ones big-endian, the last byte padded with zeros.
std::string PackSamples(const std::vector<uint16_t>& samples, uint8_t depth);

// The filtered rows of an image given as `samplesPerPixel` samples per pixel, row after row:
// non-interlaced, or the seven Adam7 passes. Every row uses `filter`.
std::string ImageRows(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height, uint32_t samplesPerPixel,
                      uint8_t depth, bool adam7, uint8_t filter = 0);

class Builder {
public:
  // Starts with the PNG signature (or the given 8 bytes).
  Builder();
  explicit Builder(std::string_view signature);

  // A chunk with its length, type, data and a correct CRC (or `crc` when given).
  Builder& Chunk(std::string_view type, std::string_view data);
  Builder& ChunkWithCRC(std::string_view type, std::string_view data, uint32_t crc);
  // A chunk header declaring `length` bytes, followed by `data` only (a lying length).
  Builder& ChunkHeader(std::string_view type, uint32_t length, std::string_view data = {});
  Builder& Header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, uint8_t interlace = 0,
                  uint8_t compression = 0, uint8_t filter = 0);
  // PLTE from r, g, b triples.
  Builder& Palette(const std::vector<uint32_t>& rgb);
  // IDAT chunks holding the zlib stream of `rows` (filter bytes included), cut in `pieces` chunks.
  Builder& ImageData(std::string_view rows, int pieces = 1);
  Builder& End();
  Builder& Raw(std::string_view bytes);

  const std::string& Bytes() const { return FBytes; }

private:
  std::string FBytes;
};

} // namespace pngtest
