#pragma once
// Case folding of ASCII letters only: file extensions, signatures, keywords and names compare the
// same under any locale, and bytes of UTF-8 sequences pass through unchanged.
#include <string>

constexpr char AsciiUpperChar(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string AsciiUpper(std::string s) {
  for (char& c : s) c = AsciiUpperChar(c);
  return s;
}
inline std::string AsciiLower(std::string s) {
  for (char& c : s) c = AsciiLowerChar(c);
  return s;
}
