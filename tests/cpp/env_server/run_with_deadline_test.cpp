// Deadlines around endpoint operations: no deadline at 0, the operation's own result when in
// time, and past the deadline a Timeout only after the late operation has finished; each
// with the operation spawned on the loop and started on the calling thread by a session's
// `InlineTasks`.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <limits>

#include "base/log.hpp"
#include "grpc/env/errors/env_error_mapping.hpp"
#include "grpc/env/server/detail/handler_failures.hpp"
#include "grpc/env/server/detail/run_with_deadline.hpp"
#include "grpc/routing_fixture.hpp"

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;
using pb::env_v1::RenderResponse;
using Result = grpc_layer::EndpointResult<RenderResponse>;

// Finishes after `delay` with a frame, or with `failure`; sets `finished` when done.
asio::awaitable<Result> slow_operation(std::chrono::milliseconds delay, std::optional<EnvFailure> failure,
                                       std::shared_ptr<std::atomic<bool>> finished) {
  // The timer takes the coroutine's own executor, so the delay runs on whichever loop the
  // operation was spawned or started on.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  // This is set before the result is returned, so a test can see the operation ran to its end even
  // when its result was discarded.
  finished->store(true);
  if (failure) co_return std::unexpected(*failure);
  RenderResponse reply;
  reply.frame = wire::ByteVector{1, 2, 3};
  // The third timing value, 3, is the one the tests read back as user_ns.
  co_return grpc_layer::EndpointReply<RenderResponse>{reply, {1, 2, 3, 4, std::nullopt}};
}

// The parameter: whether the operation starts on the caller's thread through `InlineTasks`.
class RunWithDeadline : public ::testing::TestWithParam<bool> {
 protected:
  // Each test gets its own loop thread, and starter is bound to that loop's executor.
  testing::LoopThread loop;
  InlineTasks starter{loop.executor()};
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  // The bool parameter decides whether run_with_deadline receives the InlineTasks or nullptr, so
  // every test runs both ways.
  InlineTasks* started_here() { return GetParam() ? &starter : nullptr; }

  // Runs one run_with_deadline on the loop and blocks until it returns. The label "env.render" is
  // what the timeout messages quote.
  Result run(std::chrono::milliseconds delay, std::uint64_t timeout_ms, std::optional<EnvFailure> failure = {}) {
    return loop.run(run_with_deadline<RenderResponse>(slow_operation(delay, failure, finished), "env.render",
                                                      timeout_ms, started_here()));
  }
};

INSTANTIATE_TEST_SUITE_P(SpawnedOrStartedHere, RunWithDeadline, ::testing::Bool());

// A timeout of 0 sets no timer: the 60 ms operation returns its frame and timings unchanged, and a
// failure passes through as it is.
TEST_P(RunWithDeadline, ZeroMeansNoDeadlineAndTheResultComesBackUnchanged) {
  auto result = run(60ms, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply.frame, (wire::ByteVector{1, 2, 3}));
  EXPECT_EQ(result->timings.user_ns, 3u);
  const auto failure = EnvFailure::from_code(EnvErrorCode::Crashed, "gone");
  EXPECT_EQ(run(10ms, 0, failure).error(), failure);
}

TEST_P(RunWithDeadline, AFailureInTimeIsReturnedAsItIs) {
  const auto failure = EnvFailure::from_code(EnvErrorCode::Busy, "busy");
  // A 0 ms operation under a 5000 ms deadline returns its Busy failure untouched.
  EXPECT_EQ(run(0ms, 5000, failure).error(), failure);
}

// A 150 ms operation against a 20 ms deadline returns a recoverable Timeout only after it has
// finished. It logs two warnings: one when the deadline passes and one when the late result is
// discarded.
TEST_P(RunWithDeadline, ALateOperationIsDrainedBeforeTheTimeoutIsReported) {
  log::CaptureSink capture(log::Level::warn);
  auto result = run(150ms, 20);
  EXPECT_TRUE(finished->load());  // the timeout was reported only after the operation ended
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), env_failure(EnvErrorCode::Timeout, "env.render timed out after 20ms", true));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message,
            "env.render exceeded 20ms deadline; draining the in-flight operation to completion before serving the "
            "next request to avoid concurrent access to the environment");
  EXPECT_EQ(events[1].message,
            "env.render completed after its deadline; result discarded (client already received a timeout error)");
}

