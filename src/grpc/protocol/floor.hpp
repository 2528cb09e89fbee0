// The session floor of a model session: the one workflow edition that the environment, the
// model and this runtime all run at. Pure except for one warning event when this runtime is
// what holds the session below the edition environment and model share. Any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "grpc/errors/grpc_error.hpp"

namespace tovrel::grpc_layer {

struct SessionEdition {
  std::string session;  // the edition every tier runs at
  std::string desired;  // the best edition environment and model share, for the warning only

  friend bool operator==(const SessionEdition&, const SessionEdition&) = default;
};

// Fails with a Protocol / HandshakeFailed error naming all three lists when no edition is
// common to environment, model and runtime.
std::expected<SessionEdition, GrpcError> negotiate_session_edition(std::span<const std::string> env_editions,
                                                                   std::span<const std::string> model_editions);

}  // namespace tovrel::grpc_layer
