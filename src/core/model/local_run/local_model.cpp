/*
 * Serves a local run's grouped predicts and episode evictions through one gate. Each call takes
 * the gate's async lock, runs the engine, reads its meters and releases the lock before any reply
 * encoding. A grouped predict validates its groups first and hands only the valid ones to the
 * engine. It then matches outcomes back to groups by order. A shared count of live predicts lets
 * an eviction refuse rather than wait behind one still holding the model.
 */
#include "core/model/local_run/local_model.hpp"

#include <chrono>
#include <limits>

#include "base/elapsed_time.hpp"
#include "core/model/engine/model_request.hpp"

namespace tovrel::model {

using Clock = std::chrono::steady_clock;
namespace {

using runtime::GroupAnswer;
using runtime::GroupedPredictAnswer;
using runtime::GroupResult;
using runtime::RequestTiming;
using runtime::RuntimeError;

struct Prepared {
  pb::model_v1::AdapterContext context;
  std::size_t lanes = 0;
};

}  // namespace

// Connection losses and time-outs may be retried. Environment and model errors keep the flag they
// carry. Address, server and internal errors end the run.
RuntimeError local_model_error(grpc_layer::CoreError error) {
  using Kind = grpc_layer::CoreError::Kind;
  bool recoverable = false;
  switch (error.kind()) {
    case Kind::Connection:
    case Kind::Timeout: recoverable = true; break;
    case Kind::Environment:
    case Kind::Model: recoverable = error.is_recoverable(); break;
    case Kind::Address:
    case Kind::Server:
    case Kind::Internal: recoverable = false; break;
  }
  std::string text = error.to_string();
  return RuntimeError(
      RuntimeError::Model{std::string(local_model_endpoint), std::move(text), std::move(error), recoverable});
}

asio::awaitable<async::AsyncMutex::Guard> ModelGate::enter() {
  auto locking = lock.lock();
  auto guard = co_await std::move(locking);
  // The entry time is stamped only after the lock is won, so it marks when the holder started
  // rather than when it began waiting.
  entered_.store(async::Clock::now().time_since_epoch().count());
  co_return guard;
}

LocalModel::LocalModel(std::shared_ptr<ModelGate> gate, std::shared_ptr<const EnvContract> contract)
    : gate_(std::move(gate)), contract_(std::move(contract)) {}

namespace {

// Counts a grouped predict as running for as long as it lives.
struct RunningPredict {
  // The counter lives in the coroutine frame, so early returns decrement the count as well.
  explicit RunningPredict(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) { ++*this->count; }
  ~RunningPredict() { --*count; }
  RunningPredict(const RunningPredict&) = delete;
  RunningPredict& operator=(const RunningPredict&) = delete;
  std::shared_ptr<std::atomic<int>> count;
};

// keep owns the gate that gate refers to, so the reference stays valid across the awaits even if
// the LocalModel is destroyed meanwhile.
asio::awaitable<std::expected<GroupedPredictAnswer, RuntimeError>> predict_through_gate(
    std::shared_ptr<void> keep, ModelGate& gate, std::shared_ptr<const EnvContract> contract,
    pb::model_v1::GroupedPredictRequest request, std::shared_ptr<std::atomic<int>> running) {
  ServedModel& engine = *gate.engine;
  RunningPredict counted(std::move(running));
  const auto start = Clock::now();
  const std::size_t count = request.groups.size();
  GroupedPredictAnswer answer;
  answer.results.resize(count);
  // Without an action space no reply can be encoded, so every group fails at once, before the gate
  // is taken.
  if (!contract || !contract->action_space) {
    for (auto& result : answer.results) {
      result = local_model_error(grpc_layer::CoreError::model("model route contract missing action space", false));
    }
    co_return answer;
  }
  std::vector<std::optional<Prepared>> prepared(count);
  std::vector<ValidatedPredict> validated;
  for (std::size_t i = 0; i < count; ++i) {
    auto checked = validate_model_request(std::move(request.groups[i]));
    if (!checked) {
      answer.results[i] = local_model_error(std::move(checked.error()));
      continue;
    }
    // A group with no episode info still counts as one lane; three infos give three lanes.
    checked->lanes = std::max<std::size_t>(checked->episode_info.size(), 1);
    checked->env = contract;
    prepared[i] = Prepared{checked->context, checked->lanes};
    validated.push_back(std::move(*checked));
  }
  // Decode time covers only validation. The wait for the gate falls into no stage and shows only
  // in the total.
  const std::uint64_t decode_ns = elapsed_ns(start);

  auto locking = gate.enter();
  auto guard = co_await std::move(locking);
  const auto model_start = Clock::now();
  auto predicting = engine.grouped_predict(std::move(validated));
  auto outcomes = co_await std::move(predicting);
  const std::uint64_t user_ns = elapsed_ns(model_start);
  // Adapter time and held totals are read before the unlock so they belong to this call and not to
  // a later caller's.
  const std::uint64_t adapter_ns = engine.take_adapter_ns();
  const auto held = engine.held_totals();
  guard.unlock();

  const auto encode_start = Clock::now();
  // next advances over outcomes only for prepared groups. With group 0 invalid and groups 1 and 2
  // valid, outcome 0 goes to group 1 and outcome 1 to group 2.
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!prepared[i]) continue;
    if (next >= outcomes.size()) {
      answer.results[i] = local_model_error(
          grpc_layer::CoreError::model("predict_grouped returned fewer results than prepared groups", false));
      continue;
    }
    auto& outcome = outcomes[next++];
    if (!outcome) {
      answer.results[i] = local_model_error(std::move(outcome.error()));
      continue;
    }
    auto encoded = encode_predict_response(*outcome, prepared[i]->lanes, *contract->action_space, prepared[i]->context);
    if (!encoded) {
      answer.results[i] = local_model_error(std::move(encoded.error()));
      continue;
    }
    RequestTiming timing;
    timing.decode_ns = decode_ns;
    // All groups share the same decode, model and adapter figures, since the engine ran them in
    // one call.
    timing.user_ns = user_ns;
    timing.adapter_ns = adapter_ns;
    if (held) {
      // Episode counts beyond the 32-bit field are clamped to its maximum.
      timing.held_episodes = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(held->first, std::numeric_limits<std::uint32_t>::max()));
      timing.held_state_bytes = held->second;
    }
    // Encode time runs from one shared start, so each later group's figure includes the groups
    // encoded before it.
    timing.encode_ns = elapsed_ns(encode_start);
    timing.endpoint_total_ns = elapsed_ns(start);
    answer.results[i] = GroupAnswer{std::move(*encoded), timing};
  }
  (void)keep;
  co_return answer;
}

}  // namespace

