/*
 * Builds and validates strided tensor views over shared storage, and copies their elements out in
 * C order. Every construction path ends in from_parts, which checks dtype, strides, element count
 * and the byte extent the strides reach against the storage, with overflow-checked arithmetic.
 * from_copy and from_bytes first require the byte count to equal numel × item size exactly.
 * Reading goes through copy_contiguous_to, which copies with one memcpy when the layout is
 * C-contiguous; otherwise it folds the layout into fewer dimensions and walks it by cache tiles or
 * by rows. unstack always shares the storage, reshape shares it only for a C-contiguous tensor,
 * and stack always builds new aligned storage.
 */
#include "spaces/tensor/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/checked.hpp"

namespace tovrel {
namespace {

// The ceiling contiguous_strides saturates to when a trailing product no longer fits, and the
// bound reshape puts on an inferred dimension.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// First negative dimension, then the in-order unsigned product (a zero does not stop the
// walk, so [2^32, 2^32, 0] overflows while [0, 2^32, 2^32] does not).
std::expected<std::uint64_t, TensorError> checked_numel(std::span<const std::int64_t> shape) {
  // Every dimension is checked for sign before any product, so a shape like [2^40, 2^40, -1]
  // reports NegativeDim rather than Overflow.
  for (std::int64_t dim : shape) {
    if (dim < 0) return std::unexpected(TensorError::negative_dim(dim));
  }
  // Starting at 1 means a rank-0 shape (a scalar) has one element.
  std::uint64_t numel = 1;
  for (std::int64_t dim : shape) {
    auto next = checked_mul(numel, static_cast<std::uint64_t>(dim));
    if (!next) return std::unexpected(TensorError::overflow());
    numel = *next;
  }
  return numel;
}

// Copies `count` items of `size` bytes spaced `stride` bytes apart into consecutive bytes.
template <std::size_t Size>
void gather_fixed(std::uint8_t* out, const std::uint8_t* in, std::size_t count,
                  std::int64_t stride) noexcept {
  // The stride is a byte distance, not an element count; a zero stride copies the same source item
  // count times.
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out, in, Size);
    out += Size;
    in += stride;
  }
}

// Item sizes 1, 2, 4 and 8 go to fixed-size copies; any other size takes the default loop, which
// passes the length to memcpy at run time.
void gather(std::uint8_t* out, const std::uint8_t* in, std::size_t count, std::int64_t stride,
            std::size_t size) noexcept {
  switch (size) {
    case 1:
      gather_fixed<1>(out, in, count, stride);
      return;
    case 2:
      gather_fixed<2>(out, in, count, stride);
      return;
    case 4:
      gather_fixed<4>(out, in, count, stride);
      return;
    case 8:
      gather_fixed<8>(out, in, count, stride);
      return;
    default:
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out, in, size);
        out += size;
        in += stride;
      }
  }
}

// Copies a matrix whose rows are dense in the source (element (r, c) at r x Size +
// c x column_step) into an output whose columns are dense (element (r, c) at r x row_stride +
// c x Size), in square tiles so that both sides stay in cache: the transposed-image case.
template <std::size_t Size>
void copy_tiles(std::uint8_t* out, const std::uint8_t* in, std::size_t rows, std::size_t columns,
                std::int64_t column_step, std::size_t row_stride) noexcept {
  constexpr std::size_t kTile = 8;  // small: power-of-two row strides alias in the cache
  // Tiles are visited row block by column block. Within a tile each column c is read as a dense
  // run of up to kTile items and written row_stride bytes apart. Example: rows 20 and columns 10
  // give row blocks at 0, 8 and 16 (the last holds 4 rows) and column blocks at 0 and 8 (the last
  // holds 2 columns).
  for (std::size_t row_start = 0; row_start < rows; row_start += kTile) {
    const std::size_t row_end = std::min(rows, row_start + kTile);
    for (std::size_t column_start = 0; column_start < columns; column_start += kTile) {
      const std::size_t column_end = std::min(columns, column_start + kTile);
      for (std::size_t c = column_start; c < column_end; ++c) {
        // The source of element (row_start, c) is c × column_step + row_start × Size bytes in.
        const std::uint8_t* read =
            in + static_cast<std::int64_t>(c) * column_step + row_start * Size;
        std::uint8_t* write = out + row_start * row_stride + c * Size;
        for (std::size_t r = row_start; r < row_end; ++r) {
          std::memcpy(write, read, Size);
          read += Size;
          write += row_stride;
        }
      }
    }
  }
}

