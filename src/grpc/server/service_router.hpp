// gRPC's generic callback service, answering every call by our own routing: the first
// path segment picks a mounted service, the whole path (byte for byte, case-sensitive, an
// empty path read as "/") picks the method; anything else is UNIMPLEMENTED with no message
// and no handler runs. Immutable after construction; gRPC calls it from its own threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grpc/server/service_routes.hpp"

namespace tovrel::grpc_layer {

class ServiceRouter final : public ::grpc::CallbackGenericService {
 public:
  // Services are mounted in the order given; a later one with the same name is ignored.
  ServiceRouter(std::vector<ServiceRoutes> services, asio::any_io_executor executor);

  // Runs every service's shutdown hook once.
  void begin_shutdown();

 private:
  struct Method {
    const ServiceRoutes* service;
    const MethodRoute* route;
  };

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override;
  const Method* find(std::string_view path) const;

  std::vector<ServiceRoutes> services_;
  std::map<std::string, std::vector<Method>, std::less<>> by_service_;
  asio::any_io_executor executor_;
};

}  // namespace tovrel::grpc_layer
