// The pending-request table of an environment Join stream: responses are
// `tovrel.env.v1.JoinResponse` messages, and a failed stream hands each waiting request a
// copy of its `GrpcError`. Same contract as `PendingRequests`.
#pragma once

#include "grpc/errors/grpc_error.hpp"
#include "grpc/pending/pending_requests.hpp"
#include "grpc/wire/messages/env_v1.hpp"

#include <string_view>

namespace tovrel::grpc_layer {

struct EnvJoinStream {
  using Response = pb::env_v1::JoinResponse;
  using Failure = GrpcError;
  static std::string_view request_id(const Response& response) { return response.request_id; }
  // The name of the response's kind: "Reset", "Step", "Render", "Close", "Configure",
  // "Error", or "None" when unset.
  static std::string_view kind_name(const Response& response);
  static constexpr std::string_view log_target = "tovrel_grpc::env::stream";
  static constexpr std::string_view discard_message =
      "discarding env response with no waiting request (abandoned or duplicate)";
};

using EnvPendingRequests = PendingRequests<EnvJoinStream>;

}  // namespace tovrel::grpc_layer
