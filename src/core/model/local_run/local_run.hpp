// `run_local_model`: evaluates a model that lives in this process against an environment
// served elsewhere. It connects and handshakes, checks the contract, resolves the model's
// adapter for a new route, runs one route of the runtime driver with `LocalModel` as the model
// side, and always ends with the engine's close hook, which waits behind a model call still
// running, but only until that call has run for the predict time-out. A run whose call outlasts
// that (its predict timed out, or it ran on when the route ended otherwise) returns without
// waiting any longer, after abandoning the engine's calls: the close then runs behind that
// call on its own, its failure logged. The only starter of the driver.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/model/engine/engine.hpp"
#include "core/model/engine/gated_close.hpp"
#include "grpc/errors/session_endpoint.hpp"
#include "grpc/pending/access_token.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/driver/driver.hpp"

namespace tovrel::model {

// What the Python entry points hand in. Seeds are signed 64-bit as on the wire, and so is the
// step limit (a value of 0 or less is refused by the session-spec check).
struct LocalRunOptions {
  grpc_layer::SessionEndpoint endpoint;
  grpc_layer::AccessToken token;  // sent with every environment call; empty sends none
  std::optional<std::uint64_t> max_episodes;  // absent: run until cancelled
  std::optional<std::uint64_t> trial_index_base;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  std::vector<std::int64_t> seeds;
  std::uint32_t execution_horizon = 1;  // 0 is taken as 1
  bool close_env = false;
  // The run is awaited on an executor that never runs two handlers at once (the caller's own
  // io_context): the route's operation tasks then need no strand each.
  bool serial_executor = false;
  // Raised once the engine's close hook has run (or failed), which may be after the run has
  // returned.
  async::Notification closed;
};

// The predict time-out of a local run: 300 s, or the seconds that the environment variable
// TOVREL_PREDICT_TIMEOUT_SECONDS gives (a positive number; meant for tests).
async::Duration local_predict_timeout();

asio::awaitable<std::expected<runtime::RouteOutcome, CoreError>> run_local_model(std::shared_ptr<ServedModel> engine,
                                                                                 LocalRunOptions options,
                                                                                 runtime::CancelToken cancel);

CoreError runtime_error_to_core(const runtime::RuntimeError& error);
// True only when the map holds the name with exactly the value "true".
bool capability_is_true(const pb::core_v1::StringMap& capabilities, std::string_view name);

}  // namespace tovrel::model
