// The conversions between the environment's values (`ValueTree`, as the wire decoder yields
// them and the encoder takes them) and the model's (`PayloadValue`): one lane's observation
// to the top-level leaves the plan reads, and one model action to one environment action.
// Pure apart from the route's action hook (user code). Failures are message texts.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>

#include "adapters/payload/payload_value.hpp"
#include "core/model/engine/route_adapter.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::model {

// A Dict observation filtered by `keys` (declared keys only); any other observation whole
// under "<obs>".
std::expected<adapters::ObservationMap, std::string> observation_to_model_leaves(const ValueTree& observation,
                                                                                 const SpaceSpec& space,
                                                                                 const std::set<std::string>& keys);

std::expected<PayloadValue, std::string> space_data_to_payload(const ValueTree& value, const SpaceSpec& space);

// Action hook, then the plan's action transform, then the action space's kind decides the form.
std::expected<ValueTree, std::string> model_action_to_env_action(const RouteAdapter& route, PayloadValue action);
// The last stage: the plan's action tensor in the form of the action space's kind (Box cast
// and reshaped; Discrete and MultiDiscrete whole numbers; MultiBinary non-zero flags).
std::expected<ValueTree, std::string> env_action_from_tensor(const Tensor& action,
                                                             const std::optional<SpaceSpec>& action_space);

}  // namespace tovrel::model
