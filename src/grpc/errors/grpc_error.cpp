/*
 * Builds `GrpcError` values from status codes and renders each alternative as display and debug
 * text. Both renderers call `std::visit` on `value_` with one lambda per alternative. Because
 * `std::visit` needs every alternative handled, a new alternative without a lambda here does not
 * compile.
 */
#include "grpc/errors/grpc_error.hpp"

#include "base/unicode.hpp"
#include "grpc/errors/duration_text.hpp"

namespace tovrel::grpc_layer {

namespace {

// Merges the lambdas' call operators into one overload set; the aggregate is deduced from its
// initialiser list.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// Cancelled becomes a cancelled call, and ResourceExhausted, Aborted and Unavailable become an
// unavailable transport error. Every other code is kept inside a status transport error. So
// Aborted with "busy" later folds to a Connection error "busy", while NotFound folds to "<code
// name>: <message>".
GrpcError GrpcError::from_status(StatusCode code, std::string message) {
  switch (code) {
    case StatusCode::Cancelled: return cancelled(std::move(message));
    case StatusCode::ResourceExhausted:
    case StatusCode::Aborted:
    case StatusCode::Unavailable: return TransportError::unavailable(std::move(message));
    default: return TransportError::status(code, std::move(message));
  }
}

// Each alternative gets a prefix naming its layer; a session-state error shows as "client error".
std::string GrpcError::to_string() const {
  return std::visit(
      Overloaded{
          [](const TransportError& e) { return "transport error: " + e.to_string(); },
          [](const ProtocolError& e) { return "protocol error: " + e.to_string(); },
          [](const EnvFailure& e) { return "environment error: " + e.to_string(); },
          [](const ModelFailure& e) { return "model error: " + e.to_string(); },
          [](const TimedOut& e) { return "timeout after " + format_duration(e.duration); },
          [](const CancelledCall& e) { return "cancelled: " + e.reason; },
          [](const SessionStateError& e) { return "client error: " + e.to_string(); },
      },
      value_);
}

std::string GrpcError::to_debug_string() const {
  return std::visit(
      Overloaded{
          [](const TransportError& e) { return "Transport(" + e.to_debug_string() + ")"; },
          [](const ProtocolError& e) { return "Protocol(" + e.to_debug_string() + ")"; },
          [](const EnvFailure& e) { return "Environment(" + e.to_debug_string() + ")"; },
          [](const ModelFailure& e) { return "Model(" + e.to_debug_string() + ")"; },
          [](const TimedOut& e) { return "Timeout(" + format_duration(e.duration) + ")"; },
          [](const CancelledCall& e) { return "Cancelled(" + unicode::quoted(e.reason) + ")"; },
          [](const SessionStateError& e) { return "Client(" + e.to_debug_string() + ")"; },
      },
      value_);
}

}  // namespace tovrel::grpc_layer
