/*
 * Builds one flat binary32 state vector from an observation and packages it as the plan asks.
 * assemble_state walks the plan's pieces in order, and append_piece pushes each piece's floats
 * onto one shared vector. Within a piece the steps run in a fixed order: slice, rotation
 * conversion, index or width selection, range remap, scale and offset, then a width check. The
 * joined vector is then zero-padded and written as a Float32 tensor. That tensor is cast to the
 * plan's dtype, optionally reshaped with at most one inferred axis, and returned as a tensor or as
 * a flat list of doubles.
 */
#include "adapters/apply/state_assembly.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/unicode.hpp"

#include "adapters/apply/value_casts.hpp"

namespace tovrel::adapters {
namespace {

// Appends one piece's values to `out` and leaves `out` as it was when the piece fails. The caller
// stops at the first error, so any pieces already appended are thrown away with the vector.
std::expected<void, std::string> append_piece(const StatePiece& piece, const ObservationMap& observation,
                                              std::vector<float>& out) {
  // A constant piece reads nothing from the observation and appends `width` copies of `fill`, or
  // none when no width is set.
  if (piece.constant) {
    out.insert(out.end(), piece.width.value_or(0), static_cast<float>(piece.fill));
    return {};
  }
  auto found = lookup_obs_value(observation, piece.source);
  if (!found) return std::unexpected(found.error());
  auto flat = payload_to_f32s(**found);
  if (!flat) return std::unexpected(flat.error());
  std::vector<float> v = std::move(*flat);

  // With a field width the slice is exact and must fit. For example, start 3 and width 4 on 10
  // values keep indices 3..6. Without a width, only the first `start` values are dropped, and a
  // start past the end leaves an empty vector.
  if (piece.start) {
    const std::uint64_t start = *piece.start;
    if (piece.field_width) {
      const std::uint64_t end = start + *piece.field_width;
      if (v.size() < end) {
        return std::unexpected(fmt::format(
            "state layout field '{}' needs indices [{}, {}) but the runtime observation has only {} elements",
            piece.source.to_string(), start, end, v.size()));
      }
      v = std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(start, v.size())));
    }
  }
  // Conversion runs only when the encodings differ or a post-rotation is given, so a same-encoding
  // piece keeps its exact floats.
  if (piece.from_encoding && piece.to_encoding && (*piece.from_encoding != *piece.to_encoding || piece.post_rotate)) {
    auto turned = convert_rotation_post_rotate(v, *piece.from_encoding, *piece.to_encoding, piece.post_rotate);
    if (!turned) return std::unexpected(turned.error());
    v = std::move(*turned);
  }
  // An index keeps a single element. An out-of-range index yields no values, which the
  // output_width check below reports when that width is set. Without an index, `width` only
  // truncates and never pads.
  if (piece.index) {
    if (*piece.index < v.size()) {
      const float kept = v[*piece.index];
      v.assign(1, kept);
    } else {
      v.clear();
    }
  } else if (piece.width && v.size() > *piece.width) {
    v.resize(*piece.width);
  }
  // The affine map edits `v` in place. Equal source and target ranges skip it, so no binary32
  // rounding is added.
  if (piece.source_range && piece.target_range && *piece.source_range != *piece.target_range) {
    if (auto mapped = remap_range(v, *piece.source_range, *piece.target_range); !mapped) {
      return std::unexpected(mapped.error());
    }
  }
  // Scale and offset run in binary32 as x * scale + offset. An offset without a scale is added on
  // its own.
  if (piece.scale) {
    const auto scale = static_cast<float>(*piece.scale);
    const auto offset = static_cast<float>(piece.offset.value_or(0.0));
    for (float& x : v) x = x * scale + offset;
  } else if (piece.offset) {
    const auto offset = static_cast<float>(*piece.offset);
    for (float& x : v) x = x + offset;
  }
  // The declared width is checked after every transform, so it is compared against what this piece
  // actually contributes.
  if (piece.output_width && v.size() != *piece.output_width) {
    return std::unexpected(fmt::format("state piece '{}' resolved to {} dims but the runtime observation yields {}",
                                       piece.source.to_string(), *piece.output_width, v.size()));
  }
  out.insert(out.end(), v.begin(), v.end());
  return {};
}

