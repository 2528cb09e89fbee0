/*
 * Serves one vectorized environment from a single detached thread. The constructor moves the
 * environment into run_environment_thread and keeps the sending end of an unbounded channel of
 * type-erased calls. Each endpoint method decodes the request on the caller's side and takes
 * lock_, so only one call reaches the environment at a time. The closure goes through
 * on_environment_thread, which wraps it in run_call and awaits a oneshot reply. The environment
 * thread runs serve_calls under IdleLane, driving any attached server queue while idle, and ends
 * once the endpoint drops its sender.
 */
#include "core/env/vector_endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "core/env/detail/endpoint_reply_checks.hpp"
#include "core/env/detail/stage_timing_split.hpp"
#include "core/env/lanes/idle_lane.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"
#include "runtime/async/event_loop.hpp"
#include "runtime/async/forced_unwind.hpp"
#include "runtime/async/oneshot.hpp"

namespace tovrel::core {

namespace {

using async::Clock;

constexpr std::string_view log_target = "tovrel_core::vector";
constexpr std::string_view stopped_message = "the vector environment's thread stopped before answering";

// Saturates instead of wrapping negative. For example, 5 stays 5, and 3000000000 becomes
// 2147483647.
std::int32_t lane_offset(std::uint32_t index) {
  constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(index, largest));
}

using CallReceiver = async::ChannelReceiver<VectorEndpoint::Call>;

// Every awaitable is made before its co_await: g++ 12 may destroy the non-trivial
// temporaries of a co_await expression twice.
asio::awaitable<void> serve_calls(VectorEnv& environment, const CallReceiver& calls, IdleLane& idle) {
  for (;;) {
    idle.waiting_for_command();
    auto next = co_await calls.receive();
    idle.command_started();
    if (!next) co_return;  // the endpoint is gone and every call sent has run
    bool failed = false;
    std::string failure;
    try {
      // Invoking the Call with the environment yields the run_call coroutine built in
      // on_environment_thread.
      auto running = (*next)(environment);
      co_await std::move(running);
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    } catch (...) {
      // A forced unwind has to propagate rather than be counted as a failed call.
      async::rethrow_if_forced_unwind();
      failed = true;
      failure = "unknown exception";
    }
    if (failed) {
      // The environment's state is unknown after an escaped exception; stop serving it. The
      // call's reply goes with it, so its requester learns the thread stopped.
      TOVREL_ERROR(log_target, "vector environment call failed with an exception; its thread stops",
                   log::field("error", log::escape_for_log(failure)));
      co_return;
    }
  }
}

// The slot always comes from the endpoint's constructor, so it is never null here.
void run_environment_thread(std::unique_ptr<VectorEnv> environment, CallReceiver calls,
                            std::shared_ptr<LaneQueueSlot> slot) {
  async::set_current_thread_name("tovrel-vector");
  try {
    std::optional<asio::io_context> loop;
    // The concurrency hint is 1 because this thread alone runs the loop.
    loop.emplace(1);
    {
      // The block ends IdleLane, which refers to the loop and the slot, before the loop is reset
      // below.
      IdleLane idle(*loop, *slot);
      asio::co_spawn(*loop, serve_calls(*environment, calls, idle), [](std::exception_ptr error) {
        if (error) TOVREL_ERROR(log_target, "vector environment loop ended abnormally");
      });
      idle.run();
    }
    // Release order: the channel first (queued calls fail their requesters), then the loop,
    // then the environment.
    calls = CallReceiver();
    loop.reset();
  } catch (const std::exception& error) {
    TOVREL_ERROR(log_target, "vector environment thread ended abnormally",
                 log::field("error", log::escape_for_log(error.what())));
  } catch (...) {
    async::rethrow_if_forced_unwind();
    TOVREL_ERROR(log_target, "vector environment thread ended abnormally");
  }
  // This repeats the channel release for the case where an exception skipped it inside the try.
  // The environment is released last, on this thread.
  calls = CallReceiver();
  environment.reset();
}

// The call's result paired with the environment's timing record, or the serve error.
template <typename T>
using CallReply = std::expected<std::pair<T, grpc_layer::EndpointTimings>, EnvServeError>;

// Runs on the environment's thread: the call, then its timing record, taken (and so cleared)
// whether the call succeeded or not.
template <typename T, typename Invoke>
asio::awaitable<void> run_call(VectorEnv& environment, Invoke invoke, async::OneshotSender<CallReply<T>> reply) {
  auto running = invoke(environment);
  EnvResult<T> outcome = co_await std::move(running);
  // Taken after the await whether or not the call succeeded, which clears the record for the next
  // call.
  grpc_layer::EndpointTimings timings = environment.take_call_timings();
  CallReply<T> answer = outcome ? CallReply<T>(std::pair<T, grpc_layer::EndpointTimings>{std::move(*outcome), timings})
                                : CallReply<T>(std::unexpected(std::move(outcome.error())));
  // A requester that stopped waiting no longer wants the answer; the call ran all the same.
  (void)reply.send(std::move(answer));
}

}  // namespace

