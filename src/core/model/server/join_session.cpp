// One model Join call. The reading task decodes each request on the gRPC thread that received
// it, fixes its place among the requests of its route, waits for an in-flight permit and
// starts the request's own task; that task waits for its route's earlier requests, runs the
// handling, lets the route's next request go and queues its reply on the call. The call ends
// once reading has stopped (end of stream, a close, the server's shutdown, or a request that
// does not decode) and every admitted request has been answered: normally, or with the
// decode failure's status. Awaitables are made before their co_await: g++ 12
// may destroy the temporaries of a co_await expression twice.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "core/model/server/model_server.hpp"
#include "grpc/pending/token_check.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/server/inbound_failure.hpp"
#include "grpc/server/server.hpp"
#include "grpc/transport/transport.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/async/semaphore.hpp"

namespace tovrel::model {

namespace pb = tovrel::pb;
using pb::model_v1::JoinRequest;

namespace {

constexpr std::string_view log_target = "tovrel::model::server";

// Raised when its request has finished (or its task was dropped): the route's next request
// may start.
class RouteRelease {
 public:
  explicit RouteRelease(std::vector<async::Notification> handles) : handles_(std::move(handles)) {}
  RouteRelease(RouteRelease&& other) noexcept : handles_(std::exchange(other.handles_, {})) {}
  RouteRelease& operator=(RouteRelease&&) = delete;
  ~RouteRelease() { release(); }
  void release() {
    for (auto& handle : handles_) handle.notify();
    handles_.clear();
  }

 private:
  std::vector<async::Notification> handles_;
};

struct Admission {
  std::vector<async::Notification> waits;
  std::vector<async::Notification> releases;
};

// The last admitted request of each route; touched by the reading task alone.
class RouteOrderTable {
 public:
  Admission admit(std::optional<std::string_view> key) {
    if (!key) return {};
    std::vector<std::string_view> keys{*key};
    return admit_many(keys);
  }

  Admission admit_many(const std::vector<std::string_view>& keys) {
    Admission admission;
    for (std::string_view key : keys) {
      async::Notification handle;
      auto found = last_.find(key);
      if (found != last_.end()) {
        admission.waits.push_back(std::move(found->second));
        found->second = handle;
      } else {
        last_.emplace(std::string(key), handle);
      }
      admission.releases.push_back(std::move(handle));
    }
    prune();
    return admission;
  }

  // A close waits for every route's last request and releases nothing.
  Admission drain() {
    Admission admission;
    for (auto& entry : last_) admission.waits.push_back(std::move(entry.second));
    last_.clear();
    return admission;
  }

 private:
  void prune() {
    std::erase_if(last_, [](const auto& entry) { return entry.second.is_notified(); });
  }

  std::map<std::string, async::Notification, std::less<>> last_;
};

std::optional<std::string_view> request_route_key(const JoinRequest& request) {
  using namespace pb::model_v1;
  const std::optional<AdapterContext>* context = std::visit(
      [](const auto& arm) -> const std::optional<AdapterContext>* {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, ResolveAdapterRequest> || std::is_same_v<Arm, PredictRequest> ||
                      std::is_same_v<Arm, ReleaseAdapterRequest> || std::is_same_v<Arm, ResetAdapterRequest>) {
          return &arm.context;
        } else {
          return nullptr;
        }
      },
      request.kind);
  if (context == nullptr || !*context || (*context)->env_id.empty()) return std::nullopt;
  return std::string_view((*context)->env_id);
}

std::vector<std::string_view> grouped_route_keys(const pb::model_v1::GroupedPredictRequest& request) {
  std::vector<std::string_view> keys;
  std::set<std::string_view> seen;
  for (const auto& group : request.groups) {
    if (!group.context || group.context->env_id.empty()) continue;
    if (seen.insert(group.context->env_id).second) keys.push_back(group.context->env_id);
  }
  return keys;
}

std::string status_text(const ::grpc::Status& status) {
  return std::string(grpc_layer::status_code_name(grpc_layer::status_code_from_grpc(status.error_code()))) + ": " +
         log::escape_for_log(status.error_message());
}

}  // namespace