// Returns false for item sizes other than 1, 2, 4 and 8 and writes nothing in that case, so the
// caller can fall back to its row-by-row copy.
bool copy_tiles_by_size(std::size_t size, std::uint8_t* out, const std::uint8_t* in,
                        std::size_t rows, std::size_t columns, std::int64_t column_step,
                        std::size_t row_stride) noexcept {
  switch (size) {
    case 1:
      copy_tiles<1>(out, in, rows, columns, column_step, row_stride);
      return true;
    case 2:
      copy_tiles<2>(out, in, rows, columns, column_step, row_stride);
      return true;
    case 4:
      copy_tiles<4>(out, in, rows, columns, column_step, row_stride);
      return true;
    case 8:
      copy_tiles<8>(out, in, rows, columns, column_step, row_stride);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Walks from the last dimension, so the last stride is 1 and each earlier stride is the product of
// all later dimensions: shape [2, 3, 4] gives [12, 4, 1].
std::vector<std::int64_t> contiguous_strides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t running = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = running;
    // An overflowing product saturates to kInt64Max instead of wrapping.
    auto next = checked_mul(running, shape[i]);
    running = next ? *next : kInt64Max;
  }
  return strides;
}

// The default Storage is empty, so this tensor meets from_parts' bounds: numel 0, required 0,
// byte_offset 0.
Tensor::Tensor() : dtype_(DType::Float32), shape_{0} {}

// The checks run in a fixed order, so input with several faults reports the first: dtype, stride
// rank, stride sign, shape, nbytes overflow, then bounds.
std::expected<Tensor, TensorError> Tensor::from_parts(
    Storage storage, DType dtype, std::vector<std::int64_t> shape,
    std::optional<std::vector<std::int64_t>> strides, std::uint64_t byte_offset) {
  if (!dtype.is_specified()) return std::unexpected(TensorError::unspecified_dtype());
  // Absent strides mean C order. Given strides count elements, not bytes, and need one entry per
  // dimension.
  if (strides) {
    if (strides->size() != shape.size()) {
      return std::unexpected(TensorError::stride_rank_mismatch(strides->size(), shape.size()));
    }
    for (std::int64_t stride : *strides) {
      if (stride < 0) return std::unexpected(TensorError::negative_stride(stride));
    }
  }
  auto numel = checked_numel(shape);
  if (!numel) return std::unexpected(numel.error());
  const std::uint64_t item = dtype.item_size();
  // nbytes must be representable even for views that repeat elements with zero strides.
  auto nbytes = checked_mul(*numel, item);
  if (!nbytes) return std::unexpected(TensorError::overflow());

  // required stays 0 for an empty tensor, so any byte_offset up to the storage size passes,
  // whatever the strides.
  std::uint64_t required = 0;
  if (*numel != 0) {
    if (!strides) {
      required = *nbytes;
    } else {
      // Every dimension is at least 1 here, so the furthest element sits at the sum of (shape[i] -
      // 1) × strides[i], and one past it times the item size is the span. Example: shape [2, 3],
      // strides [3, 1], float32: extent 3 + 2 = 5, so 6 items or 24 bytes. Zero strides shrink
      // this below nbytes: strides [0, 0] need only 4 bytes.
      std::uint64_t extent = 0;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        auto term = checked_mul(static_cast<std::uint64_t>(shape[i] - 1),
                                static_cast<std::uint64_t>((*strides)[i]));
        auto sum = term ? checked_add(extent, *term) : std::nullopt;
        if (!sum) return std::unexpected(TensorError::overflow());
        extent = *sum;
      }
      auto count = checked_add(extent, std::uint64_t{1});
      auto bytes = count ? checked_mul(*count, item) : std::nullopt;
      if (!bytes) return std::unexpected(TensorError::overflow());
      required = *bytes;
    }
  }
  const std::uint64_t available = storage.size();
  // Testing byte_offset first keeps available - byte_offset from wrapping. Example: with 24 bytes
  // of storage, offset 8 and 24 required bytes, the view fails because 24 > 16.
  if (byte_offset > available || required > available - byte_offset) {
    return std::unexpected(TensorError::out_of_bounds(required, byte_offset, available));
  }
  return Tensor(std::move(storage), dtype, std::move(shape), std::move(strides), byte_offset);
}

