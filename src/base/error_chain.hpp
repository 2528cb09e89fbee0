// A failure as a chain: a message with an optional cause, which is another chain or an
// operating-system error (its number, shown with the system's text). The short text is the
// outermost message; the full text joins the whole chain, outermost first, with ": ".
// A plain value; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

class ErrorChain {
 public:
  explicit ErrorChain(std::string message) : message_(std::move(message)) {}
  // An operating-system error alone: its message is the system's text for `error_number`.
  static ErrorChain os_error(int error_number);

  // This chain as the cause of a new outer message.
  ErrorChain context(std::string message) &&;
  ErrorChain context(std::string message) const&;

  const std::string& message() const { return message_; }
  // The error number when this link is an operating-system error.
  std::optional<int> os_error_number() const { return os_error_; }
  const ErrorChain* cause() const { return cause_.get(); }

  // The first operating-system error met walking outermost first, if any.
  std::optional<int> first_os_error() const;

  const std::string& short_text() const { return message_; }
  std::string full_text() const;

 private:
  std::string message_;
  std::optional<int> os_error_;
  std::shared_ptr<const ErrorChain> cause_;
};

}  // namespace tovrel
