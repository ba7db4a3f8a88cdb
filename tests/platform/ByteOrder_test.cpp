#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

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

} // namespace
