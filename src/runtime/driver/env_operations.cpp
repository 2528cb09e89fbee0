// The environment operation tasks (a reset or a step of one lane group under its time-out) and
// the small helpers the passes of the loop share.
#include <exception>

#include "base/log.hpp"
#include "runtime/async/with_timeout.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime::detail {
// Turns a relative time-out into an absolute deadline. When `deadline_after` gives back
// `Deadline::max()`, the result is nullopt, so the wait runs with no deadline at all instead of
// one set at the largest instant.
std::optional<async::Deadline> deadline_for(Duration timeout) {
  const auto deadline = async::deadline_after(timeout);
  if (deadline == async::Deadline::max()) return std::nullopt;
  return deadline;
}

namespace {

// Runs one env reset or step under its deadline and reports the result to the route loop as a
// single `RouteEvent`. The event carries the env handle back with the outcome, so the group can
// hold its handle again. A thrown exception is reported as `EnvTaskFailure`. A wait that ends for
// any reason other than a time-out reports nothing. A full channel drops the event, because the
// result of `try_send` is ignored.
template <typename Reply>
asio::awaitable<void> run_env_operation(asio::awaitable<core::LocalEnvResult<Reply>> operation, EnvSide env,
                                        RuntimeError::Timeout timeout, std::size_t group,
                                        std::uint64_t request_bytes, bool initial,
                                        async::ChannelSender<RouteEvent> events) {
  // The clock starts before the wait, so the reported elapsed time covers the whole operation,
  // time-out included.
  const auto start = std::chrono::steady_clock::now();
  try {
    // An operation the route stops waiting for (its time-out, or the route's end) is cancelled:
    // a request it has not sent yet is not sent, and none is left waiting on the stream.
    auto bounded = async::with_deadline(std::move(operation), deadline_for(timeout.timeout), async::GiveUp::cancel);
    // `finished` nests two results. The outer error is the wait's own (time-out or abort). The
    // inner expected is the env's reply or the env's error.
    auto finished = co_await std::move(bounded);
    // Only `timed_out` goes on to be reported. Every other wait error is treated as the route
    // ending.
    if (!finished && finished.error() != async::WaitError::Kind::timed_out) {
      co_return;  // aborted at route end: nothing is reported
    }
    // Built once, never assigned across alternatives (g++ 12's std::expected mishandles that).
    auto result = [&]() -> EnvReply<Reply> {
      // Outer error, which can only be a time-out here, becomes a `RuntimeError` built from the
      // `Timeout` description; an inner env error is passed through; otherwise the reply is moved
      // out.
      if (!finished) return std::unexpected(RuntimeError(timeout));
      if (!*finished) return std::unexpected(RuntimeError(std::move(finished->error())));
      return std::move(**finished);
    }();
    EnvOperationOutcome outcome{std::move(env), std::move(result), std::chrono::steady_clock::now() - start, group,
                                request_bytes, initial};
    (void)events.try_send(RouteEvent(std::move(outcome)));
  } catch (const std::exception& error) {
    (void)events.try_send(RouteEvent(EnvTaskFailure{error.what()}));
  } catch (...) {
    (void)events.try_send(RouteEvent(EnvTaskFailure{"unknown exception"}));
  }
}

}  // namespace

// The reset request is started from `env` before the handle is moved into the task, which then
// owns it until the outcome hands it back.
void EnvOperationSet::spawn_reset(EnvSide env, pb::env_v1::ResetRequest request, RuntimeError::Timeout timeout,
                                  std::size_t group, std::uint64_t request_bytes, bool initial) {
  auto operation = env.env_reset(std::move(request));
  tasks_.spawn(run_env_operation<pb::env_v1::ResetResponse>(std::move(operation), std::move(env), std::move(timeout),
                                                            group, request_bytes, initial, events_));
  // Counts each operation this set has launched.
  ++in_flight_;
}

// Same as `spawn_reset`, but `initial` is always false, since only a reset can be the route's
// first operation.
void EnvOperationSet::spawn_step(EnvSide env, pb::env_v1::StepRequest request, RuntimeError::Timeout timeout,
                                 std::size_t group, std::uint64_t request_bytes) {
  auto operation = env.env_step(std::move(request));
  tasks_.spawn(run_env_operation<pb::env_v1::StepResponse>(std::move(operation), std::move(env), std::move(timeout),
                                                           group, request_bytes, false, events_));
  ++in_flight_;
}

// Starts from the route's current episode ids for the group and replaces those whose lane number
// has an override. For example, lanes {4,5,6} with overrides {5:"x"} give {id4,"x",id6}. Positions
// past either vector's length are left alone.
std::vector<std::string> lane_episode_ids_with(const RouteState& state, const LaneGroup& group,
                                               const std::map<std::uint32_t, std::string>& overrides) {
  auto ids = state.lane_episode_ids(group.lane_ids);
  if (overrides.empty()) return ids;
  for (std::size_t position = 0; position < group.lanes.size() && position < ids.size(); ++position) {
    if (auto entry = overrides.find(group.lanes[position]); entry != overrides.end()) ids[position] = entry->second;
  }
  return ids;
}

// The route's step is the largest step count among the first lanes of all groups. Groups with no
// lane ids are skipped, and the result is never below 0 because `largest` starts there.
std::uint64_t runtime_step(const RouteContext& route) {
  std::int64_t largest = 0;
  for (const LaneGroup& group : route.groups) {
    if (group.lane_ids.empty()) continue;
    if (const LaneState* lane = route.state.lane(group.lane_ids.front())) largest = std::max(largest, lane->steps);
  }
  return static_cast<std::uint64_t>(largest);
}

void warn_hook_failed(std::string_view name, const std::string& error) {
  TOVREL_WARN(log_target, fmt::format("runtime hook {} failed: {}", name, log::escape_for_log(error)));
}

double elapsed_ms(Instant start) { return duration_ms(std::chrono::steady_clock::now() - start); }

// Moves the handle out and clears the group's optional, so the group no longer holds a handle
// while an operation owns it. An empty optional yields a protocol error instead of a handle.
std::expected<EnvSide, RuntimeError> take_group_env(LaneGroup& group) {
  if (!group.env) return std::unexpected(RuntimeError::protocol("internal error: group env handle present while ready"));
  EnvSide env = std::move(*group.env);
  group.env.reset();
  return env;
}

// A zero or negative time-out becomes 0. Otherwise the tick count is divided by 1'000'000
// (2'500'000'000 ticks give 2500). The result is capped at the largest signed 64-bit value.
std::uint64_t timeout_ms(Duration timeout) {
  const auto count = timeout.count();
  if (count <= 0) return 0;
  const auto ms = static_cast<std::uint64_t>(count / 1'000'000);
  return std::min<std::uint64_t>(ms, 9223372036854775807ULL);
}

}  // namespace tovrel::runtime::detail
