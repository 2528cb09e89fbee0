/*
 * Picks the workflow edition a model session runs at by intersecting the environment's, the
 * model's and this runtime's edition lists. When the three share none, it fails with a handshake
 * error that quotes all three lists. It then intersects environment and model alone, and when that
 * gives a greater edition than the session, one warning names the runtime as the limit.
 */
#include "grpc/protocol/floor.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::grpc_layer {

namespace {

constexpr std::string_view log_target = "tovrel_grpc::floor";

// ["a", "b"] with each element quoted and escaped; "[]" when empty.
std::string quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    unicode::append_quoted(out, texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::expected<SessionEdition, GrpcError> negotiate_session_edition(std::span<const std::string> env_editions,
                                                                   std::span<const std::string> model_editions) {
  const std::vector<std::string> runtime_editions = supported_workflow_editions();
  const std::vector<std::vector<std::string>> all_tiers = {
      {env_editions.begin(), env_editions.end()},
      {model_editions.begin(), model_editions.end()},
      runtime_editions,
  };
  // The env list supplies the candidates, so the result is env's trimmed text. It equals a runtime
  // entry byte for byte, which is why only the desired edition is escaped for the log below.
  std::optional<std::string> session = common_workflow_edition(all_tiers);
  if (!session) {
    return std::unexpected(GrpcError(ProtocolError::handshake_failed(fmt::format(
        "no mutual workflow edition across env, model, and runtime: env={}, model={}, runtime={}; the runtime "
        "re-frames env<->model traffic, so a session can only run at an edition all three support",
        quoted_list(env_editions), quoted_list(model_editions), quoted_list(runtime_editions)))));
  }
  // Environment and model alone: this exists whenever the three-way edition does.
  std::optional<std::string> desired = common_workflow_edition(std::span(all_tiers).first(2));
  if (!desired) desired = *session;
  // For example, if env and model both offer "2026.07" and "2026.06-0.1.0-rc.10" while the runtime
  // supports only the latter, the session is "2026.06-0.1.0-rc.10", the desired edition is
  // "2026.07", and this warning fires.
  if (*desired != *session) {
    // The desired edition is peer text; escape it before it reaches a log line.
    const std::string desired_for_log = log::escape_for_log(*desired);
    TOVREL_WARN(log_target,
                fmt::format("runtime is the limiting tier: env and model support workflow edition {} but this runtime "
                            "caps the session to {} \u2014 upgrade the runtime to run at the newer edition",
                            desired_for_log, *session),
                log::field("selected_workflow_edition", *session),
                log::field("desired_workflow_edition", desired_for_log));
  }
  return SessionEdition{std::move(*session), std::move(*desired)};
}

}  // namespace tovrel::grpc_layer
