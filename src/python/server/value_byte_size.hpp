// `value_byte_size`: the approximate payload size of a space value in bytes (tensor bytes,
// 8 per integer, 1 per binary flag, text bytes, children summed), for profiling counts; not
// the encoded wire size. Saturates instead of wrapping. Any thread; walks the value once.
#pragma once

#include <cstdint>
#include <span>

#include "spaces/value_tree.hpp"

namespace tovrel::python {

std::uint64_t value_byte_size(const ValueTree& value) noexcept;
std::uint64_t value_byte_size(std::span<const ValueTree> values) noexcept;

}  // namespace tovrel::python