namespace {

// Used by the dense factories: the byte count must equal numel × item size exactly, neither more
// nor less. For example, shape [2, 3] float32 needs exactly 24 bytes.
std::expected<std::uint64_t, TensorError> check_dense(std::size_t byte_count,
                                                      std::span<const std::int64_t> shape,
                                                      DType dtype) {
  if (!dtype.is_specified()) return std::unexpected(TensorError::unspecified_dtype());
  auto numel = checked_numel(shape);
  if (!numel) return std::unexpected(numel.error());
  auto expected = checked_mul(*numel, static_cast<std::uint64_t>(dtype.item_size()));
  if (!expected) return std::unexpected(TensorError::overflow());
  if (*expected != byte_count)
    return std::unexpected(TensorError::byte_length_mismatch(*expected, byte_count));
  return *expected;
}

}  // namespace

std::expected<Tensor, TensorError> Tensor::from_copy(std::span<const std::uint8_t> bytes,
                                                     std::vector<std::int64_t> shape, DType dtype) {
  auto checked = check_dense(bytes.size(), shape, dtype);
  if (!checked) return std::unexpected(checked.error());
  // The slice is checked before anything is copied, so a mismatching one is refused before
  // allocation; from_parts then passes for a dense layout at offset 0.
  return from_parts(AlignedBytes::copy_from_slice(bytes), dtype, std::move(shape), std::nullopt, 0);
}

std::expected<Tensor, TensorError> Tensor::from_bytes(std::vector<std::uint8_t> bytes,
                                                      std::vector<std::int64_t> shape,
                                                      DType dtype) {
  auto checked = check_dense(bytes.size(), shape, dtype);
  if (!checked) return std::unexpected(checked.error());
  // Same check, then the vector moves into storage without a copy.
  return from_parts(Storage::adopted(std::move(bytes)), dtype, std::move(shape), std::nullopt, 0);
}

// An empty shape gives 1; any zero dimension gives 0.
std::uint64_t Tensor::numel() const noexcept {
  std::uint64_t numel = 1;
  for (std::int64_t dim : shape_)
    numel *= static_cast<std::uint64_t>(dim);  // checked at construction
  return numel;
}

// Fits in uint64 because from_parts checked numel × item size for overflow.
std::uint64_t Tensor::nbytes() const noexcept { return numel() * dtype_.item_size(); }

bool Tensor::is_contiguous() const noexcept {
  if (!strides_) return true;
  // `expected` stays exact until a product leaves int64; past that no stride can match it.
  std::int64_t expected = 1;
  bool beyond = false;
  // Walks from the last dimension, comparing each stride with the product of the later dimensions.
  // Size-1 dimensions are skipped because their stride never reaches a second element. A zero
  // dimension makes the tensor empty, so any strides count. Example: shape [2, 1, 3] with strides
  // [3, 99, 1] is contiguous.
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const std::int64_t dim = shape_[i];
    if (dim == 1) continue;
    if (dim == 0) return true;
    if (beyond || (*strides_)[i] != expected) return false;
    auto next = checked_mul(expected, dim);
    if (next) {
      expected = *next;
    } else {
      beyond = true;
    }
  }
  return true;
}

// Element strides either way: a copy of the stored ones, or C-order ones derived from the shape.
std::vector<std::int64_t> Tensor::strides_or_default() const {
  return strides_ ? *strides_ : contiguous_strides(shape_);
}

