/*
 * Resolves a route in three stages: `check_horizon`, then the configure hook run on the blocking
 * pool, then `register_route`, which checks frame-history windows against a byte budget taken from
 * the environment and decides on history negotiation. A refusal at any stage returns before either
 * shared map is written. A route with an adapter is stored as a `RouteEntry` in `routes`; a route
 * without one keeps only its horizon in `spec_less_horizons`, and only when that horizon is 2 or
 * more. Each map has its own lock, and a replaced or removed entry is dropped outside that lock.
 */
#include "core/model/engine/adapter_resolver.hpp"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "adapters/apply/frame_history.hpp"
#include "adapters/plan/plan_queries.hpp"
#include "base/log.hpp"
#include "core/model/engine/blocking_hand_off.hpp"

namespace tovrel::model {
namespace {

constexpr std::string_view log_target = "tovrel::model::engine";
constexpr std::string_view no_chunk_corner_warning =
    "runtime pinned execution_horizon > 1 but the model defines no chunk corner (predict_chunk); chunking is "
    "inactive — the model re-plans every step";

}  // namespace

// Horizons 0 and 1 log nothing; the env id is escaped before it is logged.
void warn_chunking_inactive(std::string_view env_id, std::uint32_t execution_horizon) {
  if (execution_horizon < 2) return;
  TOVREL_WARN(log_target, no_chunk_corner_warning, log::field("env_id", log::escape_for_log(env_id)),
              log::field("execution_horizon", execution_horizon));
}

std::uint64_t parse_frame_history_limit(std::optional<std::string_view> text) {
  if (!text) return kDefaultFrameHistoryLimitBytes;
  std::string_view value = *text;
  // Text that is all blanks, like "  \t", falls back to the default.
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = value.find_first_not_of(blanks);
  if (first == std::string_view::npos) return kDefaultFrameHistoryLimitBytes;
  // For " 42 " first is 1 and the last non-blank is 2, so the length is 2 and the value is "42".
  value = value.substr(first, value.find_last_not_of(blanks) - first + 1);
  // Only one '+' is dropped: "+" alone leaves an empty value and the default, and "++5" fails in
  // from_chars.
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return kDefaultFrameHistoryLimitBytes;
  std::uint64_t parsed = 0;
  // Unsigned from_chars takes no minus sign, so "-5" fails; "99999999999999999999" overflows and
  // fails; "12abc" stops short of the end. Each of these gives the default, while "0" is accepted
  // as 0.
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (error != std::errc{} || end != value.data() + value.size()) return kDefaultFrameHistoryLimitBytes;
  return parsed;
}

std::uint64_t frame_history_limit_bytes() {
  // Read on every call, so a change to the variable applies at the next resolve.
  const char* value = std::getenv("TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  if (value == nullptr) return kDefaultFrameHistoryLimitBytes;
  return parse_frame_history_limit(std::string_view(value));
}

ModelResult<void> AdapterResolver::check_horizon(std::uint32_t execution_horizon) const {
  // 1024 is accepted; 1025 is refused before the model is asked anything.
  if (execution_horizon > kMaxExecutionHorizon) {
    return std::unexpected(model_failure(fmt::format("runtime pinned execution_horizon={}, over the {} bound",
                                               execution_horizon, kMaxExecutionHorizon)));
  }
  const ModelWorker& worker = *state_->worker;
  // The chunk checks run only when the model declares a native chunk. For native 4, horizon 8 is
  // refused while 4 and 0 pass.
  if (auto native = worker.native_chunk()) {
    if (!worker.has_predict_chunk() && !worker.has_predict_chunk_batch()) {
      return std::unexpected(model_failure(fmt::format(
          "model declares native_chunk={} but defines no chunk corner (predict_chunk / predict_chunk_batch); drop "
          "the declaration or add the corner",
          *native)));
    }
    if (execution_horizon > *native) {
      return std::unexpected(model_failure(fmt::format(
          "runtime pinned execution_horizon={} but the model declares native_chunk={}: it cannot produce that many "
          "actions per predict. Lower the horizon to at most {}",
          execution_horizon, *native, *native)));
    }
  }
  return {};
}

ModelResult<pb::model_v1::ResolveAdapterResponse> AdapterResolver::register_route(
    std::string_view env_id, const EnvContract& env, std::optional<RouteAdapter> adapter,
    std::uint32_t execution_horizon, bool delivers_history) {
  const ModelWorker& worker = *state_->worker;
  pb::model_v1::ResolveAdapterResponse answer;
  answer.native_chunk = worker.native_chunk();
  // Only `has_predict_chunk` is consulted, so a model with just the batch corner still gets the
  // warning.
  const bool warn_no_chunk = execution_horizon >= 2 && !worker.has_predict_chunk();

  // A spec-less route: horizon 0 or 1 erases any stored horizon, and a larger one overwrites it.
  // The route map is left alone.
  if (!adapter) {
    if (warn_no_chunk) warn_chunking_inactive(env_id, execution_horizon);
    auto guard = state_->spec_less_lock.lock();
    if (execution_horizon <= 1) {
      if (auto found = state_->spec_less_horizons.find(env_id); found != state_->spec_less_horizons.end()) {
        state_->spec_less_horizons.erase(found);
      }
    } else {
      state_->spec_less_horizons.insert_or_assign(std::string(env_id), execution_horizon);
    }
    return answer;
  }

  // A configured adapter must carry a plan; its absence is an internal error and not a model
  // failure.
  if (!adapter->plan) return std::unexpected(CoreError::internal("configured route has no adapter plan"));
  const adapters::AdapterPlan& plan = *adapter->plan;
  // Advisories are logged at WARN only and never refuse the route.
  for (const adapters::Advisory& advisory : adapters::advisories(plan)) {
    TOVREL_WARN(log_target, fmt::format("adapter advisory: {}", advisory.message),
                log::field("env_id", log::escape_for_log(env_id)),
                log::field("severity", adapters::severity_name(advisory.severity)));
  }
  // A pinned horizon of 0 is registered as 1.
  const std::uint32_t pinned = std::max<std::uint32_t>(execution_horizon, 1);
  if (warn_no_chunk) warn_chunking_inactive(env_id, pinned);
  bool negotiated = false;
  const std::vector<std::string> keys = adapters::history_keys(plan);
  // Without history keys the budget is not checked and negotiation stays false.
  if (!keys.empty()) {
    // The budget variable is read at every such resolve, and only when windows exist.
    if (auto budget = adapters::check_frame_history_budget(plan.history_windows, env.num_envs,
                                                           frame_history_limit_bytes());
        !budget) {
      return std::unexpected(model_failure(std::move(budget.error())));
    }
    // When the runtime delivers history the route negotiates it, whatever the horizon.
    if (delivers_history) {
      negotiated = true;
      answer.history = pb::model_v1::ObservationHistoryNeeds{keys, false};
    } else if (pinned >= 2) {
      const std::set<std::string> key_set = adapters::history_key_set(plan);
      if (key_set.empty()) return std::unexpected(CoreError::internal("history_keys non-empty implies a stacked input"));
      // The message names the first key in the set's order and that key's window stack, or 1 when
      // no window matches it.
      const std::string& key = *key_set.begin();
      std::uint32_t stack = 1;
      for (const auto& window : plan.history_windows) {
        if (window.key == key) {
          stack = window.stack;
          break;
        }
      }
      return std::unexpected(model_failure(fmt::format(
          "frame-stacking (input '{}' stack={}) needs every env step, but the runtime did not offer observation "
          "history (delivers_history) at execution_horizon={}: the window would hold only decision-point frames. "
          "Use a runtime that delivers history, stack=1, or execution_horizon=1.",
          key, stack, pinned)));
    }
  }
  // The pinned values are written into the adapter before it is moved into the shared const entry.
  adapter->execution_horizon = pinned;
  adapter->history_negotiated = negotiated;
  auto entry = std::make_shared<RouteEntry>(std::make_shared<const RouteAdapter>(std::move(*adapter)));
  std::shared_ptr<RouteEntry> replaced;  // dropped after the lock is released
  {
    auto guard = state_->routes_lock.lock();
    // operator[] creates the slot for a new id; its old entry moves into `replaced`.
    auto& slot = state_->routes[std::string(env_id)];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
  return answer;
}

asio::awaitable<ModelResult<std::optional<RouteAdapter>>> AdapterResolver::configure_route(
    std::string env_id, EnvContract env, std::uint32_t execution_horizon) {
  // A horizon that fails here never starts the hook.
  if (auto checked = check_horizon(execution_horizon); !checked) co_return std::unexpected(std::move(checked.error()));
  // No hook to ask: the route is the one a hook answering "no plan" would give.
  if (!state_->configure) co_return std::optional<RouteAdapter>();
  // Owns its copies: an abandoned resolve leaves this task running. Named, not a temporary
  // of the co_await expression (g++ 12 may destroy those twice).
  auto body = [state = state_, env_id = std::move(env_id), env = std::move(env)]() {
    using Configured = ModelResult<std::optional<RouteAdapter>>;
    // Checked on the pool thread when the task runs, so a stop that comes after the hand-off is
    // still seen.
    if (state->worker->calls_stopped()) return Configured(std::unexpected(calls_stopped_error()));
    return state->configure->configure(env_id, env);
  };
  auto running = hand_off(state_->blocking_pool, std::move(body));
  auto configured = co_await std::move(running);
  // A task that fails on the pool becomes an internal error carrying its message.
  if (!configured) co_return std::unexpected(CoreError::internal("configure task panicked: " + configured.error()));
  co_return std::move(*configured);
}

asio::awaitable<ModelResult<pb::model_v1::ResolveAdapterResponse>> AdapterResolver::resolve_adapter(
    std::string env_id, EnvContract env, std::uint32_t execution_horizon, bool delivers_history) {
  // `env_id` and `env` are copied into `configure_route` because `register_route` needs them
  // afterwards.
  auto configuring = configure_route(env_id, env, execution_horizon);
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  // Exceptions thrown by `register_route` become internal errors and leave the coroutine without
  // propagating.
  try {
    co_return register_route(env_id, env, std::move(*configured), execution_horizon, delivers_history);
  } catch (const std::exception& error) {
    co_return std::unexpected(CoreError::internal(error.what()));
  }
}

void AdapterResolver::forget_route(std::string_view env_id) {
  std::shared_ptr<RouteEntry> released;  // dropped after the lock is released
  {
    auto guard = state_->routes_lock.lock();
    if (auto found = state_->routes.find(env_id); found != state_->routes.end()) {
      released = std::move(found->second);
      state_->routes.erase(found);
    }
  }
  // The spec-less map is cleared under its own lock once the routes lock is released, so the two
  // locks are never held together.
  auto guard = state_->spec_less_lock.lock();
  if (auto found = state_->spec_less_horizons.find(env_id); found != state_->spec_less_horizons.end()) {
    state_->spec_less_horizons.erase(found);
  }
}

asio::awaitable<ModelResult<void>> AdapterResolver::release_adapter(std::string env_id) {
  // An unknown id is not an error; only an exception from `forget_route` fails the release.
  try {
    forget_route(env_id);
  } catch (const std::exception& error) {
    co_return std::unexpected(CoreError::internal(error.what()));
  }
  co_return ModelResult<void>{};
}

}  // namespace tovrel::model
