// The runtime driver's environment-failure error: an environment reset or step of a run that
// failed, with the operation's label ("env.reset", "env.step"), the runtime step, the client
// error's text, the client error itself as the cause, and whether the run may go on. A plain
// value; any thread. The driver's own error type carries it as its environment case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "grpc/errors/grpc_error.hpp"

namespace tovrel::core {

struct RuntimeEnvFailure {
  std::string message;          // the cause's display text
  std::string_view label;       // "env.reset" or "env.step"; static text
  std::uint64_t runtime_step = 0;
  grpc_layer::GrpcError source;  // the cause, owned
  bool is_recoverable = false;

  // "environment {label} failed at runtime step {step}: {message}. If the source is ..."
  std::string to_string() const;
  std::string to_debug_string() const;
};

// Environment error replies and model errors keep their own flag; time-outs, an unavailable
// server and a DEADLINE_EXCEEDED status are recoverable; nothing else is.
bool is_recoverable_env_failure(const grpc_layer::GrpcError& error);

RuntimeEnvFailure env_failure_from_grpc(std::string_view label, std::uint64_t runtime_step, bool is_recoverable,
                                        grpc_layer::GrpcError error);

}  // namespace tovrel::core
