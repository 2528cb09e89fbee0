// Grouped predict planning (which waiting groups go into the next call, and the call itself
// under its time-out) and decoding the answer into each group's action queue.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "grpc/wire/message_writer.hpp"
#include "runtime/async/with_timeout.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime::detail {
namespace {

// Owns a share of the model, so a call abandoned at its time-out keeps what it uses alive.
asio::awaitable<std::expected<GroupedPredictAnswer, RuntimeError>> call_model(
    std::shared_ptr<ModelSide> model, pb::model_v1::GroupedPredictRequest request) {
  // The shared pointer parameter keeps the model alive for the whole call, even after
  // `run_predict` has stopped waiting for it.
  auto predicting = model->grouped_predict(std::move(request));
  co_return co_await std::move(predicting);
}

// Runs one grouped predict under its deadline and reports exactly one `PredictOutcome`. That
// outcome hands the model share back to the route with either the answer or the failure. Each path
// calls `outcome` at most once, since it moves `model` away.
asio::awaitable<void> run_predict(std::shared_ptr<ModelSide> model, pb::model_v1::GroupedPredictRequest request,
                                  RuntimeError::Timeout timeout, async::ChannelSender<RouteEvent> events) {
  const auto start = std::chrono::steady_clock::now();
  // Each outcome is built once: g++ 12's std::expected loses track of its alternative when
  // assigned across them.
  auto outcome = [&](std::expected<GroupedPredictAnswer, RuntimeError> result) {
    (void)events.try_send(
        RouteEvent(PredictOutcome{std::move(model), std::move(result), std::chrono::steady_clock::now() - start}));
  };
  auto failure = [&](std::string text) {
    return std::unexpected(RuntimeError(RuntimeError::Model{timeout.component, std::move(text)}));
  };
  // An exception's text is kept and reported after the handler has finished, through the same
  // single outcome.
  std::optional<std::string> thrown;
  try {
    const auto deadline = deadline_for(timeout.timeout);
    auto bounded = async::with_deadline(call_model(model, std::move(request)), deadline);
    auto finished = co_await std::move(bounded);
    // An answer that comes past the deadline (the route's thread was held up, and the timer
    // lost the race) is a time-out all the same.
    if (finished && deadline && std::chrono::steady_clock::now() >= *deadline) {
      outcome(std::unexpected(RuntimeError(timeout)));
    } else if (finished) {
      outcome(std::move(*finished));
    } else if (finished.error() == async::WaitError::Kind::timed_out) {
      outcome(std::unexpected(RuntimeError(timeout)));
    } else {
      // Wait errors other than a time-out become a `Model` error naming the timed-out component,
      // carrying the wait error's text.
      outcome(failure(finished.error().to_string()));
    }
    co_return;
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  outcome(failure(std::move(*thrown)));
}

// Two absent contexts match. A context present on only one side never matches. Otherwise
// `session_id`, `env_id` and `request_id` must all be equal.
bool same_identity(const std::optional<pb::model_v1::AdapterContext>& sent,
                   const std::optional<pb::model_v1::AdapterContext>& returned) {
  if (!sent || !returned) return !sent && !returned;
  return sent->session_id == returned->session_id && sent->env_id == returned->env_id &&
         sent->request_id == returned->request_id;
}

// Only a group still in `PredictInFlight` accepts actions. A stale answer is dropped, and a
// `Ready` group with an empty queue goes back to `WaitingPredict` using a copy of its staged
// request. A fresh answer becomes the queue when the queue is empty, and otherwise waits as
// `ActionsReady`.
void deliver_actions(RouteContext& route, std::size_t index, ActionQueue actions) {
  LaneGroup& group = route.groups[index];
  auto* in_flight = std::get_if<PredictInFlight>(&group.phase);
  if (in_flight == nullptr) return;
  if (in_flight->stale) {
    group.phase = PhaseIdle{};
    if (group.status == GroupStatus::Ready && group.staged && group.queue.empty()) {
      group.phase = WaitingPredict{*group.staged};
    }
    return;
  }
  if (group.queue.empty()) {
    group.queue = std::move(actions);
    group.phase = PhaseIdle{};
  } else {
    group.phase = ActionsReady{std::move(actions)};
  }
}

}  // namespace

// Plans at most one grouped predict per route at a time. The model handle moves into the spawned
// task and comes back through `decode_predict_response`. Returns the strategy's `held_until`
// instant when it holds back and `force` is false, and nullopt otherwise.
std::optional<Instant> plan_grouped_predict(RouteContext& route, bool force) {
  if (route.predict.in_flight || !route.runner.model) return std::nullopt;
  std::vector<std::size_t> waiting;
  std::size_t env_in_flight = 0;
  for (std::size_t i = 0; i < route.groups.size(); ++i) {
    if (route.groups[i].waiting_predict()) waiting.push_back(i);
    const auto status = route.groups[i].status;
    // The count of groups with an env operation out is passed to the selection strategy alongside
    // the waiting list.
    if (status == GroupStatus::Stepping || status == GroupStatus::Resetting) ++env_in_flight;
  }
  if (waiting.empty()) return std::nullopt;
  std::vector<std::size_t> selected;
  std::vector<bool> taken(route.groups.size(), false);
  for (auto index : route.runner.selection_strategy->select(waiting, env_in_flight)) {
    // A strategy naming a group twice, or one that is not waiting, is ignored.
    if (index >= route.groups.size() || taken[index] || !route.groups[index].waiting_predict()) continue;
    taken[index] = true;
    selected.push_back(index);
  }
  // An empty selection with `force` sends every waiting group, so a strategy cannot stall a forced
  // pass.
  if (selected.empty()) {
    if (!force) return route.runner.selection_strategy->held_until();
    selected = waiting;
  }

  pb::model_v1::GroupedPredictRequest request;
  std::vector<PlannedGroup> planned;
  // The largest first-lane step among the selected groups labels the time-out.
  std::int64_t step = 0;
  for (auto index : selected) {
    LaneGroup& group = route.groups[index];
    auto prepared = std::move(std::get<WaitingPredict>(group.phase).request);
    group.phase = PredictInFlight{false};
    // `planned` keeps the same order as `request.groups`; decoding matches results to groups by
    // position and checks each context against the one sent.
    planned.push_back(PlannedGroup{prepared.context, index, wire::encoded_len(prepared)});
    request.groups.push_back(std::move(prepared));
    step = std::max(step, route.state.first_lane_steps(group.lane_ids));
  }
  route.predict.in_flight = true;
  route.predict.planned = std::move(planned);
  const RuntimeSessionSpec& spec = route.runner.spec;
  RuntimeError::Timeout timeout{"model.predict", spec.env_id, spec.model_component_id, static_cast<std::uint64_t>(step),
                                spec.predict_timeout};
  asio::co_spawn(route.executor,
                 run_predict(std::move(route.runner.model), std::move(request), std::move(timeout), route.events),
                 asio::detached);
  // Leaves the route's model empty until the outcome returns it, so the `!route.runner.model`
  // check refuses a second plan meanwhile.
  route.runner.model.reset();
  return std::nullopt;
}

// The model and the in-flight flag are restored before any check, so a failed or malformed answer
// still frees the route for the next predict.
std::expected<void, RuntimeError> decode_predict_response(RouteContext& route, PredictOutcome outcome) {
  route.runner.model = std::move(outcome.model);
  route.predict.in_flight = false;
  const auto planned = std::exchange(route.predict.planned, {});
  if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
  auto& results = outcome.result->results;
  const std::string& endpoint = route.state.model_component_id();
  // For example, 3 planned groups and 2 results is a protocol error; no group gets actions.
  if (results.size() != planned.size()) {
    return std::unexpected(RuntimeError::protocol(fmt::format("model endpoint {} answered {} of {} grouped predicts",
                                                              endpoint, results.size(), planned.size())));
  }
  for (std::size_t i = 0; i < planned.size(); ++i) {
    GroupResult& result = results[i];
    // A `monostate` result ends delivery; results after it are not delivered.
    if (std::holds_alternative<std::monostate>(result)) break;
    if (auto* error = std::get_if<RuntimeError>(&result)) return std::unexpected(std::move(*error));
    auto& answer = std::get<GroupAnswer>(result);
    auto& response = answer.response;
    if (!same_identity(planned[i].context, response.context)) {
      return std::unexpected(RuntimeError(RuntimeError::RouteIdentityMismatch{
          endpoint, planned[i].context ? planned[i].context->request_id : std::string()}));
    }
    // Only the first result's timing is recorded. When more than one group was sent, `group_size`
    // is set to the planned count, and the bytes are the first group's.
    if (i == 0) {
      RequestTiming timing = answer.timing;
      if (planned.size() > 1) timing.group_size = planned.size();
      route.recorder.record_request("model.predict", "model", outcome.elapsed, timing, planned[i].request_bytes,
                                    wire::encoded_len(response));
    }
    if (response.actions.empty()) {
      return std::unexpected(RuntimeError::protocol(
          fmt::format("model endpoint {} returned a predict response with no actions", endpoint)));
    }
    deliver_actions(route, planned[i].group,
                    ActionQueue(std::make_move_iterator(response.actions.begin()),
                                std::make_move_iterator(response.actions.end())));
  }
  return {};
}

}  // namespace tovrel::runtime::detail
