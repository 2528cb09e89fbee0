#include "python/client/env_client_record.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "grpc/env/client/dial_target.hpp"
#include "python/client/client_span.hpp"
#include "python/client/interruptible_call.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/telemetry/process_telemetry.hpp"

namespace tovrel::python {
namespace {

using grpc_layer::CoreError;

std::string_view role_name(ClientRole role) {
  return role == ClientRole::VectorEnvClient ? "vector_env_client" : "env_client";
}

// The address a client reports: the socket path behind "unix://", or the URI it dials.
std::string rendered_address(const grpc_layer::DialTarget& target) {
  if (target.socket_path) return "unix://" + *target.socket_path;
  return target.dial_uri;
}

// Waits like every other blocking call: Ctrl-C interrupts it, and a connect given up by its
// time-out or an interrupt is abandoned to finish (and be dropped) on a thread of its own.
std::optional<core::RemoteEnv> connect_remote(grpc_layer::SessionEndpoint endpoint, grpc_layer::AccessToken token,
                                              const TimeoutArgument& timeout) {
  auto outcome = block_on_interruptible<core::RemoteEnv>(
      core::RemoteEnv::connect(std::move(endpoint), std::move(token)), timeout);
  switch (outcome.kind) {
    case InterruptibleOutcome<core::RemoteEnv>::Kind::Done:
      if (*outcome.result) return std::move(**outcome.result);
      raise_core_error(outcome.result->error());
      return std::nullopt;
    case InterruptibleOutcome<core::RemoteEnv>::Kind::Interrupted:
      outcome.exception->restore();
      return std::nullopt;
    case InterruptibleOutcome<core::RemoteEnv>::Kind::TimedOut:
      break;
  }
  raise(PyExc_TimeoutError, fmt::format("remote environment connect timed out after {}s", seconds_text(*timeout)));
  return std::nullopt;
}

// The sessions of this process's clients, for the interpreter's exit.
struct LiveSessions {
  std::mutex mutex;
  std::vector<std::weak_ptr<RemoteSession>> sessions;
};

LiveSessions& live_sessions() {
  static auto* sessions = new LiveSessions();  // never destroyed: exit hooks may run late
  return *sessions;
}

void remember_session(const std::shared_ptr<RemoteSession>& session) {
  LiveSessions& live = live_sessions();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.sessions, [](const std::weak_ptr<RemoteSession>& known) { return known.expired(); });
  live.sessions.push_back(session);
}

}  // namespace

void end_client_sessions_for_exit() {
  LiveSessions& live = live_sessions();
  std::lock_guard lock(live.mutex);
  for (const auto& known : live.sessions) {
    if (auto session = known.lock()) session->remote.client().close_stream();
  }
  live.sessions.clear();
}

std::unique_ptr<EnvClientRecord> connect_env_client(ClientRole role, const ConnectArguments& arguments) {
  telemetry::init_process_telemetry(role_name(role));
  auto profiler = telemetry::Profiler::create(role_name(role));
  ClientSpan span(arguments.address);
  telemetry::PhaseTimer phase(profiler, "client.connect");

  auto target = grpc_layer::parse_session_endpoint(arguments.address);
  if (!target) return raise_core_error(grpc_layer::core_error_from_grpc(std::move(target.error()))), nullptr;

  auto record = std::make_unique<EnvClientRecord>();
  TimeoutArgument connect_timeout;
  if (!parse_timeout_seconds("request_timeout_seconds", arguments.request_timeout_seconds, record->request_timeout)) {
    return nullptr;
  }
  if (!parse_timeout_seconds("connect_timeout_seconds", arguments.connect_timeout_seconds, connect_timeout)) {
    return nullptr;
  }

  auto remote = connect_remote(target->endpoint(), grpc_layer::AccessToken(arguments.token), connect_timeout);
  if (!remote) return nullptr;
  record->address = rendered_address(*target);
  // The remote environment refuses contracts without both spaces; these stay as a last guard.
  if (!remote->observation_space()) {
    return raise(PyExc_RuntimeError, "remote environment contract missing observation_space"), nullptr;
  }
  if (!remote->action_space()) return raise(PyExc_RuntimeError, "remote environment contract missing action_space"), nullptr;
  const std::uint64_t num_envs = remote->num_envs();
  if (role == ClientRole::VectorEnvClient && num_envs < 2) {
    return raise(PyExc_ValueError, "RemoteVectorEnv requires an endpoint with num_envs >= 2"), nullptr;
  }
  if (role == ClientRole::EnvClient && num_envs != 1) {
    return raise(PyExc_ValueError,
                 fmt::format("Endpoint {} serves {} environments. Use RemoteVectorEnv instead.", record->address, num_envs)),
           nullptr;
  }
  phase.finish(0);

  record->observation_space = remote->observation_space();
  record->action_space = remote->action_space();
  record->profiler = std::move(profiler);
  record->num_envs = num_envs;
  record->session = std::make_shared<RemoteSession>();
  record->session->remote = std::move(*remote);
  remember_session(record->session);
  return record;
}

}  // namespace tovrel::python
