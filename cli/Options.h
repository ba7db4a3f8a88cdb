#pragma once
// Number and colour options of the command line, parsed in the C locale whatever the user's.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "KQColor.h"

// A value the command line cannot take: a usage error (exit 2).
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The whole text must be a number between lo and hi; otherwise UsageError naming the option.
double ParseNumberOption(const std::string& option, const std::string& text, double lo, double hi);
int64_t ParseIntegerOption(const std::string& option, const std::string& text, int64_t lo, int64_t hi);
// A count of bytes: a whole number, optionally followed by K, M or G (powers of 1024).
uint64_t ParseByteCountOption(const std::string& option, const std::string& text);
// RRGGBB (an optional leading '#'), opaque.
TKQColor ParseColourOption(const std::string& option, const std::string& text);
