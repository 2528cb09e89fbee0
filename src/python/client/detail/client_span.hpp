// The tracing span of one environment-client method ("tovrel.client" with the fields `op` and
// `address`), opened only while profiling is on and INFO is enabled for the client target, so
// it costs two flag checks otherwise. Spans belong to a thread: construct the guard in place
// on the calling thread; it closes the span when it goes out of scope.
#pragma once

#include <optional>
#include <string_view>

#include "base/log.hpp"

namespace tovrel::python {

inline constexpr std::string_view client_log_target = "_tovrel::client";

class ClientSpan {
 public:
  // "tovrel.client" {op, address}; `method` is "step", "reset", "render", "close",
  // "shutdown" or "handshake".
  ClientSpan(std::string_view method, std::string_view address);
  // "tovrel.client.connect" {address}, the connect path's span.
  explicit ClientSpan(std::string_view address);
  ClientSpan(const ClientSpan&) = delete;
  ClientSpan& operator=(const ClientSpan&) = delete;

  bool active() const { return span_.has_value(); }

 private:
  std::optional<log::Span> span_;
};

}  // namespace tovrel::python
