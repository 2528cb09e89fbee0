// The fixed text form of a SpaceSpec, as the Python representations show it:
// "Box(0.0, 1.0, (2, 2), float64)", "Dict(\"a\": Discrete(3))", "Tuple(Discrete(2))".
#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "base/float_text.hpp"
#include "base/unicode.hpp"
#include "spaces/space_spec.hpp"

namespace tovrel {
namespace {

// Writes the shape as a Python tuple: [2, 2] gives "(2, 2)", [3] gives "(3,)" with the one-element
// trailing comma, and [] gives "()".
void append_shape(std::string& out, const std::vector<std::int64_t>& shape) {
  out.push_back('(');
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out.append(", ");
    fmt::format_to(std::back_inserter(out), "{}", shape[i]);
  }
  if (shape.size() == 1) out.push_back(',');
  out.push_back(')');
}

// Infinities are spelled "inf" and "-inf"; every other value, NaN included, goes through
// format_shortest_with_point.
void append_bound(std::string& out, double value) {
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
  } else {
    out.append(format_shortest_with_point(value));
  }
}

// The first scalar of a typed uniform side as binary64, or "?" when the bytes do not decode.
void append_typed_bound(std::string& out, const std::vector<std::uint8_t>& bytes, DType dtype) {
  // Only the first decoded scalar is shown, widened to binary64; bytes that fail to decode, or
  // decode to nothing, print "?", so the text form never fails.
  auto scalars = decode_scalars(bytes, dtype);
  if (!scalars || scalars->empty()) {
    out.push_back('?');
    return;
  }
  append_bound(out, scalar_to_double(scalars->front(), dtype));
}

// Absent bounds print like UnboundedBounds, as "-inf, inf", although validation refuses them, so
// an unvalidated spec still prints.
void append_box_bounds(std::string& out, const std::optional<BoxBounds>& bounds, DType dtype) {
  static constexpr std::string_view elided = "[\u2026]";
  if (!bounds) {
    out.append("-inf, inf");
    return;
  }
  std::visit(
      [&](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, UnboundedBounds>) {
          out.append("-inf, inf");
        } else if constexpr (std::is_same_v<Arm, UniformBounds>) {
          append_bound(out, arm.low);
          out.append(", ");
          append_bound(out, arm.high);
        } else if constexpr (std::is_same_v<Arm, TypedUniformBounds>) {
          append_typed_bound(out, arm.low, dtype);
          out.append(", ");
          append_typed_bound(out, arm.high, dtype);
        } else {
          // Both elementwise arms land here: each side prints as "[…]" whatever the element count,
          // so the text stays short for large boxes.
          out.append(elided);
          out.append(", ");
          out.append(elided);
        }
      },
      *bounds);
}

// Recursive: Dict and Tuple children are written in place through this same function. A spec with
// no kind prints as "Unspecified(shape)" instead of failing.
void append_space_text(std::string& out, const SpaceSpec& spec) {
  if (!spec.kind) {
    out.append("Unspecified(");
    append_shape(out, spec.shape);
    out.push_back(')');
    return;
  }
  std::visit(
      [&](const auto& kind) {
        using Arm = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Arm, BoxKind>) {
          out.append("Box(");
          append_box_bounds(out, kind.bounds, spec.dtype);
          out.append(", ");
          append_shape(out, spec.shape);
          out.append(", ");
          out.append(spec.dtype.name());
          out.push_back(')');
        } else if constexpr (std::is_same_v<Arm, DiscreteKind>) {
          // start is left out when zero: n = 3 prints "Discrete(3)", while n = 3 with start = -1
          // prints "Discrete(3, start=-1)".
          if (kind.start == 0) {
            fmt::format_to(std::back_inserter(out), "Discrete({})", kind.n);
          } else {
            fmt::format_to(std::back_inserter(out), "Discrete({}, start={})", kind.n, kind.start);
          }
        } else if constexpr (std::is_same_v<Arm, MultiBinaryKind>) {
          out.append("MultiBinary(");
          append_shape(out, spec.shape);
          out.push_back(')');
        } else if constexpr (std::is_same_v<Arm, MultiDiscreteKind>) {
          // nvec prints flat whatever the shape: nvec {2, 3, 4} gives "MultiDiscrete([2, 3, 4])".
          fmt::format_to(std::back_inserter(out), "MultiDiscrete([{}])",
                         fmt::join(kind.nvec, ", "));
        } else if constexpr (std::is_same_v<Arm, TextKind>) {
          fmt::format_to(std::back_inserter(out), "Text({}, {}", kind.min_length, kind.max_length);
          // An empty charset means no restriction and is left out; any other charset is quoted
          // through unicode::append_quoted.
          if (!kind.charset.empty()) {
            out.append(", charset=");
            unicode::append_quoted(out, kind.charset);
          }
          out.push_back(')');
        } else if constexpr (std::is_same_v<Arm, DictKind>) {
          out.append("Dict(");
          // Only the pairs that both vectors cover are printed, so an unvalidated spec whose keys
          // and spaces differ in length still prints without reading past either vector.
          const std::size_t count = std::min(kind.keys.size(), kind.spaces.size());
          for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out.append(", ");
            unicode::append_quoted(out, kind.keys[i]);
            out.append(": ");
            append_space_text(out, kind.spaces[i]);
          }
          out.push_back(')');
        } else {
          out.append("Tuple(");
          for (std::size_t i = 0; i < kind.spaces.size(); ++i) {
            if (i > 0) out.append(", ");
            append_space_text(out, kind.spaces[i]);
          }
          out.push_back(')');
        }
      },
      *spec.kind);
}

}  // namespace

// Every nested append extends this one string.
std::string SpaceSpec::to_string() const {
  std::string out;
  append_space_text(out, *this);
  return out;
}

}  // namespace tovrel
