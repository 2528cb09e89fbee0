// `EnvServer`: the EnvService in front of one environment endpoint. Every call checks the
// access token first; Handshake answers with the contract and this build's editions;
// Shutdown fires the server's signal when remote shutdown is allowed; Join admits one
// session at a time and turns each request into exactly one reply (failures are error
// replies, never statuses). Shared by every call and session; all entry points may run at
// once on any thread of the server's executor.
// A step's way through: the thread that completes the read (an idle lane's, or the server's
// polling thread) decodes the request and,
// for an endpoint whose calls never block (lanes), calls it right there: the endpoint hands
// the lanes their commands and the lane that answers last checks, encodes and writes the
// reply. A lane-addressed reset or step is started on that thread the same way, on a
// coroutine parked for it, while the session reads on; a request that names no lanes waits
// until no lane-addressed one is in flight. Endpoints that may run user code (Python) where
// they are called are called from the server's event loop only.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "grpc/env/server/env_endpoint.hpp"
#include "grpc/env/episode/episode_tracker.hpp"
#include "grpc/lifecycle/idle_watchdog.hpp"
#include "grpc/lifecycle/shutdown_signal.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/messages/env_v1.hpp"
#include "runtime/async/channel.hpp"

namespace tovrel::grpc_layer {

class InlineTasks;

inline constexpr std::string_view env_server_component = "tovrel-env";

// The incoming JoinRequest messages of one Join call, read by one task at a time: a request,
// the status that broke the stream (framing, size or decode), or nothing once the client has
// closed its side or the call has ended. `next` may resume its reader on the polling thread
// that received the message (see ReadResumption); the session moves back to its executor
// before calling any endpoint that may run user code there.
class JoinRequestStream {
 public:
  using Item = std::optional<std::expected<pb::env_v1::JoinRequest, ::grpc::Status>>;
  virtual ~JoinRequestStream() = default;
  virtual asio::awaitable<Item> next() = 0;
};

// Where the replies of one session go, from the session and its lane tasks at once, in the
// order handed over. `admitted` runs once, before the first reply. `send` completes once the
// reply is on its way to the client (it waits only while the client is far behind) and is
// false once the call can no longer send. The session has ended when the last holder lets go.
class JoinReplySink {
 public:
  virtual ~JoinReplySink() = default;
  virtual void admitted() = 0;
  virtual asio::awaitable<bool> send(pb::env_v1::JoinResponse reply) = 0;
};

struct EnvServerOptions {
  AccessToken token;  // empty: no token required
  bool allow_remote_shutdown = false;
  ShutdownSignal shutdown;
  std::optional<ActivitySender> activity;  // present when the server runs with an idle time-out
};

struct EnvHandshakeReply {
  CallMetadata metadata;
  pb::env_v1::HandshakeResponse message;
};

// The episode bookkeeping of one server, behind its lock. The lock is held only for the
// bookkeeping itself, never across a wait: a lane thread that finishes a request takes it
// right there instead of queueing behind another lane and moving to the event loop.
struct SharedEpisodes {
  std::mutex mutex;
  EpisodeTracker tracker;
};

// Create with std::make_shared: each admitted session keeps the server alive while it runs.
class EnvServer : public std::enable_shared_from_this<EnvServer> {
 public:
  EnvServer(std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint, EnvServerOptions options);

  std::expected<EnvHandshakeReply, ::grpc::Status> handshake(const CallMetadata& metadata,
                                                             const pb::env_v1::HandshakeRequest& request) const;
  std::expected<pb::env_v1::ShutdownResponse, ::grpc::Status> shutdown(
      const CallMetadata& metadata, const pb::env_v1::ShutdownRequest& request) const;
  // Admits the call or refuses it with a status; an admitted call's session runs as its own
  // task on the caller's executor and hands its replies to `replies`, whose last holder goes
  // when the session and its lane tasks have ended. A refused call's `replies` is never used.
  asio::awaitable<std::expected<void, ::grpc::Status>> join(const CallMetadata& metadata,
                                                            std::unique_ptr<JoinRequestStream> inbound,
                                                            std::shared_ptr<JoinReplySink> replies);

  // Exactly one reply for one request; never fails, never ends the session. Given
  // `operations`, an operation bounded by the request's timeout starts there (on this thread)
  // rather than as a task posted to the loop.
  asio::awaitable<pb::env_v1::JoinResponse> handle_request(pb::env_v1::JoinRequest request, bool supports_subset,
                                                           InlineTasks* operations = nullptr) const;

  const std::shared_ptr<const grpc_layer::EnvEndpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<SharedEpisodes>& episodes() const { return episodes_; }
  const ShutdownSignal& shutdown_signal() const { return options_.shutdown; }
  bool has_active_session() const { return active_session_->load(); }
  bool requires_token() const { return !options_.token.empty(); }

 private:
  class SessionGuard;

  static asio::awaitable<void> run_session(std::shared_ptr<const EnvServer> server,
                                           std::unique_ptr<JoinRequestStream> inbound, SessionGuard guard,
                                           std::shared_ptr<JoinReplySink> replies);
  // `move_to_loop`: the endpoint's calls may block, so the request moves to the loop first.
  static asio::awaitable<void> serve_lane_request(std::shared_ptr<const EnvServer> server,
                                                  pb::env_v1::JoinRequest request,
                                                  std::shared_ptr<JoinReplySink> replies, bool move_to_loop,
                                                  std::shared_ptr<InlineTasks> operations);
  // Handles one request as activity and hands its reply to `replies`; false when the call
  // no longer takes replies.
  static asio::awaitable<bool> answer(const EnvServer& server, pb::env_v1::JoinRequest request,
                                      bool supports_subset, JoinReplySink& replies, InlineTasks* operations);

  std::optional<::grpc::Status> check_token(const CallMetadata& metadata) const;

  std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint_;
  EnvServerOptions options_;
  std::shared_ptr<SharedEpisodes> episodes_;
  std::shared_ptr<std::atomic<bool>> active_session_;
};

}  // namespace tovrel::grpc_layer
