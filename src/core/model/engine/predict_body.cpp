/*
 * Runs one predict for an adapted route in three stages. Inputs are prepared under the route lock,
 * the worker is called outside that lock, and the model's actions are mapped back to environment
 * actions. prepare_model_inputs decodes the observation into lanes, applies any history rows to
 * the route's history, and builds one model input per lane through the adapter plan. call_model
 * picks one of the chunked batch, chunked per-lane, batch or plain callables and returns a list of
 * steps for each lane. collect_env_actions maps each step and aligns the lanes into step 0 plus
 * the steps that every lane shares.
 */
#include "core/model/engine/predict_body.hpp"

#include <chrono>
#include <fmt/format.h>

#include "adapters/plan/plan_queries.hpp"
#include "base/log.hpp"
#include "core/model/engine/value_mapping.hpp"
#include "grpc/wire/leaves/leaf_decoder.hpp"

namespace tovrel::model {
namespace {

constexpr std::string_view log_target = "tovrel::model::engine";

// Adds the time since construction to the engine's adapter total on every way out.
class AdapterTimer {
 public:
  explicit AdapterTimer(EngineMeters& meters) : meters_(meters), start_(std::chrono::steady_clock::now()) {}
  ~AdapterTimer() {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    // A negative elapsed count is clamped to 0 before the unsigned cast. Relaxed ordering is used
    // because the total is a plain counter.
    meters_.adapter_ns_total.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                       std::memory_order_relaxed);
  }
  AdapterTimer(const AdapterTimer&) = delete;
  AdapterTimer& operator=(const AdapterTimer&) = delete;

 private:
  EngineMeters& meters_;
  std::chrono::steady_clock::time_point start_;
};

// Refreshes the route's counters on every way out of input preparation.
class CounterRefresh {
 public:
  explicit CounterRefresh(RouteEntry& route) : route_(route) {}
  // Runs on success and on every early failure, so the counters reflect any history rows already
  // applied before a later row failed.
  ~CounterRefresh() { route_.counters->store_from(route_.history); }
  CounterRefresh(const CounterRefresh&) = delete;
  CounterRefresh& operator=(const CounterRefresh&) = delete;

 private:
  RouteEntry& route_;
};

// Plans without a custom input get exactly the observation keys they reference. A plan with a
// custom input gets every key of a dict observation space, or the single key "." for any other
// kind of space.
std::set<std::string> observation_key_set(const RouteAdapter& adapter) {
  const auto& inputs = adapter.plan->inputs;
  bool custom = std::any_of(inputs.begin(), inputs.end(), [](const adapters::ObservationInputPlan& input) {
    return std::holds_alternative<adapters::CustomInputPlan>(input);
  });
  if (!custom) return adapters::referenced_obs_keys(*adapter.plan);
  const auto& space = adapter.observation_space;
  if (space && space->kind && std::holds_alternative<DictKind>(*space->kind)) {
    const auto& keys = std::get<DictKind>(*space->kind).keys;
    return {keys.begin(), keys.end()};
  }
  return {"."};
}

// no_inputs and no_hook are declared before the references, so the fallbacks exist when inputs and
// hook bind to them. The object must outlive every use of inputs and hook, because they may point
// into it.
struct RouteCallbacks {
  adapters::NoCustomTransforms no_inputs;
  adapters::NoPayloadHook no_hook;
  adapters::CustomTransformRegistry& inputs;
  adapters::PayloadHook& hook;

