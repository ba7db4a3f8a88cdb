#pragma once
// Messages keep their printf-style text ("%d", "%s"), so they read as they are written.
#include <fmt/printf.h>
#include <string>

template <typename... Args>
std::string Format(const std::string& pattern, const Args&... args) {
  return fmt::sprintf(pattern, args...);
}
