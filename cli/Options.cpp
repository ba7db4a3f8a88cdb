/*
 * Turns the texts of command line options into checked values with std::from_chars, which skips no
 * leading blanks. Each parser demands that the conversion consume the whole text, apart from the
 * marks it handles itself (a unit letter, a leading '#'), and throws a UsageError quoting the
 * option and the text otherwise. The numeric ones then check the range, both ends included.
 */
#include "Options.h"

#include <charconv>
#include <cmath>

#include "platform/Format.h"

namespace {
std::string Range(double lo, double hi) { return Format("%g..%g", lo, hi); }
} // namespace

double ParseNumberOption(const std::string& option, const std::string& text, double lo, double hi) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts "inf" and "nan", and a NaN would pass both comparisons below, so only
  // finite values go on.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
    throw UsageError(Format("%s : '%s' n'est pas un nombre (attendu : %s)", option, text, Range(lo, hi)));
  if (value < lo || value > hi)
    throw UsageError(Format("%s : %s est hors de l'intervalle %s", option, text, Range(lo, hi)));
  return value;
}

int64_t ParseIntegerOption(const std::string& option, const std::string& text, int64_t lo, int64_t hi) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw UsageError(Format("%s : '%s' n'est pas un nombre entier (attendu : %d..%d)", option, text, lo, hi));
  if (value < lo || value > hi)
    throw UsageError(Format("%s : %s est hors de l'intervalle %d..%d", option, text, lo, hi));
  return value;
}

uint64_t ParseByteCountOption(const std::string& option, const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  int shift = 0;
  // *ptr is read only when exactly one character is left. An empty text leaves none; "4GB" leaves
  // two, keeps shift at 0 and is refused below.
  if (ptr + 1 == end) {
    switch (*ptr) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: shift = -1; break;
    }
  }
  if (text.empty() || ec != std::errc() || shift < 0 || (ptr != end && shift == 0))
    throw UsageError(Format("%s : '%s' n'est pas un nombre d'octets (par exemple 4000000000 ou 4G)", option, text));
  // Shifting the limit down instead of the value up avoids overflow: for "4G" the limit is 2^62 >>
  // 30 = 2^32, and the result is 4 << 30 = 4294967296.
  if (value == 0 || value > (uint64_t(1) << 62 >> shift))
    throw UsageError(Format("%s : %s est hors de l'intervalle 1..2^62 octets", option, text));
  return value << shift;
}

TKQColor ParseColourOption(const std::string& option, const std::string& text) {
  std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
  if (digits.size() != 6 || ec != std::errc() || ptr != end)
    throw UsageError(Format("%s : '%s' n'est pas une couleur RRGGBB (par exemple 4F4F4F)", option, text));
  // Six hexadecimal digits fill 24 bits: "4F8010" gives 0x4F, 0x80 and 0x10.
  return TKQColor::Create(uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value), 255);
}