// Fills the single -1 axis from the element count. For example, dims [-1, 3] with count 12 give
// product 3, and 12 % 3 == 0, so the result is [4, 3]. Without -1 the product must equal the count
// exactly. An empty dims list has product 1, so it fits only a single element.
std::expected<std::vector<std::int64_t>, std::string> resolve_reshape(const std::vector<std::int64_t>& dims,
                                                                      std::uint64_t count) {
  std::optional<std::size_t> inferred;
  std::uint64_t product = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::int64_t d = dims[i];
    if (d == -1) {
      if (inferred) return std::unexpected(std::string("reshape allows at most one -1 dimension"));
      inferred = i;
    } else if (d < 0) {
      return std::unexpected(fmt::format("invalid reshape dimension {}", d));
    } else if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product)) {
      return std::unexpected(fmt::format("reshape dimensions {} overflow", format_shape(dims)));
    }
  }
  std::vector<std::int64_t> out = dims;
  // A -1 next to a zero dimension is refused, since the product 0 would leave the inferred size
  // undefined.
  const bool fits = inferred ? (product != 0 && count % product == 0) : product == count;
  if (!fits) return std::unexpected(fmt::format("cannot reshape {} elements into {}", count, format_shape(dims)));
  if (inferred) out[*inferred] = static_cast<std::int64_t>(count / product);
  return out;
}

}  // namespace

std::expected<PayloadValue, std::string> assemble_state(const StateInputPlan& plan,
                                                        const ObservationMap& observation) {
  std::vector<float> values;
  for (const StatePiece& piece : plan.pieces) {
    if (auto ok = append_piece(piece, observation, values); !ok) return std::unexpected(ok.error());
  }
  // Padding appends zeros up to pad_to. A state already longer than pad_to is an error and is
  // never truncated.
  if (plan.pad_to) {
    if (values.size() > *plan.pad_to) {
      return std::unexpected(fmt::format("state for '{}' has {} dims, more than pad_to={}", plan.path.to_string(),
                                         values.size(), *plan.pad_to));
    }
    values.resize(*plan.pad_to, 0.0f);
  }
  // The dtype name is looked up only after all pieces succeed, so piece errors are reported first.
  const std::optional<DType> dtype = DType::from_name(plan.dtype);
  if (!dtype) return std::unexpected(fmt::format("unsupported state dtype {}", unicode::quoted(plan.dtype)));
  // The values are first laid out as Float32, four bytes each. cast_tensor then converts them, and
  // integer or bool targets refuse non-integral or out-of-range values.
  auto floats = make_tensor(DType::Float32, {static_cast<std::int64_t>(values.size())}, values.size() * 4,
                            [&](std::span<std::uint8_t> out) { std::memcpy(out.data(), values.data(), out.size()); });
  if (!floats) return std::unexpected(floats.error());
  auto cast = cast_tensor(*floats, *dtype);
  if (!cast) return std::unexpected(cast.error());
  Tensor tensor = std::move(*cast);
  if (plan.reshape) {
    auto dims = resolve_reshape(*plan.reshape, tensor.numel());
    if (!dims) return std::unexpected(dims.error());
    auto reshaped = tensor.reshape(*dims);
    if (!reshaped) return std::unexpected(reshaped.error().to_string());
    tensor = std::move(*reshaped);
  }
  if (plan.as_list) {
    PayloadList list;
    // The list is read back from the cast tensor, so it holds the values after casting and not the
    // binary32 originals.
    for (double v : tensor_to_f64s(tensor)) list.push_back(PayloadValue{v});
    return PayloadValue{std::move(list)};
  }
  return PayloadValue{std::move(tensor)};
}

}  // namespace tovrel::adapters