// A contiguous tensor borrows the nbytes starting at byte_offset; otherwise the elements are
// gathered into an owned vector.
ContiguousBytes Tensor::contiguous_bytes() const {
  if (is_contiguous()) {
    return ContiguousBytes::borrowed(storage_.as_bytes().subspan(byte_offset_, nbytes()));
  }
  std::vector<std::uint8_t> out(nbytes());
  copy_contiguous_to(out);
  return ContiguousBytes::owned(std::move(out));
}

// The old size marks where the new bytes go, so whatever out already holds is kept; resize
// zero-fills the new bytes before they are overwritten.
void Tensor::copy_contiguous(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + nbytes());
  copy_contiguous_to(std::span(out).subspan(at));
}

void Tensor::copy_contiguous_to(std::span<std::uint8_t> out) const noexcept {
  const std::uint64_t count = numel();
  // Returning on an empty tensor also keeps the walks below from starting on a zero-size
  // dimension.
  if (count == 0) return;
  const std::size_t item = dtype_.item_size();
  const std::uint8_t* base = storage_.as_bytes().data() + byte_offset_;
  // Contiguous tensors, explicit strides included, copy as one block from byte_offset.
  if (is_contiguous()) {
    std::memcpy(out.data(), base, count * item);
    return;
  }
  // Fold the layout into as few dimensions as possible: drop size-1 dimensions and merge a
  // dimension into the next one when it steps exactly over it. Strides become byte strides.
  std::vector<std::int64_t> dims;
  std::vector<std::int64_t> steps;
  dims.reserve(shape_.size());
  steps.reserve(shape_.size());
  const std::vector<std::int64_t>& strides = *strides_;
  // Example: shape [2, 3], strides [6, 2], item 1. The first dimension steps 6 bytes, which equals
  // 2 × 3, so both merge into one dimension of 6 items 2 bytes apart. A transposed float32 [4, 3]
  // with strides [1, 4] keeps dims [4, 3] and steps [4, 16].
  for (std::size_t i = 0; i < shape_.size(); ++i) {
    if (shape_[i] == 1) continue;
    // Multiplying by item here makes steps, offsets and the dense test below all byte quantities.
    const std::int64_t step = strides[i] * static_cast<std::int64_t>(item);
    if (!dims.empty() && steps.back() == step * shape_[i]) {
      dims.back() *= shape_[i];
      steps.back() = step;
    } else {
      dims.push_back(shape_[i]);
      steps.push_back(step);
    }
  }
  // Every dimension had size 1: a single element at base.
  if (dims.empty()) {
    std::memcpy(out.data(), base, item);
    return;
  }
  const std::size_t inner = static_cast<std::size_t>(dims.back());
  const std::int64_t inner_step = steps.back();
  const std::size_t rank = dims.size();
  const auto dense = static_cast<std::int64_t>(item);

  // When the last dimension strides through memory but an earlier one is dense, walk the
  // pair in tiles (the other dimensions outside it), instead of one strided gather per row.
  std::size_t dense_dim = rank;
  // Tiling needs at least 8 items on both sides (one full tile). A dense last dimension never
  // tiles, because its rows copy with memcpy.
  if (inner_step != dense && inner >= 8) {
    // Searches outward from the dimension just before the last and takes the innermost dense one.
    for (std::size_t d = rank - 1; d-- > 0;) {
      if (steps[d] == dense && dims[d] >= 8) {
        dense_dim = d;
        break;
      }
    }
  }
  if (dense_dim != rank) {
    // C-order byte strides of the output over the folded dimensions.
    std::vector<std::size_t> out_strides(rank);
    out_strides[rank - 1] = item;
    for (std::size_t d = rank - 1; d-- > 0;) {
      out_strides[d] = out_strides[d + 1] * static_cast<std::size_t>(dims[d + 1]);
    }
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t in_offset = 0;
    std::size_t out_offset = 0;
    // Each pass copies the whole dense_dim × inner plane at the current outer position; the
    // odometer then moves to the next plane.
    while (true) {
      if (!copy_tiles_by_size(item, out.data() + out_offset, base + in_offset,
                              static_cast<std::size_t>(dims[dense_dim]), inner, inner_step,
                              out_strides[dense_dim])) {
        // The item size never changes, so this happens only on the first pass, before any byte is
        // written or offset moved; the row copy then starts from zero.
        break;  // unusual item size: fall back to rows below
      }
      // Odometer over the dimensions outside the tiled pair.
      std::size_t d = rank - 1;
      // The post-decrement makes rank - 2 the first dimension visited; the last dimension lies
      // inside the tile.
      while (d-- > 0) {
        if (d == dense_dim) continue;
        in_offset += steps[d];
        out_offset += out_strides[d];
        if (++index[d] < dims[d]) break;
        in_offset -= steps[d] * dims[d];
        out_offset -= out_strides[d] * static_cast<std::size_t>(dims[d]);
        index[d] = 0;
      }
      // When every outer dimension wraps, d is left at the maximum size_t and all planes are done.
      // With rank 2 and dense_dim 0 there is no other dimension, so one tile call covers the
      // matrix.
      if (d == static_cast<std::size_t>(-1)) return;
    }
  }

  // The last folded dimension forms a row of inner items, and rows are written back to back.
  const std::size_t row_bytes = inner * item;
  const std::size_t outer_rank = rank - 1;
  std::vector<std::int64_t> index(outer_rank, 0);
  std::uint8_t* write = out.data();
  std::int64_t offset = 0;
  // done counts elements; count is a multiple of inner because inner is one of the folded factors.
  for (std::uint64_t done = 0; done < count; done += inner) {
    // Dense rows copy in one memcpy; strided rows are gathered item by item.
    if (inner_step == dense) {
      std::memcpy(write, base + offset, row_bytes);
    } else {
      gather(write, base + offset, inner, inner_step, item);
    }
    write += row_bytes;
    // Odometer over the outer dimensions, last first.
    for (std::size_t d = outer_rank; d-- > 0;) {
      offset += steps[d];
      if (++index[d] < dims[d]) break;
      offset -= steps[d] * dims[d];
      index[d] = 0;
    }
  }
}

