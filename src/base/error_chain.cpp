/*
 * Builds the links of an error chain and reads them back. An operating-system error becomes a link
 * whose text comes from strerror_r and whose number is kept beside it. Adding context makes a new
 * outer link that owns the old chain as a shared cause. The readers walk the links from the
 * outermost inward.
 */
#include "base/error_chain.hpp"

#include <cstring>

namespace tovrel {

ErrorChain ErrorChain::os_error(int error_number) {
  // Room for the text of any errno value; strerror_r either fills this buffer or returns its own
  // text.
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  ErrorChain chain(std::string(strerror_r(error_number, buffer, sizeof buffer)) + " (os error " +
                   std::to_string(error_number) + ")");
  chain.os_error_ = error_number;
  return chain;
}

ErrorChain ErrorChain::context(std::string message) && {
  ErrorChain outer(std::move(message));
  // The old chain moves into a shared, immutable cause, so copies of the outer link share one
  // inner chain instead of duplicating it.
  outer.cause_ = std::make_shared<const ErrorChain>(std::move(*this));
  return outer;
}

ErrorChain ErrorChain::context(std::string message) const& { return ErrorChain(*this).context(std::move(message)); }

std::optional<int> ErrorChain::first_os_error() const {
  // Walks from this link through each cause and returns the first number found.
  for (const ErrorChain* link = this; link; link = link->cause()) {
    if (link->os_error_) return link->os_error_;
  }
  return std::nullopt;
}

std::string ErrorChain::full_text() const {
  std::string text = message_;
  // The outermost message comes first, and each cause follows after ": ".
  for (const ErrorChain* link = cause(); link; link = link->cause()) {
    text += ": ";
    text += link->message_;
  }
  return text;
}

}  // namespace tovrel
