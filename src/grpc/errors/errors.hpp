// Front door of the error types of the wire layer: `GrpcError` and what it nests, the
// folding into `CoreError`, and `SessionEndpoint`. All plain values without gRPC headers;
// grpc_status.hpp adds the conversions from gRPC C++ statuses.
#pragma once

#include "grpc/errors/core_error.hpp"
#include "grpc/errors/duration_text.hpp"
#include "grpc/errors/env_failure.hpp"
#include "grpc/errors/grpc_error.hpp"
#include "grpc/errors/model_failure.hpp"
#include "grpc/errors/protocol_error.hpp"
#include "grpc/errors/session_endpoint.hpp"
#include "grpc/errors/session_state_error.hpp"
#include "grpc/errors/status_code.hpp"
#include "grpc/errors/transport_error.hpp"
