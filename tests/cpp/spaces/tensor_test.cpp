/*
 * Exercises the Tensor type: what each constructor accepts and refuses, the contiguity rule,
 * aligned and reused storage, copying a strided view to C order, reshape, stack, unstack and the
 * debug text. Three helpers build ramp bytes, turn a construction result into "ok" or its error
 * text, and copy a tensor's C-order bytes into an owned vector. Most error cases pin both the
 * TensorError value and its rendered message. Several tests share one Storage among views, so
 * offsets and ownership are checked along with the bytes.
 */
#include "spaces/tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <numeric>

namespace tovrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Shape = std::vector<std::int64_t>;

// Fills n bytes with 0, 1, 2, … wrapping at 256, so for n ≤ 256 each byte's value equals its
// position and offsets can be read straight off copied data.
Bytes iota_bytes(std::size_t n) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Lets a test compare a whole outcome as one string: "ok" on success, otherwise the error's
// rendered message.
std::string error_text(const std::expected<Tensor, TensorError>& result) {
  return result.has_value() ? "ok" : result.error().to_string();
}

// The ContiguousBytes holder is kept in a named local so the span from bytes() is read while the
// holder is still alive; the result is an independent copy.
Bytes contiguous(const Tensor& t) {
  const ContiguousBytes held = t.contiguous_bytes();
  return Bytes(held.bytes().begin(), held.bytes().end());
}

// The error each case reports shows which check runs first when several inputs are bad.
TEST(TensorConstruction, ChecksInOrder) {
  EXPECT_TRUE(Tensor::from_copy(iota_bytes(6), {2, 3}, DType::Uint8).has_value());
  auto short_data = Tensor::from_copy(iota_bytes(5), {2, 3}, DType::Uint8);
  EXPECT_EQ(short_data.error(), TensorError::byte_length_mismatch(6, 5));
  EXPECT_EQ(error_text(short_data), "data is 5 bytes but shape and dtype require exactly 6");
  // Six bytes would fit a six-element uint8 shape, so the negative dimension is the fault
  // reported.
  EXPECT_EQ(Tensor::from_copy(iota_bytes(6), {2, -3}, DType::Uint8).error(),
            TensorError::negative_dim(-3));
  // Five bytes, shape {-1} and no dtype: the dtype error wins, so dtype is checked before the
  // shape and the byte length.
  EXPECT_EQ(error_text(Tensor::from_copy(iota_bytes(5), {-1}, DType::Unspecified)),
            "tensor dtype must be specified");

  // The two shapes differ only in where the zero sits. Multiplying left to right, big*big = 2^64
  // overflows before the zero is reached, while a leading 0 keeps every partial product at 0 and
  // the tensor is accepted.
  const std::int64_t big = std::int64_t{1} << 32;
  EXPECT_EQ(Tensor::from_copy({}, {big, big, 0}, DType::Uint8).error().kind(),
            TensorError::Kind::Overflow);
  auto empty = Tensor::from_copy({}, {0, big, big}, DType::Uint8);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->numel(), 0u);
  EXPECT_EQ(empty->contiguous_bytes().size(), 0u);
  // Both shapes hold zero elements, so the reshape is allowed.
  EXPECT_TRUE(empty->reshape(Shape{0}).has_value());
  // numel fits, but numel x item size does not.
  EXPECT_EQ(Tensor::from_copy({}, {std::int64_t{1} << 62}, DType::Float64).error().kind(),
            TensorError::Kind::Overflow);

  // A rank-0 shape holds one element, so Float32 needs exactly 4 bytes: 0 bytes is refused for {},
  // but accepted for shape {0}.
  auto scalar = Tensor::from_copy(iota_bytes(4), {}, DType::Float32);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->numel(), 1u);
  EXPECT_EQ(scalar->nbytes(), 4u);
  EXPECT_FALSE(Tensor::from_copy(iota_bytes(0), {}, DType::Float32).has_value());
  auto zero = Tensor::from_copy({}, {0}, DType::Float32);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->nbytes(), 0u);
}

