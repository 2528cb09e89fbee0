/*
 * Converts model errors between the server's `CoreError` and wire `ModelError` replies and the
 * client's `ModelFailure`, with codes carried as plain integers.
 */
#include "grpc/model/errors/model_error_mapping.hpp"

#include <utility>

namespace tovrel::grpc_layer {

std::int32_t model_error_code_wire_value(ModelErrorCode code) { return static_cast<std::int32_t>(code); }

ModelErrorCode model_error_code_from_wire(std::int32_t wire_value) {
  // Only the listed numbers are cast to the enum, so a value outside the list never becomes an
  // unnamed enum value.
  switch (wire_value) {
    case 2: case 3: case 4: case 5: case 10: case 12: case 13:
      return static_cast<ModelErrorCode>(wire_value);
    default:
      return ModelErrorCode::Unspecified;
  }
}

pb::model_v1::ModelError model_error_from_core(const CoreError& error) {
  pb::model_v1::ModelError reply;
  reply.code = pb::model_v1::ModelErrorCode::Internal;
  reply.message = error.message();
  // A non-model error is never marked recoverable, whatever its own flag says.
  reply.is_recoverable = error.kind() == CoreError::Kind::Model && error.is_recoverable();
  return reply;
}

pb::model_v1::ModelError invalid_request_reply(std::string message) {
  pb::model_v1::ModelError reply;
  reply.code = pb::model_v1::ModelErrorCode::InvalidRequest;
  reply.message = std::move(message);
  return reply;
}

pb::model_v1::ModelError unsupported_request_reply() {
  pb::model_v1::ModelError error;
  error.code = pb::model_v1::ModelErrorCode::Unsupported;
  error.message = "empty or unrecognized Join request (a newer-edition arm this build does not implement?)";
  error.is_recoverable = true;
  return error;
}

ModelFailure model_failure_from_model_error(pb::model_v1::ModelError error) {
  ModelFailure failure;
  // The wire enum goes through its integer form and the fixed table, so a code outside the table
  // becomes Unspecified.
  failure.code = model_error_code_from_wire(static_cast<std::int32_t>(error.code));
  failure.message = std::move(error.message);
  failure.is_recoverable = error.is_recoverable;
  if (!error.debug_info.empty()) failure.debug_info = std::move(error.debug_info);
  return failure;
}

}  // namespace tovrel::grpc_layer
