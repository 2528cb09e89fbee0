/*
 * Turns a batch of lane values into a SpaceValue holding one byte slab per leaf of the space. Each
 * lane is first flattened so that leaf i of lane j sits at index j × leaf_count + i of one pointer
 * list; encode_leaf_batch then gathers one leaf's entries across all lanes into a slab. Fixed-size
 * leaves take exactly stride bytes per lane, Box lanes already lying back to back in one storage
 * are borrowed instead of copied, and text leaves get a slab with a length table. Leaves may be
 * encoded in parallel, each into its own output slot.
 */
#include "grpc/wire/leaves/leaf_encoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/checked.hpp"
#include "grpc/wire/leaves/parallel_indices.hpp"

namespace tovrel::wire {

namespace pb = tovrel::pb::spaces_v1;

namespace {

// A slab under construction: one uninitialised buffer, every byte of which is written before
// it is shared (zero-filling first would double the cost of copying image bytes).
class SlabBuffer {
 public:
  // A size of 0 allocates nothing, so data() is then null and callers must write no bytes.
  explicit SlabBuffer(std::size_t size)
      : bytes_(size == 0 ? nullptr : std::make_shared_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

  std::uint8_t* data() noexcept { return bytes_.get(); }

  // Hands ownership of the buffer to a SharedBytes and can be called only once, on an rvalue; an
  // empty buffer becomes an empty SharedBytes.
  SharedBytes share() && {
    if (size_ == 0) return {};
    std::span<const std::uint8_t> view(bytes_.get(), size_);
    return SharedBytes(std::shared_ptr<const void>(std::move(bytes_)), view);
  }

 private:
  std::shared_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

std::unexpected<ProtocolError> encode_failure(std::string text) {
  return std::unexpected(ProtocolError::encode_error(std::move(text)));
}

std::unexpected<ProtocolError> value_kind_mismatch(const SpaceSpec& spec) {
  return encode_failure(fmt::format("value kind did not match leaf space {}", space_kind_name(spec)));
}

std::unexpected<ProtocolError> stride_mismatch(std::size_t lane, std::size_t produced, std::size_t stride) {
  return std::unexpected(ProtocolError::length_mismatch(
      fmt::format("batch lane {} leaf: got {} bytes, expected stride {}", lane, produced, stride)));
}

std::expected<std::size_t, ProtocolError> slab_size(std::size_t lanes, std::size_t stride) {
  const auto size = checked_mul(lanes, stride);
  if (!size) {
    return encode_failure(fmt::format("a leaf slab of {} lanes of {} bytes exceeds the addressable size",
                                      lanes, stride));
  }
  return *size;
}

// A Box lane matches only when its dtype equals the spec's and its shape has the same length and
// the same extent in every dimension, so [2, 3] matches neither [3, 2] nor [6].
std::expected<void, ProtocolError> check_box_leaf(const ValueTree& value, const SpaceSpec& spec) {
  const auto* box = value.get_if<BoxValue>();
  if (box == nullptr) return value_kind_mismatch(spec);
  const Tensor& tensor = box->tensor;
  const auto shape = tensor.shape();
  if (tensor.dtype() != spec.dtype || !std::equal(shape.begin(), shape.end(), spec.shape.begin(), spec.shape.end())) {
    return encode_failure(fmt::format("box leaf {}[{}] does not match spec {}[{}]", tensor.dtype().debug_name(),
                                      fmt::join(shape, ", "), spec.dtype.debug_name(),
                                      fmt::join(spec.shape, ", ")));
  }
  return {};
}

// Writes one lane of a fixed-size leaf into `out` (room for exactly `stride` bytes), after
// every check of that lane has passed.
std::expected<void, ProtocolError> write_leaf(const ValueTree& value, const SpaceSpec& spec,
                                              std::size_t lane, std::size_t stride, std::uint8_t* out) {
  switch (spec.kind->index()) {
    case 0: {  // Box
      if (auto checked = check_box_leaf(value, spec); !checked) return checked;
      const Tensor& tensor = value.get_if<BoxValue>()->tensor;
      // Even when dtype and shape match, the tensor's byte count must equal the stride before any
      // copy is made.
      if (tensor.nbytes() != stride) return stride_mismatch(lane, tensor.nbytes(), stride);
      // A zero stride returns before touching `out`, which is null for an empty slab.
      if (stride == 0) return {};
      if (tensor.is_contiguous()) {
        std::memcpy(out, tensor.storage().as_bytes().data() + tensor.byte_offset(), stride);
      } else {
        // A non-contiguous tensor cannot be copied as one block, so it is gathered through
        // copy_contiguous_to.
        tensor.copy_contiguous_to(std::span(out, stride));
      }
      return {};
    }
    case 1: {  // Discrete
      const auto* discrete = value.get_if<DiscreteValue>();
      if (discrete == nullptr) return value_kind_mismatch(spec);
      // The range check comes first, so a value too large for the dtype is reported as OutOfRange
      // rather than as a stride mismatch.
      if (auto checked = check_leaf_integer(discrete->value, spec.dtype); !checked) return checked;
      if (spec.dtype.item_size() != stride) return stride_mismatch(lane, spec.dtype.item_size(), stride);
      encode_scalar_to(Scalar::Int(discrete->value), spec.dtype, out);
      return {};
    }
    case 2: {  // MultiBinary
      const auto* multi_binary = value.get_if<MultiBinaryValue>();
      if (multi_binary == nullptr) return value_kind_mismatch(spec);
      const std::vector<bool>& bits = multi_binary->values;
      if (bits.size() != stride) return stride_mismatch(lane, bits.size(), stride);
      // One byte per flag, 1 or 0, so a three-flag value needs a stride of 3.
      for (std::size_t i = 0; i < bits.size(); ++i) out[i] = bits[i] ? 1 : 0;
      return {};
    }
    case 3: {  // MultiDiscrete
      const auto* multi_discrete = value.get_if<MultiDiscreteValue>();
      if (multi_discrete == nullptr) return value_kind_mismatch(spec);
      const std::vector<std::int64_t>& values = multi_discrete->values;
      // Every element is range-checked before anything is written; a failing lane ends the batch,
      // and the whole slab is dropped.
      for (std::int64_t v : values) {
        if (auto checked = check_leaf_integer(v, spec.dtype); !checked) return checked;
      }
      if (!spec.dtype.is_specified()) {
        return encode_failure(fmt::format("unsupported scalar encoding for dtype {}", spec.dtype.debug_name()));
      }
      const std::size_t item = spec.dtype.item_size();
      const auto produced = checked_mul(values.size(), item);
      if (!produced || *produced != stride) {
        // If the product overflowed, the element count is reported in place of a byte count. Five
        // int32 elements produce 20 bytes and pass only with a stride of 20.
        return stride_mismatch(lane, produced.value_or(values.size()), stride);
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        encode_scalar_to(Scalar::Int(values[i]), spec.dtype, out + i * item);
      }
      return {};
    }
    default:
      return value_kind_mismatch(spec);
  }
}

// A view of the lanes' Box bytes when they already lie back to back, lane order, in one
// storage (a single lane, or lanes unstacked from one batch tensor); otherwise nothing.
std::optional<SharedBytes> borrowed_box_slab(std::span<const ValueTree* const> flat_lanes,
                                             std::size_t leaf_count, std::size_t leaf_index,
                                             std::size_t lanes, std::size_t stride) {
  // No lanes or a zero stride leaves nothing to borrow, so the copying path builds the empty slab
  // instead.
  if (lanes == 0 || stride == 0) return std::nullopt;
  // encode_leaf_batch has already checked every lane as a Box of the right size before this call,
  // so get_if cannot yield null here.
  const Tensor& first = flat_lanes[leaf_index]->get_if<BoxValue>()->tensor;
  if (!first.is_contiguous()) return std::nullopt;
  // Lane j-1's bytes lie inside the storage, so its end cannot overflow.
  std::uint64_t expected_offset = first.byte_offset();
  for (std::size_t j = 1; j < lanes; ++j) {
    // Lane j must start exactly j strides after lane 0: with stride 12 and lane 0 at offset 24,
    // lanes 1 and 2 must sit at 36 and 48 in the same storage.
    expected_offset += stride;
    const Tensor& tensor = flat_lanes[j * leaf_count + leaf_index]->get_if<BoxValue>()->tensor;
    if (!tensor.storage().shares_with(first.storage()) || !tensor.is_contiguous() ||
        tensor.byte_offset() != expected_offset) {
      return std::nullopt;
    }
  }
  // The owner is a Storage object made from the first lane's storage, and the view covers lanes ×
  // stride bytes from lane 0's offset.
  return SharedBytes(std::shared_ptr<const void>(std::make_shared<const Storage>(first.storage())),
                     first.storage().as_bytes().subspan(first.byte_offset(), lanes * stride));
}

// The layout matches the decoder's: a little-endian u64 lane count, one u64 length per lane, then
// the texts back to back. Two lanes "ab" and "" give 8 + (8 + 2) + (8 + 0) = 26 bytes.
std::expected<SharedBytes, ProtocolError> encode_text_slab(std::span<const ValueTree* const> flat_lanes,
                                                           std::size_t leaf_count, std::size_t leaf_index,
                                                           std::size_t lanes) {
  std::size_t total = 8;
  bool overflow = false;
  // The first pass checks that every lane holds Text and sizes the slab. Overflow is only noted
  // here, so a non-Text lane later in the list is still the error that gets reported.
  for (std::size_t j = 0; j < lanes; ++j) {
    const auto* text = flat_lanes[j * leaf_count + leaf_index]->get_if<TextValue>();
    if (text == nullptr) return encode_failure("expected Text leaf in batch");
    const auto grown = checked_add(total, text->text.size());
    const auto with_length = grown ? checked_add(*grown, std::size_t{8}) : std::nullopt;
    if (!with_length) overflow = true;
    else total = *with_length;
  }
  if (overflow) return encode_failure(fmt::format("a text slab of {} lanes exceeds the addressable size", lanes));
  SlabBuffer slab(total);
  std::uint8_t* header = slab.data();
  std::uint8_t* body = header + 8 + 8 * lanes;
  const auto write_u64 = [](std::uint8_t* at, std::uint64_t value) {
    for (int b = 0; b < 8; ++b) at[b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  write_u64(header, lanes);
  for (std::size_t j = 0; j < lanes; ++j) {
    const std::string& text = flat_lanes[j * leaf_count + leaf_index]->get_if<TextValue>()->text;
    write_u64(header + 8 + 8 * j, text.size());
    if (!text.empty()) std::memcpy(body, text.data(), text.size());
    body += text.size();
  }
  return std::move(slab).share();
}

std::expected<pb::SpaceValue, ProtocolError> encode_values(std::span<const ValueTree* const> values,
                                                           const SpaceSpec& spec) {
  // encode_leaf_batch reads leaf i of lane j at j × leaf_count + i of `flat`, so flattening must
  // append exactly leaf_count entries per lane, in leaf_specs order.
  const std::vector<const SpaceSpec*> leaves = leaf_specs(spec);
  const std::size_t leaf_count = leaves.size();
  const std::size_t lanes = values.size();

  std::vector<const ValueTree*> flat;
  if (const auto reserved = checked_mul(lanes, leaf_count)) flat.reserve(*reserved);
  for (const ValueTree* value : values) {
    if (auto flattened = flatten_value(*value, spec, flat); !flattened) {
      return encode_failure(flattened.error().to_string());
    }
  }

  // Text leaves count 0 in the estimate; an overflowing estimate is certainly large.
  bool parallel = false;
  if (leaf_count >= 2) {
    std::size_t per_lane = 0;
    bool overflow = false;
    for (const SpaceSpec* leaf : leaves) {
      const auto stride = leaf_stride(*leaf);
      const auto sum = checked_add(per_lane, stride.value_or(0));
      if (!sum) {
        overflow = true;
        break;
      }
      per_lane = *sum;
    }
    const auto volume = checked_mul(per_lane, lanes);
    // For example, two Box leaves of 1,000 and 3,000 bytes per lane over 8 lanes estimate 32,000
    // bytes, which is compared with kParallelLeafBytes.
    parallel = overflow || !volume || *volume >= kParallelLeafBytes;
  }

  pb::SpaceValue out;
  // Sizing the output first gives each parallel task its own slot, so no task reallocates the
  // vector while another is writing to it.
  out.leaves.resize(leaf_count);
  auto encoded = for_each_index(leaf_count, parallel, [&](std::size_t i) -> std::expected<void, ProtocolError> {
    auto slab = encode_leaf_batch(flat, leaf_count, i, *leaves[i]);
    if (!slab) return std::unexpected(std::move(slab.error()));
    out.leaves[i] = std::move(*slab);
    return {};
  });
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return out;
}

}  // namespace

std::expected<pb::SpaceValue, ProtocolError> encode_space_value(std::span<const ValueTree> values,
                                                                const SpaceSpec& spec) {
  std::vector<const ValueTree*> pointers;
  pointers.reserve(values.size());
  for (const ValueTree& value : values) pointers.push_back(&value);
  return encode_values(pointers, spec);
}

std::expected<pb::SpaceValue, ProtocolError> encode_space_value(std::span<const ValueTree* const> values,
                                                                const SpaceSpec& spec) {
  return encode_values(values, spec);
}

std::expected<SharedBytes, ProtocolError> encode_leaf_batch(std::span<const ValueTree* const> flat_lanes,
                                                            std::size_t leaf_count, std::size_t leaf_index,
                                                            const SpaceSpec& spec) {
  const std::size_t lanes = leaf_count == 0 ? 0 : flat_lanes.size() / leaf_count;
  if (is_text_leaf(spec)) return encode_text_slab(flat_lanes, leaf_count, leaf_index, lanes);
  const auto stride = leaf_stride(spec);
  if (!stride) return std::unexpected(std::move(stride.error()));

  const bool is_box = std::holds_alternative<BoxKind>(*spec.kind);
  if (is_box) {
    // Checking every lane first lets the slab borrow the bytes when they already lie in place.
    for (std::size_t j = 0; j < lanes; ++j) {
      const ValueTree& value = *flat_lanes[j * leaf_count + leaf_index];
      if (auto checked = check_box_leaf(value, spec); !checked) return std::unexpected(std::move(checked.error()));
      const std::uint64_t nbytes = value.get_if<BoxValue>()->tensor.nbytes();
      if (nbytes != *stride) return stride_mismatch(j, nbytes, *stride);
    }
    if (auto borrowed = borrowed_box_slab(flat_lanes, leaf_count, leaf_index, lanes, *stride)) {
      return std::move(*borrowed);
    }
  }

  const auto size = slab_size(lanes, *stride);
  if (!size) return std::unexpected(std::move(size.error()));
  SlabBuffer slab(*size);
  // The first failing lane stops the loop, and the partly written buffer is freed along with it.
  for (std::size_t j = 0; j < lanes; ++j) {
    const ValueTree& value = *flat_lanes[j * leaf_count + leaf_index];
    if (auto written = write_leaf(value, spec, j, *stride, slab.data() + j * *stride); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return std::move(slab).share();
}

std::expected<void, ProtocolError> check_leaf_integer(std::int64_t value, DType dtype) {
  if (auto checked = check_signed_integer_range(value, dtype); !checked) {
    return std::unexpected(ProtocolError::out_of_range(checked.error().to_string()));
  }
  return {};
}

// A contiguous tensor is shared as a view of its storage, and one of zero bytes becomes an empty
// SharedBytes. Any other tensor is copied into a contiguous vector that the result adopts.
SharedBytes tensor_leaf_bytes(const Tensor& tensor) {
  if (tensor.is_contiguous()) {
    const std::size_t nbytes = tensor.nbytes();
    if (nbytes == 0) return {};
    return SharedBytes(std::shared_ptr<const void>(std::make_shared<const Storage>(tensor.storage())),
                       tensor.storage().as_bytes().subspan(tensor.byte_offset(), nbytes));
  }
  std::vector<std::uint8_t> copy;
  copy.reserve(tensor.nbytes());
  tensor.copy_contiguous(copy);
  return SharedBytes::adopt(std::move(copy));
}

}  // namespace tovrel::wire