// The contract, spaces and env count are copied out before the environment moves to its thread,
// because the endpoint reads them without ever calling into the environment. Without a checker,
// one is built from the environment.
VectorEndpoint::VectorEndpoint(std::unique_ptr<VectorEnv> environment,
                               std::shared_ptr<const ConformanceChecker> checker)
    : contract_(environment->contract()),
      observation_space_(environment->observation_space().clone()),
      action_space_(environment->action_space().clone()),
      checker_(checker ? std::move(checker)
                       : std::make_shared<const ConformanceChecker>(ConformanceChecker::from_env())),
      num_envs_(environment->num_envs()),
      queue_slot_(std::make_shared<LaneQueueSlot>()) {
  auto [sender, receiver] = async::make_unbounded_channel<Call>();
  // The thread and the endpoint share queue_slot_. The thread sets its wait flag there, and the
  // endpoint attaches queues and wakes it.
  std::thread thread([environment = std::move(environment), receiver = std::move(receiver),
                      slot = queue_slot_]() mutable {
    run_environment_thread(std::move(environment), std::move(receiver), std::move(slot));
  });
  thread.detach();
  // Once the thread is detached, this sender is the endpoint's only link to it.
  calls_ = std::move(sender);
}

VectorEndpoint::~VectorEndpoint() {
  // The thread, waiting in a server's queue, would otherwise see its channel close only at
  // its next look-up.
  calls_ = async::ChannelSender<Call>();
  queue_slot_->wake_if_waiting_in_queue();
}

// Attaching wakes the thread if it idles, so it starts driving the new queue.
void VectorEndpoint::share_server_queue(const std::shared_ptr<grpc_layer::ServerQueue>& queue) const {
  queue_slot_->attach(queue);
}

template <typename T, typename Invoke>
asio::awaitable<std::expected<std::pair<T, grpc_layer::EndpointTimings>, EnvServeError>>
VectorEndpoint::on_environment_thread(Invoke invoke) const {
  // Not a structured binding: g++ 12 frees those twice in a coroutine frame.
  auto pair = async::make_oneshot<CallReply<T>>();
  async::OneshotReceiver<CallReply<T>> receiver = std::move(pair.second);
  // The closure erases T, so a single Call type carries every kind of request. Both invoke and the
  // reply sender move into run_call.
  Call call = [invoke = std::move(invoke), reply = std::move(pair.first)](VectorEnv& environment) mutable {
    return run_call<T>(environment, std::move(invoke), std::move(reply));
  };
  // The send fails once the thread has released its receiver, after an escaped exception or a
  // failed setup.
  if (!calls_.try_send(std::move(call))) {
    co_return std::unexpected(EnvServeError::runtime_error(std::string(stopped_message)));
  }
  // The wake comes only after the send, so a thread roused from the server queue sees the call.
  queue_slot_->wake_if_waiting_in_queue();
  // The environment's thread carries the request on (reply checks, encoding, the write to the
  // client) instead of handing the reply to the server's loop first.
  auto waiting = receiver.receive_on_sender_thread();
  auto received = co_await std::move(waiting);
  // An empty receive means the reply sender was destroyed unsent, for example when the call threw
  // and the thread stopped.
  if (!received) co_return std::unexpected(EnvServeError::runtime_error(std::string(stopped_message)));
  co_return std::move(*received);
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::StepResponse>> VectorEndpoint::step(pb::env_v1::StepRequest request) const {
  // Step always covers every sub-environment; naming indices is refused as Unsupported.
  if (!request.env_indices.empty()) {
    co_return std::unexpected(EnvFailure::from_code(EnvErrorCode::Unsupported, std::string(lockstep_step_message)));
  }
  const auto start = Clock::now();
  ConformanceWarnings warnings;
  // Decoding happens before the lock, so a malformed action fails without waiting behind other
  // calls. Its warnings are passed on to the reply check.
  auto actions = decode_step_actions(*checker_, action_space_, request.action, num_envs_, warnings);
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);

  MeasuredStages stages;
  // Worked timing example: start at 0, lock requested at 40 µs, granted at 90 µs, call back at
  // 1090 µs, reply checked at 1150 µs. That gives before 40000 ns, queue 50000 ns, environment
  // 1000000 ns and after 60000 ns.
  const auto lock_requested = Clock::now();
  stages.before_ns = duration_ns(lock_requested - start);
  // The lock spans the whole round trip to the environment thread, so calls never interleave
  // there.
  auto guard = co_await lock_.lock();
  const auto granted = Clock::now();
  auto call = on_environment_thread<StepOutcome>(
      [actions = std::move(*actions), timeout_ms](VectorEnv& environment) mutable {
        return environment.step(std::move(actions), timeout_ms);
      });
  auto outcome = co_await std::move(call);
  stages.environment_ns = duration_ns(Clock::now() - granted);
  // The lock is released before the error check and the reply checks, so the next request reaches
  // the environment while this one is still being checked.
  guard.unlock();
  if (!outcome) co_return std::unexpected(env_failure_from_serve_error(outcome.error()));
  const auto released = Clock::now();
  grpc_layer::EndpointTimings environment_timings = outcome->second;
  // The environment's own queue time is replaced by the wait for lock_.
  environment_timings.queue_ns = duration_ns(granted - lock_requested);

  auto reply = check_step_reply(*checker_, observation_space_, std::move(outcome->first), num_envs_, std::move(warnings), {});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  stages.after_ns = duration_ns(Clock::now() - released);
  co_return grpc_layer::EndpointReply<pb::env_v1::StepResponse>{std::move(*reply), split_stage_timings(stages, environment_timings)};
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::ResetResponse>> VectorEndpoint::reset(
    pb::env_v1::ResetRequest request) const {
  const auto start = Clock::now();
  std::optional<Metadata> options;
  if (request.options) options = wire::meta_map_from_proto(*request.options);
  std::vector<std::int32_t> offsets;
  offsets.reserve(request.env_indices.size());
  // For example, env_indices {2, 5} give offsets {2, 5} and a reply checked for 2 entries. Empty
  // indices give a full reset checked for num_envs_.
  for (std::uint32_t index : request.env_indices) offsets.push_back(lane_offset(index));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);
  const bool lanes_named = !offsets.empty();
  const std::size_t lane_count = lanes_named ? offsets.size() : num_envs_;

  MeasuredStages stages;
  const auto lock_requested = Clock::now();
  stages.before_ns = duration_ns(lock_requested - start);
  auto guard = co_await lock_.lock();
  const auto granted = Clock::now();
  auto call = on_environment_thread<ResetOutcome>(
      [seeds = std::move(request.seeds), options = std::move(options), offsets = std::move(offsets), timeout_ms,
       lanes_named](VectorEnv& environment) mutable {
        // Named lanes go to reset_subset. Otherwise reset receives the empty offsets.
        return lanes_named
                   ? environment.reset_subset(std::move(seeds), std::move(options), std::move(offsets), timeout_ms)
                   : environment.reset(std::move(seeds), std::move(options), std::move(offsets), timeout_ms);
      });
  auto outcome = co_await std::move(call);
  stages.environment_ns = duration_ns(Clock::now() - granted);
  guard.unlock();
  if (!outcome) co_return std::unexpected(env_failure_from_serve_error(outcome.error()));
  const auto released = Clock::now();
  grpc_layer::EndpointTimings environment_timings = outcome->second;
  environment_timings.queue_ns = duration_ns(granted - lock_requested);

  auto reply = check_reset_reply(*checker_, observation_space_, std::move(outcome->first), lane_count);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  stages.after_ns = duration_ns(Clock::now() - released);
  co_return grpc_layer::EndpointReply<pb::env_v1::ResetResponse>{std::move(*reply),
                                                     split_stage_timings(stages, environment_timings)};
}

asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::RenderResponse>> VectorEndpoint::render(
    pb::env_v1::RenderRequest request) const {
  // render_env_index picks the single sub-environment to draw, or fails before the lock is taken.
  auto index = render_env_index(request.env_indices);
  if (!index) co_return std::unexpected(std::move(index.error()));
  const std::int64_t timeout_ms = clamp_timeout_ms(request.timeout_ms);

  MeasuredStages stages;  // a render measures no time before the lock
  const auto lock_requested = Clock::now();
  auto guard = co_await lock_.lock();
  const auto granted = Clock::now();
  auto call = on_environment_thread<std::optional<wire::ByteVector>>(
      [index = *index, timeout_ms](VectorEnv& environment) { return environment.render(index, timeout_ms); });
  auto frame = co_await std::move(call);
  stages.environment_ns = duration_ns(Clock::now() - granted);
  guard.unlock();
  if (!frame) co_return std::unexpected(env_failure_from_serve_error(frame.error()));
  const auto released = Clock::now();
  grpc_layer::EndpointTimings environment_timings = frame->second;
  environment_timings.queue_ns = duration_ns(granted - lock_requested);

  pb::env_v1::RenderResponse reply = render_reply(std::move(frame->first));
  stages.after_ns = duration_ns(Clock::now() - released);
  co_return grpc_layer::EndpointReply<pb::env_v1::RenderResponse>{std::move(reply),
                                                      split_stage_timings(stages, environment_timings)};
}

asio::awaitable<std::expected<std::vector<pb::env_v1::EpisodeMetadata>, EnvFailure>>
VectorEndpoint::close_with_final_episodes() const {
  // Close takes lock_ too, so it runs after any call already holding it.
  auto guard = co_await lock_.lock();
  auto call = on_environment_thread<std::vector<EpisodeRecord>>(
      [](VectorEnv& environment) { return environment.close(); });
  auto episodes = co_await std::move(call);
  guard.unlock();
  if (!episodes) co_return std::unexpected(env_failure_from_serve_error(episodes.error()));
  co_return final_episodes_to_wire(episodes->first);
}

asio::awaitable<std::expected<void, EnvFailure>> VectorEndpoint::close() const {
  // The final episodes are dropped; only success or the failure is reported.
  auto closing = close_with_final_episodes();
  auto episodes = co_await std::move(closing);
  if (!episodes) co_return std::unexpected(std::move(episodes.error()));
  co_return std::expected<void, EnvFailure>{};
}

}  // namespace tovrel::core
