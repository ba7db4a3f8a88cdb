#pragma once
// What a file may make a reader allocate, decided in one place before any picture is allocated:
// a pixel limit per load (all the frames of an animation together), and, for large pictures, a
// bound from the data: the most pixels the format's coding can produce from the bytes the file
// has left must reach the declared size. A few bytes can no longer ask for gigabytes.
#include <cstdint>
#include <string>

// Most pixels one load may hold; 0 = no limit. Default 2^28 (a 16384 × 16384 picture), or the
// value of the environment variable RELUMINA_MAX_PIXELS when it is set (read once).
uint64_t GetMaxPicturePixels();
void SetMaxPicturePixels(uint64_t n);

constexpr uint64_t kDefaultMaxPicturePixels = uint64_t(1) << 28;

// Pictures up to this size load whatever their data: the bound from the data protects against
// huge requests, not against a small truncated file. The fuzz targets lower it (with the pixel
// limit) so that the bound is exercised on small inputs too.
constexpr uint64_t kDataBoundFreePixels = uint64_t(1) << 24;
uint64_t GetDataBoundFreePixels();
void SetDataBoundFreePixels(uint64_t n);

// A data bound that does not limit anything (the reader cannot tell, or the data is in memory).
constexpr uint64_t kUnboundedData = UINT64_MAX;

// Saturating arithmetic for sizes read from files: a bound that overflows limits nothing.
inline uint64_t KQMulSat(uint64_t a, uint64_t b) { return a != 0 && b > kUnboundedData / a ? kUnboundedData : a * b; }
inline uint64_t KQAddSat(uint64_t a, uint64_t b) { return b > kUnboundedData - a ? kUnboundedData : a + b; }

// The most pixels a coding can produce from `bytes` bytes of data; all saturate at kUnboundedData.
namespace KQDataBound {
// Uncompressed rows of `rowBytes` bytes, each giving `width` pixels; a partial row counts whole.
uint64_t Rows(uint64_t bytes, uint64_t rowBytes, uint64_t width);
// Run-length packets of at least `packetBytes` bytes, each giving at most `pixelsPerPacket` pixels.
uint64_t Runs(uint64_t bytes, uint64_t packetBytes, uint64_t pixelsPerPacket);
// GIF LZW: a code of b bits (b ≤ 12) stands for at most 2^b pixels, so 4096 / 12 pixels per bit.
uint64_t Lzw(uint64_t bytes);
// zlib: a deflate stream expands at most 1032 times; the rows carry one filter byte each.
uint64_t Zlib(uint64_t bytes, uint64_t rowBytes, uint64_t width);
// JPEG (Huffman or arithmetic): every 8 × 8 block costs at least one bit of some scan.
uint64_t Jpeg(uint64_t bytes);
} // namespace KQDataBound

// One request for a picture (or a frame of one).
struct TKQPictureRequest {
  uint64_t Width = 0;
  uint64_t Height = 0;
  // Most pixels the data left in the file can produce.
  uint64_t DataPixels = kUnboundedData;
  // Other buffers the decode needs together with the picture, in bytes.
  uint64_t ExtraBytes = 0;
  // Pixels this load holds already (the other frames) and keeps.
  uint64_t HeldPixels = 0;
  // Bytes already held that stay (the other frames, the screen) for the memory check.
  uint64_t HeldBytes = 0;
  // The file holds no pixel data at all (refused whatever the size).
  bool NoPixelData = false;
};

// The French refusal of a request, or empty when it may be allocated. Only the limits: the
// memory check follows in CheckPictureMemory.
std::string PictureRequestRefusal(const TKQPictureRequest& request);
// Raises "Out of Memory" when the picture, its extra buffers and what is held cannot be had.
void CheckPictureMemory(const TKQPictureRequest& request);

// The refusal of a file that holds no pixel data at all.
std::string NoPictureDataRefusal();
