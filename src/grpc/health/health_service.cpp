#include "grpc/health/health_service.hpp"

#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {
namespace {

using pb::health_v1::HealthCheckRequest;
using pb::health_v1::HealthCheckResponse;

::grpc::Status not_registered() {
  return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "service not registered");
}

asio::awaitable<UnaryOutcome> check(std::shared_ptr<HealthRegistry> registry, CallMetadata,
                                    wire::SharedBytes body) {
  auto request = decode_message<HealthCheckRequest>(body);
  if (!request) co_return std::unexpected(request.error());
  const auto status = registry->status(request->service);
  if (!status) co_return std::unexpected(not_registered());
  co_return UnaryReply{{}, encode_to_byte_buffer(HealthCheckResponse{*status})};
}

asio::awaitable<void> watch(std::shared_ptr<HealthRegistry> registry, std::shared_ptr<ServerCall> call) {
  // The response headers go out at once, so the client sees the stream open.
  call->send_initial_metadata({});
  auto first = co_await call->read();
  if (!first) {
    call->finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
    co_return;
  }
  if (!first->has_value()) co_return;
  auto request = decode_message<HealthCheckRequest>(**first);
  if (!request) {
    call->finish(request.error());
    co_return;
  }
  auto [updates, receiver] = async::make_channel<ServingStatus>();
  const auto id = registry->watch(request->service, std::move(updates));
  if (!id) {
    call->finish(id.error() == HealthRegistry::WatchRefusal::not_registered
                     ? not_registered()
                     : ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
    co_return;
  }
  // A client that goes away must not leave its watcher behind in the registry; dropping
  // it there also closes `receiver` and ends the loop below.
  call->on_cancel([registry, name = request->service, id = *id] { registry->unwatch(name, id); });
  for (;;) {
    auto status = co_await receiver.receive();
    if (!status) break;  // unwatched: cancelled, or the server is shutting down
    // Built outside the co_await: g++ 12 mishandles aggregate temporaries inside one.
    auto message = encode_to_byte_buffer(HealthCheckResponse{*status});
    auto writing = call->write(std::move(message));
    if (!co_await std::move(writing)) break;
  }
  registry->unwatch(request->service, *id);
  call->finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
}

}  // namespace

HealthService::HealthService() : registry_(std::make_shared<HealthRegistry>()) {}

ServiceRoutes HealthService::routes() const {
  ServiceRoutes routes;
  routes.name = std::string(health_service_name);
  routes.limits = MessageLimits::framework_default();
  auto registry = registry_;
  routes.methods.push_back(MethodRoute{
      routes.method_path("Check"),
      UnaryHandler([registry](CallMetadata metadata, wire::SharedBytes body) {
        return check(registry, std::move(metadata), std::move(body));
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Watch"),
      StreamHandler([registry](std::shared_ptr<ServerCall> call) { return watch(registry, std::move(call)); })});
  routes.on_shutdown = [registry] { registry->end_watches(); };
  return routes;
}

std::shared_ptr<HealthService> build_health_service() {
  auto service = std::make_shared<HealthService>();
  // Set once more through the public path, as any later status change would be: an
  // existing entry keeps its watchers and gets the new value.
  service->registry()->set_status("", ServingStatus::SERVING);
  return service;
}

}  // namespace tovrel::grpc_layer