  explicit RouteCallbacks(const RouteAdapter& adapter)
      : inputs(adapter.hooks ? adapter.hooks->custom_inputs() : no_inputs),
        hook(adapter.hooks ? adapter.hooks->observation_encodings() : no_hook) {}
};

// For each history row: decode it to one value per episode row, check each episode's step, then
// feed that lane to the plan's history transform. The first failure stops the work, and rows
// applied before it stay in route.history.
ModelResult<void> apply_history_rows(RouteEntry& route, const ValidatedPredict& request, const SpaceSpec& space,
                                     const std::set<std::string>& keys) {
  const RouteAdapter& adapter = *route.adapter;
  for (const auto& row : request.history) {
    if (!row.observation) return std::unexpected(model_failure("history frame carries no observation"));
    const std::size_t rows = row.episode_info.size();
    auto decoded = wire::decode_space_value(*row.observation, space, rows);
    if (!decoded) return std::unexpected(model_failure(decoded.error().to_string()));
    // The decoded lane count must match the row's episode count. For example, 3 episode rows that
    // decode to 2 lanes are refused.
    if (decoded->size() != rows) {
      return std::unexpected(model_failure(fmt::format("history row at step {} decoded to {} lanes for {} episode rows",
                                                       row.step, decoded->size(), rows)));
    }
    for (std::size_t lane = 0; lane < rows; ++lane) {
      const std::string& episode = row.episode_info[lane].episode_id;
      if (episode.empty()) {
        return std::unexpected(
            model_failure(fmt::format("history row at step {} has a lane with no episode_id", row.step)));
      }
      // The step is checked against that episode's stored history before transform_history changes
      // it.
      if (auto step = adapters::check_history_step(route.history, episode, row.step); !step) {
        return std::unexpected(model_failure(std::move(step.error())));
      }
      auto leaves = observation_to_model_leaves((*decoded)[lane], space, keys);
      if (!leaves) return std::unexpected(model_failure(std::move(leaves.error())));
      if (auto done = adapters::transform_history(*adapter.plan, *leaves, episode, route.history); !done) {
        return std::unexpected(model_failure(std::move(done.error())));
      }
    }
  }
  return {};
}

// Describes only the length and the first item, so a long list yields a short line.
std::string summary_list(std::span<const PayloadValue> items) {
  if (items.empty()) return "list(len=0)";
  return fmt::format("list(len={}, first={})", items.size(), summarize_payload(items.front()));
}

}  // namespace

// All three parts are required before decoding: the observation itself, the environment record and
// its observation space.
ModelResult<void> check_predict_observation(const ValidatedPredict& request) {
  if (!request.observation) {
    return std::unexpected(model_failure("observation absent; a predict request must carry an observation"));
  }
  if (!request.env) return std::unexpected(model_failure("observation missing env contract; cannot decode"));
  if (!request.env->observation_space) return std::unexpected(model_failure("env contract missing observation space"));
  return {};
}

// Decodes one SpaceValue into the requested number of lane values. Decoder errors become model
// failures.
ModelResult<std::vector<ValueTree>> decode_observation_lanes(const EnvContract& env,
                                                             const pb::spaces_v1::SpaceValue& observation,
                                                             std::size_t lanes) {
  if (!env.observation_space) return std::unexpected(model_failure("env contract missing observation space"));
  auto decoded = wire::decode_space_value(observation, *env.observation_space, lanes);
  if (!decoded) return std::unexpected(model_failure(decoded.error().to_string()));
  return std::move(*decoded);
}

