/*
 * Runs one local evaluation route against a remote environment and then closes the in-process
 * engine. `run_local_model` builds the shared gate, reads the predict time-out and awaits
 * `run_inner`, which connects and handshakes, checks the contract and horizon, resolves the
 * adapter when the engine has a resolver, and drives the route with a `LocalModel` as model side.
 * Afterwards `gate_freed_within` waits for a model call still holding the gate, at most the
 * time-out counted from when that call entered. When freed, the close runs inline and its result
 * joins the route's; otherwise the engine's calls are abandoned and `close_later` closes detached.
 */
#include "core/model/local_run/local_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "base/log.hpp"
#include "base/uuid_text.hpp"
#include "core/model/engine/gated_close.hpp"
#include "core/model/local_run/local_model.hpp"
#include "grpc/env/client/env_client.hpp"
#include "grpc/wire/convert/contract_convert.hpp"

namespace tovrel::model {
namespace {

using runtime::RuntimeError;
using Outcome = std::expected<runtime::RouteOutcome, CoreError>;

// Keeps the runtime error's display text in every case: a connection failure keeps only the text,
// a time-out returns the converted error as it is, an environment error keeps its code and
// recoverable flag but takes the text, and any other kind becomes an Unsupported environment error
// carrying the failure's own recoverable flag.
CoreError environment_core_error(const RuntimeError::Environment& failure, std::string text) {
  using grpc_layer::GrpcError;
  const GrpcError& source = failure.source;
  CoreError converted = grpc_layer::core_error_from_grpc(source);
  switch (converted.kind()) {
    case CoreError::Kind::Connection: return CoreError::connection(std::move(text));
    case CoreError::Kind::Timeout: return converted;
    case CoreError::Kind::Environment: {
      grpc_layer::EnvironmentError error = converted.environment_error();
      error.message = std::move(text);
      return CoreError::environment(std::move(error));
    }
    default:
      return CoreError::environment(
          {grpc_layer::EnvironmentErrorCode::Unsupported, std::move(text), failure.is_recoverable});
  }
}

// Each step before the driver returns early with its converted error and never touches the gate's
// lock; the engine pointer is borrowed from the gate, which the caller keeps alive for the whole
// run.
asio::awaitable<Outcome> run_inner(std::shared_ptr<ModelGate> gate, LocalRunOptions options,
                                   runtime::CancelToken cancel, async::Duration predict_timeout) {
  ServedModel* engine = gate->engine.get();
  const std::string address = options.endpoint.to_text();
  auto connecting = grpc_layer::EnvClient::connect(address, std::move(options.token));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(grpc_layer::core_error_from_grpc(std::move(connected.error())));
  grpc_layer::EnvClient client = std::move(*connected);
  auto handshaking = client.handshake();
  auto handshake = co_await std::move(handshaking);
  if (!handshake) co_return std::unexpected(grpc_layer::core_error_from_grpc(std::move(handshake.error())));

  // The capability counts only when the handshake lists it with exactly the value "true"; absent
  // or any other text means lockstep stepping.
  const bool subset_step = capability_is_true(handshake->capabilities, "subset_step");
  auto contract = wire::env_contract_from_proto(handshake->env_contract);
  if (!contract) {
    co_return std::unexpected(CoreError::internal("invalid spaces spec from env: " + contract.error().to_string()));
  }
  if (!contract->action_space) {
    co_return std::unexpected(
        CoreError::internal("env contract has no action_space; a model cannot encode actions without it"));
  }
  // A fresh id per run names this route both to the adapter resolver and in the session spec.
  const std::string env_id = core::new_uuid_text();
  const std::uint64_t num_envs = handshake->num_envs;
  // An execution horizon of 0 is raised to 1.
  const std::uint32_t horizon = std::max<std::uint32_t>(options.execution_horizon, 1);
  // Example: num_envs=4 without subset_step and horizon 8 is refused; num_envs=1, subset_step, or
  // horizon 1 each let the run go on.
  if (num_envs >= 2 && !subset_step && horizon > 1) {
    co_return std::unexpected(CoreError::internal(fmt::format(
        "execution_horizon={} cannot be combined with a lockstep vector env (num_envs={}): chunk replay is "
        "whole-batch, so one lane's episode end discards every lane's buffered frames. Use num_envs=1, a lane "
        "endpoint, or execution_horizon=1.",
        horizon, num_envs)));
  }
  bool history_negotiated = false;
  // `history_negotiated` becomes true only when the resolver's answer carries a history; without a
  // resolver it stays false and a warning is logged for this horizon.
  if (auto resolver = engine->adapter_resolver()) {
    auto resolving = resolver->resolve_adapter(env_id, *contract, horizon, true);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    history_negotiated = resolved->history.has_value();
  } else {
    warn_chunking_inactive(env_id, horizon);
  }

  runtime::RuntimeSessionSpec spec;
  // The session id is formed from the process id.
  spec.session_id = fmt::format("local-{}", ::getpid());
  spec.env_id = env_id;
  spec.env_component_id = "local-env";
  spec.model_component_id = std::string(local_model_endpoint);
  spec.workflow_edition = handshake->selected_workflow_edition;
  spec.env_contract = handshake->env_contract;
  spec.num_envs = num_envs;
  spec.subset_step = subset_step;
  spec.max_episodes = options.max_episodes;
  spec.max_episode_steps = options.max_episode_steps;
  spec.max_episode_seconds = options.max_episode_seconds;
  spec.episode_seeds = std::move(options.seeds);
  spec.trial_index_base = options.trial_index_base;
  spec.close_env = options.close_env;
  spec.predict_timeout = predict_timeout;

  // The `LocalModel` shares the gate with this run, so the caller can still see after the route
  // whether a call holds it.
  auto model = std::make_shared<LocalModel>(gate, std::make_shared<const EnvContract>(std::move(*contract)));
  model->set_history_negotiated(history_negotiated);
  runtime::Runner runner(std::move(spec), runtime::EnvSide(std::move(client)), std::move(model),
                         std::make_shared<runtime::NoopHooks>());
  runner.serial_executor = options.serial_executor;
  runner.selection_strategy = std::make_shared<runtime::PacedSelection>();
  // The text is the reason the route reports when the cancel token interrupts it.
  auto running = runtime::run_route(std::move(runner), std::move(cancel), "interrupted by the host (signal)");
  auto ran = co_await std::move(running);
  // A driver failure leaves through `runtime_error_to_core`; a finished route returns its outcome.
  if (!ran) co_return std::unexpected(runtime_error_to_core(ran.error()));
  co_return std::move(*ran);
}

// Runs after `run_local_model` has already returned: it waits behind the abandoned call for the
// gate, logs a failed close as a warning instead of returning it, and raises `closed` whether the
// close succeeded or not.
asio::awaitable<void> close_later(std::shared_ptr<ModelGate> gate, async::Notification closed) {
  // Counted as work of the run's executor, so a context that its run has left keeps running
  // the call this close waits for, and the close.
  auto executor = co_await asio::this_coro::executor;
  auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto closing = close_behind_gate(gate, gate->lock, *gate->engine, std::nullopt, nullptr);
  if (auto close_result = co_await std::move(closing); !close_result) {
    TOVREL_WARN("tovrel::model::local", fmt::format("model close after an abandoned model call failed: {}",
                                                   log::escape_for_log(close_result.error().to_string())));
  }
  // Raised only after the close has finished, so whoever waits on `closed` sees the engine closed.
  closed.notify();
  (void)work;
}

// True once nothing holds the gate; false when the call holding it still runs once it has held
// it for `limit`.
asio::awaitable<bool> gate_freed_within(const ModelGate& gate, async::Duration limit) {
  // An unlocked gate answers true at once without being taken.
  if (!gate.lock.is_locked()) co_return true;
  // The deadline counts from when the holder entered, not from now: a call that took the gate 250
  // s ago with a 300 s limit leaves at most 50 s of waiting.
  auto waiting = gate.lock.lock_until(async::deadline_after(limit, gate.entered()));
  auto entered = co_await std::move(waiting);
  // A gate taken in time is released again when the guard goes out of scope here.
  co_return entered.has_value();  // the close takes the gate itself
}

}  // namespace

bool capability_is_true(const pb::core_v1::StringMap& capabilities, std::string_view name) {
  auto entry = capabilities.find(std::string(name));
  return entry != capabilities.end() && entry->second == "true";
}

// A time-out keeps its duration and operation; an environment failure goes through
// `environment_core_error`; a model failure returns its source core error when it has one, else a
// model error with the text and its recoverable flag; anything else becomes internal.
CoreError runtime_error_to_core(const RuntimeError& error) {
  std::string text = error.to_string();
  if (const auto* timeout = error.get_if<RuntimeError::Timeout>()) {
    return CoreError::timeout(timeout->timeout, std::string(timeout->operation));
  }
  if (const auto* environment = error.get_if<RuntimeError::Environment>()) {
    return environment_core_error(*environment, std::move(text));
  }
  if (const auto* model = error.get_if<RuntimeError::Model>()) {
    if (model->source) return *model->source;
    return CoreError::model(std::move(text), model->is_recoverable);
  }
  return CoreError::internal(std::move(text));
}

async::Duration local_predict_timeout() {
  if (const char* text = std::getenv("TOVREL_PREDICT_TIMEOUT_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // Accepts the variable only when the whole text parses as a finite number in (0, 300]; "2.5"
    // gives 2.5 s, while "2.5s", "0", "inf" or "600" all fall back to 300 s.
    if (end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0.0 && seconds <= 300.0) {
      return std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(seconds));
    }
  }
  return std::chrono::seconds(300);
}

asio::awaitable<Outcome> run_local_model(std::shared_ptr<ServedModel> engine, LocalRunOptions options,
                                         runtime::CancelToken cancel) {
  // Created here and shared with the route and with `close_later`, so it outlives this coroutine
  // when the close runs detached.
  auto gate = std::make_shared<ModelGate>(std::move(engine));
  // Copied before `options` is moved into `run_inner`, so the close can still raise it.
  async::Notification closed = options.closed;
  // One value bounds both each predict in the route and the wait for the gate once the route has
  // ended.
  const async::Duration predict_timeout = local_predict_timeout();
  auto running = run_inner(gate, std::move(options), std::move(cancel), predict_timeout);
  Outcome ran = co_await std::move(running);
  // A call the route gave up on (its predict's time-out, or the route ended beside it) may
  // still hold the model: the close waits for it no longer than its time-out allows it.
  auto freeing = gate_freed_within(*gate, predict_timeout);
  const bool freed = co_await std::move(freeing);
  if (!freed) {
    // The caller has its outcome now, and the model is closed once that call returns.
    gate->engine->abandon_calls();
    auto executor = co_await asio::this_coro::executor;
    // The detached close holds its own reference to the gate and the notification; the route's
    // outcome returns as it is, without the close's result.
    asio::co_spawn(executor, close_later(gate, std::move(closed)), asio::detached);
    co_return ran;
  }
  // With the gate free, the close runs here, `closed` is raised, and `join_close_result` combines
  // the route's outcome with the close's result under the given message.
  auto closing = close_behind_gate(gate, gate->lock, *gate->engine, std::nullopt, nullptr);
  auto close_result = co_await std::move(closing);
  closed.notify();
  co_return join_close_result<runtime::RouteOutcome>(std::move(ran), std::move(close_result), "local model run failed");
}

}  // namespace tovrel::model
