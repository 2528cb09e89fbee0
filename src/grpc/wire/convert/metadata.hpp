// `Metadata` and `MetadataValue`: the in-memory metadata of contracts, infos, reset options
// and final infos. A key-ordered map whose values are null, boolean, 64-bit integer,
// binary64, text, bytes, list or map. Plain values that own their whole tree; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tovrel {

struct MetadataValue;

// Ordered by key in byte order, one value per key; lookups accept a std::string_view.
using Metadata = std::map<std::string, MetadataValue, std::less<>>;

struct MetadataValue {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Number, Text, Bytes, List, Map };

  using Bytes = std::vector<std::uint8_t>;
  using List = std::vector<MetadataValue>;

  // Arms in the order of `Kind`.
  using Variant =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Metadata>;
  Variant value;

  static MetadataValue null() { return {}; }
  static MetadataValue boolean(bool v) { return {Variant(std::in_place_index<1>, v)}; }
  static MetadataValue integer(std::int64_t v) { return {Variant(std::in_place_index<2>, v)}; }
  static MetadataValue number(double v) { return {Variant(std::in_place_index<3>, v)}; }
  static MetadataValue text(std::string v) { return {Variant(std::in_place_index<4>, std::move(v))}; }
  static MetadataValue bytes(Bytes v) { return {Variant(std::in_place_index<5>, std::move(v))}; }
  static MetadataValue list(List v) { return {Variant(std::in_place_index<6>, std::move(v))}; }
  static MetadataValue map(Metadata v) { return {Variant(std::in_place_index<7>, std::move(v))}; }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  bool is_null() const noexcept { return value.index() == 0; }

  // Field-wise; a NaN number is unequal to itself, as for doubles.
  friend bool operator==(const MetadataValue&, const MetadataValue&) = default;
};

}  // namespace tovrel