std::expected<Tensor, TensorError> Tensor::reshape(std::span<const std::int64_t> new_shape) const {
  const std::uint64_t m = numel();
  std::vector<std::int64_t> resolved(new_shape.begin(), new_shape.end());
  // More than one -1 cannot be resolved.
  const auto inferred = std::count(resolved.begin(), resolved.end(), -1);
  if (inferred > 1) return std::unexpected(TensorError::ambiguous_reshape());
  if (inferred == 1) {
    std::uint64_t known = 1;
    for (std::int64_t dim : resolved) {
      if (dim == -1) continue;
      if (dim < -1) return std::unexpected(TensorError::negative_dim(dim));
      auto next = checked_mul(known, static_cast<std::uint64_t>(dim));
      if (!next) return std::unexpected(TensorError::overflow());
      known = *next;
    }
    // A zero among the given dimensions leaves the -1 undetermined, even when m is 0. Example: m
    // 12 and [-1, 4] give known 4 and missing 3, so [3, 4]; [-1, 5] fails because 12 % 5 = 2.
    if (known == 0) return std::unexpected(TensorError::numel_mismatch(m, 0));
    if (m % known != 0) return std::unexpected(TensorError::numel_mismatch(m, known));
    const std::uint64_t missing = m / known;  // at most m, which fits int64 (bytes fit storage)
    if (missing > static_cast<std::uint64_t>(kInt64Max))
      return std::unexpected(TensorError::overflow());
    *std::find(resolved.begin(), resolved.end(), -1) = static_cast<std::int64_t>(missing);
  }
  // Rechecks the resolved shape, which catches negatives when no -1 was given, and requires the
  // element count to be unchanged.
  auto product = checked_numel(resolved);
  if (!product) return std::unexpected(product.error());
  if (*product != m) return std::unexpected(TensorError::numel_mismatch(m, *product));

  // Only the shape changes: storage and byte_offset are kept, and the strides are implied C order.
  // A non-contiguous tensor is copied to new aligned storage at offset 0.
  if (is_contiguous())
    return from_parts(storage_, dtype_, std::move(resolved), std::nullopt, byte_offset_);
  return from_parts(AlignedBytes::copy_from_tensor(nbytes(), *this), dtype_, std::move(resolved),
                    std::nullopt, 0);
}

