// `ServeOptions`: the tuning of one environment (or model) server run, the Python class that
// carries it, and the listen-address grammar of the server constructors. The record is an
// immutable plain value, copied into each server; the class is read-only from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/bound/listen_address.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::python {

struct ServeOptions {
  std::optional<std::size_t> max_in_flight;  // read by the model server only
  std::optional<std::string> token;          // empty or absent: every client is admitted; never logged
  std::optional<async::Duration> idle_timeout;
  std::optional<async::Duration> drain_timeout;
  std::optional<async::Duration> close_timeout;
  bool allow_remote_shutdown = false;
};

// An invalid-address message ("empty address", "invalid port '70000': ...").
struct ListenAddressError {
  std::string message;
  std::string to_string() const { return message; }
};

// "unix://<path>" (relative paths join the working directory), "tcp://host:port",
// "host:port" or a bare port; localhost and an empty host mean 127.0.0.1.
std::expected<grpc_layer::ListenAddress, ListenAddressError> parse_listen_address(std::string_view text);
std::expected<std::uint16_t, ListenAddressError> parse_port(std::string_view text, std::string_view label);

// Raised to true by TOVREL_ALLOW_REMOTE_SHUTDOWN "1" or "true" (any case, blanks trimmed).
ServeOptions merge_remote_shutdown_flag(ServeOptions options, std::optional<std::string_view> variable);

// The record inside a `ServeOptions` object, or null with TypeError set.
const ServeOptions* downcast_serve_options(PyObject* object);

}  // namespace tovrel::python
