// Handshake, Shutdown, the ModelService routes and the serve loop of a model server.
// Awaitables are made before their co_await: g++ 12 may destroy the temporaries of a co_await
// expression twice.
#include <asio/this_coro.hpp>

#include <array>
#include <utility>

#include "base/log.hpp"
#include "core/model/engine/gated_close.hpp"
#include "core/model/server/model_server.hpp"
#include "grpc/bound/bound_listener.hpp"
#include "grpc/pending/token_check.hpp"
#include "grpc/health/health_service.hpp"
#include "grpc/protocol/capabilities.hpp"
#include "grpc/protocol/handshake.hpp"
#include "grpc/protocol/peer_info.hpp"
#include "grpc/server/server.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::model {

namespace pb = tovrel::pb;
using grpc_layer::CallMetadata;

namespace {

constexpr std::string_view log_target = "tovrel::model::server";

// Decodes the body as `Request` and runs the handler inline; a body that does not decode, or a
// handler that returns a status, ends the call with that status. The handler never suspends, so
// the coroutine finishes in one pass.
template <typename Request, typename Call>
asio::awaitable<grpc_layer::UnaryOutcome> unary(wire::SharedBytes body, Call call) {
  auto request = grpc_layer::decode_message<Request>(body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto reply = call(*request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return grpc_layer::UnaryReply{{}, grpc_layer::encode_to_byte_buffer(*reply)};
}

}  // namespace

// The token is checked before anything else, so a caller without the right token gets
// UNAUTHENTICATED even when its request also lacks `base`.
std::expected<pb::model_v1::HandshakeResponse, ::grpc::Status> ModelServer::handshake(
    const CallMetadata& metadata, const pb::model_v1::HandshakeRequest& request) const {
  if (auto refused = check_token(metadata)) return std::unexpected(std::move(*refused));
  if (!request.base) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base"));
  }
  // Both capabilities go out on every handshake, whatever the request asks. The client's protocol
  // generation is passed through to build the shared handshake reply.
  static constexpr std::array<std::string_view, 2> capabilities{grpc_layer::capability_model_concurrent_predict,
                                                                grpc_layer::capability_model_observation_history};
  pb::model_v1::HandshakeResponse response;
  response.base = grpc_layer::build_handshake_response(grpc_layer::component_model, capabilities,
                                                       request.base->protocol_generation);
  return response;
}

// As with the handshake, the token is checked first, then `base`.
std::expected<pb::model_v1::ShutdownResponse, ::grpc::Status> ModelServer::shutdown(
    const CallMetadata& metadata, const pb::model_v1::ShutdownRequest& request) const {
  if (auto refused = check_token(metadata)) return std::unexpected(std::move(*refused));
  if (!request.base) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base"));
  }
  pb::model_v1::ShutdownResponse response;
  auto& base = response.base.emplace();
  // A refused shutdown is an ordinary reply with `accepted` false, not an error status, so the
  // caller reads why from `message`.
  if (!options_.allow_remote_shutdown) {
    base.accepted = false;
    base.message = "remote shutdown is disabled for this model endpoint";
    return response;
  }
  const std::string& given = request.base->reason;
  // An empty reason triggers the signal as "remote shutdown". A reason "done" triggers with "done"
  // and replies "shutdown accepted: done".
  shutdown_.trigger(given.empty() ? std::string_view("remote shutdown") : std::string_view(given));
  base.accepted = true;
  base.message = given.empty() ? std::string("shutdown accepted") : "shutdown accepted: " + given;
  return response;
}

