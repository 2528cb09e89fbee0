// A failure as a chain of messages, outermost first: "writing config /x: opening temporary
// file /x.tmp-1: Permission denied (os error 13)". The short text is the outermost message,
// the full text joins the chain with ": ". A plain value; cheap to move.
#pragma once

#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tovrel {

class ErrorChain {
 public:
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

  // The operating system's text for an error number, as "<strerror> (os error N)".
  static ErrorChain os_error(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return ErrorChain(std::string(text) + " (os error " + std::to_string(code) + ")");
  }

  // This chain as the cause of a new outermost message.
  [[nodiscard]] ErrorChain context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] ErrorChain context(std::string outer) const& { return ErrorChain(*this).context(std::move(outer)); }

  const std::string& message() const noexcept { return messages_.front(); }
  std::span<const std::string> messages() const noexcept { return messages_; }

  // Every message, outermost first, joined by ": " (the alternate form).
  std::string full() const {
    std::string out;
    for (const auto& message : messages_) {
      if (!out.empty()) out += ": ";
      out += message;
    }
    return out;
  }

  friend bool operator==(const ErrorChain&, const ErrorChain&) = default;

 private:
  std::vector<std::string> messages_;
};

template <typename T>
using Chained = std::expected<T, ErrorChain>;

// Wraps the error of `result` (if any) under `outer`.
template <typename T>
Chained<T> with_context(Chained<T> result, std::string outer) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(std::move(outer)));
}

}  // namespace tovrel
