/*
 * Gives each environment Join response a label, used by the pending table's warning for a response
 * no request waits for. The label is chosen at compile time for each alternative of the response's
 * kind variant.
 */
#include "grpc/pending/env_pending_requests.hpp"

#include <type_traits>
#include <variant>

namespace tovrel::grpc_layer {

std::string_view EnvJoinStream::kind_name(const Response& response) {
  return std::visit(
      [](const auto& arm) -> std::string_view {
        using Arm = std::decay_t<decltype(arm)>;
        namespace env = pb::env_v1;
        if constexpr (std::is_same_v<Arm, env::ResetResponse>) return "Reset";
        if constexpr (std::is_same_v<Arm, env::StepResponse>) return "Step";
        if constexpr (std::is_same_v<Arm, env::RenderResponse>) return "Render";
        if constexpr (std::is_same_v<Arm, env::CloseEnvsResponse>) return "Close";
        if constexpr (std::is_same_v<Arm, env::ConfigureEnvResponse>) return "Configure";
        if constexpr (std::is_same_v<Arm, env::EnvError>) return "Error";
        // Any alternative not named above, the unset one included, falls through to here.
        return "None";
      },
      response.kind);
}

}  // namespace tovrel::grpc_layer
