// Immutable bytes shared by reference count: a view plus the owner that keeps it alive.
// Copies are cheap (one atomic increment) and safe to read from any thread at once; the
// bytes never change after construction, so no reader needs a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::wire {

// Owned, growable bytes of a message (bounds, masks, frames): copied on decode.
using ByteVector = std::vector<std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() noexcept = default;

  // A view of `bytes`, which `owner` keeps alive (for example the buffer a message arrived in).
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) noexcept
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}

  // Takes over a vector without copying its bytes.
  static SharedBytes adopt(ByteVector bytes);
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
  static SharedBytes copy_of(std::string_view bytes);

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return data_ + size_; }
  [[nodiscard]] std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  [[nodiscard]] const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  // A view of part of these bytes that shares their owner. Precondition:
  // offset + length <= size().
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const noexcept {
    return SharedBytes(owner_, span().subspan(offset, length));
  }

  // Equality compares contents, so messages holding shared bytes compare by value.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tovrel::wire
