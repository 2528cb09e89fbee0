// Out-of-line body of make_tensor (header-only: the callback is a template).
#pragma once

#include <fmt/format.h>

namespace tovrel::adapters {

template <typename Fill>
std::expected<Tensor, std::string> make_tensor(DType dtype, std::vector<std::int64_t> shape,
                                               std::uint64_t byte_count, Fill&& fill) {
  if (byte_count > kMaxImageBytes) {
    return std::unexpected(fmt::format("a tensor of {} bytes exceeds the {} byte limit",
                                       byte_count, kMaxImageBytes));
  }
  AlignedBytes bytes = AlignedBytes::allocate(static_cast<std::size_t>(byte_count));
  fill(bytes.mutable_bytes());
  auto tensor = Tensor::from_parts(Storage::aligned(std::move(bytes)), dtype, std::move(shape),
                                   std::nullopt, 0);
  if (!tensor) return std::unexpected(tensor.error().to_string());
  return std::move(*tensor);
}

}  // namespace tovrel::adapters
