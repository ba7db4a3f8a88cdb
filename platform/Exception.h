#pragma once
// The general exception of the platform layer and its two common descendants.
#include <exception>
#include <string>
#include <utility>

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }

private:
  std::string FMessage;
};

// An index outside a list.
class EListError : public Exception {
public:
  using Exception::Exception;
};

// A stream that could not be opened, read or written.
class EStreamError : public Exception {
public:
  using Exception::Exception;
};