// Every route handler holds `server` strongly, so the server lives as long as the routes that can
// still reach it.
grpc_layer::ServiceRoutes build_model_service(std::shared_ptr<ModelServer> server) {
  using namespace grpc_layer;
  ServiceRoutes routes;
  routes.name = std::string(model_service_name);
  routes.limits = MessageLimits::service();
  routes.methods.push_back(MethodRoute{
      routes.method_path("Handshake"), UnaryHandler([server](CallMetadata metadata, wire::SharedBytes body) {
        return unary<pb::model_v1::HandshakeRequest>(
            std::move(body), [server, metadata = std::move(metadata)](const pb::model_v1::HandshakeRequest& request) {
              return server->handshake(metadata, request);
            });
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"),
      StreamHandler([server](std::shared_ptr<ServerCall> call) { return ModelServer::join(server, std::move(call)); })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Shutdown"), UnaryHandler([server](CallMetadata metadata, wire::SharedBytes body) {
        return unary<pb::model_v1::ShutdownRequest>(
            std::move(body), [server, metadata = std::move(metadata)](const pb::model_v1::ShutdownRequest& request) {
              return server->shutdown(metadata, request);
            });
      })});
  // Open Join streams would otherwise hold the drain open until the client lets go.
  std::weak_ptr<ModelServer> weak = server;
  // The hook holds the server weakly, so it extends nothing; once the server is gone, shutdown has
  // no sessions to stop.
  routes.on_shutdown = [weak] {
    if (auto alive = weak.lock()) alive->stop_sessions();
  };
  return routes;
}

asio::awaitable<std::expected<void, CoreError>> serve_model(std::shared_ptr<ServedModel> model,
                                                            grpc_layer::ListenAddress address,
                                                            ModelServeOptions options,
                                                            grpc_layer::ShutdownSignal signal) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the caller, who may give the stop up (a second signal): the slot then starts
  // no model callable any more, while serving still winds down on its own.
  auto served = std::make_shared<ServedModelSlot>(std::move(model), options.close_abandon);
  std::shared_ptr<AdapterResolver> resolver;
  {
    // The adapter resolver is read under the model's lock, like every other access to the model.
    auto locking = served->lock.lock();
    auto guard = co_await std::move(locking);
    resolver = served->model->adapter_resolver();
  }

  // Binding fails before the watchdog, the routes or the close hook exist, so an early return
  // leaves nothing to close.
  auto bound = grpc_layer::bind_listener(address);
  if (!bound) co_return std::unexpected(CoreError::server(std::move(bound.error().message)));
  // A listener whose bound address cannot be read is refused as well.
  if (auto readable = bound->bound_address(); !readable) {
    co_return std::unexpected(CoreError::server(std::move(readable.error().message)));
  }
  // This is only a warning: serving goes on. It is given just when there is no token and the
  // listener is off loopback.
  if (options.token.empty() && grpc_layer::listens_off_loopback(*bound)) {
    TOVREL_WARN(log_target,
                "serving the model on a non-loopback address without a route token; anyone who can reach it may "
                "call the model",
                log::field("address", log::escape_for_log(address.to_string())));
  }

  // The watchdog starts with serving, so binding time never counts as idle time.
  auto activity = grpc_layer::spawn_idle_watchdog(executor, options.idle_timeout, signal);
  // The time-outs are copied here because `options` is moved into the server on the next line.
  const auto drain_timeout = options.drain_timeout;
  const auto close_timeout = options.close_timeout;
  auto server = std::make_shared<ModelServer>(
      std::move(options), ModelRequestContext{served, std::make_shared<ServedRouteTable>(), std::move(resolver)},
      signal, std::move(activity));
  std::vector<grpc_layer::ServiceRoutes> services;
  services.push_back(grpc_layer::build_health_service()->routes());
  services.push_back(build_model_service(server));
  // After this, only the routes, and the Join calls they start, keep the server alive.
  server.reset();

  // This runs until `signal` fires; `drain_timeout` bounds how long open calls may finish.
  auto serving = grpc_layer::serve_services(std::move(*bound), std::move(services), signal, drain_timeout);
  auto served_outcome = co_await std::move(serving);
  std::expected<void, CoreError> outcome;
  // A serving failure is only recorded; the close hook still runs below.
  if (!served_outcome) outcome = std::unexpected(CoreError::server(served_outcome.error().to_string()));
  // The socket file went with the listener when serving stopped. Requests still queued for the
  // model (their calls were cut off at the drain time-out) are not started any more.
  served->closing.store(true);
  // Passing `configures` makes the close hook wait until every configure hook running beside the
  // lock has returned.
  auto closing =
      close_behind_gate(served, served->lock, *served->model, close_timeout, served->abandon, &served->configures);
  auto closed = co_await std::move(closing);
  // Both results are merged under the message "model server failed".
  co_return join_close_result(std::move(outcome), std::move(closed), "model server failed");
}

}  // namespace tovrel::model