// from_parts takes storage, dtype, shape, optional element strides and a byte offset, and checks
// the view's extent against the storage size.
TEST(TensorConstruction, FromPartsBoundsAndStrides) {
  const Storage eight = AlignedBytes::copy_from_slice(iota_bytes(8));
  // A zero-element view may start exactly at the end of storage (offset 8 of 8) but not past it
  // (offset 10).
  auto past = Tensor::from_parts(eight, DType::Uint8, {0}, std::nullopt, 10);
  EXPECT_EQ(past.error(), TensorError::out_of_bounds(0, 10, 8));
  EXPECT_EQ(error_text(past), "view requires 0 bytes at byte offset 10 but storage holds 8");
  EXPECT_TRUE(Tensor::from_parts(eight, DType::Uint8, {0}, std::nullopt, 8).has_value());

  // Stride count must equal shape rank.
  auto rank = Tensor::from_parts(eight, DType::Uint8, {2}, Shape{1, 1}, 0);
  EXPECT_EQ(error_text(rank), "strides rank 2 does not match shape rank 1");
  EXPECT_EQ(Tensor::from_parts(eight, DType::Uint8, {2}, Shape{-1}, 0).error(),
            TensorError::negative_stride(-1));
  // Strided extent: (1 + (2-1)*3 + (2-1)*1) * 2 = 10 bytes > 8.
  EXPECT_EQ(Tensor::from_parts(eight, DType::Int16, {2, 2}, Shape{3, 1}, 0).error(),
            TensorError::out_of_bounds(10, 0, 8));
  // With strides {2, 1} the extent is (1 + (2-1)*2 + (2-1)*1) * 2 = 8 bytes, which just fits the
  // storage.
  EXPECT_TRUE(Tensor::from_parts(eight, DType::Int16, {2, 2}, Shape{2, 1}, 0).has_value());
  // Stride products that overflow are refused, not wrapped.
  EXPECT_EQ(Tensor::from_parts(eight, DType::Int16, {3}, Shape{INT64_MAX}, 0).error().kind(),
            TensorError::Kind::Overflow);
  // A zero-stride (broadcast) view whose nbytes would not fit 64 bits is refused.
  EXPECT_EQ(Tensor::from_parts(eight, DType::Float64, {std::int64_t{1} << 62}, Shape{0}, 0)
                .error()
                .kind(),
            TensorError::Kind::Overflow);
}

// Builds views with explicit strides and compares is_contiguous against a hand-written
// expectation.
TEST(TensorLayout, Contiguity) {
  const Storage storage = AlignedBytes::copy_from_slice(iota_bytes(64));
  struct Case {
    Shape shape;
    Shape strides;
    bool contiguous;
  };
  // The middle dim of size 1 in the first case passes despite stride 7. The zero-size cases show
  // the result still depends on the strides: {0, 3} needs an inner stride of 1, while {3, 0}
  // passes with {5, 5}.
  const Case cases[] = {
      {{2, 1, 3}, {3, 7, 1}, true},
      {{2, 3}, {1, 2}, false},
      {{0, 3}, {5, 5}, false},
      {{0, 3}, {5, 1}, true},
      {{3, 0}, {5, 5}, true},
      {{2, 3}, {3, 1}, true},
      {{1}, {9}, true},
  };
  // Every case is uint8 at offset 0 and reaches at most a few bytes, so each view fits the 64-byte
  // storage and from_parts must succeed.
  for (const auto& c : cases) {
    auto t = Tensor::from_parts(storage, DType::Uint8, c.shape, c.strides, 0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->is_contiguous(), c.contiguous) << t->to_debug_string();
  }
  // Element strides in C order: {2, 3, 4} gives {3*4, 4, 1} = {12, 4, 1}; a rank-0 shape has no
  // strides.
  EXPECT_EQ(contiguous_strides(Shape{2, 3, 4}), (Shape{12, 4, 1}));
  EXPECT_TRUE(contiguous_strides(Shape{}).empty());
}

// Sizes at and around 64 bytes, including 0, each allocated eight times so the alignment holds
// across repeated allocations.
TEST(TensorLayout, AlignedStorageStartsOnSixtyFourBytes) {
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1000u}) {
    for (int repeat = 0; repeat < 8; ++repeat) {
      const Storage storage = AlignedBytes::copy_from_slice(iota_bytes(n));
      EXPECT_EQ(storage.variant(), Storage::Variant::Aligned);
      EXPECT_EQ(storage.size(), n);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage.as_bytes().data()) % 64, 0u) << n;
    }
  }
}

