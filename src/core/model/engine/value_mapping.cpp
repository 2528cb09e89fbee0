/*
 * Converts between environment values and model payloads in both directions. Observations go leaf
 * by leaf through space_data_to_payload, which recurses through Dict and Tuple spaces alongside
 * the value. observation_to_model_leaves wraps the top level either as one "<obs>" entry or as a
 * filtered map of Dict keys. Actions go through one pipeline: the route's hook may rewrite the
 * payload in place, the plan's action transform turns it into a tensor, and env_action_from_tensor
 * shapes or rounds that tensor by the action space's kind.
 */
#include "core/model/engine/value_mapping.hpp"

#include <cmath>
#include <fmt/format.h>

#include "adapters/apply/action_application.hpp"
#include "adapters/apply/value_casts.hpp"
#include "base/float_text.hpp"

namespace tovrel::model {
namespace {

// Walks the space's declared keys in order, pairing each with its subspace up to the shorter of
// the two lists. Keys the value lacks, or that the filter excludes, are skipped rather than
// reported. Only the top-level call passes a filter, so the reserved "<obs>" name is rejected
// there and nowhere deeper.
std::expected<PayloadValue, std::string> dict_to_payload(const DictValue& dict, const SpaceSpec& space,
                                                         const std::set<std::string>* keys) {
  const auto* kind = std::get_if<DictKind>(&*space.kind);
  adapters::PayloadMap map;
  const std::size_t pairs = std::min(kind->keys.size(), kind->spaces.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& key = kind->keys[i];
    if (keys != nullptr && !keys->contains(key)) continue;
    auto entry = dict.entries.find(key);
    if (entry == dict.entries.end()) continue;
    // The collision check follows the filter and the lookup, so a declared "<obs>" key that the
    // value does not carry passes unnoticed.
    if (keys != nullptr && key == adapters::kWholeObservationKey) {
      return std::unexpected(
          "env observation has a top-level key '<obs>', which collides with the reserved whole-observation "
          "envelope key; rename the env key");
    }
    // Each entry converts against its own subspace, and the first failing entry ends the whole
    // conversion.
    auto converted = space_data_to_payload(entry->second, kind->spaces[i]);
    if (!converted) return std::unexpected(std::move(converted.error()));
    map.emplace(key, std::move(*converted));
  }
  return PayloadValue{std::move(map)};
}

// Compares the kind variant's alternative position; an unset kind never matches.
bool is_kind(const SpaceSpec& space, std::size_t index) { return space.kind && space.kind->index() == index; }

// Discrete and MultiDiscrete elements: finite whole numbers, saturated to the int64 range.
std::expected<std::vector<std::int64_t>, std::string> whole_numbers(const std::vector<double>& values,
                                                                    std::string_view label) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (double x : values) {
    // Rejects NaN, infinities and fractions such as 2.5 before any cast, because casting NaN or an
    // infinity to an integer is undefined and a fraction would be truncated silently.
    if (!std::isfinite(x) || x != std::trunc(x)) {
      return std::unexpected(fmt::format("{} action must be an integer, got {}", label, format_shortest(x)));
    }
    // 2^63 is the first double past the int64 maximum, so anything at or above it saturates. -2^63
    // itself is exact and takes the plain cast, which is why the lower test is strict.
    if (x >= 9223372036854775808.0) {
      out.push_back(std::numeric_limits<std::int64_t>::max());
    } else if (x < -9223372036854775808.0) {
      out.push_back(std::numeric_limits<std::int64_t>::min());
    } else {
      out.push_back(static_cast<std::int64_t>(x));
    }
  }
  return out;
}

}  // namespace

// Box, Discrete and Text leaves ignore the space. MultiBinary and MultiDiscrete rebuild a tensor
// from the space's shape and dtype, so a shape mismatch with the value's count fails there.
std::expected<PayloadValue, std::string> space_data_to_payload(const ValueTree& value, const SpaceSpec& space) {
  return std::visit(
      [&](const auto& arm) -> std::expected<PayloadValue, std::string> {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, BoxValue>) {
          return PayloadValue{arm.tensor};
        } else if constexpr (std::is_same_v<Arm, DiscreteValue>) {
          // A Discrete leaf becomes a plain number, not a tensor.
          return PayloadValue{static_cast<double>(arm.value)};
        } else if constexpr (std::is_same_v<Arm, MultiBinaryValue>) {
          // Each flag becomes one byte, 0 or 1, before the tensor is shaped.
          std::vector<std::uint8_t> bytes(arm.values.begin(), arm.values.end());
          auto tensor = Tensor::from_bytes(std::move(bytes), space.shape, space.dtype);
          if (!tensor) return std::unexpected("multibinary observation leaf: " + tensor.error().to_string());
          return PayloadValue{std::move(*tensor)};
        } else if constexpr (std::is_same_v<Arm, MultiDiscreteValue>) {
          // The integers are packed in the space's own dtype so the tensor's bytes match its
          // declared element type.
          auto bytes = encode_int_scalars(arm.values, space.dtype);
          if (!bytes) return std::unexpected("multidiscrete observation leaf: " + bytes.error().to_string());
          auto tensor = Tensor::from_bytes(std::move(*bytes), space.shape, space.dtype);
          if (!tensor) return std::unexpected("multidiscrete observation leaf: " + tensor.error().to_string());
          return PayloadValue{std::move(*tensor)};
        } else if constexpr (std::is_same_v<Arm, TextValue>) {
          return PayloadValue{arm.text};
        } else if constexpr (std::is_same_v<Arm, DictValue>) {
          if (!is_kind(space, 5)) return std::unexpected("dict observation value without a dict space");
          return dict_to_payload(arm, space, nullptr);
        } else {
          if (!is_kind(space, 6)) return std::unexpected("tuple observation value without a tuple space");
          const auto& spaces = std::get<TupleKind>(*space.kind).spaces;
          adapters::PayloadList list;
          const std::size_t count = std::min(arm.items.size(), spaces.size());
          list.reserve(count);
          for (std::size_t i = 0; i < count; ++i) {
            auto converted = space_data_to_payload(arm.items[i], spaces[i]);
            if (!converted) return converted;
            list.push_back(std::move(*converted));
          }
          return PayloadValue{std::move(list)};
        }
      },
      value.value);
}

