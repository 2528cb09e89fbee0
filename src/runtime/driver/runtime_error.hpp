// `RuntimeError`: the one error of the runtime driver, eight cases with fixed display texts.
// The environment case is the environment side's own failure value (`RuntimeEnvFailure`),
// the model case keeps its cause and recoverable flag. A plain value; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/model/local/runtime_env_failure.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/errors/grpc_error.hpp"

namespace tovrel::runtime {

using Duration = std::chrono::nanoseconds;

class RuntimeError {
 public:
  struct InvalidSpec {
    std::string message;
  };
  struct Timeout {
    std::string_view operation;  // static text: "env.reset", "env.step", "model.predict"
    std::string route;
    std::string component;
    std::uint64_t runtime_step = 0;
    Duration timeout{};
  };
  struct Cancelled {
    std::string route;
    std::uint64_t runtime_step = 0;
    std::string reason;
  };
  using Environment = core::RuntimeEnvFailure;
  struct Model {
    std::string endpoint;
    std::string error;
    std::optional<grpc_layer::CoreError> source;  // not displayed
    bool is_recoverable = false;                  // not displayed
  };
  struct RouteIdentityMismatch {
    std::string endpoint;
    std::string request_id;
  };
  struct Protocol {
    std::string message;
  };
  struct Hook {
    std::string message;
  };

  // In the order of the cases above.
  enum class Kind { InvalidSpec, Timeout, Cancelled, Environment, Model, RouteIdentityMismatch, Protocol, Hook };
  using Value = std::variant<InvalidSpec, Timeout, Cancelled, Environment, Model, RouteIdentityMismatch, Protocol, Hook>;

  template <typename Case>
    requires std::is_constructible_v<Value, Case&&>
  RuntimeError(Case value) : value_(std::move(value)) {}  // NOLINT: each case converts

  static RuntimeError protocol(std::string message) { return RuntimeError(Protocol{std::move(message)}); }
  static RuntimeError hook(std::string message) { return RuntimeError(Hook{std::move(message)}); }
  static RuntimeError invalid_spec(std::string message) { return RuntimeError(InvalidSpec{std::move(message)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <typename Case>
  const Case* get_if() const {
    return std::get_if<Case>(&value_);
  }
  // The environment and model cases carry the flag of their cause; no other case recovers.
  bool is_recoverable() const;

  std::string to_string() const;

 private:
  Value value_;
};

// A duration in the largest of s, ms, µs and ns whose whole part is not zero ("300s", "1.5s").
std::string duration_text(Duration duration);

}  // namespace tovrel::runtime
