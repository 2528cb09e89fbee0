/*
 * Computes value_byte_size by visiting the alternative held by a ValueTree's variant and recursing
 * into dict entries and tuple items, with every sum going through a saturating add. Example: a
 * dict holding a 3-integer MultiDiscrete and the 5-byte text "hello" gives 24 + 5 = 29.
 */
#include "python/server/value_byte_size.hpp"

#include <limits>

namespace tovrel::python {

namespace {

// Returns the maximum instead of wrapping: with a = max - 1 and b = 2, b exceeds max - a = 1, so
// the result is max rather than 0.
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t value_byte_size(const ValueTree& value) noexcept {
  struct Size {
    std::uint64_t operator()(const BoxValue& box) const noexcept { return box.tensor.nbytes(); }
    std::uint64_t operator()(const DiscreteValue&) const noexcept { return sizeof(std::int64_t); }
    std::uint64_t operator()(const MultiBinaryValue& bits) const noexcept { return bits.values.size(); }
    std::uint64_t operator()(const MultiDiscreteValue& values) const noexcept {
      return add(0, values.values.size() * sizeof(std::int64_t));
    }
    std::uint64_t operator()(const TextValue& text) const noexcept { return text.text.size(); }
    std::uint64_t operator()(const DictValue& dict) const noexcept {
      std::uint64_t total = 0;
      for (const auto& [key, child] : dict.entries) total = add(total, value_byte_size(child));
      return total;
    }
    std::uint64_t operator()(const TupleValue& tuple) const noexcept { return value_byte_size(tuple.items); }
  };
  return std::visit(Size{}, value.value);
}

std::uint64_t value_byte_size(std::span<const ValueTree> values) noexcept {
  std::uint64_t total = 0;
  for (const ValueTree& value : values) total = add(total, value_byte_size(value));
  return total;
}

}  // namespace tovrel::python
