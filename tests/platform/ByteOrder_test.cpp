#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Bytes with the top bit set in every position: a read that widens a byte through a signed
// type, or shifts into the sign bit, shows up as wrong high bits.
constexpr uint8_t kBytes[9] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x55};

static_assert(LoadLE16(kBytes) == 0x9281);
static_assert(LoadBE32(kBytes) == 0x8192A3B4u);

TEST(ByteOrder, FixedWidthsReadTheBytesInFileOrder) {
  EXPECT_EQ(LoadLE16(kBytes), 0x9281u);
  EXPECT_EQ(LoadLE32(kBytes), 0xB4A39281u);
  EXPECT_EQ(LoadLE64(kBytes), 0xF8E7D6C5B4A39281ull);
  EXPECT_EQ(LoadBE16(kBytes), 0x8192u);
  EXPECT_EQ(LoadBE32(kBytes), 0x8192A3B4u);
  // No alignment needed.
  EXPECT_EQ(LoadLE32(kBytes + 1), 0xC5B4A392u);
  EXPECT_EQ(LoadLE64(kBytes + 1), 0x55F8E7D6C5B4A392ull);
}

TEST(ByteOrder, LittleEndianOfAnyWidthReadsOnlyItsBytes) {
  // The byte after the field (0x55 at the end of each prefix) never shows.
  const uint64_t expected[9] = {0,
                                0x81,
                                0x9281,
                                0xA39281,
                                0xB4A39281,
                                0xC5B4A39281,
                                0xD6C5B4A39281,
                                0xE7D6C5B4A39281,
                                0xF8E7D6C5B4A39281};
  for (size_t n = 0; n <= 8; ++n) EXPECT_EQ(LoadLE(kBytes, n), expected[n]) << n;
  EXPECT_EQ(LoadLE(kBytes, 2), LoadLE16(kBytes));
  EXPECT_EQ(LoadLE(kBytes, 4), LoadLE32(kBytes));
  EXPECT_EQ(LoadLE(kBytes, 8), LoadLE64(kBytes));
}

// A store at offset 1 of a buffer filled with 0x55: the bytes around the field stay as they were.
template <size_t N, typename T>
std::array<uint8_t, N + 2> Stored(void (*store)(uint8_t*, T), T v) {
  std::array<uint8_t, N + 2> b;
  b.fill(0x55);
  store(b.data() + 1, v);
  return b;
}

constexpr uint32_t StoredBackLE32(uint32_t v) {
  uint8_t b[4] = {};
  StoreLE32(b, v);
  return LoadLE32(b);
}
static_assert(StoredBackLE32(0xF8E7D6C5u) == 0xF8E7D6C5u);

TEST(ByteOrder, FixedWidthsWriteTheBytesInFileOrder) {
  using B4 = std::array<uint8_t, 4>;
  using B6 = std::array<uint8_t, 6>;
  using B10 = std::array<uint8_t, 10>;
  EXPECT_EQ(Stored<2>(StoreLE16, uint16_t(0x9281)), B4({0x55, 0x81, 0x92, 0x55}));
  EXPECT_EQ(Stored<2>(StoreBE16, uint16_t(0x8192)), B4({0x55, 0x81, 0x92, 0x55}));
  EXPECT_EQ(Stored<4>(StoreLE32, 0xB4A39281u), B6({0x55, 0x81, 0x92, 0xA3, 0xB4, 0x55}));
  EXPECT_EQ(Stored<4>(StoreBE32, 0x8192A3B4u), B6({0x55, 0x81, 0x92, 0xA3, 0xB4, 0x55}));
  EXPECT_EQ(Stored<8>(StoreLE64, uint64_t(0xF8E7D6C5B4A39281ull)),
            B10({0x55, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x55}));
}

TEST(ByteOrder, StoresAndLoadsRoundTrip) {
  // Top bit alone, all bits, none, and mixed patterns with the top bit of every byte set.
  const uint64_t values[] = {0, 1, 0x80, 0x8000, 0x80000000u, 0x8000000000000000ull, ~0ull, 0xF8E7D6C5B4A39281ull,
                             0x0123456789ABCDEFull};
  for (uint64_t v : values) {
    uint8_t b[8];
    StoreLE16(b, uint16_t(v));
    EXPECT_EQ(LoadLE16(b), uint16_t(v)) << std::hex << v;
    EXPECT_EQ(LoadLE(b, 2), uint16_t(v)) << std::hex << v;
    StoreBE16(b, uint16_t(v));
    EXPECT_EQ(LoadBE16(b), uint16_t(v)) << std::hex << v;
    StoreLE32(b, uint32_t(v));
    EXPECT_EQ(LoadLE32(b), uint32_t(v)) << std::hex << v;
    EXPECT_EQ(LoadLE(b, 4), uint32_t(v)) << std::hex << v;
    StoreBE32(b, uint32_t(v));
    EXPECT_EQ(LoadBE32(b), uint32_t(v)) << std::hex << v;
    StoreLE64(b, v);
    EXPECT_EQ(LoadLE64(b), v) << std::hex << v;
    EXPECT_EQ(LoadLE(b, 8), v) << std::hex << v;
  }
}

} // namespace
