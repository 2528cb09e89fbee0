// Checked arithmetic for sizes that come from outside (the wire, a document, Python).
// Every product of a shape, byte length or stride goes through these; none can wrap.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace tovrel {

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The sum or product held at the type's largest value instead of wrapping, for totals where
// "more than can be counted" is an answer the caller can act on. Used by the frame-history
// budget (adapters/apply/frame_history.cpp), the env server's stage-time sums and reply sizes
// (grpc/env/server/env_endpoint.hpp, reply_checks.cpp, core/env/detail/stage_timing_split.hpp)
// and the sign-in poll interval (cli/login_command.cpp).
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  return checked_add(a, b).value_or(std::numeric_limits<T>::max());
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
  return checked_mul(a, b).value_or(std::numeric_limits<T>::max());
}

// Product of all dimensions; nullopt when it overflows. The empty product is 1.
template <typename T>
[[nodiscard]] constexpr std::optional<T> checked_product(std::span<const T> dims) noexcept {
  T out = 1;
  for (T d : dims) {
    if (__builtin_mul_overflow(out, d, &out)) return std::nullopt;
  }
  return out;
}

}  // namespace tovrel