asio::awaitable<std::expected<GroupedPredictAnswer, RuntimeError>> LocalModel::grouped_predict(
    pb::model_v1::GroupedPredictRequest request) {
  // The gate is copied so the coroutine owns a reference while also reaching it by reference.
  auto gate = gate_;
  return predict_through_gate(gate, *gate, contract_, std::move(request), running_predicts_);
}

namespace {

asio::awaitable<std::expected<void, std::string>> evict_through_gate(std::shared_ptr<void> keep, ModelGate& gate,
                                                                     pb::model_v1::ResetAdapterRequest request) {
  ServedModel& engine = *gate.engine;
  // Without a context, the eviction goes to the empty env id.
  std::string env_id = request.context ? request.context->env_id : std::string();
  auto locking = gate.enter();
  auto guard = co_await std::move(locking);
  auto ending = engine.on_episode_end(std::move(env_id), std::move(request.episode_ids));
  auto ended = co_await std::move(ending);
  guard.unlock();
  (void)keep;
  // The engine's error takes the runtime error's form here only to render its text.
  if (!ended) co_return std::unexpected(local_model_error(std::move(ended.error())).to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> LocalModel::reset_adapter(pb::model_v1::ResetAdapterRequest request) {
  // Behind a predict the route gave up on (its time-out ends the route) the eviction would
  // hold the route's end until that predict returns; the close that follows clears the
  // histories anyway.
  if (running_predicts_->load() > 0) {
    return []() -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::unexpected(std::string("a predict the route gave up on still holds the model"));
    }();
  }
  auto gate = gate_;
  return evict_through_gate(gate, *gate, std::move(request));
}

// Closing a route needs no work here and always succeeds.
asio::awaitable<std::expected<void, std::string>> LocalModel::close_route(pb::model_v1::ReleaseAdapterRequest) {
  co_return std::expected<void, std::string>{};
}

}  // namespace tovrel::model