// A large buffer freed by one step is handed to the next of the same size, so a big
// observation does not fault fresh pages in every step; a buffer still held is never handed
// out, and what the new storage holds is only its own bytes.
TEST(TensorLayout, FreedLargeBuffersServeTheNextOfTheirSize) {
  // 3 MiB, the size of a large observation frame.
  constexpr std::size_t kFrame = std::size_t{3} << 20;
  Bytes first(kFrame, 1), second(kFrame, 2), third(kFrame, 3);
  // Only the address is kept; the storage is destroyed at the end of the block, and the pointer is
  // only compared, never read.
  const std::uint8_t* freed = nullptr;
  {
    const Storage step = AlignedBytes::copy_from_slice(first);
    freed = step.as_bytes().data();
  }
  const Storage next = AlignedBytes::copy_from_slice(second);
  // The next allocation of the same size receives the freed buffer.
  EXPECT_EQ(next.as_bytes().data(), freed);
  const Storage held_beside = AlignedBytes::copy_from_slice(third);
  // While next is still held, another allocation of the same size must get a different buffer.
  EXPECT_NE(held_beside.as_bytes().data(), next.as_bytes().data());
  // A reused buffer holds the new copy, not bytes left over from first.
  EXPECT_TRUE(std::equal(next.as_bytes().begin(), next.as_bytes().end(), second.begin()));
  EXPECT_TRUE(std::equal(held_beside.as_bytes().begin(), held_beside.as_bytes().end(), third.begin()));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next.as_bytes().data()) % 64, 0u);
}

// from_bytes takes the vector by move; the storage keeps that same buffer, and contiguous_bytes
// borrows it rather than copying.
TEST(TensorLayout, AdoptedStorageIsNotCopied) {
  Bytes bytes = iota_bytes(12);
  const std::uint8_t* address = bytes.data();
  auto t = Tensor::from_bytes(std::move(bytes), {3}, DType::Float32);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->storage().variant(), Storage::Variant::Adopted);
  EXPECT_EQ(t->storage().as_bytes().data(), address);
  EXPECT_TRUE(contiguous(*t) == iota_bytes(12));
  EXPECT_TRUE(t->contiguous_bytes().is_borrowed());
}

// Foreign bytes (a numpy buffer) stay alive while any tensor or view holds them, and are
// released with the last holder.
TEST(TensorLayout, ForeignOwnerLivesWithTheLastHolder) {
  // watch observes the buffer's lifetime without keeping it alive.
  auto owner = std::make_shared<Bytes>(iota_bytes(16));
  std::weak_ptr<Bytes> watch = owner;
  std::vector<Tensor> rows;
  {
    const Storage storage = Storage::adopted(owner, std::span<const std::uint8_t>(*owner));
    // From here on the storage is the only owner of the buffer.
    owner.reset();
    auto matrix = Tensor::from_parts(storage, DType::Uint8, {4, 4}, std::nullopt, 0);
    ASSERT_TRUE(matrix.has_value());
    // Each row view keeps the storage; storage and matrix are destroyed at the end of the block,
    // leaving the rows as the only holders.
    rows = *matrix->unstack();
  }
  ASSERT_FALSE(watch.expired());
  // Row 3 of a 4x4 ramp holds bytes 12 to 15.
  EXPECT_EQ(contiguous(rows[3]), (Bytes{12, 13, 14, 15}));
  rows.clear();
  // Dropping the last rows frees the buffer.
  EXPECT_TRUE(watch.expired());
}