std::expected<Tensor, TensorError> Tensor::stack(std::span<const Tensor> tensors) {
  if (tensors.empty()) return std::unexpected(TensorError::empty_stack());
  const Tensor& first = tensors.front();
  // Index 0 compares with itself, so a reported index is at least 1.
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    if (t.dtype_ != first.dtype_ || !std::ranges::equal(t.shape_, first.shape_)) {
      return std::unexpected(TensorError::stack_mismatch(i));
    }
  }
  // The count must also fit int64 as the new leading dimension. Example: three float32 [2, 3]
  // tensors give shape [3, 2, 3] and 72 bytes.
  auto total = checked_mul(first.nbytes(), static_cast<std::uint64_t>(tensors.size()));
  if (!total || tensors.size() > static_cast<std::uint64_t>(kInt64Max)) {
    return std::unexpected(TensorError::overflow());
  }
  std::vector<std::int64_t> shape;
  shape.reserve(first.shape_.size() + 1);
  shape.push_back(static_cast<std::int64_t>(tensors.size()));
  shape.insert(shape.end(), first.shape_.begin(), first.shape_.end());
  // New storage even when the inputs share one.
  return from_parts(AlignedBytes::concat_tensors(*total, tensors), first.dtype_, std::move(shape),
                    std::nullopt, 0);
}

std::expected<std::vector<Tensor>, TensorError> Tensor::unstack() const {
  // A rank-0 tensor has no first dimension to split.
  if (shape_.empty()) return std::unexpected(TensorError::unstack_scalar());
  // For an empty tensor without strides the C-order first stride is 0 (a later dimension is
  // 0), so its views all sit at the tensor's own offset.
  const std::int64_t first_stride = strides_ ? (*strides_)[0] : contiguous_strides(shape_)[0];
  // Example: shape [4, 5] float32 without strides has stride 5 and a step of 20, so its views sit
  // at byte_offset + 0, 20, 40 and 60, each of shape [5].
  auto step = checked_mul(static_cast<std::uint64_t>(first_stride),
                          static_cast<std::uint64_t>(dtype_.item_size()));
  if (!step) return std::unexpected(TensorError::overflow());

  // Each view drops the first dimension and, if present, its stride; without strides it stays C
  // order.
  std::vector<std::int64_t> view_shape(shape_.begin() + 1, shape_.end());
  std::optional<std::vector<std::int64_t>> view_strides;
  if (strides_) view_strides.emplace(strides_->begin() + 1, strides_->end());

  std::vector<Tensor> views;
  views.reserve(static_cast<std::size_t>(shape_[0]));
  // A leading 0 gives an empty vector. Every view is revalidated by from_parts against the shared
  // storage.
  for (std::int64_t i = 0; i < shape_[0]; ++i) {
    auto advance = checked_mul(static_cast<std::uint64_t>(i), *step);
    auto offset = advance ? checked_add(byte_offset_, *advance) : std::nullopt;
    if (!offset) return std::unexpected(TensorError::overflow());
    auto view = from_parts(storage_, dtype_, view_shape, view_strides, *offset);
    if (!view) return std::unexpected(view.error());
    views.push_back(std::move(*view));
  }
  return views;
}

std::string Tensor::to_debug_string() const {
  // Strides print as Some([...]) or None, and the storage prints through its own debug string.
  return fmt::format(
      "Tensor {{ storage: {}, dtype: {}, shape: [{}], strides: {}, byte_offset: {} }}",
      storage_.to_debug_string(), dtype_.debug_name(), fmt::join(shape_, ", "),
      strides_ ? fmt::format("Some([{}])", fmt::join(*strides_, ", ")) : std::string("None"),
      byte_offset_);
}

}  // namespace tovrel
