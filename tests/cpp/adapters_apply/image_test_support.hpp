// Small image fixtures for the adapter tests: uint8 HWC tensors from bytes or a seed.
#pragma once

#include <cstdint>
#include <vector>

#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters::testing {

inline Tensor u8_image(std::vector<std::uint8_t> bytes, std::int64_t h, std::int64_t w, std::int64_t c) {
  // Dereferences the from_bytes result, so bytes.size() must equal h*w*c.
  return *Tensor::from_bytes(std::move(bytes), {h, w, c}, DType::Uint8);
}

// Deterministic fixture bytes: a 32-bit state seeded from seed steps with wraparound arithmetic,
// and each byte is its top 8 bits. The same seed always gives the same image.
inline Tensor random_image(std::int64_t h, std::int64_t w, std::int64_t c, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(h * w * c));
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return u8_image(std::move(bytes), h, w, c);
}

// Copies the tensor's elements in contiguous order into a fresh byte vector.
inline std::vector<std::uint8_t> bytes_of(const Tensor& tensor) {
  std::vector<std::uint8_t> out;
  tensor.copy_contiguous(out);
  return out;
}

}  // namespace tovrel::adapters::testing
