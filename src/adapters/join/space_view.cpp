/*
 * Turns a SpaceSpec into the SpaceView the join reads, recursing through Dict and Tuple children
 * and converting every form of Box bounds into vectors of doubles. decode_typed_bounds serves the
 * typed forms, converting each decoded scalar according to its kind.
 */
#include "adapters/join/space_view.hpp"

namespace tovrel::adapters {

std::optional<std::vector<double>> decode_typed_bounds(std::span<const std::uint8_t> bytes, DType dtype) {
  auto scalars = decode_scalars(bytes, dtype);
  if (!scalars) return std::nullopt;
  std::vector<double> out;
  out.reserve(scalars->size());
  for (const Scalar& scalar : *scalars) {
    switch (scalar.kind()) {
      case Scalar::Kind::Bool:
        out.push_back(scalar.as_bool() ? 1.0 : 0.0);
        break;
      case Scalar::Kind::Int:
        // uint64 scalars are read unsigned, so values above the signed maximum do not turn
        // negative; values above 2^53 still round when converted to double.
        out.push_back(dtype == DType::Uint64 ? static_cast<double>(scalar.as_uint())
                                             : static_cast<double>(scalar.as_int()));
        break;
      case Scalar::Kind::Float:
        out.push_back(scalar.as_float());
        break;
    }
  }
  return out;
}

SpaceView SpaceView::from_space_spec(const SpaceSpec& spec) {
  SpaceView view;
  view.shape = spec.shape;
  view.dtype = spec.dtype.is_specified() ? std::string(spec.dtype.name()) : "unspecified";
  // A spec with no kind keeps kind Missing but still carries its shape and element type name.
  if (!spec.kind) return view;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, BoxKind>) {
          view.kind = SpaceViewKind::Box;
          // A Box without bounds leaves low and high empty, which the join treats as having no
          // bounds.
          if (!kind.bounds) return;
          std::visit(
              [&](const auto& bounds) {
                using Bounds = std::decay_t<decltype(bounds)>;
                if constexpr (std::is_same_v<Bounds, UniformBounds>) {
                  // Uniform bounds become one-element vectors, which the join applies to every
                  // element.
                  view.low = std::vector<double>{bounds.low};
                  view.high = std::vector<double>{bounds.high};
                } else if constexpr (std::is_same_v<Bounds, ElementwiseBounds>) {
                  view.low = bounds.low;
                  view.high = bounds.high;
                } else if constexpr (std::is_same_v<Bounds, TypedUniformBounds> ||
                                     std::is_same_v<Bounds, TypedElementwiseBounds>) {
                  // Low and high decode separately, so one may be present while the other is not;
                  // the join then ignores both.
                  view.low = decode_typed_bounds(bounds.low, spec.dtype);
                  view.high = decode_typed_bounds(bounds.high, spec.dtype);
                }
              },
              *kind.bounds);
        } else if constexpr (std::is_same_v<Kind, DiscreteKind>) {
          view.kind = SpaceViewKind::Discrete;
        } else if constexpr (std::is_same_v<Kind, MultiBinaryKind>) {
          view.kind = SpaceViewKind::MultiBinary;
        } else if constexpr (std::is_same_v<Kind, MultiDiscreteKind>) {
          view.kind = SpaceViewKind::MultiDiscrete;
        } else if constexpr (std::is_same_v<Kind, TextKind>) {
          view.kind = SpaceViewKind::Text;
        } else if constexpr (std::is_same_v<Kind, DictKind>) {
          view.kind = SpaceViewKind::Dict;
          // Keys and children keep the spec's order, so the join finds a key's child at the key's
          // own position.
          view.keys = kind.keys;
          for (const SpaceSpec& child : kind.spaces) view.children.push_back(from_space_spec(child));
        } else if constexpr (std::is_same_v<Kind, TupleKind>) {
          view.kind = SpaceViewKind::Tuple;
          for (const SpaceSpec& child : kind.spaces) view.children.push_back(from_space_spec(child));
        }
      },
      *spec.kind);
  return view;
}

}  // namespace tovrel::adapters
