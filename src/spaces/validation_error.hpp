// The error of every space and value check: where the problem is (a path such as "$.obs[1]",
// or a fixed word) and what is wrong, in a fixed wording. A plain value; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovrel {

struct ValidationError {
  std::string label;
  std::string message;

  ValidationError(std::string_view label_text, std::string_view message_text)
      : label(label_text), message(message_text) {}

  // Takes an already formatted message without copying it.
  static ValidationError from_message(std::string_view label_text, std::string message_text) {
    ValidationError error(label_text, std::string_view{});
    error.message = std::move(message_text);
    return error;
  }

  // "{label}: {message}"
  std::string to_string() const;
  std::string to_debug_string() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

}  // namespace tovrel
