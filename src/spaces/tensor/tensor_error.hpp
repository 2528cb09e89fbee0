// The refusals of tensor construction and tensor operations, with their fixed texts.
// A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace tovrel {

// One kind plus four number fields; which of them carry meaning depends on the kind, as the
// accessor comments list.
class TensorError {
 public:
  enum class Kind : std::uint8_t {
    UnspecifiedDtype,
    NegativeDim,
    NegativeStride,
    StrideRankMismatch,
    ByteLengthMismatch,
    OutOfBounds,
    NumelMismatch,
    AmbiguousReshape,
    EmptyStack,
    StackMismatch,
    UnstackScalar,
    Overflow,
  };

  // Kinds without payload leave every number at 0.
  static TensorError unspecified_dtype() { return TensorError(Kind::UnspecifiedDtype); }
  static TensorError negative_dim(std::int64_t dim) { return with_value(Kind::NegativeDim, dim); }
  static TensorError negative_stride(std::int64_t stride) {
    return with_value(Kind::NegativeStride, stride);
  }
  static TensorError stride_rank_mismatch(std::uint64_t strides, std::uint64_t shape) {
    return with_pair(Kind::StrideRankMismatch, strides, shape);
  }
  static TensorError byte_length_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return with_pair(Kind::ByteLengthMismatch, expected, actual);
  }
  static TensorError out_of_bounds(std::uint64_t required, std::uint64_t byte_offset,
                                   std::uint64_t available) {
    // OutOfBounds is the only kind that sets third_.
    TensorError error = with_pair(Kind::OutOfBounds, required, byte_offset);
    error.third_ = available;
    return error;
  }
  static TensorError numel_mismatch(std::uint64_t from, std::uint64_t to) {
    return with_pair(Kind::NumelMismatch, from, to);
  }
  static TensorError ambiguous_reshape() { return TensorError(Kind::AmbiguousReshape); }
  static TensorError empty_stack() { return TensorError(Kind::EmptyStack); }
  static TensorError stack_mismatch(std::uint64_t index) {
    // second is fixed at 0, so two mismatches at the same index compare equal.
    return with_pair(Kind::StackMismatch, index, 0);
  }
  static TensorError unstack_scalar() { return TensorError(Kind::UnstackScalar); }
  static TensorError overflow() { return TensorError(Kind::Overflow); }

  Kind kind() const noexcept { return kind_; }
  // NegativeDim, NegativeStride: the offending number.
  std::int64_t value() const noexcept { return value_; }
  // StrideRankMismatch: strides, shape. ByteLengthMismatch: expected, actual.
  // OutOfBounds: required, byte_offset, available. NumelMismatch: from, to. StackMismatch: index.
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  std::uint64_t third() const noexcept { return third_; }

  std::string to_string() const;
  std::string to_debug_string() const;
  // Defaulted equality compares the kind and all four numbers. Errors of one kind and payload are
  // equal only because each factory leaves its unused fields at their 0 defaults.
  friend bool operator==(const TensorError&, const TensorError&) = default;

 private:
  // Private, so errors come only from the named factories, each of which keeps its kind's field
  // layout.
  explicit TensorError(Kind kind) : kind_(kind) {}
  static TensorError with_value(Kind kind, std::int64_t value) {
    TensorError error(kind);
    error.value_ = value;
    return error;
  }
  static TensorError with_pair(Kind kind, std::uint64_t first, std::uint64_t second) {
    TensorError error(kind);
    error.first_ = first;
    error.second_ = second;
    return error;
  }
  Kind kind_;
  // Signed because it carries a rejected negative dimension or stride; the counts and sizes in
  // first_ to third_ are unsigned.
  std::int64_t value_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::uint64_t third_ = 0;
};

}  // namespace tovrel
