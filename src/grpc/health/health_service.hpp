// The standard grpc.health.v1.Health service (Check and Watch) over a HealthRegistry, as
// routes to mount on a GrpcServer. `build_health_service` registers only the whole server
// (the empty name) as SERVING. It keeps gRPC's default limits (4 MiB received, no limit
// sent). Thread-safe; handlers run on the server's executor.
#pragma once

#include <memory>

#include "grpc/health/health_registry.hpp"
#include "grpc/server/server.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::string_view health_service_name = "grpc.health.v1.Health";

class HealthService {
 public:
  HealthService();

  const std::shared_ptr<HealthRegistry>& registry() const noexcept { return registry_; }
  // Check and Watch; at the server's graceful shutdown every Watch stream ends with
  // UNAVAILABLE so that it does not hold the drain open.
  ServiceRoutes routes() const;

 private:
  std::shared_ptr<HealthRegistry> registry_;
};

// A health service whose registry holds "" = SERVING.
std::shared_ptr<HealthService> build_health_service();

}  // namespace tovrel::grpc_layer
