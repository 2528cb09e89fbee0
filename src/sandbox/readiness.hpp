// Waiting until the environment server in a new container answers a connect and Handshake,
// as a real client would, and the report that explains a wait that failed. Each attempt is
// bounded by its own time-out and ends by itself: nothing it opened outlives it. The wait
// gives up early when the container has exited or died, or when the handshake is refused.
// Runs the attempts on `executor` and blocks the calling thread (never one of its threads).
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"
#include "sandbox/command_runner.hpp"

namespace tovrel::sandbox {

struct ReadinessTimings {
  std::chrono::milliseconds deadline{30000};
  std::chrono::milliseconds attempt_timeout{2000};
  std::chrono::milliseconds retry_pause{300};
};

inline constexpr std::size_t log_limit = 65536;

// `keep_going` is asked between attempts and during the pauses; false ends the wait with the
// error "interrupted".
std::expected<void, ErrorChain> wait_until_ready(const asio::any_io_executor& executor, std::string_view address,
                                                 std::string_view container_id, const ReadinessTimings& timings = {},
                                                 const KeepGoing& keep_going = {});

// The state text when the container exists and has exited or died; nothing otherwise.
std::optional<std::string> exited_container_state(std::string_view container);
// "sandbox container exited before ready (<state text>)": the wait's error for such a container.
std::string exited_before_ready_message(std::string_view state);

// "container logs: <empty>", or "container logs:\n" and the text, its last 65536 bytes
// (from a character boundary) behind "[truncated to last 65536 bytes]\n" when longer.
std::string logs_section(const CommandOutput& logs);

std::string readiness_failure_report(std::string_view container_id, std::string_view container_name,
                                     const ErrorChain& error, const std::optional<std::string>& hint);

}  // namespace tovrel::sandbox
