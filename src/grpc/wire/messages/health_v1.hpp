// Wire messages of grpc.health.v1 (the standard health-checking service), described for
// the codec like the system's own messages.
#pragma once

#include <cstdint>
#include <string>

#include "grpc/wire/message_description.hpp"

namespace tovrel::pb::health_v1 {

// UNKNOWN (0) is also the status of a freshly built HealthCheckResponse.
enum class ServingStatus : std::int32_t {
  UNKNOWN = 0,
  SERVING = 1,
  NOT_SERVING = 2,
  SERVICE_UNKNOWN = 3,
};

// In the standard health protocol, an empty service asks about the server as a whole.
struct HealthCheckRequest {
  std::string service;
  bool operator==(const HealthCheckRequest&) const = default;
};

struct HealthCheckResponse {
  ServingStatus status = ServingStatus::UNKNOWN;
  bool operator==(const HealthCheckResponse&) const = default;
};

}  // namespace tovrel::pb::health_v1

namespace tovrel::wire {

// These descriptions tie each struct member to its field number for the codec. Both messages have
// a single field, numbered 1.
template <>
struct Description<pb::health_v1::HealthCheckRequest> {
  using M = pb::health_v1::HealthCheckRequest;
  static constexpr std::string_view name = "HealthCheckRequest";
  static constexpr auto fields = std::tuple{field(1, "service", &M::service)};
};

template <>
struct Description<pb::health_v1::HealthCheckResponse> {
  using M = pb::health_v1::HealthCheckResponse;
  static constexpr std::string_view name = "HealthCheckResponse";
  static constexpr auto fields = std::tuple{field(1, "status", &M::status)};
};

}  // namespace tovrel::wire
