/*
 * Renders and classifies `RuntimeError` values. `is_recoverable` reads the flag only from the
 * environment and model cases. `to_string` visits the variant with one overload per case, so a
 * case added to `Value` without a matching overload fails to compile. Texts are built with fmt,
 * and timeouts render their duration through the gRPC layer's formatter.
 */
#include "runtime/driver/runtime_error.hpp"

#include <fmt/format.h>

#include "grpc/errors/duration_text.hpp"

namespace tovrel::runtime {

std::string duration_text(Duration duration) { return grpc_layer::format_duration(duration); }

bool RuntimeError::is_recoverable() const {
  if (const auto* environment = get_if<Environment>()) return environment->is_recoverable;
  if (const auto* model = get_if<Model>()) return model->is_recoverable;
  return false;
}

std::string RuntimeError::to_string() const {
  struct Render {
    std::string operator()(const InvalidSpec& e) const { return "invalid runtime session spec: " + e.message; }
    // Example: "env.step timed out on route r component c at runtime step 12 after 300s".
    std::string operator()(const Timeout& e) const {
      return fmt::format("{} timed out on route {} component {} at runtime step {} after {}", e.operation, e.route,
                         e.component, e.runtime_step, duration_text(e.timeout));
    }
    std::string operator()(const Cancelled& e) const {
      return fmt::format("route {} cancelled at runtime step {}: {}", e.route, e.runtime_step, e.reason);
    }
    std::string operator()(const Environment& e) const { return e.to_string(); }
    std::string operator()(const Model& e) const {
      return fmt::format("model endpoint {} request failed: {}", e.endpoint, e.error);
    }
    std::string operator()(const RouteIdentityMismatch& e) const {
      return fmt::format("model endpoint {} returned mismatched route identity for request {}", e.endpoint,
                         e.request_id);
    }
    std::string operator()(const Protocol& e) const { return "protocol error: " + e.message; }
    std::string operator()(const Hook& e) const { return "runtime hook failed: " + e.message; }
  };
  return std::visit(Render{}, value_);
}

}  // namespace tovrel::runtime
