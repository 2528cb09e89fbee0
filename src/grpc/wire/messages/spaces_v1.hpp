// Wire messages of tovrel.spaces.v1: space specs, space values and metadata trees.
// Plain value types with deep copy and field-wise equality; a decoded SpaceValue's leaves
// are views of the received buffer. Codec descriptions follow the structs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "grpc/wire/message_description.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::pb::spaces_v1 {

using wire::ByteVector;
using wire::SharedBytes;

// Open: a decoded spec keeps whatever 32-bit number arrived.
enum class DType : std::int32_t {
  DTYPE_UNSPECIFIED = 0,
  DTYPE_BOOL = 1,
  DTYPE_UINT8 = 2,
  DTYPE_UINT16 = 3,
  DTYPE_UINT32 = 4,
  DTYPE_UINT64 = 5,
  DTYPE_INT8 = 6,
  DTYPE_INT16 = 7,
  DTYPE_INT32 = 8,
  DTYPE_INT64 = 9,
  DTYPE_FLOAT16 = 10,
  DTYPE_FLOAT32 = 11,
  DTYPE_FLOAT64 = 12,
};

// Little-endian scalars of the space's dtype: one each (uniform) or one per element.
struct UniformBounds {
  ByteVector low;
  ByteVector high;
  bool operator==(const UniformBounds&) const = default;
};

struct ElementwiseBounds {
  ByteVector low;
  ByteVector high;
  bool operator==(const ElementwiseBounds&) const = default;
};

struct BoxSpec {
  // Arms: unbounded (1), uniform (2), elementwise (3).
  std::variant<std::monostate, bool, UniformBounds, ElementwiseBounds> bounds;
  bool operator==(const BoxSpec&) const = default;
};

struct DiscreteSpec {
  std::int64_t n = 0;
  std::int64_t start = 0;
  bool operator==(const DiscreteSpec&) const = default;
};

struct MultiBinarySpec {
  bool operator==(const MultiBinarySpec&) const = default;
};

struct MultiDiscreteSpec {
  std::vector<std::int64_t> nvec;
  bool operator==(const MultiDiscreteSpec&) const = default;
};

struct TextSpec {
  std::int64_t min_length = 0;
  std::int64_t max_length = 0;
  std::string charset;
  bool operator==(const TextSpec&) const = default;
};

struct SpaceSpec;

// The i-th key names the i-th space; lengths are not compared on decode.
struct DictSpec {
  std::vector<std::string> keys;
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const DictSpec&, const DictSpec&);
};

struct TupleSpec {
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const TupleSpec&, const TupleSpec&);
};

struct SpaceSpec {
  std::vector<std::int64_t> shape;
  DType dtype = DType::DTYPE_UNSPECIFIED;
  // Arms: box (10), discrete (11), multi_binary (12), multi_discrete (13), text (14),
  // dict (20), tuple (21).
  std::variant<std::monostate, BoxSpec, DiscreteSpec, MultiBinarySpec, MultiDiscreteSpec, TextSpec,
               DictSpec, TupleSpec>
      spec;
  bool operator==(const SpaceSpec&) const = default;
};

inline bool operator==(const DictSpec& a, const DictSpec& b) {
  return a.keys == b.keys && a.spaces == b.spaces;
}
inline bool operator==(const TupleSpec& a, const TupleSpec& b) { return a.spaces == b.spaces; }

// One leaf slab per leaf space, in leaf order; shared views of the received payload.
struct SpaceValue {
  std::vector<SharedBytes> leaves;
  bool operator==(const SpaceValue&) const = default;
};

struct MetaValue;

struct MetaList {
  std::vector<MetaValue> items;
  friend bool operator==(const MetaList&, const MetaList&);
};

// Ordered by key, so a map is written the same way every time (the wire promises no order).
struct MetaMap {
  std::map<std::string, MetaValue> entries;
  friend bool operator==(const MetaMap&, const MetaMap&);
};

struct MetaValue {
  // Arms: integer (1), number (2), text (3), bool (4), bytes (5), list (6), map (7).
  std::variant<std::monostate, std::int64_t, double, std::string, bool, ByteVector, MetaList,
               MetaMap>
      kind;
  bool operator==(const MetaValue&) const = default;
};

inline bool operator==(const MetaList& a, const MetaList& b) { return a.items == b.items; }
inline bool operator==(const MetaMap& a, const MetaMap& b) { return a.entries == b.entries; }

}  // namespace tovrel::pb::spaces_v1