ModelResult<std::vector<PayloadValue>> prepare_model_inputs(RouteEntry& route, const ValidatedPredict& request,
                                                            EngineMeters& meters) {
  // Both guards are constructed before any check, so the timing and the counter refresh also cover
  // the early returns below.
  AdapterTimer timer(meters);
  CounterRefresh refresh(route);
  if (auto checked = check_predict_observation(request); !checked) return std::unexpected(std::move(checked.error()));
  const RouteAdapter& adapter = *route.adapter;
  const SpaceSpec& space = *request.env->observation_space;
  // The key set is computed once and shared by the history rows and every current lane.
  const std::set<std::string> keys = observation_key_set(adapter);

  // History rows are applied before the current observation is transformed. On a negotiated route,
  // a request with no step is refused only after its rows have already been applied.
  if (adapter.history_negotiated) {
    if (auto rows = apply_history_rows(route, request, space, keys); !rows) return std::unexpected(std::move(rows.error()));
    if (!request.step) {
      return std::unexpected(model_failure(
          "predict request carries no step but this route negotiated observation history; stamp every request and "
          "history row with the producer's env-step counter"));
    }
  } else if (!request.history.empty()) {
    return std::unexpected(model_failure(
        "predict request carries observation history rows but this route did not negotiate history "
        "(ResolveAdapterResponse.history was unset): send rows only to a route that asked for them"));
  }

  auto decoded = decode_observation_lanes(*request.env, *request.observation, request.lanes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  RouteCallbacks callbacks(adapter);
  std::vector<PayloadValue> inputs;
  inputs.reserve(decoded->size());
  for (std::size_t lane = 0; lane < decoded->size(); ++lane) {
    // The decoded lane count can exceed episode_info. Each lane needs its own non-empty episode id
    // before its input is built.
    if (lane >= request.episode_info.size() || request.episode_info[lane].episode_id.empty()) {
      return std::unexpected(model_failure(fmt::format(
          "predict request lane {} has no episode_id (num_envs={}, episodes={}); every lane must carry a non-empty "
          "episode_id",
          lane, request.lanes, request.episode_info.size())));
    }
    const std::string& episode = request.episode_info[lane].episode_id;
    if (adapter.history_negotiated) {
      // request.step is present here, because negotiated routes without a step returned above.
      if (auto step = adapters::check_history_step(route.history, episode, *request.step); !step) {
        return std::unexpected(model_failure(std::move(step.error())));
      }
    }
    auto leaves = observation_to_model_leaves((*decoded)[lane], space, keys);
    if (!leaves) return std::unexpected(model_failure(std::move(leaves.error())));
    // The route's own custom transforms and encoding hook are used when the route has hooks;
    // otherwise the no-op fallbacks are used.
    auto input = adapters::transform_obs(*adapter.plan, *leaves, episode, route.history, callbacks.inputs,
                                         callbacks.hook);
    if (!input) return std::unexpected(model_failure(std::move(input.error())));
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

// With native_chunk declared, the chunk must be exactly that long. For example, native_chunk=8
// with 6 frames is refused. Without it, a shorter chunk is allowed and warned about. Any chunk
// longer than the horizon is cut: 8 frames at horizon 4 keep frames 0 to 3.
ModelResult<std::vector<PayloadValue>> check_chunk_length(std::vector<PayloadValue> steps, std::uint32_t horizon,
                                                          std::optional<std::uint32_t> native_chunk,
                                                          EngineMeters& meters) {
  const std::size_t n = steps.size();
  if (native_chunk && n != *native_chunk) {
    return std::unexpected(model_failure(fmt::format(
        "model declares native_chunk={} but its chunk corner returned {} frames at execution_horizon={}: return the "
        "WHOLE native chunk and let the runtime execute its prefix (do not slice to the horizon), or drop the "
        "declaration",
        *native_chunk, n, horizon)));
  }
  // exchange returns the previous flag, so the warning is logged only the first time for this
  // meters object.
  if (!native_chunk && n < horizon && !meters.short_chunk_warned.exchange(true)) {
    TOVREL_WARN(log_target,
                "model returned a chunk shorter than the pinned execution horizon; the runtime replays what there is "
                "and re-plans early. Declare native_chunk (Model.native_chunk) so the horizon can be validated at "
                "resolve",
                log::field("execution_horizon", horizon), log::field("chunk_len", n));
  }
  if (n > horizon) steps.resize(horizon);
  return steps;
}

ModelResult<LaneChunks> call_model(ModelWorker& worker, std::vector<PayloadValue> inputs,
                                   std::span<const pb::model_v1::EpisodeInfo> episode_info, std::uint32_t horizon,
                                   std::size_t lanes, EngineMeters& meters) {
  const std::optional<std::uint32_t> native_chunk = worker.native_chunk();
  // Episode rows must line up one-to-one with lanes, because each call receives the row of its own
  // lane.
  if (episode_info.size() != lanes) {
    return std::unexpected(model_failure(
        fmt::format("predict carries {} episode rows for {} lanes; episode identity is row-aligned with the observation",
                    episode_info.size(), lanes)));
  }
  // Checked once before any call. The per-lane loops check again before every lane, so a stopped
  // run ends after the call already running.
  if (worker.calls_stopped()) return std::unexpected(calls_stopped_error());
  LaneChunks chunks;
  chunks.reserve(lanes);
  // Chunk values of both chunked forms: split into steps, then checked against the horizon.
  auto add_chunk = [&](std::optional<PayloadValue> value) -> ModelResult<void> {
    if (!value) {
      return std::unexpected(model_failure("model reports a chunk corner (has_chunk) but predict_chunk returned None"));
    }
    auto steps = adapters::split_action_chunk(std::move(*value));
    if (!steps) return std::unexpected(model_failure(std::move(steps.error())));
    auto checked = check_chunk_length(std::move(*steps), horizon, native_chunk, meters);
    if (!checked) return std::unexpected(std::move(checked.error()));
    chunks.push_back(std::move(*checked));
    return {};
  };

  // The chunked forms apply only at horizon 2 or more. At horizon 1, even a chunk-capable worker
  // goes through predict_batch or predict. The chunked batch callable is preferred over per-lane
  // chunk calls.
  const bool chunked = horizon >= 2 && (worker.has_predict_chunk_batch() || worker.has_predict_chunk());
  if (chunked && worker.has_predict_chunk_batch()) {
    auto values = worker.predict_chunk_batch(std::move(inputs), horizon, episode_info);
    if (!values) return std::unexpected(std::move(values.error()));
    // A batch answer with the wrong count is refused before any chunk is split.
    if (values->size() != lanes) {
      return std::unexpected(
          model_failure(fmt::format("predict_chunk_batch returned {} chunks for {} lanes", values->size(), lanes)));
    }
    for (auto& value : *values) {
      if (auto added = add_chunk(std::move(value)); !added) return std::unexpected(std::move(added.error()));
    }
  } else if (chunked) {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (worker.calls_stopped()) return std::unexpected(calls_stopped_error());
      auto value = worker.predict_chunk(std::move(inputs[lane]), horizon, episode_info[lane]);
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto added = add_chunk(std::move(*value)); !added) return std::unexpected(std::move(added.error()));
    }
  } else if (worker.has_predict_batch()) {
    auto values = worker.predict_batch(std::move(inputs), episode_info);
    if (!values) return std::unexpected(std::move(values.error()));
    if (values->size() != lanes) {
      return std::unexpected(
          model_failure(fmt::format("predict_batch returned {} actions for {} lanes", values->size(), lanes)));
    }
    // Each plain action becomes a one-step chunk, so collect_env_actions treats both forms alike.
    for (auto& value : *values) chunks.push_back({std::move(value)});
  } else {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (worker.calls_stopped()) return std::unexpected(calls_stopped_error());
      auto value = worker.predict(std::move(inputs[lane]), episode_info[lane]);
      if (!value) return std::unexpected(std::move(value.error()));
      chunks.push_back({std::move(*value)});
    }
  }
  return chunks;
}

