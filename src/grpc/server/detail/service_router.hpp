// gRPC's generic service on the completion-queue API, answering every call by our own
// routing: the first path segment picks a mounted service, the whole path (byte for byte,
// case-sensitive, an empty path read as "/") picks the method; anything else is UNIMPLEMENTED
// with no message and no handler runs. Routing runs on the server's polling thread as each
// call arrives; handlers start as coroutines on the server's executor. The route table is
// immutable after construction.
#pragma once

#include <asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grpc/server/service_routes.hpp"

namespace tovrel::grpc_layer {

class ServiceRouter final {
 public:
  // Services are mounted in the order given; a later one with the same name is ignored.
  ServiceRouter(std::vector<ServiceRoutes> services, asio::any_io_executor executor);

  // Registered with the server builder before the server starts.
  ::grpc::AsyncGenericService& service() { return service_; }
  // Starts waiting for calls on `queue` (once the server runs); each arriving call is routed
  // and the next one awaited, until the server shuts down.
  void accept_calls(::grpc::ServerCompletionQueue* queue);

  // Blocks until gRPC reports nothing more on any call (after the server has shut down).
  void wait_until_calls_released() { live_->wait_for_none(); }

  // Runs every service's shutdown hook once.
  void begin_shutdown();

 private:
  struct Method {
    const ServiceRoutes* service;
    const MethodRoute* route;
  };

  void route(std::shared_ptr<ServerCall> call);
  const Method* find(std::string_view path) const;

  ::grpc::AsyncGenericService service_;
  std::shared_ptr<LiveCalls> live_ = std::make_shared<LiveCalls>();
  std::vector<ServiceRoutes> services_;
  std::map<std::string, std::vector<Method>, std::less<>> by_service_;
  asio::any_io_executor executor_;
};

}  // namespace tovrel::grpc_layer