namespace tovrel::wire {

template <>
struct Description<pb::spaces_v1::UniformBounds> {
  using M = pb::spaces_v1::UniformBounds;
  static constexpr std::string_view name = "UniformBounds";
  static constexpr auto fields = std::tuple{field(1, "low", &M::low), field(2, "high", &M::high)};
};

template <>
struct Description<pb::spaces_v1::ElementwiseBounds> {
  using M = pb::spaces_v1::ElementwiseBounds;
  static constexpr std::string_view name = "ElementwiseBounds";
  static constexpr auto fields = std::tuple{field(1, "low", &M::low), field(2, "high", &M::high)};
};

template <>
struct Description<pb::spaces_v1::BoxSpec> {
  using M = pb::spaces_v1::BoxSpec;
  static constexpr std::string_view name = "BoxSpec";
  static constexpr auto fields = std::tuple{
      oneof("bounds", &M::bounds, {{1, "unbounded"}, {2, "uniform"}, {3, "elementwise"}})};
};

template <>
struct Description<pb::spaces_v1::DiscreteSpec> {
  using M = pb::spaces_v1::DiscreteSpec;
  static constexpr std::string_view name = "DiscreteSpec";
  static constexpr auto fields = std::tuple{field(1, "n", &M::n), field(2, "start", &M::start)};
};

template <>
struct Description<pb::spaces_v1::MultiBinarySpec> {
  static constexpr std::string_view name = "MultiBinarySpec";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Description<pb::spaces_v1::MultiDiscreteSpec> {
  using M = pb::spaces_v1::MultiDiscreteSpec;
  static constexpr std::string_view name = "MultiDiscreteSpec";
  static constexpr auto fields = std::tuple{field(1, "nvec", &M::nvec)};
};

template <>
struct Description<pb::spaces_v1::TextSpec> {
  using M = pb::spaces_v1::TextSpec;
  static constexpr std::string_view name = "TextSpec";
  static constexpr auto fields =
      std::tuple{field(1, "min_length", &M::min_length), field(2, "max_length", &M::max_length),
                 field(3, "charset", &M::charset)};
};

template <>
struct Description<pb::spaces_v1::DictSpec> {
  using M = pb::spaces_v1::DictSpec;
  static constexpr std::string_view name = "DictSpec";
  static constexpr auto fields =
      std::tuple{field(1, "keys", &M::keys), field(2, "spaces", &M::spaces)};
};

template <>
struct Description<pb::spaces_v1::TupleSpec> {
  using M = pb::spaces_v1::TupleSpec;
  static constexpr std::string_view name = "TupleSpec";
  static constexpr auto fields = std::tuple{field(1, "spaces", &M::spaces)};
};

template <>
struct Description<pb::spaces_v1::SpaceSpec> {
  using M = pb::spaces_v1::SpaceSpec;
  static constexpr std::string_view name = "SpaceSpec";
  static constexpr auto fields = std::tuple{
      field(1, "shape", &M::shape),
      field(2, "dtype", &M::dtype),
      oneof("spec", &M::spec,
            {{10, "box"},
             {11, "discrete"},
             {12, "multi_binary"},
             {13, "multi_discrete"},
             {14, "text"},
             {20, "dict"},
             {21, "tuple"}}),
  };
};

template <>
struct Description<pb::spaces_v1::SpaceValue> {
  using M = pb::spaces_v1::SpaceValue;
  static constexpr std::string_view name = "SpaceValue";
  static constexpr auto fields = std::tuple{field(1, "leaves", &M::leaves)};
};

template <>
struct Description<pb::spaces_v1::MetaList> {
  using M = pb::spaces_v1::MetaList;
  static constexpr std::string_view name = "MetaList";
  static constexpr auto fields = std::tuple{field(1, "items", &M::items)};
};

template <>
struct Description<pb::spaces_v1::MetaMap> {
  using M = pb::spaces_v1::MetaMap;
  static constexpr std::string_view name = "MetaMap";
  static constexpr auto fields = std::tuple{field(1, "entries", &M::entries)};
};

template <>
struct Description<pb::spaces_v1::MetaValue> {
  using M = pb::spaces_v1::MetaValue;
  static constexpr std::string_view name = "MetaValue";
  static constexpr auto fields = std::tuple{oneof("kind", &M::kind,
                                                  {{1, "integer"},
                                                   {2, "number"},
                                                   {3, "text"},
                                                   {4, "bool"},
                                                   {5, "bytes"},
                                                   {6, "list"},
                                                   {7, "map"}})};
};

}  // namespace tovrel::wire

namespace tovrel::pb::spaces_v1 {

// Exact bytes of a MetaMap's entries held as field `number` of a message (key, length
// prefix and body per entry); with number 1, encoded_len of a MetaMap holding them.
[[nodiscard]] std::size_t meta_map_encoded_len(
    std::uint32_t number, const std::map<std::string, MetaValue>& entries) noexcept;

}  // namespace tovrel::pb::spaces_v1
