/*
 * Builds SharedBytes that own their storage, either adopted or copied, and compares any two by
 * content.
 */
#include "grpc/wire/shared_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace tovrel::wire {

SharedBytes SharedBytes::adopt(ByteVector bytes) {
  // The view is taken from the shared vector after the move, so it points into storage the owner
  // keeps alive.
  auto owner = std::make_shared<const ByteVector>(std::move(bytes));
  std::span<const std::uint8_t> view(*owner);
  return SharedBytes(std::move(owner), view);
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return adopt(ByteVector(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  // A zero size skips memcmp, because an empty view may hold a null pointer.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace tovrel::wire
