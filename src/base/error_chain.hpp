// A failure as a chain of messages, outermost first: "writing config /x: opening temporary
// file /x.tmp-1: Permission denied (os error 13)". The innermost link may be an
// operating-system error, whose number is kept beside its text. The short text is the
// outermost message, the full text joins the chain with ": ". A plain value; any thread.
#pragma once

#include <cstring>
#include <expected>
#include <optional>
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
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    ErrorChain chain(std::string(text) + " (os error " + std::to_string(code) + ")");
    chain.os_error_ = code;
    return chain;
  }

  // This chain as the cause of a new outermost message.
  [[nodiscard]] ErrorChain context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] ErrorChain context(std::string outer) const& { return ErrorChain(*this).context(std::move(outer)); }

  const std::string& message() const noexcept { return messages_.front(); }
  const std::string& short_text() const noexcept { return messages_.front(); }
  std::span<const std::string> messages() const noexcept { return messages_; }

  // The error number when this chain is an operating-system error with no context yet.
  std::optional<int> os_error_number() const { return messages_.size() == 1 ? os_error_ : std::nullopt; }
  // The operating-system error at the root of the chain, if any.
  std::optional<int> first_os_error() const { return os_error_; }

  // Every message, outermost first, joined by ": " (the alternate form).
  std::string full() const {
    std::string out;
    for (const auto& message : messages_) {
      if (!out.empty()) out += ": ";
      out += message;
    }
    return out;
  }
  std::string full_text() const { return full(); }

  friend bool operator==(const ErrorChain&, const ErrorChain&) = default;

 private:
  std::vector<std::string> messages_;
  std::optional<int> os_error_;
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
