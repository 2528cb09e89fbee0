#include "grpc/env/server/env_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "grpc/env/server/detail/inline_tasks.hpp"
#include "grpc/pending/token_check.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/protocol/capabilities.hpp"
#include "grpc/protocol/handshake.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "runtime/async/executor_target.hpp"

namespace tovrel::grpc_layer {
namespace {

constexpr std::string_view log_target = "tovrel_grpc::env::server";

std::string join_texts(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += ", ";
    joined += log::escape_for_log(text);
  }
  return joined;
}

std::string status_text(const ::grpc::Status& status) {
  return std::string(status_code_name(status_code_from_grpc(status.error_code()))) + ": " +
         log::escape_for_log(status.error_message());
}

// Whether the calling thread runs `executor`'s work now; false when that cannot be told.
bool runs_on(const asio::any_io_executor& executor) {
  if (const auto* plain = async::executor_target<asio::io_context::executor_type>(executor)) return plain->running_in_this_thread();
  if (const auto* strand = async::executor_target<asio::strand<asio::io_context::executor_type>>(executor)) {
    return strand->running_in_this_thread();
  }
  if (const auto* strand = async::executor_target<asio::strand<asio::any_io_executor>>(executor)) return strand->running_in_this_thread();
  return false;
}

// Coroutines kept parked for lane-addressed requests from the start of a session.
constexpr std::size_t max_reserved_lane_tasks = 64;

bool is_lane_addressed(const pb::env_v1::JoinRequest& request, bool supports_subset) {
  if (!supports_subset) return false;
  if (const auto* reset = std::get_if<pb::env_v1::ResetRequest>(&request.kind)) return !reset->env_indices.empty();
  if (const auto* step = std::get_if<pb::env_v1::StepRequest>(&request.kind)) return !step->env_indices.empty();
  return false;
}

}  // namespace

// Every awaitable below is made before its co_await: g++ 12 may destroy the non-trivial
// temporaries of a co_await expression (by-value arguments included) twice.

// Holds the server's one-session flag for one admitted Join; releasing it (on every way out
// of the session, the task being destroyed included) lets the next client in.
class EnvServer::SessionGuard {
 public:
  explicit SessionGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  SessionGuard(SessionGuard&& other) noexcept : flag_(std::move(other.flag_)) { other.flag_.reset(); }
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard() { release(); }

  void release() {
    if (flag_) flag_->store(false, std::memory_order_seq_cst);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

EnvServer::EnvServer(std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint, EnvServerOptions options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      episodes_(std::make_shared<SharedEpisodes>()),
      active_session_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<::grpc::Status> EnvServer::check_token(const CallMetadata& metadata) const {
  return check_env_token(options_.token, metadata);
}

std::expected<EnvHandshakeReply, ::grpc::Status> EnvServer::handshake(
    const CallMetadata& metadata, const pb::env_v1::HandshakeRequest& request) const {
  std::string component;
  std::string version;
  if (request.base && request.base->peer_info) {
    component = log::escape_for_log(request.base->peer_info->component);
    version = log::escape_for_log(request.base->peer_info->package_version);
  }
  std::optional<log::Span> span;
  if (log::enabled(log_target, log::Level::info)) {
    span.emplace("tovrel.grpc.server.handshake",
                 std::initializer_list<log::Field>{log::field("peer_component", component),
                                                   log::field("peer_version", version)});
  }
  if (auto refused = check_token(metadata)) return std::unexpected(std::move(*refused));
  if (!request.base) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base"));
  }
  const auto& base = *request.base;
  if (log::enabled(log_target, log::Level::info)) {
    log::emit(log_target, log::Level::info,
              "Handshake from " + component + " v" + version + " (protocol " +
                  log::escape_for_log(base.protocol_generation) + ", offered editions [" +
                  join_texts(base.supported_workflow_editions) + "])");
  }

  std::vector<std::string_view> capabilities;
  if (endpoint_->supports_subset()) capabilities.push_back(capability_subset_step);
  EnvHandshakeReply reply;
  reply.message.base = build_handshake_response(env_server_component, capabilities, base.protocol_generation);
  if (reply.message.base->compatible) {
    auto contract = wire::env_contract_to_proto(endpoint_->contract());
    contract.num_envs = endpoint_->num_envs();
    reply.message.env_contract = std::move(contract);
  }
  return reply;
}

std::expected<pb::env_v1::ShutdownResponse, ::grpc::Status> EnvServer::shutdown(
    const CallMetadata& metadata, const pb::env_v1::ShutdownRequest& request) const {
  if (auto refused = check_token(metadata)) return std::unexpected(std::move(*refused));
  if (!request.base) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base"));
  }
  pb::env_v1::ShutdownResponse response;
  auto& base = response.base.emplace();
  if (!options_.allow_remote_shutdown) {
    base.accepted = false;
    base.message = "remote shutdown is disabled for this environment endpoint";
    return response;
  }
  const std::string& given = request.base->reason;
  options_.shutdown.trigger(given.empty() ? std::string_view("remote shutdown") : std::string_view(given));
  base.accepted = true;
  base.message = given.empty() ? std::string("shutdown accepted") : "shutdown accepted: " + given;
  return response;
}

asio::awaitable<std::expected<void, ::grpc::Status>> EnvServer::join(const CallMetadata& metadata,
                                                                      std::unique_ptr<JoinRequestStream> inbound,
                                                                      std::shared_ptr<JoinReplySink> replies) {
  if (auto refused = check_token(metadata)) co_return std::unexpected(std::move(*refused));
  bool idle = false;
  if (!active_session_->compare_exchange_strong(idle, true, std::memory_order_seq_cst)) {
    TOVREL_WARN(log_target, "rejecting Join stream: environment already has an active session");
    co_return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION,
                       "environment already has an active Join session; only one client may be connected at a time"));
  }
  SessionGuard guard(active_session_);
  replies->admitted();
  auto executor = co_await asio::this_coro::executor;
  auto session = run_session(shared_from_this(), std::move(inbound), std::move(guard), std::move(replies));
  asio::co_spawn(executor, std::move(session), asio::detached);
  co_return std::expected<void, ::grpc::Status>{};
}

