/*
 * Builds, reads and reshapes PayloadValue trees. place_payload_value gives an unset root a kind
 * taken from the first path step, then place_at_path walks the path, creating map entries and list
 * slots on the way. lookup_obs_value walks the same kind of path read-only, and a leading key step
 * picks the top-level observation entry. payload_to_f32s flattens numeric trees through
 * flatten_into. split_action_chunk turns one chunked action into per-step values, recursing
 * through maps so that every field is cut to the same horizon. Failures come back as message
 * strings in std::expected.
 */
#include "adapters/payload/payload_value.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

#include "adapters/apply/value_casts.hpp"
#include "base/float_text.hpp"

namespace tovrel::adapters {
namespace {

// Joins the keys, each in single quotes, with ", " in the map's key order. An empty map gives an
// empty string, so messages read "available: []".
std::string quoted_key_list(const PayloadMap& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    if (!out.empty()) out += ", ";
    out += '\'';
    out += key;
    out += '\'';
  }
  return out;
}

// Chooses what a missing intermediate node becomes: a list when the following step is an index,
// else a map. After the last step (next == end) it is a map, which the placed value then
// overwrites.
PayloadValue empty_container(const NodeStep* next, const NodeStep* end) {
  if (next != end && next->kind == NodeStep::Kind::Index) return PayloadValue{PayloadList{}};
  return PayloadValue{PayloadMap{}};
}

// Moves `current` down one step at a time; the final slot is overwritten with `value`, which is
// moved from. When a step meets a node of the wrong kind, an error is returned, and any map
// entries or list slots created by earlier steps stay in the tree.
std::expected<void, std::string> place_at_path(PayloadValue& node, const NodeStep* step, const NodeStep* end,
                                               PayloadValue& value) {
  PayloadValue* current = &node;
  for (; step != end; ++step) {
    if (step->kind == NodeStep::Kind::Key) {
      auto* map = std::get_if<PayloadMap>(&current->value);
      if (map == nullptr) {
        return std::unexpected(
            fmt::format("payload placement conflict: expected a Map to place key '{}'", step->key));
      }
      auto found = map->find(step->key);
      // An existing key is reused, so two placements that share a prefix fill the same map. For
      // example, steps [a, b] and then [a, c] give {"a": {"b": .., "c": ..}}.
      if (found == map->end()) found = map->emplace(step->key, empty_container(step + 1, end)).first;
      current = &found->second;
    } else {
      auto* list = std::get_if<PayloadList>(&current->value);
      if (list == nullptr) {
        return std::unexpected(
            fmt::format("payload placement conflict: expected a List to place index [{}]", step->index));
      }
      const std::uint64_t i = step->index;
      // A missing index grows the list. The gap slots become empty maps, and slot i gets the
      // container its next step needs. For example, with size 1 and index 3, resize adds slots 1
      // and 2 and push_back adds slot 3, so the size becomes 4.
      if (i >= list->size()) {
        // An index from a model spec is a tuple position; beyond any real list it is refused
        // rather than allocated.
        if (i > (std::uint64_t{1} << 20)) {
          return std::unexpected(fmt::format("payload placement index [{}] is too large", i));
        }
        list->resize(static_cast<std::size_t>(i), PayloadValue{PayloadMap{}});
        list->push_back(empty_container(step + 1, end));
      }
      // Slot i exists here, whether it was already present or was just appended. An existing
      // element of any kind is descended into as it is.
      current = &(*list)[static_cast<std::size_t>(i)];
    }
  }
  *current = std::move(value);
  return {};
}

}  // namespace

// Indexes the table by the variant's alternative index, so the names must stay in the order of the
// alternatives: Tensor, string, Bytes, double, list, map.
std::string_view PayloadValue::kind_name() const noexcept {
  static constexpr std::string_view kNames[] = {"a tensor", "text", "bytes", "a number", "a list", "a map"};
  return kNames[value.index()];
}

