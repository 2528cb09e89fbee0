// The error that the environment and model clients, the lanes and the remote model hand to
// the layers above (the Python bindings turn its kinds into exceptions). A plain value;
// `core_error_from_grpc` folds any `GrpcError` into one, dropping what callers never need.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "grpc/errors/grpc_error.hpp"

namespace tovrel::grpc_layer {

// Codes as the layers above see them: there is no code for an unsupported request.
// Unsupported comes only from the local run's failures without a typed code; an error reply's
// Unsupported reads as Internal here.
enum class EnvironmentErrorCode {
  Unspecified,
  Timeout,
  InvalidAction,
  NotReady,
  Busy,
  Unsupported,
  Internal,
  Crashed,
  Cancelled,
  Closed
};

std::string_view environment_error_code_name(EnvironmentErrorCode code);  // "UNSPECIFIED", "INVALID_ACTION", ...

struct EnvironmentError {
  EnvironmentErrorCode code = EnvironmentErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;

  std::string to_string() const;  // "[TIMEOUT] step timed out"
  std::string to_debug_string() const;

  friend bool operator==(const EnvironmentError&, const EnvironmentError&) = default;
};

class CoreError {
 public:
  enum class Kind { Address, Connection, Timeout, Environment, Model, Server, Internal };

  static CoreError address(std::string text) { return CoreError(Kind::Address, std::move(text)); }
  static CoreError connection(std::string text) { return CoreError(Kind::Connection, std::move(text)); }
  // `operation` names what timed out ("model close"); empty when the caller knows it anyway.
  static CoreError timeout(std::chrono::nanoseconds duration, std::string operation = {}) {
    CoreError result(Kind::Timeout, std::move(operation));
    result.duration_ = duration;
    return result;
  }
  static CoreError environment(EnvironmentError error) {
    CoreError result(Kind::Environment, {});
    result.environment_ = std::move(error);
    return result;
  }
  static CoreError model(std::string message, bool is_recoverable) {
    CoreError result(Kind::Model, std::move(message));
    result.model_recoverable_ = is_recoverable;
    return result;
  }
  static CoreError server(std::string text) { return CoreError(Kind::Server, std::move(text)); }
  static CoreError internal(std::string text) { return CoreError(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  // Address, Connection, Server, Internal: the text; Model: the message; Timeout: the
  // operation, possibly empty; otherwise empty.
  const std::string& text() const { return text_; }
  // Timeout only; zero otherwise.
  std::chrono::nanoseconds duration() const { return duration_; }
  // Environment only; a default value otherwise.
  const EnvironmentError& environment_error() const { return environment_; }
  // The recoverable flag of an Environment or Model error; false for every other kind.
  bool is_recoverable() const;

  std::string to_string() const;  // "connection error: ...", "model error: ...", ...
  std::string message() const { return to_string(); }
  std::string to_debug_string() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::chrono::nanoseconds duration_{0};
  EnvironmentError environment_;
  bool model_recoverable_ = false;
};

// Folds a gRPC-layer error into a core error. Never fails; texts are moved, not copied.
CoreError core_error_from_grpc(GrpcError error);

}  // namespace tovrel::grpc_layer
