/*
 * Polls a new container's environment server with a full connect and Handshake until one succeeds,
 * and builds the report when the wait fails. wait_until_ready runs each attempt coroutine on the
 * given executor through block_on. From the outcome, the clock and the container's docker state,
 * it then decides whether to stop or to pause and retry. exited_container_state lets a stopped
 * container end the wait early. readiness_failure_report puts the state line and the docker logs
 * tail from logs_section under the error.
 */
#include "sandbox/readiness.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "grpc/env/client/env_client.hpp"
#include "runtime/async/block_on.hpp"
#include "sandbox/docker_commands.hpp"

namespace tovrel::sandbox {

namespace {

using grpc_layer::EnvClient;
using grpc_layer::GrpcError;
using grpc_layer::ProtocolError;

// Only a protocol error of kind HandshakeFailed counts; other errors, such as a refused
// connection, are retried.
bool is_handshake_refusal(const GrpcError& error) {
  return error.protocol() && error.protocol()->kind() == ProtocolError::Kind::HandshakeFailed;
}

// One connect and Handshake; the client is dropped on the loop before the task ends.
asio::awaitable<std::optional<GrpcError>> attempt(std::string address, async::Deadline deadline) {
  auto connected = co_await EnvClient::connect_and_handshake(std::move(address), deadline);
  if (!connected) co_return std::move(connected.error());
  co_return std::nullopt;
}

// Pauses are cut into slices of this length so that keep_going is asked at least this often.
constexpr std::chrono::milliseconds kPauseSlice{100};

}  // namespace

std::string exited_before_ready_message(std::string_view state) {
  return "sandbox container exited before ready (" + std::string(state) + ")";
}

// A failed inspection or a missing container gives nothing, so the wait carries on rather than
// stopping.
std::optional<std::string> exited_container_state(std::string_view container) {
  auto state = inspect_container_state(container);
  if (!state || !*state) return std::nullopt;
  if ((*state)->status != "exited" && (*state)->status != "dead") return std::nullopt;
  return container_state_text(**state);
}

std::expected<void, ErrorChain> wait_until_ready(const asio::any_io_executor& executor, std::string_view address,
                                                 std::string_view container_id, const ReadinessTimings& timings,
                                                 const KeepGoing& keep_going) {
  const async::Deadline deadline = async::Clock::now() + timings.deadline;
  // An empty keep_going never interrupts.
  const auto interrupted = [&] { return keep_going && !keep_going(); };
  for (;;) {
    if (interrupted()) return std::unexpected(ErrorChain("interrupted"));
    const async::Deadline attempt_deadline = async::Clock::now() + timings.attempt_timeout;
    // The attempt is bounded by its own deadline, so waiting for it is waiting at most that.
    auto outcome = async::block_on(executor, attempt(std::string(address), attempt_deadline));
    // The outer expected reports that block_on could not run the attempt; the inner optional holds
    // the attempt's gRPC error, or nothing on success.
    if (!outcome) return std::unexpected(ErrorChain("readiness attempt could not run: " + outcome.error().to_string()));
    if (!*outcome) return {};
    const GrpcError& error = **outcome;
    const auto now = async::Clock::now();
    // An attempt that reached its own deadline timed out. The overall deadline then ends the wait
    // with the time-out message; otherwise a stopped container does.
    if (now >= attempt_deadline) {
      if (now >= deadline) {
        return std::unexpected(ErrorChain(fmt::format(
            "sandbox container did not respond within {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(timings.deadline).count())));
      }
      if (auto state = exited_container_state(container_id)) return std::unexpected(ErrorChain(exited_before_ready_message(*state)));
    } else {
      if (auto state = exited_container_state(container_id)) return std::unexpected(ErrorChain(exited_before_ready_message(*state)));
      if (is_handshake_refusal(error)) return std::unexpected(ErrorChain(error.to_string()));
      if (now >= deadline) return std::unexpected(ErrorChain(error.to_string()));
    }
    // With retry_pause 250 ms the sleeps are 100, 100 and 50 ms, and keep_going is asked before
    // each one.
    for (auto paused = std::chrono::milliseconds(0); paused < timings.retry_pause; paused += kPauseSlice) {
      if (interrupted()) return std::unexpected(ErrorChain("interrupted"));
      std::this_thread::sleep_for(std::min(kPauseSlice, timings.retry_pause - paused));
    }
  }
}

std::string logs_section(const CommandOutput& logs) {
  std::string text = decode_lossy(logs.out());
  const bool dropped_non_blank = logs.stdout_output.dropped_non_blank || logs.stderr_output.dropped_non_blank;
  const std::uint64_t dropped = logs.stdout_output.dropped + logs.stderr_output.dropped;
  // Stderr is added only when it has text or dropped bytes, after a newline when stdout also had
  // text or dropped bytes.
  if (!logs.err().empty() || logs.stderr_output.dropped > 0) {
    if (!text.empty() || logs.stdout_output.dropped > 0) text += '\n';
    text += decode_lossy(logs.err());
  }
  // Text that is only white space counts as empty unless non-blank output was dropped.
  if (unicode::trim_white_space(text).empty() && !dropped_non_blank) return "container logs: <empty>";
  if (text.size() <= log_limit && dropped == 0) return "container logs:\n" + text;
  // Any dropped byte marks the section as truncated even when the text fits; start is then 0 and
  // the whole text is shown under the header.
  std::size_t start = text.size() > log_limit ? text.size() - log_limit : 0;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "container logs:\n[truncated to last 65536 bytes]\n" + text.substr(start);
}

std::string readiness_failure_report(std::string_view container_id, std::string_view container_name,
                                     const ErrorChain& error, const std::optional<std::string>& hint) {
  std::string state_line;
  // Three cases: inspection failed, the container is not found, or its state text is used.
  auto state = inspect_container_state(container_id);
  if (!state) {
    state_line = "container state: unavailable (" + state.error().short_text() + ")";
  } else if (!*state) {
    state_line = "container state: unavailable (container not found)";
  } else {
    state_line = container_state_text(**state);
  }
  // Only a tail is kept of each stream, however much the container wrote; a few bytes over
  // the limit leave room to start the shown tail on a character boundary.
  auto logs = run_command(docker_program, {"logs", std::string(container_id)}, RunOptions{{}, std::nullopt, log_limit + 4});
  const std::string section = logs ? logs_section(*logs) : "container logs: unavailable (failed to read docker logs)";

  // The report's lines come in a fixed order: summary, id, name, state, logs, then the optional
  // hint.
  std::string report = "sandbox container did not become ready: " + error.short_text();
  report += "\ncontainer id: " + std::string(container_id);
  report += "\ncontainer name: " + std::string(container_name);
  report += "\n" + state_line;
  report += "\n" + section;
  if (hint) report += "\nhint: " + *hint;
  return report;
}

}  // namespace tovrel::sandbox
