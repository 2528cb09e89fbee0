// The ModelService server: one served model (an engine behind its asynchronous lock) answering
// Handshake, Shutdown and Join on the shared stream core, beside the standard health service.
// Every Join request gets exactly one reply; failures are error replies, never statuses. Join
// sessions run requests concurrently up to the in-flight limit, requests of one route in
// arrival order; every predict, grouped predict and reset of the whole server holds the served
// model's lock, so the model runs one of them at a time. On shutdown each session stops
// reading, finishes what it admitted and ends its call normally. However a session ends
// (a close, the end of its stream, a client that went away), the routes that no live session
// has resolved or predicted on are released, so clients that never release cost nothing once
// they are gone.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/elapsed_time.hpp"
#include "core/model/engine/engine.hpp"
#include "core/model/engine/gated_close.hpp"
#include "grpc/bound/listen_address.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/lifecycle/idle_watchdog.hpp"
#include "grpc/lifecycle/shutdown_signal.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/server/server.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::model {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view model_service_name = "tovrel.model.v1.ModelService";
inline constexpr std::size_t default_max_in_flight = 32;
// The in-flight limiter cannot hold more permits than this.
inline constexpr std::size_t max_in_flight_limit = (std::size_t{1} << 61) - 1;


struct ModelServeOptions {
  std::optional<std::size_t> max_in_flight;  // per Join session; absent: 32, 0 counts as 1
  grpc_layer::AccessToken token;             // empty: every caller is admitted
  std::optional<async::Duration> idle_timeout;
  std::optional<async::Duration> drain_timeout;
  std::optional<async::Duration> close_timeout;
  bool allow_remote_shutdown = false;
  // Lets the caller give up on the close (a second Ctrl-C); null: only the close time-out does.
  std::shared_ptr<CloseAbandon> close_abandon;
};

// What the handling of one request measured, for its reply's timing fields; times in
// nanoseconds (0: not measured).
struct ReplyMeasurements {
  std::optional<std::uint64_t> held_state_bytes;
  std::optional<std::uint32_t> held_episodes;
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::uint64_t adapter_ns = 0;
  std::uint32_t in_flight = 0;
};

// A resolved route of the server: its edition pin, the environment it was last resolved for,
// and the sessions that resolved it or predicted on it (ids of live sessions only: a session
// that ends leaves every list, and a route whose list it empties is released; a later resolve
// adds its session and drops none).
struct ServedRoute {
  std::optional<std::string> pinned_edition;
  std::shared_ptr<const EnvContract> env_spec;  // always with an action space
  std::vector<std::uint64_t> sessions;
};

// The routes of one server, shared by its sessions; each access is one map operation under
// the lock. A route leaves the table and the engine together under that lock, and a resolve
// registers it in both under it, so another session's resolve of the same `env_id` is never
// half undone. Keyed by peer-chosen text: an ordered map.
struct ServedRouteTable {
  std::mutex mutex;
  std::map<std::string, ServedRoute, std::less<>> routes;
};

// The served model and the lock that lets one predict, grouped predict, reset or close at a
// time reach it (waiters in the order they came). Configure hooks run beside that lock, each
// holding an entry of `configures`, so the close hook starts only after the last of them
// returned. Once serving has ended (`closing`: after the drain, or when the drain time-out
// gave up on it) or the caller gave the stop up (`abandon`), no model callable starts: a
// request that gets there answers without calling the model, so nothing still queued runs
// before, or after, the close hook, nor after `serve` has given up.
struct ServedModelSlot {
  explicit ServedModelSlot(std::shared_ptr<ServedModel> served, std::shared_ptr<CloseAbandon> given_up = nullptr)
      : model(std::move(served)), abandon(given_up ? std::move(given_up) : std::make_shared<CloseAbandon>()) {}
  bool stopped() const { return closing.load() || abandon->abandoned(); }

  async::AsyncMutex lock;
  std::shared_ptr<ServedModel> model;
  std::shared_ptr<CloseAbandon> abandon;  // never null
  CallsBesideGate configures;
  std::atomic<bool> closing{false};
};

// What every request's handling shares, and the session it came on (0: none).
struct ModelRequestContext {
  std::shared_ptr<ServedModelSlot> served;
  std::shared_ptr<ServedRouteTable> routes;
  std::shared_ptr<AdapterResolver> resolver;  // null: the served model resolves no routes
  std::uint64_t session = 0;
};

// Releases the routes that no live session holds once `session` has ended: the session leaves
// every route's list, and a route whose list is then empty leaves the table and the engine.
void release_session_routes(const ModelRequestContext& context, std::uint64_t session);

// Exactly one reply for one request; never fails.
asio::awaitable<pb::model_v1::JoinResponse> handle_model_request(pb::model_v1::JoinRequest request,
                                                                 Clock::time_point arrival, std::uint32_t in_flight,
                                                                 ModelRequestContext context);

pb::model_v1::JoinResponse build_model_join_response(std::string request_id, pb::model_v1::JoinResponseKind kind,
                                                     Clock::time_point start, const ReplyMeasurements& timings);

class JoinSession;

// The record shared by every handler call of one server; never changed after creation except
// for its list of open sessions.
class ModelServer : public std::enable_shared_from_this<ModelServer> {
 public:
  ModelServer(ModelServeOptions options, ModelRequestContext context, grpc_layer::ShutdownSignal shutdown,
              std::optional<grpc_layer::ActivitySender> activity);

  std::expected<pb::model_v1::HandshakeResponse, ::grpc::Status> handshake(
      const grpc_layer::CallMetadata& metadata, const pb::model_v1::HandshakeRequest& request) const;
  std::expected<pb::model_v1::ShutdownResponse, ::grpc::Status> shutdown(
      const grpc_layer::CallMetadata& metadata, const pb::model_v1::ShutdownRequest& request) const;
  // Runs one Join call to its end (the call is finished when this returns). The call holds
  // `server`: its session may outlive the routes when a drain runs out.
  static asio::awaitable<void> join(std::shared_ptr<ModelServer> server, std::shared_ptr<grpc_layer::ServerCall> call);

  // Every open session stops reading; each ends once what it admitted has been answered.
  void stop_sessions();

  const ModelRequestContext& context() const { return context_; }
  const grpc_layer::ShutdownSignal& shutdown_signal() const { return shutdown_; }
  std::size_t in_flight_limit() const { return in_flight_limit_; }
  bool requires_token() const { return !options_.token.empty(); }

 private:
  std::optional<::grpc::Status> check_token(const grpc_layer::CallMetadata& metadata) const;
  void forget_session(const JoinSession* session);

  ModelServeOptions options_;
  ModelRequestContext context_;
  grpc_layer::ShutdownSignal shutdown_;
  std::optional<grpc_layer::ActivitySender> activity_;
  std::size_t in_flight_limit_;
  std::atomic<std::uint64_t> next_session_{1};

  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<JoinSession>> sessions_;
  bool stopping_ = false;
};

// The ModelService routes over `server`, with messages up to 256 MiB each way.
grpc_layer::ServiceRoutes build_model_service(std::shared_ptr<ModelServer> server);

// Serves `model` at `address` until `signal` fires (a permitted remote Shutdown, the idle
// time-out, or the caller), then removes the Unix socket file and runs the model's close hook.
// Fails at once (no close hook) when the address cannot be bound.
asio::awaitable<std::expected<void, grpc_layer::CoreError>> serve_model(
    std::shared_ptr<ServedModel> model, grpc_layer::ListenAddress address, ModelServeOptions options,
    grpc_layer::ShutdownSignal signal = grpc_layer::ShutdownSignal());

}  // namespace tovrel::model
