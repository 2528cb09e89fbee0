/*
 * Implements the environment side's reset, step and close as coroutines that take the client by
 * value. Each running operation therefore keeps its own handle on the shared connection after the
 * caller's handle is gone. Reset and step share one finishing step that turns a client error into
 * an environment failure, while close runs under a time limit.
 */
#include "core/model/local/local_env_side.hpp"

#include <utility>

#include "runtime/async/with_timeout.hpp"

namespace tovrel::core {
namespace {

namespace env = pb::env_v1;

// The reply carries its own timings; the client's shared record is emptied as well, so a
// reader of that convenience never mistakes an older reply's figures for this one's.
template <typename Reply>
LocalEnvResult<Reply> finish(const grpc_layer::EnvClient& client, std::string_view label,
                             std::expected<grpc_layer::TimedReply<Reply>, grpc_layer::GrpcError> reply) {
  // Failures are stamped with runtime step 0. Recoverability is judged from the client error
  // before that error is moved into the failure.
  if (!reply) {
    const bool recoverable = is_recoverable_env_failure(reply.error());
    return std::unexpected(env_failure_from_grpc(label, 0, recoverable, std::move(reply.error())));
  }
  (void)client.take_last_timings();
  return std::move(*reply);
}

asio::awaitable<LocalEnvResult<env::ResetResponse>> run_reset(grpc_layer::EnvClient client,
                                                              env::ResetRequest request) {
  auto resetting = client.reset(std::move(request));
  auto reply = co_await std::move(resetting);
  co_return finish(client, env_reset_label, std::move(reply));
}

asio::awaitable<LocalEnvResult<env::StepResponse>> run_step(grpc_layer::EnvClient client, env::StepRequest request) {
  auto stepping = client.step(std::move(request));
  auto reply = co_await std::move(stepping);
  co_return finish(client, env_step_label, std::move(reply));
}

// Only success or the error's text is kept from the close reply.
asio::awaitable<std::expected<void, std::string>> run_close(grpc_layer::EnvClient client) {
  auto closing = client.close_envs();
  auto reply = co_await std::move(closing);
  if (!reply) co_return std::unexpected(reply.error().to_string());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> run_bounded_close(grpc_layer::EnvClient client,
                                                                    std::chrono::nanoseconds timeout) {
  auto closing = async::with_timeout(run_close(std::move(client)), timeout);
  auto closed = co_await std::move(closing);
  if (!closed) {
    // A time-out gets a fixed message so callers can tell it apart from the close's own errors;
    // other wait errors keep their text.
    if (closed.error() == async::WaitError::Kind::timed_out) co_return std::unexpected("deadline has elapsed");
    co_return std::unexpected(closed.error().to_string());
  }
  co_return std::move(*closed);
}

}  // namespace

// The client is copied into the operation, which is why the operation may outlive this handle.
asio::awaitable<std::expected<void, std::string>> LocalEnvSide::env_close(std::chrono::nanoseconds timeout) const {
  return run_bounded_close(client_, timeout);
}

asio::awaitable<LocalEnvResult<env::ResetResponse>> LocalEnvSide::env_reset(env::ResetRequest request) const {
  return run_reset(client_, std::move(request));
}

asio::awaitable<LocalEnvResult<env::StepResponse>> LocalEnvSide::env_step(env::StepRequest request) const {
  return run_step(client_, std::move(request));
}

}  // namespace tovrel::core
