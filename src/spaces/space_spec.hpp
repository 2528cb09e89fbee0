// SpaceSpec: the set of values an observation or action may take (shape, element type and
// kind: Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple). A plain value that owns
// its whole tree; copies are deep. Validation and the validating constructors are pure
// functions that return the first problem found; none of them allocates more than the labels
// of the path it reports. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spaces/scalar.hpp"
#include "spaces/validation_error.hpp"

namespace tovrel {

struct SpaceSpec;

// ---- Box bounds -------------------------------------------------------------------------

// No bounds at all. The flag is carried for the wire, which stores and writes it back as it
// arrived; every check, the text form and sampling ignore it.
struct UnboundedBounds {
  bool flag = true;
  friend bool operator==(const UnboundedBounds&, const UnboundedBounds&) = default;
};

// The same binary64 bounds for every element.
struct UniformBounds {
  double low = 0.0;
  double high = 0.0;
  friend bool operator==(const UniformBounds&, const UniformBounds&) = default;
};

// One pair of binary64 bounds per element, in row-major order.
struct ElementwiseBounds {
  std::vector<double> low;
  std::vector<double> high;
  friend bool operator==(const ElementwiseBounds&, const ElementwiseBounds&) = default;
};

// One little-endian scalar of the space's dtype each.
struct TypedUniformBounds {
  std::vector<std::uint8_t> low;
  std::vector<std::uint8_t> high;
  friend bool operator==(const TypedUniformBounds&, const TypedUniformBounds&) = default;
};

// One little-endian scalar of the space's dtype per element each, in row-major order.
struct TypedElementwiseBounds {
  std::vector<std::uint8_t> low;
  std::vector<std::uint8_t> high;
  friend bool operator==(const TypedElementwiseBounds&, const TypedElementwiseBounds&) = default;
};

using BoxBounds = std::variant<UnboundedBounds, UniformBounds, ElementwiseBounds,
                               TypedUniformBounds, TypedElementwiseBounds>;

// "unbounded", "uniform", "elementwise", "typed_uniform" or "typed_elementwise".
std::string_view box_bounds_arm_name(const BoxBounds& bounds) noexcept;

// Integer bounds as callers give them to SpaceSpec::box_space, which encodes them under the
// dtype into typed bounds after checking their range.
struct IntUniformBounds {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
struct IntElementwiseBounds {
  std::vector<std::int64_t> low;
  std::vector<std::int64_t> high;
};
struct UintUniformBounds {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

using BoxBoundsArg =
    std::variant<UnboundedBounds, UniformBounds, ElementwiseBounds, TypedUniformBounds,
                 TypedElementwiseBounds, IntUniformBounds, IntElementwiseBounds, UintUniformBounds>;

// ---- Kinds --------------------------------------------------------------------------------

struct BoxKind {
  std::optional<BoxBounds> bounds;  // absent is refused by validation
  friend bool operator==(const BoxKind&, const BoxKind&) = default;
};

struct DiscreteKind {
  std::int64_t n = 0;
  std::int64_t start = 0;
  friend bool operator==(const DiscreteKind&, const DiscreteKind&) = default;
};

struct MultiBinaryKind {
  friend bool operator==(const MultiBinaryKind&, const MultiBinaryKind&) = default;
};

struct MultiDiscreteKind {
  std::vector<std::int64_t> nvec;
  friend bool operator==(const MultiDiscreteKind&, const MultiDiscreteKind&) = default;
};

struct TextKind {
  std::string charset;  // UTF-8; empty means no restriction
  std::int64_t min_length = 0;
  std::int64_t max_length = 0;
  friend bool operator==(const TextKind&, const TextKind&) = default;
};

// Keys in stored order, parallel to `spaces`. SpaceSpec::dict stores them in ascending byte
// order; a spec from the wire keeps the order in which they arrived.
struct DictKind {
  std::vector<std::string> keys;
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const DictKind&, const DictKind&);
};

struct TupleKind {
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const TupleKind&, const TupleKind&);
};

using SpaceKind = std::variant<BoxKind, DiscreteKind, MultiBinaryKind, MultiDiscreteKind, TextKind,
                               DictKind, TupleKind>;

// ---- Constructor arguments ----------------------------------------------------------------

struct MultiBinaryArgs {
  std::vector<std::int64_t> shape;
  DType dtype = DType::Unspecified;

  // Shape [n], dtype uint8.
  static MultiBinaryArgs with_len(std::int64_t n);
};

struct MultiDiscreteArgs {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> nvec;
  // An error met while gathering the arguments (flattening a nested nvec); the constructor
  // returns it unchanged.
  std::optional<ValidationError> error;
  DType dtype = DType::Unspecified;
};

// ---- The SpaceSpec ------------------------------------------------------------------------

struct SpaceSpec {
  std::vector<std::int64_t> shape;   // empty for Discrete, Text, Dict and Tuple
  std::optional<SpaceKind> kind;     // absent only in specs from the wire; validation refuses it
  DType dtype = DType::Unspecified;  // unspecified for Dict and Tuple

  // Validating constructors: build the SpaceSpec, validate it at "$", return it or the first error.
  static std::expected<SpaceSpec, ValidationError> box_space(std::vector<std::int64_t> shape,
                                                             BoxBoundsArg bounds, DType dtype);
  static std::expected<SpaceSpec, ValidationError> discrete(std::int64_t n, std::int64_t start,
                                                            DType dtype);
  static std::expected<SpaceSpec, ValidationError> multi_binary(MultiBinaryArgs args);
  static std::expected<SpaceSpec, ValidationError> multi_discrete(MultiDiscreteArgs args);
  static std::expected<SpaceSpec, ValidationError> text(std::string charset,
                                                        std::int64_t min_length,
                                                        std::int64_t max_length);
  // Keys are stored in ascending byte order, the order of the map.
  static std::expected<SpaceSpec, ValidationError> dict(std::map<std::string, SpaceSpec> entries);
  static std::expected<SpaceSpec, ValidationError> tuple(std::vector<SpaceSpec> spaces);

  // validate_at("$").
  std::expected<void, ValidationError> validate() const;
  // The first problem found, depth-first; Dict and Tuple children are checked under the labels
  // "{label}.{key}" and "{label}[{index}]".
  std::expected<void, ValidationError> validate_at(std::string_view label) const;

  // Deep copy (the same as the copy constructor; spelled out where a copy is deliberate).
  SpaceSpec clone() const { return *this; }

  // The fixed text form, for example "Box(0.0, 1.0, (2, 2), float64)".
  std::string to_string() const;

  friend bool operator==(const SpaceSpec&, const SpaceSpec&) = default;
};

std::vector<SpaceSpec> clone_space_specs(const std::vector<SpaceSpec>& specs);

}  // namespace tovrel