// A strided view copied to C order must match an element-by-element reference walk.
TEST(TensorCopy, StridedMatchesReferenceWalk) {
  // Pseudo-random bytes from a linear congruential step, taking the top byte of each state, so a
  // wrong element or offset shows up as a wrong byte.
  Bytes noise(80000);
  std::uint32_t state = 12345;
  for (auto& byte : noise) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const Storage storage = AlignedBytes::copy_from_slice(noise);
  struct Case {
    Shape shape;
    Shape strides;
    std::uint64_t offset;
    DType dtype;
  };
  // Each case is a strided view over the same noise storage, with varied offsets and item sizes.
  const Case cases[] = {
      {{2, 3}, {1, 2}, 0, DType::Uint8},           // transpose
      {{3, 4}, {8, 2}, 4, DType::Int16},           // inner step 2
      {{2, 2, 3}, {12, 3, 1}, 2, DType::Float32},  // rows with a gap: memcpy rows
      {{4, 1, 3}, {3, 50, 1}, 0, DType::Float64},  // size-1 dim with odd stride: contiguous
      {{2, 3, 2}, {0, 2, 1}, 0, DType::Uint8},     // broadcast outer
      {{5}, {0}, 7, DType::Uint32},                // one element repeated
      {{2, 2}, {1, 4}, 1, DType::Bool},
      // Transposes large enough to be copied in tiles, with ragged edges.
      {{37, 45}, {1, 37}, 3, DType::Uint8},
      {{45, 37}, {1, 45}, 0, DType::Float32},
      {{2, 40, 33}, {40 * 33, 1, 40}, 8, DType::Float64},
      {{33, 5, 40}, {1, 33 * 40, 33}, 0, DType::Int16},
      {{3, 64, 64}, {1, 3, 192}, 0, DType::Float32},
  };
  for (const auto& c : cases) {
    auto t = Tensor::from_parts(storage, c.dtype, c.shape, c.strides, c.offset);
    ASSERT_TRUE(t.has_value()) << error_text(t);
    const std::size_t item = c.dtype.item_size();
    Bytes expected;
    // index is a C-order odometer; each element's bytes come from offset + item * Σ
    // index[d]*strides[d]. For the transpose case, element (1, 0) reads byte 0 + 1*1*1 = 1.
    std::vector<std::int64_t> index(c.shape.size(), 0);
    for (std::uint64_t e = 0; e < t->numel(); ++e) {
      std::uint64_t at = c.offset;
      for (std::size_t d = 0; d < index.size(); ++d) at += item * index[d] * c.strides[d];
      expected.insert(expected.end(), storage.as_bytes().begin() + at,
                      storage.as_bytes().begin() + at + item);
      // Advances the last dim first and carries into earlier dims as each one wraps, which is C
      // order.
      for (std::size_t d = index.size(); d-- > 0;) {
        if (++index[d] < c.shape[d]) break;
        index[d] = 0;
      }
    }
    // The sentinel 0xAA shows that copy_contiguous appends after existing content; only the bytes
    // after it are compared.
    Bytes appended = {0xAA};
    t->copy_contiguous(appended);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), expected) << t->to_debug_string();
    EXPECT_EQ(contiguous(*t), expected);
    // contiguous_bytes borrows exactly when the view is contiguous; otherwise it holds a copy.
    EXPECT_EQ(t->contiguous_bytes().is_borrowed(), t->is_contiguous());
  }
}

TEST(TensorReshape, ResolvesAndRefuses) {
  auto t = *Tensor::from_copy(iota_bytes(6), {6}, DType::Uint8);
  // -1 is resolved from the element count: 6 / 3 = 2.
  auto two_by_three = t.reshape(Shape{-1, 3});
  ASSERT_TRUE(two_by_three.has_value());
  EXPECT_EQ(Shape(two_by_three->shape().begin(), two_by_three->shape().end()), (Shape{2, 3}));
  // 4 does not divide 6, so the -1 cannot be resolved.
  EXPECT_EQ(t.reshape(Shape{-1, 4}).error(), TensorError::numel_mismatch(6, 4));
  EXPECT_EQ(error_text(t.reshape(Shape{-1, -1})), "reshape shape may contain at most one -1");
  // A negative value other than -1 is a negative dimension, even when it appears alongside a -1.
  EXPECT_EQ(t.reshape(Shape{-2, 3}).error(), TensorError::negative_dim(-2));
  EXPECT_EQ(t.reshape(Shape{-1, -2}).error(), TensorError::negative_dim(-2));
  // No -1 here, so the counts are compared directly: 4*2 = 8 ≠ 6.
  EXPECT_EQ(error_text(t.reshape(Shape{4, 2})), "cannot reshape 6 elements into 8");
  EXPECT_EQ(t.reshape(Shape{3, -3}).error(), TensorError::negative_dim(-3));

  auto empty = *Tensor::from_copy({}, {0, 3}, DType::Uint8);
  // With a zero dimension the -1 cannot be resolved (0 / 0), and this is reported as a count
  // mismatch of 0 against 0.
  EXPECT_EQ(empty.reshape(Shape{-1, 0}).error(), TensorError::numel_mismatch(0, 0));
  auto one = *Tensor::from_copy(iota_bytes(1), {1, 1}, DType::Uint8);
  // {1, 1} and {} both hold one element, so a rank-0 result is allowed.
  auto scalar = one.reshape(Shape{});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->rank(), 0u);
}

// A contiguous view is reshaped in place on the same storage and offset; a strided one is copied
// into fresh aligned storage at offset 0.
TEST(TensorReshape, SharesContiguousAndCopiesStrided) {
  const Storage storage = AlignedBytes::copy_from_slice(iota_bytes(32));
  auto view = *Tensor::from_parts(storage, DType::Uint8, {2, 3}, std::nullopt, 5);
  auto shared = *view.reshape(Shape{3, 2});
  EXPECT_TRUE(shared.storage().shares_with(storage));
  EXPECT_EQ(shared.byte_offset(), 5u);

  auto transposed = *Tensor::from_parts(storage, DType::Uint8, {3, 2}, Shape{1, 3}, 5);
  auto copied = *transposed.reshape(Shape{6});
  EXPECT_FALSE(copied.storage().shares_with(storage));
  EXPECT_EQ(copied.storage().variant(), Storage::Variant::Aligned);
  EXPECT_EQ(copied.byte_offset(), 0u);
  // Element (i, j) reads ramp byte 5 + i*1 + j*3, so the rows are (5, 8), (6, 9), (7, 10).
  EXPECT_EQ(contiguous(copied), (Bytes{5, 8, 6, 9, 7, 10}));
}

