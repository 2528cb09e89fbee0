/*
 * Folds any `GrpcError` into a `CoreError` and renders `CoreError` and `EnvironmentError` as
 * display and debug text. `core_error_from_grpc` switches on the error's kind and moves the
 * matching alternative out of it. Transport errors go through `fold_transport` and environment
 * codes through `fold_env_code`. Timeout, Environment and Model keep their own kinds; every other
 * kind lands on Connection, Address, Server or Internal, carrying only its text.
 */
#include "grpc/errors/core_error.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "grpc/errors/duration_text.hpp"

namespace tovrel::grpc_layer {

namespace {

// The label `to_debug_string` uses for Address, Connection, Server and Internal, printed as
// "Kind(quoted text)". The trailing return covers a stored value outside the enumerators.
std::string_view kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::Address: return "Address";
    case CoreError::Kind::Connection: return "Connection";
    case CoreError::Kind::Timeout: return "Timeout";
    case CoreError::Kind::Environment: return "Environment";
    case CoreError::Kind::Model: return "Model";
    case CoreError::Kind::Server: return "Server";
    case CoreError::Kind::Internal: return "Internal";
  }
  return "Internal";
}

// One-to-one except Unsupported, so `EnvironmentErrorCode::Unsupported` never comes out of here.
// The recoverable flag travels separately, so a folded Unsupported that `EnvFailure::from_code`
// marked recoverable reads as an Internal that is still recoverable.
EnvironmentErrorCode fold_env_code(EnvErrorCode code) {
  switch (code) {
    case EnvErrorCode::Unspecified: return EnvironmentErrorCode::Unspecified;
    case EnvErrorCode::Timeout: return EnvironmentErrorCode::Timeout;
    case EnvErrorCode::InvalidAction: return EnvironmentErrorCode::InvalidAction;
    case EnvErrorCode::NotReady: return EnvironmentErrorCode::NotReady;
    case EnvErrorCode::Busy: return EnvironmentErrorCode::Busy;
    // An error reply's Unsupported is an internal failure to the layers above.
    case EnvErrorCode::Unsupported: return EnvironmentErrorCode::Internal;
    case EnvErrorCode::Internal: return EnvironmentErrorCode::Internal;
    case EnvErrorCode::Crashed: return EnvironmentErrorCode::Crashed;
    case EnvErrorCode::Cancelled: return EnvironmentErrorCode::Cancelled;
    case EnvErrorCode::Closed: return EnvironmentErrorCode::Closed;
  }
  return EnvironmentErrorCode::Unspecified;
}

// BindFailed becomes a Server error, InvalidAddress an Address error, and every other kind a
// Connection error.
CoreError fold_transport(TransportError error) {
  switch (error.kind()) {
    case TransportError::Kind::Io: return CoreError::connection(error.io_description());
    case TransportError::Kind::ConnectionClosed: return CoreError::connection("connection closed");
    case TransportError::Kind::BindFailed: return CoreError::server(std::move(error.text()));
    case TransportError::Kind::ConnectFailed: return CoreError::connection(std::move(error.text()));
    case TransportError::Kind::InvalidAddress: return CoreError::address(std::move(error.text()));
    // Size 5000 against a max of 4096 shows as "connection error: message too large: 5000 > 4096".
    case TransportError::Kind::MessageTooLarge:
      return CoreError::connection(fmt::format("message too large: {} > {}", error.size(), error.max()));
    case TransportError::Kind::Unavailable: return CoreError::connection(std::move(error.text()));
    // The status code's name leads the text, so a status failure reads "connection error: <code
    // name>: <text>".
    case TransportError::Kind::Status:
      return CoreError::connection(fmt::format("{}: {}", status_code_name(error.status_code()), error.text()));
  }
  return CoreError::connection(error.to_string());
}

}  // namespace