asio::awaitable<void> EnvServer::run_session(std::shared_ptr<const EnvServer> server,
                                             std::unique_ptr<JoinRequestStream> inbound, SessionGuard guard,
                                             std::shared_ptr<JoinReplySink> replies) {
  const bool supports_subset = server->endpoint_->supports_subset();
  const bool inline_calls = server->endpoint_->calls_never_block();
  auto executor = co_await asio::this_coro::executor;
  auto lane_requests = std::make_unique<InlineTasks>(executor);
  // Operations bounded by a request's timeout; shared with the lane requests that start them.
  auto operations = std::make_shared<InlineTasks>(executor);
  operations->reserve(1);
  // Enough for one request per lane in flight; more are added as a client needs them.
  if (supports_subset) lane_requests->reserve(std::min<std::size_t>(server->endpoint_->num_envs(), max_reserved_lane_tasks));
  for (;;) {
    // May continue on the polling thread that received the request.
    auto item = co_await inbound->next();
    if (!item) break;
    if (!item->has_value()) {
      if (log::enabled(log_target, log::Level::debug)) {
        log::emit(log_target, log::Level::debug, "join stream closed: " + status_text(item->error()));
      }
      break;
    }
    pb::env_v1::JoinRequest request = std::move(**item);
    if (is_lane_addressed(request, supports_subset)) {
      // Handled right here, on the thread that read it, until its lanes have their commands;
      // the lane that answers last finishes it. Meanwhile this loop reads the next request.
      lane_requests->start(
          [server, request = std::move(request), replies, move_to_loop = !inline_calls, operations]() mutable {
            return serve_lane_request(std::move(server), std::move(request), std::move(replies), move_to_loop,
                                      std::move(operations));
          });
      continue;
    }
    // An endpoint whose calls never block (lanes) is called right here, on the thread that
    // received the request, up to its first wait; any other may run the environment where it
    // is called, which must not hold up the server's polling thread.
    if (lane_requests->running() != 0) {
      auto draining = lane_requests->idle();
      co_await std::move(draining);
    }
    if (!inline_calls && !runs_on(executor)) co_await asio::post(executor, asio::use_awaitable);
    const bool is_close = std::holds_alternative<pb::env_v1::CloseEnvsRequest>(request.kind);
    auto answering = answer(*server, std::move(request), supports_subset, *replies, operations.get());
    const bool sent = co_await std::move(answering);
    if (!sent) {
      TOVREL_WARN(log_target, "env join response receiver closed before response could be delivered");
      break;
    }
    if (is_close) break;
  }

  if (!runs_on(executor)) co_await asio::post(executor, asio::use_awaitable);
  // In-flight lane requests finish and hand over their replies while the call still takes them.
  {
    auto draining = lane_requests->idle();
    co_await std::move(draining);
  }
  lane_requests.reset();
  // Every operation ended with the request that started it.
  operations->close();
  {
    std::lock_guard lock(server->episodes_->mutex);
    const auto left_open = server->episodes_->tracker.close_all("session ended");
    if (!left_open.empty()) {
      TOVREL_INFO(log_target, "completed episodes left active by an abruptly-ended session",
                  log::field("episodes", left_open.size()));
    }
  }
  // Released before the reply sink goes, so a client that sees its stream end can open the
  // next session at once.
  guard.release();
}

asio::awaitable<void> EnvServer::serve_lane_request(std::shared_ptr<const EnvServer> server,
                                                    pb::env_v1::JoinRequest request,
                                                    std::shared_ptr<JoinReplySink> replies, bool move_to_loop,
                                                    std::shared_ptr<InlineTasks> operations) {
  if (move_to_loop) {
    auto executor = co_await asio::this_coro::executor;
    if (!runs_on(executor)) co_await asio::post(executor, asio::use_awaitable);
  }
  auto answering = answer(*server, std::move(request), true, *replies, operations.get());
  const bool sent = co_await std::move(answering);
  if (!sent) TOVREL_WARN(log_target, "env join response receiver closed before a lane response could be delivered");
}

asio::awaitable<bool> EnvServer::answer(const EnvServer& server, pb::env_v1::JoinRequest request,
                                        bool supports_subset, JoinReplySink& replies, InlineTasks* operations) {
  pb::env_v1::JoinResponse reply;
  {
    ActivityGuard activity(server.options_.activity);
    auto handling = server.handle_request(std::move(request), supports_subset, operations);
    reply = co_await std::move(handling);
  }
  auto sending = replies.send(std::move(reply));
  co_return co_await std::move(sending);
}

}  // namespace tovrel::grpc_layer
