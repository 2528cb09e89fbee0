// The two sides a route is driven against. The environment side is `core::LocalEnvSide`, a
// cheap handle onto one environment connection: every lane group works on its own clone and
// moves it into each operation it launches. The model side is the interface below, which the
// local model of the model-serving layer implements; a route holds at most one and moves it
// into its grouped predict, so at most one model call of a route is in flight.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/model/local/local_env_side.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "runtime/driver/runtime_error.hpp"
#include "runtime/driver/telemetry.hpp"

namespace tovrel::runtime {

using EnvSide = core::LocalEnvSide;

// One group's answer: the response in wire form (its context and one action value per chunk
// step, first step first) and the reply timings of that group.
struct GroupAnswer {
  pb::model_v1::PredictResponse response;
  RequestTiming timing;
};

// What the model gave for one group: nothing (a remote reply with neither arm; decoding stops
// there), the answer, or that group's own failure (the `Model` case naming the endpoint).
using GroupResult = std::variant<std::monostate, GroupAnswer, RuntimeError>;

// The answer to one grouped predict: one result per request, in the order given.
struct GroupedPredictAnswer {
  std::vector<GroupResult> results;
};

class ModelSide {
 public:
  virtual ~ModelSide() = default;

  // True when the model delivers observation history on this route.
  virtual bool history_negotiated() const = 0;
  // A failure of the model as a whole is the `Model` case; a group's own failure travels in
  // its result and ends the route just the same. The route may abandon the call at its time-out: the returned operation must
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
