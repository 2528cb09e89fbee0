// The two sides a route is driven against. The environment side is `core::LocalEnvSide`, a
// cheap handle onto one environment connection: every lane group works on its own clone and
// moves it into each operation it launches. The model side is the interface below, which the
// local model of the model-serving layer implements; a route holds at most one and moves it
// into its grouped predict, so at most one model call of a route is in flight.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "core/model/local/local_env_side.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "runtime/driver/runtime_error.hpp"
#include "runtime/driver/telemetry.hpp"

namespace tovrel::runtime {

using EnvSide = core::LocalEnvSide;

// The model's answer to one grouped predict: a result per request in the order given, and
// the reply timings of each group (missing entries read as empty timings).
struct GroupedPredictAnswer {
  pb::model_v1::GroupedPredictResponse response;
  std::vector<RequestTiming> timings;
};

class ModelSide {
 public:
  virtual ~ModelSide() = default;

  // True when the model delivers observation history on this route.
  virtual bool history_negotiated() const = 0;
  // A failure of the model as a whole is the `Model` case; per-group errors travel inside
  // the answer. The route may abandon the call at its time-out: the returned operation must
  // own or share what it uses.
  virtual asio::awaitable<std::expected<GroupedPredictAnswer, RuntimeError>> grouped_predict(
      pb::model_v1::GroupedPredictRequest request) = 0;
  // Releases the model's per-episode state of the named wire episode ids.
  virtual asio::awaitable<std::expected<void, std::string>> reset_adapter(
      pb::model_v1::ResetAdapterRequest request) = 0;
  // Releases the route at its end.
  virtual asio::awaitable<std::expected<void, std::string>> close_route(
      pb::model_v1::ReleaseAdapterRequest request) = 0;
};

}  // namespace tovrel::runtime
