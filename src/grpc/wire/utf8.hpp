// Strict UTF-8 validation for received text: no overlong forms, no surrogates, nothing
// above U+10FFFF. Linear time with an eight-byte ASCII fast path; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrel::wire {

[[nodiscard]] bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace tovrel::wire