// Recurses through to_debug_string for nested values. Map entries print in key order, and list
// items print in position order.
std::string PayloadValue::to_debug_string() const {
  struct Visitor {
    // What a reader needs of a tensor is its element type and shape, not its storage's layout.
    std::string operator()(const Tensor& t) const {
      return fmt::format("Tensor(dtype={}, shape=[{}])", t.dtype().name(), fmt::join(t.shape(), ", "));
    }
    std::string operator()(const std::string& s) const { return "Text(" + unicode::quoted(s) + ")"; }
    std::string operator()(const Bytes& b) const { return fmt::format("Bytes([{}])", fmt::join(b, ", ")); }
    std::string operator()(double d) const { return "Number(" + format_shortest_with_point(d) + ")"; }
    std::string operator()(const PayloadList& list) const {
      std::string out = "List([";
      for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].to_debug_string();
      return out + "])";
    }
    std::string operator()(const PayloadMap& map) const {
      std::string out = "Map({";
      bool first = true;
      for (const auto& [key, value] : map) {
        out += (first ? "" : ", ") + unicode::quoted(key) + ": " + value.to_debug_string();
        first = false;
      }
      return out + "})";
    }
  };
  return std::visit(Visitor{}, value);
}

// An empty path targets the whole root. Only one root placement is allowed, and a second one
// fails. A non-empty path on an existing root of the wrong kind fails in place_at_path with a
// conflict message.
std::expected<void, std::string> place_payload_value(std::optional<PayloadValue>& root, const NodePath& path,
                                                     PayloadValue value) {
  const auto& steps = path.steps();
  if (steps.empty()) {
    if (root) return std::unexpected(std::string("two model inputs both target the root payload placement"));
    root = std::move(value);
    return {};
  }
  // A root first created by a path placement is a map when the first step is a key and a list when
  // it is an index.
  if (!root) root = steps.front().kind == NodeStep::Kind::Key ? PayloadValue{PayloadMap{}} : PayloadValue{PayloadList{}};
  return place_at_path(*root, steps.data(), steps.data() + steps.size(), value);
}

// With steps [Key "cam", Index 0], the function looks up entry "cam" and then element 0 of that
// value's list. An empty path, or one that starts with an index, looks up kWholeObservationKey and
// walks every step from there. The returned pointer borrows from `observation` and is only valid
// while that map is unchanged.
std::expected<const PayloadValue*, std::string> lookup_obs_value(const ObservationMap& observation,
                                                                 const NodePath& path) {
  const auto& steps = path.steps();
  std::string_view entry = kWholeObservationKey;
  const NodeStep* rest = steps.data();
  const NodeStep* end = steps.data() + steps.size();
  if (!steps.empty() && steps.front().kind == NodeStep::Kind::Key) {
    entry = steps.front().key;
    ++rest;
  }
  auto found = observation.find(entry);
  if (found == observation.end()) {
    return std::unexpected(fmt::format("observation is missing entry '{}' for source '{}'; available: [{}]", entry,
                                       path.to_string(), quoted_key_list(observation)));
  }
  const PayloadValue* current = &found->second;
  // The path after any consumed entry key is rendered once, before the walk, so that every error
  // message can quote it.
  const std::string rest_text = NodePath(std::vector<NodeStep>(rest, end)).to_string();
  for (const NodeStep* step = rest; step != end; ++step) {
    if (step->kind == NodeStep::Kind::Key) {
      const auto* map = std::get_if<PayloadMap>(&current->value);
      if (map == nullptr) {
        return std::unexpected(fmt::format("observation path '{}' expected {} at '{}', got {}", rest_text, "a Dict",
                                           step->key, current->kind_name()));
      }
      auto child = map->find(step->key);
      if (child == map->end()) {
        return std::unexpected(fmt::format("observation path '{}' is missing key '{}'; available: [{}]", rest_text,
                                           step->key, quoted_key_list(*map)));
      }
      current = &child->second;
    } else {
      const auto* list = std::get_if<PayloadList>(&current->value);
      if (list == nullptr) {
        return std::unexpected(fmt::format("observation path '{}' expected {} at [{}], got {}", rest_text, "a Tuple",
                                           step->index, current->kind_name()));
      }
      // Indexes are bounds-checked rather than grown, so a lookup never changes the observation.
      if (step->index >= list->size()) {
        return std::unexpected(fmt::format("observation path '{}' index [{}] is out of range (len {})", rest_text,
                                           step->index, list->size()));
      }
      current = &(*list)[static_cast<std::size_t>(step->index)];
    }
  }
  return current;
}

