// How a model failure crosses the wire, both ways: the model server answers a failed request
// with the `ModelError` of an error reply (every `CoreError` as Internal, an unusable argument
// as InvalidRequest, an unknown request arm as Unsupported), and the client rebuilds the
// `ModelFailure` it carries in `GrpcError` from one; the code travels as its wire number.
// Statuses (the server's token and handshake refusals) reach the client through
// `GrpcError::from_status` (grpc/errors/grpc_status.hpp). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "grpc/errors/core_error.hpp"
#include "grpc/errors/model_failure.hpp"
#include "grpc/wire/messages/model_v1.hpp"

namespace tovrel::grpc_layer {

std::int32_t model_error_code_wire_value(ModelErrorCode code);
// Any number without a code of its own (0, 1, 6 to 9, 11, negative, above 13) reads as Unspecified.
ModelErrorCode model_error_code_from_wire(std::int32_t wire_value);

// Server side. Code Internal, the error's display text as message, recoverable only for a
// recoverable model error, debug_info always empty.
pb::model_v1::ModelError model_error_from_core(const CoreError& error);
// Code InvalidRequest with the text, not recoverable.
pb::model_v1::ModelError invalid_request_reply(std::string message);
// Code Unsupported, recoverable: a request without an arm this build knows.
pb::model_v1::ModelError unsupported_request_reply();

// Client side. The wire code through the fixed table, message and recoverable flag as sent,
// debug information only when non-empty.
ModelFailure model_failure_from_model_error(pb::model_v1::ModelError error);

}  // namespace tovrel::grpc_layer
