// The join of an environment's tags with its observation and action spaces: checks that the
// tags describe the spaces (kinds, tuple arity, widths of layouts, encodings and roles,
// declared ranges against finite bounds) and binds every tagged feature and actuator to the
// place its values lie, with info advisories for layouts that look swapped and for roles
// outside the registry. The first failure ends it. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/join/space_view.hpp"
#include "adapters/spec/spec.hpp"

namespace tovrel::adapters {

struct JoinedImage {
  NodePath path;
  std::string role;
  std::uint32_t height = 0;  // 0 when a dim does not fit in 32 bits
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  std::optional<SpecRange> bounds;  // uniform finite bounds of the whole image
  std::vector<std::int64_t> shape;  // the Box's own shape and element type, as declared
  std::string dtype;
};

// A whole state leaf, or one roled field of a split layout.
struct JoinedState {
  NodePath path;
  std::string role;
  std::optional<SpecRange> range;  // after the bounds join
  std::optional<EncodingPreference> encoding;
  std::optional<std::string> frame;
  std::optional<std::uint32_t> offset;  // a split field's first element within the state
  std::uint32_t width = 0;              // the state's width, or the field's dim
};

struct JoinedText {
  NodePath path;
  std::string role;
};

using JoinedLeaf = std::variant<JoinedImage, JoinedState, JoinedText>;

struct UnrecognizedFeature {
  NodePath path;
  std::string kind_name;
  std::optional<std::string> role;
};

struct JoinedTags {
  std::optional<SpecRange> clip;
  std::vector<Actuator> actuators;  // declaration order; roled ones carry the joined range
  std::vector<JoinedLeaf> leaves;   // walk order
  std::vector<UnrecognizedFeature> unrecognized;
  std::vector<Advisory> advisories;  // all info
};

class JoinError {
 public:
  enum class Kind : std::uint8_t {
    UnresolvedObservationKey,
    KindMismatch,
    TupleArity,
    StateEncodingWidth,
    LayoutSumMismatch,
    LayoutDimsOverflow,
    LayoutDuplicateRole,
    RangeDisagreesWithBounds,
    ActionSpaceNotBox,
    ActionDimsMismatch,
    ActionDimsOverflow,
    ActuatorEncodingWidth,
    RoleWidthMismatch,
  };

  JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

std::expected<JoinedTags, JoinError> join(const EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action);

// "a 3-D Box", "a Discrete space", ..., "an unspecified space".
std::string describe_space_kind(SpaceViewKind kind, std::size_t rank);

// The product of the dims (a dim below 1 counts as 0; no dims is 1), saturated to 32 bits.
std::uint32_t space_width(const std::vector<std::int64_t>& shape) noexcept;

// RoleWidthMismatch when the role is blessed with a fixed width other than `width`.
std::optional<JoinError> check_role_width(std::string_view role, std::uint32_t width, std::string_view feature);

}  // namespace tovrel::adapters