// Maps every step of every lane to an environment action. It then keeps step 0 of each lane, plus
// only the steps that all lanes have. For example, lanes with 3 and 5 steps give first plus 2
// further steps.
ModelResult<PredictActions> collect_env_actions(const RouteAdapter& route, LaneChunks chunks, std::size_t lanes,
                                                EngineMeters& meters) {
  AdapterTimer timer(meters);
  std::vector<std::vector<ValueTree>> mapped;
  mapped.reserve(lanes);
  // Stops at whichever is smaller, lanes or chunks.size().
  for (std::size_t lane = 0; lane < lanes && lane < chunks.size(); ++lane) {
    std::vector<ValueTree> steps;
    steps.reserve(chunks[lane].size());
    for (auto& action : chunks[lane]) {
      auto env_action = model_action_to_env_action(route, std::move(action));
      if (!env_action) return std::unexpected(model_failure(std::move(env_action.error())));
      steps.push_back(std::move(*env_action));
    }
    // An empty chunk is refused because step 0 is required for every lane.
    if (steps.empty()) return std::unexpected(model_failure("a chunked model returned an empty action chunk"));
    mapped.push_back(std::move(steps));
  }
  PredictActions actions;
  std::size_t shared_steps = std::numeric_limits<std::size_t>::max();
  for (auto& steps : mapped) {
    // steps is non-empty here, so size() - 1 cannot wrap.
    shared_steps = std::min(shared_steps, steps.size() - 1);
    actions.first.push_back(std::move(steps.front()));
  }
  // With no lanes, the loop above leaves the maximum value, which is reset here so no further
  // steps are built.
  if (mapped.empty()) shared_steps = 0;
  for (std::size_t t = 1; t <= shared_steps; ++t) {
    std::vector<ValueTree> step;
    step.reserve(mapped.size());
    // Moves step t out of each lane, so each lane contributes one action per further step in lane
    // order.
    for (auto& steps : mapped) step.push_back(std::move(steps[t]));
    actions.further_steps.push_back(std::move(step));
  }
  return actions;
}

