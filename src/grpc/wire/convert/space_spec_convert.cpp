/*
 * Converts space specs between the in-memory SpaceSpec and the wire SpaceSpec. Reading builds the
 * spec from dtype, shape and kind, decodes Box bounds and checks their byte lengths against dtype
 * and shape, then validates the result. Dict and Tuple children go through space_spec_from_proto
 * themselves, so every node is validated. Writing never fails: float bounds are encoded in the
 * spec's dtype, clamped for integer dtypes, and typed bounds go out as the bytes they hold.
 */
#include "grpc/wire/convert/space_spec_convert.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <utility>

#include "base/checked.hpp"

namespace tovrel::wire {

namespace pb = tovrel::pb::spaces_v1;

namespace {

// Wraps text as an unexpected DecodeError, so any function here that returns std::expected can
// return it directly.
std::unexpected<ProtocolError> decode_failure(std::string text) {
  return std::unexpected(ProtocolError::decode_error(std::move(text)));
}

std::vector<std::uint8_t> copy_bytes(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// Truncates toward zero and clamps to the integer type of `dtype`; NaN gives 0.
Scalar clamp_to_integer(double value, DType dtype) noexcept {
  if (std::isnan(value)) return Scalar::Int(0);
  const double whole = std::trunc(value);
  // This is the width of the target integer in bits; for example, a one-byte dtype gives 8.
  const int bits = static_cast<int>(dtype.item_size()) * 8;
  if (dtype.is_unsigned_integer()) {
    if (whole <= 0.0) return Scalar::Uint(0);
    const double limit = std::ldexp(1.0, bits);  // 2^bits, exact
    // For an unsigned one-byte dtype, 300.7 truncates to 300. That is at or above 256, so the
    // result is 255.
    if (whole >= limit) {
      // At 64 bits the maximum comes from numeric_limits, because shifting a 64-bit one by 64 is
      // undefined.
      return Scalar::Uint(bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                     : (std::uint64_t{1} << bits) - 1);
    }
    return Scalar::Uint(static_cast<std::uint64_t>(whole));
  }
  // The signed range is [-2^(bits-1), 2^(bits-1)-1]. With one byte, -200 clamps to -128 and 127.9
  // truncates to 127.
  const double limit = std::ldexp(1.0, bits - 1);  // 2^(bits-1), exact
  // At 64 bits numeric_limits is used again, which avoids shifting into the sign bit.
  const std::int64_t max = bits == 64 ? std::numeric_limits<std::int64_t>::max()
                                      : (std::int64_t{1} << (bits - 1)) - 1;
  if (whole >= limit) return Scalar::Int(max);
  if (whole <= -limit) return Scalar::Int(-max - 1);
  return Scalar::Int(static_cast<std::int64_t>(whole));
}

// Decodes the bounds arm of a Box. It accepts a bool flag, uniform bounds of one scalar per side,
// or elementwise bounds of one scalar per shape element. Float dtypes decode into doubles; other
// dtypes keep the raw bytes.
std::expected<BoxBounds, ProtocolError> box_bounds_from_proto(const pb::SpaceSpec& message,
                                                              DType dtype,
                                                              const pb::BoxSpec& box) {
  if (const bool* flag = std::get_if<bool>(&box.bounds)) return UnboundedBounds{*flag};
  if (const auto* uniform = std::get_if<pb::UniformBounds>(&box.bounds)) {
    // Uniform bounds are one scalar each, so each side must hold exactly item_size bytes.
    if (auto checked = check_bounds_bytes(uniform->low.size(), uniform->high.size(), 1, dtype);
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (dtype.is_float()) {
      return UniformBounds{decode_float_bound(uniform->low, dtype),
                           decode_float_bound(uniform->high, dtype)};
    }
    return TypedUniformBounds{uniform->low, uniform->high};
  }
  // This is the remaining arm. A Box with no bounds never gets here, because the Box visitor
  // returns first for it.
  const auto& elementwise = std::get<pb::ElementwiseBounds>(box.bounds);
  if (message.shape.empty()) {
    return decode_failure("typed elementwise Box bounds require a non-empty shape");
  }
  // The element count is the shape product. Shape [2, 3] gives 6, so with a four-byte dtype each
  // side must carry 24 bytes.
  std::uint64_t count = 1;
  for (std::size_t i = 0; i < message.shape.size(); ++i) {
    const std::int64_t dim = message.shape[i];
    if (dim <= 0) return decode_failure(fmt::format("typed elementwise Box bounds shape[{}] must be > 0", i));
    // Each step is checked, so a huge shape fails as overflow rather than wrapping to a small
    // count.
    const auto product = checked_mul(count, static_cast<std::uint64_t>(dim));
    if (!product) return decode_failure("typed elementwise Box bounds shape product overflowed");
    count = *product;
  }
  if (auto checked =
          check_bounds_bytes(elementwise.low.size(), elementwise.high.size(), count, dtype);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (dtype.is_float()) {
    const std::size_t item = dtype.item_size();
    ElementwiseBounds bounds;
    bounds.low.reserve(count);
    bounds.high.reserve(count);
    // Steps one scalar at a time. Both sides were checked to hold count scalars, so every subspan
    // is in range and both vectors end with count values.
    for (std::size_t at = 0; at < elementwise.low.size(); at += item) {
      bounds.low.push_back(decode_float_bound(std::span(elementwise.low).subspan(at, item), dtype));
      bounds.high.push_back(decode_float_bound(std::span(elementwise.high).subspan(at, item), dtype));
    }
    return bounds;
  }
  return TypedElementwiseBounds{elementwise.low, elementwise.high};
}

// Builds the SpaceSpec without validating it; Dict and Tuple children go through the full
// conversion, so each is validated as a root of its own.
std::expected<SpaceSpec, ProtocolError> build_spec(const pb::SpaceSpec& message) {
  // The dtype is read first, so an unknown code fails before the kind is looked at.
  const auto code = static_cast<std::int32_t>(message.dtype);
  const std::optional<DType> dtype = DType::from_code(code);
  if (!dtype) return decode_failure(fmt::format("unknown proto dtype value: {}", code));

  SpaceSpec spec;
  spec.shape = message.shape;
  spec.dtype = *dtype;

  // Each arm gives the spec's kind, or no kind for a message without one. Only Box and the two
  // container arms can fail.
  struct Visitor {
    const pb::SpaceSpec& message;
    DType dtype;
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(std::monostate) const {
      return std::optional<SpaceKind>();
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(const pb::BoxSpec& box) const {
      // A Box with no bounds arm becomes a Box without bounds and skips the byte checks.
      if (std::holds_alternative<std::monostate>(box.bounds)) return SpaceKind(BoxKind{});
      auto bounds = box_bounds_from_proto(message, dtype, box);
      if (!bounds) return std::unexpected(std::move(bounds.error()));
      return SpaceKind(BoxKind{std::move(*bounds)});
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(const pb::DiscreteSpec& d) const {
      return SpaceKind(DiscreteKind{d.n, d.start});
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(const pb::MultiBinarySpec&) const {
      return SpaceKind(MultiBinaryKind{});
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(
        const pb::MultiDiscreteSpec& m) const {
      return SpaceKind(MultiDiscreteKind{m.nvec});
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(const pb::TextSpec& t) const {
      return SpaceKind(TextKind{t.charset, t.min_length, t.max_length});
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(const pb::DictSpec& d) const {
      DictKind kind;
      kind.keys = d.keys;
      kind.spaces.reserve(d.spaces.size());
      for (const pb::SpaceSpec& child : d.spaces) {
        // Each child is converted and validated as its own root. The first failing child ends the
        // whole conversion with its error.
        auto converted = space_spec_from_proto(child);
        if (!converted) return std::unexpected(std::move(converted.error()));
        kind.spaces.push_back(std::move(*converted));
      }
      return SpaceKind(std::move(kind));
    }
    std::expected<std::optional<SpaceKind>, ProtocolError> operator()(const pb::TupleSpec& t) const {
      TupleKind kind;
      kind.spaces.reserve(t.spaces.size());
      for (const pb::SpaceSpec& child : t.spaces) {
        auto converted = space_spec_from_proto(child);
        if (!converted) return std::unexpected(std::move(converted.error()));
        kind.spaces.push_back(std::move(*converted));
      }
      return SpaceKind(std::move(kind));
    }
  };
  auto kind = std::visit(Visitor{message, *dtype}, message.spec);
  if (!kind) return std::unexpected(std::move(kind.error()));
  spec.kind = std::move(*kind);
  return spec;
}

// Writes the bounds of a Box in the same form they were read; a Box without bounds writes none.
pb::BoxSpec box_to_proto(const BoxKind& box, DType dtype) {
  pb::BoxSpec out;
  if (!box.bounds) return out;
  struct Visitor {
    DType dtype;
    pb::BoxSpec& out;
    void operator()(const UnboundedBounds& b) const { out.bounds = b.flag; }
    void operator()(const UniformBounds& b) const {
      out.bounds = pb::UniformBounds{encode_float_bound(b.low, dtype), encode_float_bound(b.high, dtype)};
    }
    void operator()(const ElementwiseBounds& b) const {
      pb::ElementwiseBounds bounds;
      // Without a concrete dtype, encode_float_bound writes float64, so eight bytes per value are
      // reserved.
      const std::size_t item = dtype.is_specified() ? dtype.item_size() : 8;
      bounds.low.reserve(b.low.size() * item);
      bounds.high.reserve(b.high.size() * item);
      for (double v : b.low) encode_float_bound(v, dtype, bounds.low);
      for (double v : b.high) encode_float_bound(v, dtype, bounds.high);
      out.bounds = std::move(bounds);
    }
    void operator()(const TypedUniformBounds& b) const {
      out.bounds = pb::UniformBounds{copy_bytes(b.low), copy_bytes(b.high)};
    }
    void operator()(const TypedElementwiseBounds& b) const {
      out.bounds = pb::ElementwiseBounds{copy_bytes(b.low), copy_bytes(b.high)};
    }
  };
  std::visit(Visitor{dtype, out}, *box.bounds);
  return out;
}

}  // namespace

pb::SpaceSpec space_spec_to_proto(const SpaceSpec& spec) {
  pb::SpaceSpec out;
  out.shape = spec.shape;
  // DType codes are the wire enum numbers, so the code passes through unchanged.
  out.dtype = static_cast<pb::DType>(spec.dtype.code());
  if (!spec.kind) return out;
  struct Visitor {
    const SpaceSpec& spec;
    pb::SpaceSpec& out;
    void operator()(const BoxKind& box) const { out.spec = box_to_proto(box, spec.dtype); }
    void operator()(const DiscreteKind& d) const { out.spec = pb::DiscreteSpec{d.n, d.start}; }
    void operator()(const MultiBinaryKind&) const { out.spec = pb::MultiBinarySpec{}; }
    void operator()(const MultiDiscreteKind& m) const { out.spec = pb::MultiDiscreteSpec{m.nvec}; }
    void operator()(const TextKind& t) const {
      // This aggregate is positional, and the wire TextSpec lists the two lengths before the
      // charset.
      out.spec = pb::TextSpec{t.min_length, t.max_length, t.charset};
    }
    void operator()(const DictKind& d) const {
      pb::DictSpec dict;
      dict.keys = d.keys;
      dict.spaces.reserve(d.spaces.size());
      for (const SpaceSpec& child : d.spaces) dict.spaces.push_back(space_spec_to_proto(child));
      out.spec = std::move(dict);
    }
    void operator()(const TupleKind& t) const {
      pb::TupleSpec tuple;
      tuple.spaces.reserve(t.spaces.size());
      for (const SpaceSpec& child : t.spaces) tuple.spaces.push_back(space_spec_to_proto(child));
      out.spec = std::move(tuple);
    }
  };
  std::visit(Visitor{spec, out}, *spec.kind);
  return out;
}

// Builds first, then validates the whole built spec. A validation failure is reported again as a
// DecodeError carrying the validator's text.
std::expected<SpaceSpec, ProtocolError> space_spec_from_proto(const pb::SpaceSpec& message) {
  auto spec = build_spec(message);
  if (!spec) return spec;
  if (auto valid = spec->validate(); !valid) return decode_failure(valid.error().to_string());
  return spec;
}

// Checks that each side holds count scalars of dtype. Low is checked before high, so when both are
// wrong the error names low.
std::expected<void, ProtocolError> check_bounds_bytes(std::size_t low_length,
                                                      std::size_t high_length, std::uint64_t count,
                                                      DType dtype) {
  // Without a concrete item size there is no byte length to expect.
  if (!dtype.is_specified()) return decode_failure("Box bounds require a concrete dtype");
  const auto expected = checked_mul(count, static_cast<std::uint64_t>(dtype.item_size()));
  if (!expected) return decode_failure("Box bounds byte length overflowed");
  const auto mismatch = [&](std::string_view side, std::size_t length) {
    return decode_failure(fmt::format("Box bounds `{}` carries {} bytes; expected {} ({} {} scalar(s))",
                                      side, length, *expected, count, dtype.debug_name()));
  };
  if (low_length != *expected) return mismatch("low", low_length);
  if (high_length != *expected) return mismatch("high", high_length);
  return {};
}

double decode_float_bound(std::span<const std::uint8_t> bytes, DType dtype) noexcept {
  if (!dtype.is_float() || bytes.size() < dtype.item_size()) return 0.0;
  return decode_scalar(bytes.first(dtype.item_size()), dtype).as_float();
}

// Appends value as one scalar of dtype. It writes float64 when the dtype is not concrete, one byte
// for Bool, a clamped integer for integer dtypes, and the float itself otherwise.
void encode_float_bound(double value, DType dtype, std::vector<std::uint8_t>& out) {
  if (!dtype.is_specified()) {
    encode_scalar(Scalar::Float(value), DType::Float64, out);
  } else if (dtype == DType::Bool) {
    // Any nonzero value, NaN included, is written as true.
    out.push_back(value != 0.0 || std::isnan(value) ? 1 : 0);
  } else if (dtype.is_integer()) {
    encode_scalar(clamp_to_integer(value, dtype), dtype, out);
  } else {
    encode_scalar(Scalar::Float(value), dtype, out);
  }
}

std::vector<std::uint8_t> encode_float_bound(double value, DType dtype) {
  std::vector<std::uint8_t> out;
  encode_float_bound(value, dtype, out);
  return out;
}

}  // namespace tovrel::wire
