/*
 * Runs each lane's scalar environment on a detached thread of its own. spawn_lane_thread makes an
 * unbounded command channel, moves the environment and the receiver into the new thread, and
 * returns the sender. On that thread, run_lane_thread builds a single-threaded io_context and
 * spawns serve_lane, then runs the loop itself or hands it to IdleLane when a queue slot was
 * given. serve_lane takes one command at a time and dispatches it by type to run_command. answer
 * then sends the result, with the environment's timing record, through the command's oneshot
 * reply. send_lane_command stamps the send time that later becomes queue_ns.
 */
#include "core/env/lanes/lane_thread.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "core/env/detail/stage_timing_split.hpp"
#include "core/env/lanes/idle_lane.hpp"
#include "runtime/async/event_loop.hpp"
#include "runtime/async/forced_unwind.hpp"

namespace tovrel::core {

namespace {

constexpr std::string_view log_target = "tovrel_core::lanes";

// Hands the call's result back with the environment's record of it; the record is taken
// (and so cleared) whether the call succeeded or not.
template <typename Command, typename Result>
void answer(ScalarEnv& environment, Command& command, Result result, std::uint64_t queue_ns) {
  // take_call_timings zeroes the environment's record, so taking it after every call keeps one
  // call's times out of the next reply.
  grpc_layer::EndpointTimings timings = environment.take_call_timings();
  // queue_ns replaces whatever the environment recorded with the lane's own wait from send to
  // start. Lane skew is cleared so this reply carries none.
  timings.queue_ns = queue_ns;
  timings.lane_skew_ns.reset();
  LaneReply<typename Command::Result> reply = [&]() -> LaneReply<typename Command::Result> {
    if (!result) return std::unexpected(std::move(result.error()));
    // For a close, Result is expected<void, ...>, so std::monostate stands in for the value and
    // LaneAnswer keeps a single shape.
    if constexpr (std::is_void_v<typename Result::value_type>) {
      return LaneAnswer<typename Command::Result>{std::monostate{}, timings};
    } else {
      return LaneAnswer<typename Command::Result>{std::move(*result), timings};
    }
  }();
  // A requester that stopped waiting no longer wants the answer; the command ran all the same.
  (void)command.reply.send(std::move(reply));
}

// The command lives in the variant held by serve_lane's frame, which outlives this co_await. Its
// fields are moved out because each command runs once.
asio::awaitable<void> run_command(ScalarEnv& environment, LaneResetCommand& command, std::uint64_t queue_ns) {
  auto call = environment.lane_reset(command.seed, std::move(command.options), command.timeout_ms);
  auto result = co_await std::move(call);
  answer(environment, command, std::move(result), queue_ns);
}

asio::awaitable<void> run_command(ScalarEnv& environment, LaneStepCommand& command, std::uint64_t queue_ns) {
  auto call = environment.lane_step(std::move(command.action), command.timeout_ms);
  auto result = co_await std::move(call);
  answer(environment, command, std::move(result), queue_ns);
}

asio::awaitable<void> run_command(ScalarEnv& environment, LaneRenderCommand& command, std::uint64_t queue_ns) {
  auto call = environment.lane_render(command.env_index, command.timeout_ms);
  auto result = co_await std::move(call);
  answer(environment, command, std::move(result), queue_ns);
}

asio::awaitable<void> run_command(ScalarEnv& environment, LaneCloseCommand& command, std::uint64_t queue_ns) {
  auto call = environment.lane_close();
  auto result = co_await std::move(call);
  answer(environment, command, std::move(result), queue_ns);
}

asio::awaitable<void> serve_lane(std::size_t lane, ScalarEnv& environment, const LaneReceiver& commands,
                                 IdleLane* idle_lane) {
  for (;;) {
    // waiting_for_command lets an idle lane drive the server queue while receive is pending.
    // command_started takes it back, so the environment call never runs inside a server-queue
    // wait.
    if (idle_lane != nullptr) idle_lane->waiting_for_command();
    auto next = co_await commands.receive();
    if (idle_lane != nullptr) idle_lane->command_started();
    if (!next) co_return;  // every sender is gone and the queue is drained
    // queue_ns is the time from enqueued_at to pick-up. For example, a command stamped at 100 µs
    // and picked up at 350 µs gives 250000 ns.
    const std::uint64_t queue_ns =
        std::visit([](const auto& command) { return duration_ns(async::Clock::now() - command.enqueued_at); }, *next);
    bool failed = false;
    std::string failure;
    try {
      // The visit picks the run_command overload for the command's type. Its awaitable is built
      // there and awaited after the visit.
      auto run = std::visit([&](auto& command) { return run_command(environment, command, queue_ns); }, *next);
      co_await std::move(run);
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    if (failed) {
      // The environment's state is unknown after an escaped exception; stop serving it. The
      // command's reply sender goes with it, so its requester learns the lane stopped.
      TOVREL_ERROR(log_target, "lane environment call failed with an exception; the lane stops",
                   log::field("lane", lane), log::field("error", log::escape_for_log(failure)));
      co_return;
    }
  }
}

}  // namespace

// For example, lane 12 gives "tovrel-lane-12".
std::string lane_thread_name(std::size_t lane) { return fmt::format("tovrel-lane-{}", lane); }

void run_lane_thread(std::size_t lane, std::unique_ptr<ScalarEnv> environment, LaneReceiver commands,
                     std::shared_ptr<LaneQueueSlot> slot) {
  async::set_current_thread_name(lane_thread_name(lane));
  try {
    std::optional<asio::io_context> loop;
    try {
      // The concurrency hint is 1 because only this thread runs the loop. If construction fails,
      // the receiver is dropped first, so queued and later sends fail instead of waiting forever.
      loop.emplace(1);
    } catch (const std::exception& error) {
      TOVREL_ERROR(log_target, "lane runtime", log::field("lane", lane),
                   log::field("error", log::escape_for_log(error.what())));
      commands = LaneReceiver();
      environment.reset();
      return;
    }
    std::optional<IdleLane> idle_lane;
    // Without a slot, the lane never touches a server queue and just runs its loop.
    if (slot) idle_lane.emplace(*loop, *slot);
    // The completion handler only logs. Exceptions from environment calls are already caught
    // inside serve_lane.
    asio::co_spawn(*loop, serve_lane(lane, *environment, commands, idle_lane ? &*idle_lane : nullptr),
                   [lane](std::exception_ptr error) {
                     if (!error) return;
                     TOVREL_ERROR(log_target, "lane loop ended abnormally", log::field("lane", lane));
                   });
    if (idle_lane) {
      idle_lane->run();
    } else {
      // This returns once serve_lane has ended and the loop has no work left.
      loop->run();
    }
    // Release order: the channel first (queued commands fail their requesters), then the
    // loop, then the environment.
    commands = LaneReceiver();
    loop.reset();
    environment.reset();
  } catch (const std::exception& error) {
    TOVREL_ERROR(log_target, "lane thread ended abnormally", log::field("lane", lane),
                 log::field("error", log::escape_for_log(error.what())));
  } catch (...) {
    // A forced unwind from thread cancellation has to keep propagating, so it is rethrown before
    // the catch-all logs.
    async::rethrow_if_forced_unwind();
    TOVREL_ERROR(log_target, "lane thread ended abnormally", log::field("lane", lane));
  }
}

std::expected<LaneSender, EnvServeError> spawn_lane_thread(std::size_t lane, std::unique_ptr<ScalarEnv> environment,
                                                          std::shared_ptr<LaneQueueSlot> slot) {
  // Because the channel is unbounded, a sender never waits for room.
  auto [sender, receiver] = async::make_unbounded_channel<LaneCommand>();
  try {
    // If std::thread throws, the lambda is destroyed on the calling thread, and the environment is
    // released there.
    std::thread thread([lane, environment = std::move(environment), receiver = std::move(receiver),
                        slot = std::move(slot)]() mutable {
      run_lane_thread(lane, std::move(environment), std::move(receiver), std::move(slot));
    });
    // No join is needed: the thread returns by itself once every sender is gone.
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(EnvServeError::runtime_error(fmt::format("spawn lane thread: {}", error.what())));
  }
  return std::move(sender);
}

std::expected<void, EnvServeError> send_lane_command(const LaneSender& lane_sender, LaneCommand command,
                                                     std::size_t lane, const LaneQueueSlot* slot) {
  // The stamp is taken just before queueing, so queue_ns covers only the time in the channel until
  // the lane starts the command.
  std::visit([](auto& pending) { pending.enqueued_at = async::Clock::now(); }, command);
  // A failed try_send means the lane's receiver has been released, because the thread either ended
  // or never got its loop running.
  if (auto sent = lane_sender.try_send(std::move(command)); !sent) {
    return std::unexpected(EnvServeError::runtime_error(fmt::format("lane {} is no longer running", lane)));
  }
  // The wake comes after the send, so a lane roused from the server queue finds the command on its
  // next look.
  if (slot != nullptr) slot->wake_if_waiting_in_queue();
  return {};
}

}  // namespace tovrel::core
