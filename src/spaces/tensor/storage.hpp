// The immutable bytes behind tensors: `AlignedBytes` (filled by the library, first element
// byte on a 64-byte boundary) or adopted bytes taken over without a copy. A `Storage` is
// shared by an atomic reference count; cloning never copies bytes, and nothing writes into
// the bytes once the storage is built, so storages move and share freely between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tovrel {

class Storage;
class Tensor;

// An owned buffer of `len` element bytes that start `offset` (0..63) bytes into it, at an
// address that is a multiple of 64. Allocated once with room for len + 63 bytes; never grows.
// A freed buffer of 256 KiB or more may be kept (a few of them, 64 MiB at most in all) for
// the next allocation of the same size.
class AlignedBytes {
 public:
  static constexpr std::size_t kAlignment = 64;

  // Room for `len` element bytes, left for the caller to write before sharing the result
  // (they are not zeroed: the caller overwrites all of them).
  static AlignedBytes allocate(std::size_t len);

  static Storage copy_from_slice(std::span<const std::uint8_t> bytes);
  // The tensor's elements in C order; `byte_count` is its nbytes.
  static Storage copy_from_tensor(std::size_t byte_count, const Tensor& tensor);
  // Each tensor's C-order bytes, one after the other; `byte_count` is their sum.
  static Storage concat_tensors(std::size_t byte_count, std::span<const Tensor> tensors);

  std::span<const std::uint8_t> bytes() const noexcept { return {buf_.get() + offset_, len_}; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return {buf_.get() + offset_, len_}; }
  std::size_t offset() const noexcept { return offset_; }
  std::size_t len() const noexcept { return len_; }

 private:
  // Hands the buffer to the spare buffers, or back to the allocator when they take no more.
  struct Release {
    std::size_t capacity;
    void operator()(std::uint8_t* buffer) const noexcept;
  };

  AlignedBytes() = default;
  std::unique_ptr<std::uint8_t[], Release> buf_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

class Storage {
 public:
  enum class Variant : std::uint8_t { Aligned, Adopted };

  // An empty adopted storage (no bytes).
  Storage() = default;

  static Storage aligned(AlignedBytes bytes);
  // Takes the vector over as it is: no copy, no alignment guarantee.
  static Storage adopted(std::vector<std::uint8_t> bytes);
  // Foreign bytes (a numpy buffer, a DLPack tensor) kept alive by `owner` until the last
  // holder drops; no copy. The bytes must not change while any holder exists.
  static Storage adopted(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes);

  Variant variant() const noexcept { return variant_; }
  // The whole byte range; callers add a tensor's byte_offset themselves.
  std::span<const std::uint8_t> as_bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  // True when both refer to the same shared bytes.
  bool shares_with(const Storage& other) const noexcept {
    return owner_ == other.owner_ && data_ == other.data_;
  }
  long use_count() const noexcept { return owner_.use_count(); }

  // "Storage(Aligned(AlignedBytes { offset: 0, len: 6 }))" or "Storage(Adopted(len: 6))".
  std::string to_debug_string() const;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Variant variant_ = Variant::Adopted;
};

}  // namespace tovrel