namespace {

// Appends leaves in depth-first order. Tensors go through tensor_to_f32s, numbers are narrowed to
// float, and lists are taken item by item. A map contributes only its "data" value, and its other
// keys are ignored. For example, List([Number(1), Map({"data": <2-element tensor>})]) yields 3
// floats. On the first failure it stops, and whatever was appended so far stays in `out`.
std::expected<void, std::string> flatten_into(const PayloadValue& value, std::vector<float>& out) {
  if (const auto* tensor = std::get_if<Tensor>(&value.value)) {
    const std::vector<float> values = tensor_to_f32s(*tensor);
    out.insert(out.end(), values.begin(), values.end());
    return {};
  }
  if (const auto* number = std::get_if<double>(&value.value)) {
    out.push_back(static_cast<float>(*number));
    return {};
  }
  if (const auto* list = std::get_if<PayloadList>(&value.value)) {
    for (const PayloadValue& item : *list) {
      if (auto ok = flatten_into(item, out); !ok) return ok;
    }
    return {};
  }
  if (const auto* map = std::get_if<PayloadMap>(&value.value)) {
    auto data = map->find("data");
    if (data == map->end()) {
      return std::unexpected(
          fmt::format("expected numeric payload mapping with a 'data' key, got keys [{}]", quoted_key_list(*map)));
    }
    return flatten_into(data->second, out);
  }
  if (std::holds_alternative<std::string>(value.value)) {
    return std::unexpected(std::string("expected a numeric value, got text"));
  }
  // Tensor, double, list, map and string have all been checked by now, so the value here is Bytes.
  return std::unexpected(std::string("bytes values are only valid for image adapter inputs"));
}

}  // namespace

// Flattens into a fresh vector, so a failure discards any partial output and forwards only the
// message.
std::expected<std::vector<float>, std::string> payload_to_f32s(const PayloadValue& value) {
  std::vector<float> out;
  if (auto ok = flatten_into(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

// A rank-0 tensor is one step. A higher-rank tensor is unstacked along its leading axis, giving
// one step per index. A list's elements are the steps as they are. Text, bytes and numbers each
// make a single step.
std::expected<std::vector<PayloadValue>, std::string> split_action_chunk(PayloadValue value) {
  if (auto* tensor = std::get_if<Tensor>(&value.value)) {
    if (tensor->rank() == 0) return std::vector<PayloadValue>{std::move(value)};
    auto views = tensor->unstack();
    if (!views) return std::unexpected(fmt::format("action chunk split failed: {}", views.error().to_string()));
    std::vector<PayloadValue> steps;
    steps.reserve(views->size());
    for (Tensor& view : *views) steps.push_back(PayloadValue{std::move(view)});
    return steps;
  }
  if (auto* list = std::get_if<PayloadList>(&value.value)) return std::move(*list);
  if (auto* map = std::get_if<PayloadMap>(&value.value)) {
    // Fields are collected in the map's key order, and each is split recursively, so nested maps
    // are split as well.
    std::vector<std::pair<std::string, std::vector<PayloadValue>>> per_key;
    std::size_t horizon = 0;
    for (auto& [key, child] : *map) {
      auto split = split_action_chunk(std::move(child));
      if (!split) return split;
      // The first field sets the horizon. For example, {"arm": [10,7] tensor, "grip": [10,1]
      // tensor} gives 10 steps, each {"arm": [7], "grip": [1]}. A grip of [8,1] fails with "10 vs
      // 8".
      if (per_key.empty()) {
        horizon = split->size();
      } else if (split->size() != horizon) {
        return std::unexpected(fmt::format("action chunk fields disagree on horizon: {} vs {}", horizon, split->size()));
      }
      per_key.emplace_back(key, std::move(*split));
    }
    // An empty map leaves the horizon at 0, so it yields no steps.
    std::vector<PayloadValue> steps(horizon, PayloadValue{PayloadMap{}});
    for (std::size_t i = 0; i < horizon; ++i) {
      auto& step = std::get<PayloadMap>(steps[i].value);
      // values[i] is an lvalue, so each step receives a copy of the field's slice.
      for (auto& [key, values] : per_key) step.emplace(key, values[i]);
    }
    return steps;
  }
  return std::vector<PayloadValue>{std::move(value)};
}

}  // namespace tovrel::adapters
