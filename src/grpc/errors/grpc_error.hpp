// The error of the gRPC client and server code: transport and status failures, protocol
// failures, error replies of an environment or model, time-outs, cancellation and calls in
// the wrong connection state. A tagged union moved to the caller, never shared; fold it into
// a `CoreError` with `core_error_from_grpc` before handing it to the layers above.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "grpc/errors/env_failure.hpp"
#include "grpc/errors/model_failure.hpp"
#include "grpc/errors/protocol_error.hpp"
#include "grpc/errors/session_state_error.hpp"
#include "grpc/errors/status_code.hpp"
#include "grpc/errors/transport_error.hpp"

namespace tovrel::grpc_layer {

class GrpcError {
 public:
  // In the order of `Value`'s alternatives.
  enum class Kind { Transport, Protocol, Environment, Model, Timeout, Cancelled, Client };

  struct TimedOut {
    std::chrono::nanoseconds duration;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct CancelledCall {
    std::string reason;
    friend bool operator==(const CancelledCall&, const CancelledCall&) = default;
  };
  using Value = std::variant<TransportError, ProtocolError, EnvFailure, ModelFailure, TimedOut, CancelledCall,
                             SessionStateError>;

  GrpcError(TransportError error) : value_(std::move(error)) {}
  GrpcError(ProtocolError error) : value_(std::move(error)) {}
  GrpcError(EnvFailure failure) : value_(std::move(failure)) {}
  GrpcError(ModelFailure failure) : value_(std::move(failure)) {}
  GrpcError(SessionStateError error) : value_(error) {}
  static GrpcError timeout(std::chrono::nanoseconds duration) { return GrpcError(TimedOut{duration}); }
  static GrpcError cancelled(std::string reason) { return GrpcError(CancelledCall{std::move(reason)}); }

  // A call that ended with a non-OK status: Cancelled becomes `Cancelled`; ResourceExhausted,
  // Aborted and Unavailable become transport `Unavailable`; every other code (DeadlineExceeded
  // included) stays a transport `Status`.
  static GrpcError from_status(StatusCode code, std::string message);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const& { return value_; }
  Value&& value() && { return std::move(value_); }

  // The data of one kind, or null when the error is of another kind.
  const TransportError* transport() const { return std::get_if<TransportError>(&value_); }
  const ProtocolError* protocol() const { return std::get_if<ProtocolError>(&value_); }
  const EnvFailure* environment() const { return std::get_if<EnvFailure>(&value_); }
  const ModelFailure* model() const { return std::get_if<ModelFailure>(&value_); }
  const TimedOut* timed_out() const { return std::get_if<TimedOut>(&value_); }
  const CancelledCall* cancellation() const { return std::get_if<CancelledCall>(&value_); }
  const SessionStateError* client() const { return std::get_if<SessionStateError>(&value_); }

  std::string to_string() const;  // "transport error: ...", "timeout after 1.5s", ...
  std::string message() const { return to_string(); }
  std::string to_debug_string() const;  // Transport(Status { ... }), Timeout(1.5s), ...

  friend bool operator==(const GrpcError&, const GrpcError&) = default;

 private:
  explicit GrpcError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace tovrel::grpc_layer