// Describes a payload's shape without its contents: a tensor's dtype and shape, text and byte
// lengths, "number" for doubles, and a list's length and first item.
std::string summarize_payload(const PayloadValue& value) {
  return std::visit(
      [](const auto& arm) -> std::string {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, Tensor>) {
          return fmt::format("{}[{}]", arm.dtype().name(), fmt::join(arm.shape(), ", "));
        } else if constexpr (std::is_same_v<Arm, std::string>) {
          return fmt::format("text(len={})", arm.size());
        } else if constexpr (std::is_same_v<Arm, PayloadValue::Bytes>) {
          return fmt::format("bytes(len={})", arm.size());
        } else if constexpr (std::is_same_v<Arm, double>) {
          return "number";
        } else if constexpr (std::is_same_v<Arm, adapters::PayloadList>) {
          return summary_list(arm);
        } else {
          // The remaining arm is iterated as key/item pairs, and only the keys are printed, for
          // example "{a, b}".
          std::string text = "{";
          bool first = true;
          for (const auto& [key, item] : arm) {
            if (!first) text += ", ";
            text += key;
            first = false;
          }
          return text + "}";
        }
      },
      value.value);
}

std::string input_summary(std::span<const PayloadValue> inputs) {
  // Only the first lane is summarized, along with the lane count.
  if (inputs.empty()) return "adapter-assembled model input: (no lanes)";
  return fmt::format("adapter-assembled model input (per lane): {}; lanes: {}", summarize_payload(inputs.front()),
                     inputs.size());
}

// For model and internal errors, the summary is appended on a new line, and a model error keeps
// its recoverable flag. Every other kind is returned unchanged.
CoreError attach_input_summary(CoreError error, std::string_view summary) {
  switch (error.kind()) {
    case CoreError::Kind::Model:
      return CoreError::model(fmt::format("{}\n{}", error.text(), summary), error.is_recoverable());
    case CoreError::Kind::Internal:
      return CoreError::internal(fmt::format("{}\n{}", error.text(), summary));
    default:
      return error;
  }
}

ModelResult<PredictActions> run_predict(RouteEntry& route, ModelWorker& worker, ValidatedPredict request,
                                        EngineMeters& meters) {
  std::vector<PayloadValue> inputs;
  std::shared_ptr<const RouteAdapter> adapter;
  {
    // Locking throws std::logic_error if an earlier holder left by an exception. An exception
    // thrown while this guard is held poisons the lock for later callers.
    auto guard = route.lock.lock();
    auto prepared = prepare_model_inputs(route, request, meters);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    inputs = std::move(*prepared);
    // The adapter pointer is copied under the lock, so the model call and the action mapping
    // outside it use this adapter and keep it alive.
    adapter = route.adapter;
  }
  // The summary is built before inputs are moved into call_model.
  const std::string summary = input_summary(inputs);
  auto chunks = call_model(worker, std::move(inputs), request.episode_info, adapter->execution_horizon,
                           request.lanes, meters);
  // Only failures from the model call carry the input summary. Preparation and mapping errors are
  // returned as they are.
  if (!chunks) return std::unexpected(attach_input_summary(std::move(chunks.error()), summary));
  return collect_env_actions(*adapter, std::move(*chunks), request.lanes, meters);
}

}  // namespace tovrel::model
