#include "python/client/env_call_runners.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/log.hpp"
#include "python/client/client_span.hpp"
#include "python/client/interruptible_call.hpp"
#include "python/lib/errors.hpp"

namespace tovrel::python {
namespace {

using grpc_layer::CoreError;

constexpr std::string_view close_detach_warning =
    "close timed out behind an in-flight server operation;                      detaching the session locally";

// Waits its turn on the session, then runs the operation that `start` makes. A session that
// is closed for good answers at once, without queueing behind an abandoned operation.
template <typename T, typename Start>
asio::awaitable<std::expected<T, CoreError>> in_turn(std::shared_ptr<RemoteSession> session, Start start) {
  if (session->remote.client().state() == grpc_layer::ConnectionState::Closed) {
    co_return std::unexpected(
        grpc_layer::core_error_from_grpc(grpc_layer::GrpcError(grpc_layer::SessionStateError::not_connected())));
  }
  auto locking = session->operations.lock();
  auto turn = co_await std::move(locking);
  auto operation = start(session->remote);
  co_return co_await std::move(operation);
}

// The interruptible call and the outcome handling every runner shares.
template <typename T, typename Start>
std::optional<T> run_remote(EnvClientRecord& client, Start start, const TimeoutArgument& timeout) {
  auto outcome = block_on_interruptible<T>(in_turn<T>(client.session, std::move(start)), timeout);
  switch (outcome.kind) {
    case InterruptibleOutcome<T>::Kind::Done:
      if (*outcome.result) return std::move(**outcome.result);
      raise_core_error(outcome.result->error());
      return std::nullopt;
    case InterruptibleOutcome<T>::Kind::Interrupted:
      outcome.exception->restore();
      return std::nullopt;
    case InterruptibleOutcome<T>::Kind::TimedOut:
      break;
  }
  const async::Duration limit = timeout.value_or(async::Duration::zero());
  raise(PyExc_TimeoutError, fmt::format("remote environment call timed out after {}s", seconds_text(limit)));
  return std::nullopt;
}

}  // namespace

std::optional<core::RemoteStepOutcome> run_env_call(EnvClientRecord& client, std::vector<ValueTree> actions,
                                                    const TimeoutArgument& timeout) {
  const std::int64_t timeout_ms = timeout_milliseconds(timeout);
  auto start = [actions = std::move(actions), timeout_ms](core::RemoteEnv& remote) mutable {
    return remote.step(std::move(actions), timeout_ms);
  };
  return run_remote<core::RemoteStepOutcome>(client, std::move(start), timeout);
}

std::optional<core::RemoteResetOutcome> run_env_reset(EnvClientRecord& client, std::vector<std::int64_t> seeds,
                                                      std::optional<Metadata> options, const TimeoutArgument& timeout) {
  const std::int64_t timeout_ms = timeout_milliseconds(timeout);
  auto start = [seeds = std::move(seeds), options = std::move(options), timeout_ms](core::RemoteEnv& remote) mutable {
    return remote.reset(std::move(seeds), std::move(options), {}, timeout_ms);
  };
  return run_remote<core::RemoteResetOutcome>(client, std::move(start), timeout);
}

std::optional<std::optional<wire::ByteVector>> run_env_render(EnvClientRecord& client, std::uint64_t env_index,
                                                              const TimeoutArgument& timeout) {
  telemetry::PhaseTimer phase(client.profiler, "client.render.rpc");
  const std::int64_t timeout_ms = timeout_milliseconds(timeout);
  // Indices beyond int64 are refused by the remote environment like any other out of range.
  const auto index = static_cast<std::int64_t>(
      std::min<std::uint64_t>(env_index, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto start = [index, timeout_ms](core::RemoteEnv& remote) { return remote.render(index, timeout_ms); };
  auto frame = run_remote<std::optional<wire::ByteVector>>(client, std::move(start), timeout);
  if (frame) phase.finish(*frame ? (*frame)->size() : 0);
  return frame;
}

bool run_env_close(EnvClientRecord& client) {
  auto start = [](core::RemoteEnv& remote) { return remote.close(); };
  auto closed = run_remote<std::vector<core::EpisodeRecord>>(client, std::move(start), client.request_timeout);
  if (!closed) {
    // Whatever raised the TimeoutError (this client's deadline, a time-out error or a server
    // reply with the TIMEOUT code), the server is stuck behind an earlier request: give the
    // session up here rather than fail the close.
    if (!PyErr_ExceptionMatches(PyExc_TimeoutError)) return false;
    PyErr_Clear();
    TOVREL_WARN(client_log_target, close_detach_warning);
    client.session->remote.detach_session();
  }
  client.profiler->report();
  return true;
}

std::optional<bool> run_env_shutdown(EnvClientRecord& client, std::string reason) {
  auto start = [reason = std::move(reason)](core::RemoteEnv& remote) mutable {
    return remote.shutdown(std::move(reason));
  };
  auto answered = run_remote<core::RemoteShutdownOutcome>(client, std::move(start), client.request_timeout);
  if (!answered) return std::nullopt;
  client.profiler->report();
  return answered->accepted;
}

}  // namespace tovrel::python
