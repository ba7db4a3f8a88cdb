#pragma once
// Unsigned numbers stored in a file, read byte by byte: the same result on any host, and no
// alignment needed. The caller has checked that the bytes are there.
#include <cstdint>

constexpr uint16_t LoadLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
constexpr uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
constexpr uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
constexpr uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