// The state one Join call's tasks share: how many requests run, and whether reading goes on.
class JoinSession {
 public:
  JoinSession(std::shared_ptr<grpc_layer::ServerCall> call, std::size_t limit)
      : call_(std::move(call)), limiter_(limit), limit_(limit) {}

  grpc_layer::ServerCall& call() { return *call_; }
  async::Semaphore& limiter() { return limiter_; }
  std::uint32_t in_flight() const {
    const std::size_t held = limit_ - std::min(limit_, limiter_.available());
    return static_cast<std::uint32_t>(std::min<std::size_t>(held, std::numeric_limits<std::uint32_t>::max()));
  }

  // False once the session stops admitting (the server is shutting down).
  bool task_started() {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ++running_;
    return true;
  }
  void task_ended() {
    std::unique_lock lock(mutex_);
    --running_;
    end_if_done(lock);
  }
  void reading_ended() {
    std::unique_lock lock(mutex_);
    reading_ = false;
    end_if_done(lock);
  }
  // Stops reading: a read in progress ends once the call is finished, which happens as soon
  // as nothing admitted is left.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    end_if_done(lock);
  }
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // A request that could not be decoded: the call ends with this status instead of OK.
  void failed(const ::grpc::Status& status) { failure_.record(status); }
  asio::awaitable<async::Notification::Result> ended() const { return ended_.wait(); }

 private:
  void end_if_done(std::unique_lock<std::mutex>& lock) {
    if (ended_.is_notified() || running_ != 0 || (reading_ && !stopping_)) return;
    lock.unlock();
    // Goes out after the replies already queued; a read still waiting then ends.
    call_->finish(failure_.final_status());
    ended_.notify();
  }

  std::shared_ptr<grpc_layer::ServerCall> call_;
  async::Semaphore limiter_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  bool reading_ = true;
  bool stopping_ = false;
  grpc_layer::InboundFailure failure_;
  async::Notification ended_;
};

namespace {

// Counts a request task as running for as long as it exists, however it ends.
class TaskSlot {
 public:
  explicit TaskSlot(std::shared_ptr<JoinSession> session) : session_(std::move(session)) {}
  TaskSlot(TaskSlot&& other) noexcept : session_(std::move(other.session_)) {}
  TaskSlot& operator=(TaskSlot&&) = delete;
  ~TaskSlot() {
    if (session_) session_->task_ended();
  }

 private:
  std::shared_ptr<JoinSession> session_;
};

asio::awaitable<void> deliver_model_response(JoinRequest request, Admission admission, Clock::time_point arrival,
                                             async::Semaphore::Permit permit, grpc_layer::ActivityGuard activity,
                                             ModelRequestContext context, std::shared_ptr<JoinSession> session,
                                             TaskSlot slot) {
  RouteRelease release(std::move(admission.releases));
  for (auto& earlier : admission.waits) {
    auto waiting = earlier.wait();
    (void)co_await std::move(waiting);
  }
  auto handling = handle_model_request(std::move(request), arrival, session->in_flight(), std::move(context));
  auto reply = co_await std::move(handling);
  release.release();
  auto writing = session->call().write(grpc_layer::encode_to_byte_buffer(reply));
  if (!co_await std::move(writing)) {
    TOVREL_WARN(log_target, "model join response receiver closed before response could be delivered",
                log::field("message", log::escape_for_log(reply.request_id)));
  }
  // The activity end, then the permit, then the session's count go in this order.
  { grpc_layer::ActivityGuard ending(std::move(activity)); }
  permit.release();
}

}  // namespace

ModelServer::ModelServer(ModelServeOptions options, ModelRequestContext context, grpc_layer::ShutdownSignal shutdown,
                         std::optional<grpc_layer::ActivitySender> activity)
    : options_(std::move(options)),
      context_(std::move(context)),
      shutdown_(std::move(shutdown)),
      activity_(std::move(activity)),
      in_flight_limit_(std::clamp<std::size_t>(options_.max_in_flight.value_or(default_max_in_flight), 1,
                                               max_in_flight_limit)) {}