TEST(TensorStack, StacksAndUnstacks) {
  EXPECT_EQ(error_text(Tensor::stack({})), "stack requires at least one tensor");
  const Tensor a = *Tensor::from_copy(Bytes{1, 2}, {2}, DType::Uint8);
  const Tensor b = *Tensor::from_copy(Bytes{3, 4}, {2}, DType::Uint8);
  const Tensor c3 = *Tensor::from_copy(Bytes{5, 6, 7}, {3}, DType::Uint8);
  const Tensor wrong_dtype = *Tensor::from_copy(Bytes{5, 6}, {2}, DType::Int8);
  // The error carries the index of the first tensor that differs: c3, at index 2, has three
  // elements.
  EXPECT_EQ(Tensor::stack(std::vector{a, b, c3}).error(), TensorError::stack_mismatch(2));
  EXPECT_EQ(error_text(Tensor::stack(std::vector{a, wrong_dtype})),
            "stack requires uniform dtype and shape; tensor 1 differs");
  // A strided member contributes its C-order elements.
  const Tensor strided = *Tensor::from_parts(AlignedBytes::copy_from_slice(Bytes{9, 0, 8}),
                                             DType::Uint8, {2}, Shape{2}, 0);
  // Stride 2 over {9, 0, 8} reads 9 and 8, skipping the 0.
  auto stacked = Tensor::stack(std::vector{a, b, strided});
  ASSERT_TRUE(stacked.has_value());
  EXPECT_EQ(Shape(stacked->shape().begin(), stacked->shape().end()), (Shape{3, 2}));
  EXPECT_EQ(contiguous(*stacked), (Bytes{1, 2, 3, 4, 9, 8}));

  const Tensor scalar = *Tensor::from_copy(Bytes{1}, {}, DType::Uint8);
  EXPECT_EQ(scalar.unstack().error().to_string(), "cannot unstack a 0-dimensional tensor");

  const Storage storage = AlignedBytes::copy_from_slice(iota_bytes(40));
  // Each Float32 row is 2*4 = 8 bytes, so row i starts at byte 8 + 8*i and shares the storage.
  const Tensor matrix = *Tensor::from_parts(storage, DType::Float32, {3, 2}, std::nullopt, 8);
  auto views = matrix.unstack();
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*views)[i].byte_offset(), 8 + 8 * i);
    EXPECT_TRUE((*views)[i].storage().shares_with(storage));
    EXPECT_EQ((*views)[i].rank(), 1u);
  }
  // Unstacking along dim 0 takes row 1 with stride 2, which reads ramp bytes 1 + 2*j = 1, 3, 5.
  const Tensor transposed = *Tensor::from_parts(storage, DType::Uint8, {2, 3}, Shape{1, 2}, 0);
  auto columns = *transposed.unstack();
  EXPECT_EQ(contiguous(columns[1]), (Bytes{1, 3, 5}));
  // A leading zero dimension yields no views.
  EXPECT_TRUE(Tensor::from_copy({}, {0, 5}, DType::Uint8)->unstack()->empty());
  // Each of the three views has shape {0, 2^40, 2^40}; its leading zero keeps the size product at
  // 0, so neither construction nor unstack overflows.
  auto empty_rows =
      Tensor::from_copy({}, {3, 0, std::int64_t{1} << 40, std::int64_t{1} << 40}, DType::Uint8);
  ASSERT_TRUE(empty_rows.has_value());
  auto empty_views = empty_rows->unstack();
  ASSERT_TRUE(empty_views.has_value());
  EXPECT_EQ(empty_views->size(), 3u);
}

// The text starts with the storage variant and names every field; a contiguous tensor made by
// from_copy shows strides as None.
TEST(TensorDebug, NamesFields) {
  const Tensor t = *Tensor::from_copy(Bytes{1, 2}, {2}, DType::Uint8);
  const std::string text = t.to_debug_string();
  EXPECT_EQ(text.find("Tensor { storage: Storage(Aligned(AlignedBytes {"), 0u) << text;
  EXPECT_NE(text.find("dtype: Uint8, shape: [2], strides: None, byte_offset: 0 }"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tovrel
