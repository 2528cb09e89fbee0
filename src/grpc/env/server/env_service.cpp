#include "grpc/env/server/env_service.hpp"

#include <asio/this_coro.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "grpc/server/inbound_failure.hpp"
#include "grpc/server/server.hpp"
#include "grpc/transport/transport.hpp"
#include "runtime/async/oneshot.hpp"

namespace tovrel::grpc_layer {
namespace {

constexpr std::string_view log_target = "tovrel_grpc::env::server";

class ServerCallRequests final : public JoinRequestStream {
 public:
  ServerCallRequests(std::shared_ptr<ServerCall> call, std::shared_ptr<InboundFailure> failure)
      : call_(std::move(call)), failure_(std::move(failure)) {}

  // The session decodes the request on the polling thread that received it and goes on there
  // until the request's handling first waits (a lane's reply, a lock, a spawned lane task),
  // or, for an endpoint that answers at once, until the reply is queued for the client.
  asio::awaitable<Item> next() override {
    auto body = co_await call_->read(ReadResumption::on_grpc_thread);
    if (!body) co_return std::nullopt;
    if (!body->has_value()) co_return std::unexpected(body->error());  // a size check finished the call
    auto request = decode_message<pb::env_v1::JoinRequest>(**body);
    if (!request) {
      failure_->record(request.error());
      co_return std::unexpected(std::move(request.error()));
    }
    co_return std::move(*request);
  }

 private:
  std::shared_ptr<ServerCall> call_;
  std::shared_ptr<InboundFailure> failure_;
};

template <typename Request, typename Reply, typename Call>
asio::awaitable<UnaryOutcome> unary(wire::SharedBytes body, Call call) {
  auto request = decode_message<Request>(body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::expected<Reply, ::grpc::Status> reply = call(*request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if constexpr (std::same_as<Reply, EnvHandshakeReply>) {
    co_return UnaryReply{std::move(reply->metadata), encode_to_byte_buffer(reply->message)};
  } else {
    co_return UnaryReply{{}, encode_to_byte_buffer(*reply)};
  }
}

// Hands each reply of a session to the call's write queue from whichever task produced it,
// so a reply goes out without a hop through another task and concurrent lane replies go
// out back to back. Dropping the last holder tells the Join handler that the session ended.
class ServerCallReplies final : public JoinReplySink {
 public:
  ServerCallReplies(std::shared_ptr<ServerCall> call, async::OneshotSender<bool> ended)
      : call_(std::move(call)), ended_(std::move(ended)) {}

  // The client sees the stream open only once the response headers arrive.
  void admitted() override { call_->send_initial_metadata({}); }

  asio::awaitable<bool> send(pb::env_v1::JoinResponse reply) override {
    auto writing = call_->write(encode_to_byte_buffer(reply));
    // False when the client is gone: the session notices and ends.
    co_return co_await std::move(writing);
  }

 private:
  std::shared_ptr<ServerCall> call_;
  async::OneshotSender<bool> ended_;  // dropped unsent with the sink
};

// The Join calls of one service that may still read. At shutdown each stops reading, so a
// session with nothing in flight ends at once instead of holding the drain open until its
// client lets go; one handling a request answers it (lane requests included) and then ends.
class OpenJoinCalls {
 public:
  void add(const std::shared_ptr<ServerCall>& call) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(calls_, [](const std::weak_ptr<ServerCall>& weak) { return weak.expired(); });
      if (!stopping_) {
        calls_.push_back(call);
        return;
      }
    }
    call->stop_reading();
  }

  void stop_all() {
    std::vector<std::shared_ptr<ServerCall>> open;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& weak : calls_) {
        if (auto call = weak.lock()) open.push_back(std::move(call));
      }
      calls_.clear();
    }
    for (auto& call : open) call->stop_reading();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ServerCall>> calls_;
  bool stopping_ = false;
};

asio::awaitable<void> join(std::shared_ptr<EnvServer> server, std::shared_ptr<ServerCall> call,
                           std::shared_ptr<OpenJoinCalls> open_calls) {
  open_calls->add(call);
  auto failure = std::make_shared<InboundFailure>();
  // Not a structured binding: g++ 12 frees those twice in a coroutine frame.
  auto session_end = async::make_oneshot<bool>();
  // Awaitables are made before their co_await: g++ 12 may destroy the by-value arguments of
  // a co_await expression twice.
  auto joining = server->join(call->metadata(), std::make_unique<ServerCallRequests>(call, failure),
                              std::make_shared<ServerCallReplies>(call, std::move(session_end.first)));
  auto admitted = co_await std::move(joining);
  if (!admitted) {
    call->finish(std::move(admitted.error()));
    co_return;
  }
  // Wakes with `closed` once the session and its lane tasks have let go of the sink.
  auto ending = session_end.second.receive();
  (void)co_await std::move(ending);
  // Goes out after the replies already queued.
  call->finish(failure->final_status());
}

}  // namespace

ServiceRoutes build_env_service(std::shared_ptr<EnvServer> server) {
  ServiceRoutes routes;
  routes.name = std::string(env_service_name);
  routes.limits = MessageLimits::service();
  routes.methods.push_back(MethodRoute{
      routes.method_path("Handshake"), UnaryHandler([server](CallMetadata metadata, wire::SharedBytes body) {
        return unary<pb::env_v1::HandshakeRequest, EnvHandshakeReply>(
            std::move(body), [server, metadata = std::move(metadata)](const pb::env_v1::HandshakeRequest& request) {
              return server->handshake(metadata, request);
            });
      })});
  auto open_calls = std::make_shared<OpenJoinCalls>();
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"), StreamHandler([server, open_calls](std::shared_ptr<ServerCall> call) {
        return join(server, std::move(call), open_calls);
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Shutdown"), UnaryHandler([server](CallMetadata metadata, wire::SharedBytes body) {
        return unary<pb::env_v1::ShutdownRequest, pb::env_v1::ShutdownResponse>(
            std::move(body), [server, metadata = std::move(metadata)](const pb::env_v1::ShutdownRequest& request) {
              return server->shutdown(metadata, request);
            });
      })});
  routes.on_shutdown = [open_calls] { open_calls->stop_all(); };
  routes.on_start = [server](const std::shared_ptr<ServerQueue>& queue) {
    server->endpoint()->share_server_queue(queue);
  };
  return routes;
}

void warn_if_exposed_without_token(const BoundListener& listener, bool token_required) {
  if (token_required || !listens_off_loopback(listener)) return;
  auto bound = listener.bound_address();
  TOVREL_WARN(log_target,
              "serving the environment on a non-loopback address without an access token; anyone who can reach it "
              "may drive the environment",
              log::field("address", log::escape_for_log(bound ? bound->to_string() : std::string("?"))));
}

asio::awaitable<std::expected<void, ListenerError>> serve_env_server(
    BoundListener listener, std::shared_ptr<EnvServer> server, std::optional<async::Duration> drain_timeout) {
  const ShutdownSignal signal = server->shutdown_signal();
  warn_if_exposed_without_token(listener, server->requires_token());
  std::vector<ServiceRoutes> services;
  services.push_back(build_env_service(std::move(server)));
  auto serving = serve_services(std::move(listener), std::move(services), signal, drain_timeout);
  co_return co_await std::move(serving);
}

}  // namespace tovrel::grpc_layer
