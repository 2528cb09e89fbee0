// `PayloadValue`: the value tree of observations, model payloads and actions (tensor, text,
// bytes, number, list, map ordered by key bytes), with the placement of one value at a
// `NodePath` while a payload is assembled. Values share tensor storage; copying a tree
// copies its containers only. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/spec/node_path.hpp"
#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters {

struct PayloadValue;
using PayloadList = std::vector<PayloadValue>;
using PayloadMap = std::map<std::string, PayloadValue, std::less<>>;

struct PayloadValue {
  using Bytes = std::vector<std::uint8_t>;
  std::variant<Tensor, std::string, Bytes, double, PayloadList, PayloadMap> value;

  bool is_tensor() const noexcept { return value.index() == 0; }
  bool is_list() const noexcept { return value.index() == 4; }
  bool is_map() const noexcept { return value.index() == 5; }
  // "a tensor", "text", "bytes", "a number", "a list", "a map".
  std::string_view kind_name() const noexcept;
  // Tensor(...), Text("..."), Bytes([..]), Number(3.0), List([..]), Map({"k": ..}).
  std::string to_debug_string() const;
};

// Places `value` at `path` below an optional root (unset until the first placement),
// creating maps and lists on the way.
std::expected<void, std::string> place_payload_value(std::optional<PayloadValue>& root,
                                                     const NodePath& path, PayloadValue value);

// The values keyed by top-level observation key; a non-dict observation sits whole under "<obs>".
using ObservationMap = PayloadMap;
inline constexpr std::string_view kWholeObservationKey = "<obs>";

// The value at `path` in an observation map, borrowed from it.
std::expected<const PayloadValue*, std::string> lookup_obs_value(const ObservationMap& observation,
                                                                 const NodePath& path);
// A numeric payload flattened to binary32 in C order (tensors, numbers, lists, {"data": ..}).
std::expected<std::vector<float>, std::string> payload_to_f32s(const PayloadValue& value);

// Per-step actions of a chunked action: tensor leaves split along their leading axis.
std::expected<std::vector<PayloadValue>, std::string> split_action_chunk(PayloadValue value);

}  // namespace tovrel::adapters
