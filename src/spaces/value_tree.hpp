// ValueTree: the in-memory value of a space, one arm per space kind (a Box tensor, a Discrete
// integer, MultiBinary booleans, MultiDiscrete integers, Text, Dict by key, Tuple by index).
// A value owns its children; a Box value shares its tensor's storage, so copying a tree never
// copies element bytes. Plain value; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "spaces/tensor/tensor.hpp"

namespace tovrel {

struct ValueTree;

struct BoxValue {
  Tensor tensor;
};

struct DiscreteValue {
  std::int64_t value = 0;
};

struct MultiBinaryValue {
  std::vector<bool> values;
};

struct MultiDiscreteValue {
  std::vector<std::int64_t> values;
};

struct TextValue {
  std::string text;  // UTF-8
};

// Keys unique, in ascending byte order; lookups accept a std::string_view.
struct DictValue {
  std::map<std::string, ValueTree, std::less<>> entries;
};

struct TupleValue {
  std::vector<ValueTree> items;
};

struct ValueTree {
  enum class Kind : std::uint8_t { Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple };

  using Variant = std::variant<BoxValue, DiscreteValue, MultiBinaryValue, MultiDiscreteValue,
                               TextValue, DictValue, TupleValue>;
  Variant value;

  ValueTree(BoxValue v) : value(std::move(v)) {}            // NOLINT: implicit by design
  ValueTree(DiscreteValue v) : value(v) {}                  // NOLINT
  ValueTree(MultiBinaryValue v) : value(std::move(v)) {}    // NOLINT
  ValueTree(MultiDiscreteValue v) : value(std::move(v)) {}  // NOLINT
  ValueTree(TextValue v) : value(std::move(v)) {}           // NOLINT
  ValueTree(DictValue v) : value(std::move(v)) {}           // NOLINT
  ValueTree(TupleValue v) : value(std::move(v)) {}          // NOLINT

  static ValueTree box(Tensor tensor) { return BoxValue{std::move(tensor)}; }
  static ValueTree discrete(std::int64_t value) { return DiscreteValue{value}; }
  static ValueTree multi_binary(std::vector<bool> values) {
    return MultiBinaryValue{std::move(values)};
  }
  static ValueTree multi_discrete(std::vector<std::int64_t> values) {
    return MultiDiscreteValue{std::move(values)};
  }
  static ValueTree text(std::string text) { return TextValue{std::move(text)}; }
  static ValueTree dict(std::map<std::string, ValueTree, std::less<>> entries) {
    return DictValue{std::move(entries)};
  }
  static ValueTree tuple(std::vector<ValueTree> items) { return TupleValue{std::move(items)}; }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

  // The arm's data, or null when the value holds another arm.
  template <typename Arm>
  const Arm* get_if() const noexcept {
    return std::get_if<Arm>(&value);
  }
  template <typename Arm>
  Arm* get_if() noexcept {
    return std::get_if<Arm>(&value);
  }
};

}  // namespace tovrel