// When the late operation fails, the second warning says "failed" instead of "completed", and its
// last field carries the error as "[Crashed] boom". The caller still gets Timeout.
TEST_P(RunWithDeadline, ALateFailureIsLoggedWithItsError) {
  log::CaptureSink capture(log::Level::warn);
  auto result = run(100ms, 10, EnvFailure::from_code(EnvErrorCode::Crashed, "boom"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EnvErrorCode::Timeout);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message,
            "env.render failed after its deadline; error discarded (client already received a timeout error)");
  EXPECT_EQ(events[1].fields.back().value, "[Crashed] boom");
}

// A timeout too large for the clock is treated as no deadline, so the 30 ms operation succeeds.
TEST_P(RunWithDeadline, ADeadlineBeyondTheClockActsAsNone) {
  EXPECT_TRUE(run(30ms, std::numeric_limits<std::uint64_t>::max()));
}

TEST_P(RunWithDeadline, AnEndpointExceptionBecomesAnInternalFailure) {
  // The co_return makes the lambda a coroutine, so the throw happens once it runs inside
  // run_with_deadline, not at the call.
  auto throwing = []() -> asio::awaitable<Result> {
    throw std::runtime_error("kaput");
    co_return Result{};
  };
  // With and without a deadline, an exception leaving the endpoint becomes Internal, with the
  // label and the exception text in the message.
  for (std::uint64_t timeout_ms : {0u, 1000u}) {
    auto result = loop.run(run_with_deadline<RenderResponse>(throwing(), "env.step", timeout_ms, started_here()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EnvErrorCode::Internal);
    EXPECT_EQ(result.error().message, "env.step failed inside the endpoint: kaput");
  }
}

// Wire codes are checked as numbers, 10 for Internal and 13 for Closed. Absent debug info becomes
// empty wire text, and no interrupted episodes are attached.
TEST(ErrorReply, CarriesWireCodesAndAnEmptyDebugText) {
  auto internal = env_error_from_failure(EnvFailure::from_code(EnvErrorCode::Internal, "x"));
  EXPECT_EQ(static_cast<int>(internal.code), 10);
  EXPECT_EQ(internal.debug_info, "");
  EXPECT_TRUE(internal.interrupted_episodes.empty());
  EXPECT_FALSE(internal.is_recoverable);
  auto closed = EnvFailure::from_code(EnvErrorCode::Closed, "y");
  closed.debug_info = "detail";
  auto wire_closed = env_error_from_failure(closed);
  EXPECT_EQ(static_cast<int>(wire_closed.code), 13);
  EXPECT_EQ(wire_closed.debug_info, "detail");
}

// Every listed code, recoverable flag and present or absent debug info must survive the trip to
// the wire error and back unchanged. An empty wire debug text must therefore come back as no debug
// info, and the trailing newline in the message must be kept.
TEST(ErrorReply, TheClientRebuildsEveryFailureTheServerSends) {
  for (EnvErrorCode code : {EnvErrorCode::Unspecified, EnvErrorCode::Timeout, EnvErrorCode::InvalidAction,
                            EnvErrorCode::NotReady, EnvErrorCode::Busy, EnvErrorCode::Unsupported,
                            EnvErrorCode::Internal, EnvErrorCode::Crashed, EnvErrorCode::Cancelled,
                            EnvErrorCode::Closed}) {
    for (bool recoverable : {false, true}) {
      for (std::optional<std::string> debug_info : {std::optional<std::string>(), std::optional<std::string>("at x")}) {
        const EnvFailure sent{code, "m\n", recoverable, debug_info};
        EXPECT_EQ(env_failure_from_env_error(env_error_from_failure(sent)), sent) << sent.to_debug_string();
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::grpc_layer
