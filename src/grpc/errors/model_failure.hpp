// The failure a model endpoint reports for one request, as the model client carries it in
// `GrpcError`. A plain value; its text form is "[Code] message". Codes keep their wire numbers;
// the model service converts them to and from the wire (grpc/model/errors/model_error_mapping.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::grpc_layer {

enum class ModelErrorCode : std::int32_t {
  Unspecified = 0,
  InvalidRequest = 2,
  NotConfigured = 3,
  Busy = 4,
  Unsupported = 5,
  Internal = 10,
  Cancelled = 12,
  Closed = 13,
};

std::string_view model_error_code_name(ModelErrorCode code);  // "InvalidRequest", ...

struct ModelFailure {
  ModelErrorCode code = ModelErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;

  std::string to_string() const;        // "[InvalidRequest] missing adapter"
  std::string to_debug_string() const;  // ModelError { code: ..., ... }

  friend bool operator==(const ModelFailure&, const ModelFailure&) = default;
};

}  // namespace tovrel::grpc_layer
