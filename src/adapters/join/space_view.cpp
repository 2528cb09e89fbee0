#include "adapters/join/space_view.hpp"

namespace tovrel::adapters {

std::optional<std::vector<double>> decode_typed_bounds(std::span<const std::uint8_t> bytes, DType dtype) {
  auto scalars = decode_scalars(bytes, dtype);
  if (!scalars) return std::nullopt;
  std::vector<double> out;
  out.reserve(scalars->size());
  for (const Scalar& scalar : *scalars) out.push_back(scalar_to_double(scalar, dtype));
  return out;
}

SpaceView SpaceView::from_space_spec(const SpaceSpec& spec) {
  SpaceView view;
  view.shape = spec.shape;
  view.dtype = std::string(spec.dtype.name());
  if (!spec.kind) return view;
  struct Visitor {
    SpaceView& view;
    DType dtype;
    void operator()(const BoxKind& box) {
      view.kind = SpaceViewKind::Box;
      if (!box.bounds) return;
      if (const auto* uniform = std::get_if<UniformBounds>(&*box.bounds)) {
        view.low = std::vector<double>{uniform->low};
        view.high = std::vector<double>{uniform->high};
      } else if (const auto* each = std::get_if<ElementwiseBounds>(&*box.bounds)) {
        view.low = each->low;
        view.high = each->high;
      } else if (const auto* typed = std::get_if<TypedUniformBounds>(&*box.bounds)) {
        view.low = decode_typed_bounds(typed->low, dtype);
        view.high = decode_typed_bounds(typed->high, dtype);
      } else if (const auto* typed_each = std::get_if<TypedElementwiseBounds>(&*box.bounds)) {
        view.low = decode_typed_bounds(typed_each->low, dtype);
        view.high = decode_typed_bounds(typed_each->high, dtype);
      }
    }
    void operator()(const DiscreteKind&) { view.kind = SpaceViewKind::Discrete; }
    void operator()(const MultiBinaryKind&) { view.kind = SpaceViewKind::MultiBinary; }
    void operator()(const MultiDiscreteKind&) { view.kind = SpaceViewKind::MultiDiscrete; }
    void operator()(const TextKind&) { view.kind = SpaceViewKind::Text; }
    void operator()(const DictKind& dict) {
      view.kind = SpaceViewKind::Dict;
      view.keys = dict.keys;
      for (const SpaceSpec& child : dict.spaces) view.children.push_back(from_space_spec(child));
    }
    void operator()(const TupleKind& tuple) {
      view.kind = SpaceViewKind::Tuple;
      for (const SpaceSpec& child : tuple.spaces) view.children.push_back(from_space_spec(child));
    }
  };
  std::visit(Visitor{view, spec.dtype}, *spec.kind);
  return view;
}

}  // namespace tovrel::adapters