std::string_view environment_error_code_name(EnvironmentErrorCode code) {
  switch (code) {
    case EnvironmentErrorCode::Unspecified: return "UNSPECIFIED";
    case EnvironmentErrorCode::Timeout: return "TIMEOUT";
    case EnvironmentErrorCode::InvalidAction: return "INVALID_ACTION";
    case EnvironmentErrorCode::NotReady: return "NOT_READY";
    case EnvironmentErrorCode::Busy: return "BUSY";
    case EnvironmentErrorCode::Unsupported: return "UNSUPPORTED";
    case EnvironmentErrorCode::Internal: return "INTERNAL";
    case EnvironmentErrorCode::Crashed: return "CRASHED";
    case EnvironmentErrorCode::Cancelled: return "CANCELLED";
    case EnvironmentErrorCode::Closed: return "CLOSED";
  }
  return "UNSPECIFIED";
}

std::string EnvironmentError::to_string() const {
  return fmt::format("[{}] {}", environment_error_code_name(code), message);
}

std::string EnvironmentError::to_debug_string() const {
  return fmt::format("EnvironmentError {{ code: {}, message: {}, is_recoverable: {} }}",
                     environment_error_code_name(code), unicode::quoted(message), is_recoverable);
}

bool CoreError::is_recoverable() const {
  if (kind_ == Kind::Environment) return environment_.is_recoverable;
  if (kind_ == Kind::Model) return model_recoverable_;
  return false;
}

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::Address: return "invalid address: " + text_;
    case Kind::Connection: return "connection error: " + text_;
    // With operation "model close" and 5s this gives "model close timed out after 5s"; with no
    // operation, "timeout after 5s".
    case Kind::Timeout:
      if (!text_.empty()) return text_ + " timed out after " + format_duration(duration_);
      return "timeout after " + format_duration(duration_);
    case Kind::Environment: return "environment error: " + environment_.to_string();
    case Kind::Model: return "model error: " + text_;
    case Kind::Server: return "server error: " + text_;
    case Kind::Internal: return "internal error: " + text_;
  }
  return {};
}

std::string CoreError::to_debug_string() const {
  switch (kind_) {
    // The debug form of a timeout drops the operation text and keeps only the duration.
    case Kind::Timeout: return "Timeout(" + format_duration(duration_) + ")";
    case Kind::Environment: return "Environment(" + environment_.to_debug_string() + ")";
    case Kind::Model:
      return fmt::format("Model {{ message: {}, is_recoverable: {} }}", unicode::quoted(text_), model_recoverable_);
    default: return fmt::format("{}({})", kind_name(kind_), unicode::quoted(text_));
  }
}

CoreError core_error_from_grpc(GrpcError error) {
  switch (error.kind()) {
    case GrpcError::Kind::Transport:
      return fold_transport(std::get<TransportError>(std::move(error).value()));
    case GrpcError::Kind::Protocol:
      // A protocol failure is shown to the layers above as internal, keeping only its display
      // text.
      return CoreError::internal(error.protocol()->to_string());
    case GrpcError::Kind::Environment: {
      EnvFailure failure = std::get<EnvFailure>(std::move(error).value());
      return CoreError::environment(
          EnvironmentError{fold_env_code(failure.code), std::move(failure.message), failure.is_recoverable});
    }
    case GrpcError::Kind::Model: {
      ModelFailure failure = std::get<ModelFailure>(std::move(error).value());
      // A model server writes its own errors' display text into the reply, prefix and all;
      // the kind already says it, so the prefix is shown once.
      constexpr std::string_view prefix = "model error: ";
      // A reply message "model error: bad shape" is stored as "bad shape", so `to_string` gives
      // "model error: bad shape" rather than the prefix twice.
      if (failure.message.starts_with(prefix)) failure.message.erase(0, prefix.size());
      return CoreError::model(std::move(failure.message), failure.is_recoverable);
    }
    case GrpcError::Kind::Timeout:
      // Only the duration survives, with an empty operation, so the text reads "timeout after
      // <duration>".
      return CoreError::timeout(error.timed_out()->duration);
    case GrpcError::Kind::Cancelled:
      // The reason becomes plain connection text, e.g. a round trip given up by its caller reads
      // "connection error: request given up by its caller".
      return CoreError::connection(std::get<GrpcError::CancelledCall>(std::move(error).value()).reason);
    case GrpcError::Kind::Client:
      return CoreError::connection(error.client()->to_string());
  }
  return CoreError::internal(error.to_string());
}

}  // namespace tovrel::grpc_layer
