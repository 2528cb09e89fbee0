// The error of the environment-serving path: an invalid space, an invalid value or a
// runtime failure, each with its message. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace tovrel {

class EnvServeError {
 public:
  enum class Kind : std::uint8_t { InvalidSpace, InvalidValue, RuntimeError };

  static EnvServeError invalid_space(std::string message) {
    return EnvServeError(Kind::InvalidSpace, std::move(message));
  }
  static EnvServeError invalid_value(std::string message) {
    return EnvServeError(Kind::InvalidValue, std::move(message));
  }
  static EnvServeError runtime_error(std::string message) {
    return EnvServeError(Kind::RuntimeError, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // "invalid space: ...", "invalid value: ...", "runtime error: ...".
  std::string to_string() const;
  std::string to_debug_string() const;
  friend bool operator==(const EnvServeError&, const EnvServeError&) = default;

 private:
  EnvServeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace tovrel