std::optional<::grpc::Status> ModelServer::check_token(const grpc_layer::CallMetadata& metadata) const {
  if (grpc_layer::token_matches(options_.token.reveal(), grpc_layer::presented_token(metadata))) return std::nullopt;
  return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid route token");
}

void ModelServer::stop_sessions() {
  std::vector<std::shared_ptr<JoinSession>> open;
  {
    std::lock_guard lock(sessions_mutex_);
    stopping_ = true;
    for (auto& weak : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (auto& session : open) session->stop();
}

void ModelServer::forget_session(const JoinSession* session) {
  std::lock_guard lock(sessions_mutex_);
  std::erase_if(sessions_, [session](const std::weak_ptr<JoinSession>& weak) {
    auto alive = weak.lock();
    return !alive || alive.get() == session;
  });
}

asio::awaitable<void> ModelServer::join(std::shared_ptr<ModelServer> server,
                                        std::shared_ptr<grpc_layer::ServerCall> call) {
  if (auto refused = server->check_token(call->metadata())) {
    call->finish(std::move(*refused));
    co_return;
  }
  auto session = std::make_shared<JoinSession>(call, server->in_flight_limit_);
  bool stopping = false;
  {
    std::lock_guard lock(server->sessions_mutex_);
    stopping = server->stopping_;
    if (!stopping) server->sessions_.push_back(session);
  }
  if (stopping) session->stop();
  call->send_initial_metadata({});
  auto executor = call->executor();
  ModelRequestContext context = server->context_;
  context.session = server->next_session_.fetch_add(1);

  RouteOrderTable order;
  while (!session->stopping()) {
    // Decoding and admission run on the gRPC thread that received the request.
    auto reading = call->read(grpc_layer::ReadResumption::on_grpc_thread);
    auto item = co_await std::move(reading);
    if (!item) break;
    if (!item->has_value()) {
      if (log::enabled(log_target, log::Level::debug)) {
        log::emit(log_target, log::Level::debug, "model join stream closed: " + status_text(item->error()),
                  {log::field("message", status_text(item->error()))});
      }
      break;
    }
    auto decoded = grpc_layer::decode_message<JoinRequest>(**item);
    const auto arrival = Clock::now();
    if (!decoded) {
      session->failed(decoded.error());
      if (log::enabled(log_target, log::Level::debug)) {
        log::emit(log_target, log::Level::debug, "model join stream closed: " + status_text(decoded.error()),
                  {log::field("message", status_text(decoded.error()))});
      }
      break;
    }
    if (session->stopping()) break;
    JoinRequest request = std::move(*decoded);
    const bool is_close = std::holds_alternative<pb::model_v1::CloseParticipantRequest>(request.kind);
    Admission admission;
    if (is_close) {
      admission = order.drain();
    } else if (const auto* grouped = std::get_if<pb::model_v1::GroupedPredictRequest>(&request.kind)) {
      admission = order.admit_many(grouped_route_keys(*grouped));
    } else {
      admission = order.admit(request_route_key(request));
    }
    // While every permit is held nothing more is read: flow control holds the client back.
    auto acquiring = session->limiter().acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit || !session->task_started()) break;
    grpc_layer::ActivityGuard activity(server->activity_);
    asio::co_spawn(executor,
                   deliver_model_response(std::move(request), std::move(admission), arrival, std::move(*permit),
                                          std::move(activity), context, session, TaskSlot(session)),
                   asio::detached);
    if (is_close) break;
  }
  session->reading_ended();
  auto ending = session->ended();
  (void)co_await std::move(ending);
  server->forget_session(session.get());
  // Every request of the session has been answered: what it alone held goes, however it ended.
  try {
    release_session_routes(context, context.session);
  } catch (const std::exception&) {
    // A poisoned engine lock: every later request of the server reports it.
  }
}

}  // namespace tovrel::model
