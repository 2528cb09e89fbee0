// `Tensor`: a typed, shaped, optionally strided view onto a shared immutable `Storage`.
// Every constructor checks shape, strides and offset against the storage with overflow-
// checked arithmetic, so a built tensor never reads outside its bytes. Tensors are immutable
// values: operations return new tensors, views share storage and never copy bytes.
// Safe to share between threads; copying a tensor costs one atomic increment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spaces/scalar.hpp"
#include "spaces/tensor/storage.hpp"
#include "spaces/tensor/tensor_error.hpp"

namespace tovrel {

// The elements of a tensor in C order: borrowed from the tensor's storage when it is
// C-contiguous (valid while that storage lives), else an owned copy.
class ContiguousBytes {
 public:
  static ContiguousBytes borrowed(std::span<const std::uint8_t> bytes) {
    return ContiguousBytes(bytes);
  }
  static ContiguousBytes owned(std::vector<std::uint8_t> bytes) {
    return ContiguousBytes(std::move(bytes));
  }

  // Not on a temporary: an owned copy would die before the span is used.
  std::span<const std::uint8_t> bytes() const&& = delete;
  std::span<const std::uint8_t> bytes() const& noexcept {
    return is_borrowed_ ? view_ : std::span<const std::uint8_t>(owned_);
  }
  bool is_borrowed() const noexcept { return is_borrowed_; }
  std::size_t size() const noexcept { return bytes().size(); }

 private:
  explicit ContiguousBytes(std::span<const std::uint8_t> view) : view_(view), is_borrowed_(true) {}
  explicit ContiguousBytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  bool is_borrowed_ = false;
};

// C-order strides in elements. Exact for every tensor with at least one element; for an
// empty tensor whose trailing products overflow, the overflowing entries saturate (they are
// never used to address bytes).
std::vector<std::int64_t> contiguous_strides(std::span<const std::int64_t> shape);

class Tensor {
 public:
  // An empty float32 tensor of shape [0] over no bytes.
  Tensor();

  static std::expected<Tensor, TensorError> from_parts(
      Storage storage, DType dtype, std::vector<std::int64_t> shape,
      std::optional<std::vector<std::int64_t>> strides, std::uint64_t byte_offset);
  // Copies the bytes into new aligned storage (C order, byte_offset 0).
  static std::expected<Tensor, TensorError> from_copy(std::span<const std::uint8_t> bytes,
                                                      std::vector<std::int64_t> shape, DType dtype);
  // Adopts the vector as storage without copying (C order, byte_offset 0).
  static std::expected<Tensor, TensorError> from_bytes(std::vector<std::uint8_t> bytes,
                                                       std::vector<std::int64_t> shape,
                                                       DType dtype);

  const Storage& storage() const noexcept { return storage_; }
  DType dtype() const noexcept { return dtype_; }
  std::span<const std::int64_t> shape() const noexcept { return shape_; }
  std::size_t rank() const noexcept { return shape_.size(); }
  const std::optional<std::vector<std::int64_t>>& strides() const noexcept { return strides_; }
  std::uint64_t byte_offset() const noexcept { return byte_offset_; }
  std::size_t item_size() const noexcept { return dtype_.item_size(); }

  std::uint64_t numel() const noexcept;
  std::uint64_t nbytes() const noexcept;
  bool is_contiguous() const noexcept;
  std::vector<std::int64_t> strides_or_default() const;

  ContiguousBytes contiguous_bytes() const;
  // Appends the elements in C order to `out`.
  void copy_contiguous(std::vector<std::uint8_t>& out) const;
  // Writes the elements in C order into `out`, which holds exactly nbytes.
  void copy_contiguous_to(std::span<std::uint8_t> out) const noexcept;

  // `shape` may hold one -1, inferred from the element count. Shares storage when this
  // tensor is C-contiguous, else copies into new aligned storage.
  std::expected<Tensor, TensorError> reshape(std::span<const std::int64_t> shape) const;
  static std::expected<Tensor, TensorError> stack(std::span<const Tensor> tensors);
  // Views along the first dimension, sharing storage.
  std::expected<std::vector<Tensor>, TensorError> unstack() const;

  // "Tensor { storage: ..., dtype: Float32, shape: [2, 3], strides: None, byte_offset: 0 }".
  std::string to_debug_string() const;

 private:
  Tensor(Storage storage, DType dtype, std::vector<std::int64_t> shape,
         std::optional<std::vector<std::int64_t>> strides, std::uint64_t byte_offset)
      : storage_(std::move(storage)),
        dtype_(dtype),
        shape_(std::move(shape)),
        strides_(std::move(strides)),
        byte_offset_(byte_offset) {}

  Storage storage_;
  DType dtype_;
  std::vector<std::int64_t> shape_;
  std::optional<std::vector<std::int64_t>> strides_;
  std::uint64_t byte_offset_ = 0;
};

}  // namespace tovrel