// A non-Dict observation becomes a single "<obs>" leaf, while a Dict one is filtered to the given
// keys. dict_to_payload only succeeds with a map, so the final get cannot throw.
std::expected<adapters::ObservationMap, std::string> observation_to_model_leaves(const ValueTree& observation,
                                                                                 const SpaceSpec& space,
                                                                                 const std::set<std::string>& keys) {
  const auto* dict = observation.get_if<DictValue>();
  if (dict == nullptr) {
    auto whole = space_data_to_payload(observation, space);
    if (!whole) return std::unexpected(std::move(whole.error()));
    adapters::ObservationMap leaves;
    leaves.emplace(std::string(adapters::kWholeObservationKey), std::move(*whole));
    return leaves;
  }
  if (!is_kind(space, 5)) return std::unexpected("dict observation value without a dict space");
  auto map = dict_to_payload(*dict, space, &keys);
  if (!map) return std::unexpected(std::move(map.error()));
  return std::move(std::get<adapters::PayloadMap>(map->value));
}

// The hook edits the local copy, and that edited payload is what the plan transform sees; an error
// from either stage stops the chain with its text.
std::expected<ValueTree, std::string> model_action_to_env_action(const RouteAdapter& route, PayloadValue action) {
  if (route.hooks) {
    auto hooked = route.hooks->apply_action(action);
    if (!hooked) return std::unexpected(std::move(hooked.error()));
  }
  auto tensor = adapters::apply_action_plan(route.plan->action, action);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  return env_action_from_tensor(*tensor, route.action_space);
}

std::expected<ValueTree, std::string> env_action_from_tensor(const Tensor& action,
                                                             const std::optional<SpaceSpec>& action_space) {
  // The switch below needs a kind to index, so both absences fail here.
  if (!action_space || !action_space->kind) return std::unexpected("action space spec is missing");
  const SpaceSpec& space = *action_space;
  const Tensor* tensor = &action;
  switch (space.kind->index()) {
    case 0: {  // Box
      // The action is cast to the space's dtype before the reshape; the reshape's error is
      // prefixed so it can be told apart from a cast failure.
      auto cast = adapters::cast_tensor(*tensor, space.dtype);
      if (!cast) return std::unexpected(std::move(cast.error()));
      auto shaped = cast->reshape(space.shape);
      if (!shaped) return std::unexpected("action reshape: " + shaped.error().to_string());
      return ValueTree::box(std::move(*shaped));
    }
    case 1: {  // Discrete
      auto values = whole_numbers(adapters::tensor_to_f64s(*tensor), "Discrete");
      if (!values) return std::unexpected(std::move(values.error()));
      // Only the first whole number is used: [2.0, 5.0] gives Discrete 2, and an empty tensor is
      // an error.
      if (values->empty()) return std::unexpected("Discrete action produced an empty vector");
      return ValueTree::discrete(values->front());
    }
    case 2: {  // MultiBinary: anything but zero (NaN included) is set
      std::vector<bool> bits;
      // For example, [0.0, -0.5, 3.0] gives false, true, true.
      for (double x : adapters::tensor_to_f64s(*tensor)) bits.push_back(!(x == 0.0));
      return ValueTree::multi_binary(std::move(bits));
    }
    case 3: {  // MultiDiscrete
      auto values = whole_numbers(adapters::tensor_to_f64s(*tensor), "MultiDiscrete");
      if (!values) return std::unexpected(std::move(values.error()));
      return ValueTree::multi_discrete(std::move(*values));
    }
    default:
      return std::unexpected("a resolved adapter cannot produce a text/dict/tuple action");
  }
}

}  // namespace tovrel::model
