// Values for the leaf codec tests: deterministic lane values of any space, tensors from
// literal elements, and a deep comparison of value trees (tensors by dtype, shape and
// C-order bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/spaces.hpp"

namespace leaves_test {

using namespace tovrel;

// The value of a result that a test relies on; a failure ends the test with its text.
template <typename T, typename E>
T must(std::expected<T, E> result) {
  // The throw escapes the test body, and GoogleTest records the test as failed with this text;
  // otherwise the value is moved out of the result.
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

// Copies the elements' host-order bytes into a tensor of the given shape and dtype; a failed build
// is recorded as a test failure.
template <typename T>
Tensor tensor_of(std::vector<std::int64_t> shape, const std::vector<T>& elements, DType dtype) {
  std::vector<std::uint8_t> bytes(elements.size() * sizeof(T));
  // memcpy is skipped for no elements, so it never receives the data pointer of an empty vector.
  if (!bytes.empty()) std::memcpy(bytes.data(), elements.data(), bytes.size());
  auto tensor = Tensor::from_copy(bytes, std::move(shape), dtype);
  EXPECT_TRUE(tensor.has_value());
  return std::move(*tensor);
}

// Collects the tensor's elements in contiguous order, so two tensors with equal values compare
// equal byte for byte.
inline std::vector<std::uint8_t> tensor_bytes(const Tensor& tensor) {
  std::vector<std::uint8_t> out;
  tensor.copy_contiguous(out);
  return out;
}

// Walks both trees together and reports the first difference with its path: "$" at the root,
// ".key" for a Dict entry, "[i]" for a Tuple item. Kinds are compared first, so each branch's
// get_if on b finds the same alternative as on a.
inline testing::AssertionResult same_value(const ValueTree& a, const ValueTree& b, const std::string& at = "$") {
  if (a.kind() != b.kind()) return testing::AssertionFailure() << at << ": kinds differ";
  if (const auto* x = a.get_if<BoxValue>()) {
    const Tensor& t = x->tensor;
    const Tensor& u = b.get_if<BoxValue>()->tensor;
    if (t.dtype() != u.dtype()) return testing::AssertionFailure() << at << ": dtypes differ";
    // The four-iterator std::equal also fails when the ranks differ.
    if (!std::equal(t.shape().begin(), t.shape().end(), u.shape().begin(), u.shape().end())) {
      return testing::AssertionFailure() << at << ": shapes differ";
    }
    if (tensor_bytes(t) != tensor_bytes(u)) return testing::AssertionFailure() << at << ": elements differ";
  } else if (const auto* x = a.get_if<DiscreteValue>()) {
    if (x->value != b.get_if<DiscreteValue>()->value) return testing::AssertionFailure() << at << ": integers differ";
  } else if (const auto* x = a.get_if<MultiBinaryValue>()) {
    if (x->values != b.get_if<MultiBinaryValue>()->values) return testing::AssertionFailure() << at << ": bits differ";
  } else if (const auto* x = a.get_if<MultiDiscreteValue>()) {
    if (x->values != b.get_if<MultiDiscreteValue>()->values) return testing::AssertionFailure() << at << ": integers differ";
  } else if (const auto* x = a.get_if<TextValue>()) {
    if (x->text != b.get_if<TextValue>()->text) return testing::AssertionFailure() << at << ": texts differ";
  } else if (const auto* x = a.get_if<DictValue>()) {
    const auto& y = b.get_if<DictValue>()->entries;
    // Equal counts plus every key of a found in b means both hold the same key set.
    if (x->entries.size() != y.size()) return testing::AssertionFailure() << at << ": key counts differ";
    for (const auto& [key, value] : x->entries) {
      const auto found = y.find(key);
      if (found == y.end()) return testing::AssertionFailure() << at << ": missing " << key;
      if (auto same = same_value(value, found->second, at + "." + key); !same) return same;
    }
  } else {
    // Every kind not matched above reaches this Tuple branch.
    const auto& items = a.get_if<TupleValue>()->items;
    const auto& others = b.get_if<TupleValue>()->items;
    if (items.size() != others.size()) return testing::AssertionFailure() << at << ": lengths differ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto same = same_value(items[i], others[i], at + "[" + std::to_string(i) + "]"); !same) return same;
    }
  }
  return testing::AssertionSuccess();
}

// A value of `spec` that differs from lane to lane (texts vary in length, empty included).
inline ValueTree lane_value(const SpaceSpec& spec, std::size_t lane) {
  // Product of the shape's dimensions; an empty shape gives 1.
  const auto numel = [&] {
    std::size_t n = 1;
    for (std::int64_t d : spec.shape) n *= static_cast<std::size_t>(d);
    return n;
  };
  // Each branch builds the value for the kind alternative at that index; any index above 5 is
  // treated as a Tuple.
  switch (spec.kind->index()) {
    case 0: {
      std::vector<std::uint8_t> bytes(numel() * spec.dtype.item_size());
      // Byte i of lane j is (31j + 7i) mod 256; for example, lane 1, byte 2 gives 45.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(lane * 31 + i * 7);
      if (spec.dtype.is_float()) {
        // Keep floats finite: clear the top exponent bit of every element.
        const std::size_t item = spec.dtype.item_size();
        // On a little-endian host the last byte of each element holds the sign and the top
        // exponent bit. Masking with 0x3F clears both, so the exponent is never all ones and
        // values are non-negative.
        for (std::size_t i = item - 1; i < bytes.size(); i += item) bytes[i] &= 0x3F;
      }
      return ValueTree::box(*Tensor::from_copy(bytes, spec.shape, spec.dtype));
    }
    case 1: {
      const auto& d = std::get<DiscreteKind>(*spec.kind);
      // start + lane mod n keeps the value in range; for example, n = 3, start 0 and lane 4 give
      // 1.
      return ValueTree::discrete(d.start + static_cast<std::int64_t>(lane % static_cast<std::size_t>(d.n)));
    }
    case 2: {
      std::vector<bool> bits(numel());
      // A bit is set when (lane + i) is a multiple of 3, so neighbouring lanes differ.
      for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = ((lane + i) % 3) == 0;
      return ValueTree::multi_binary(std::move(bits));
    }
    case 3: {
      const auto& nvec = std::get<MultiDiscreteKind>(*spec.kind).nvec;
      std::vector<std::int64_t> values(nvec.size());
      // Entry i is (lane + i) mod nvec[i]; for example, nvec 1000, lane 2 and i = 5 give 7.
      for (std::size_t i = 0; i < nvec.size(); ++i) values[i] = static_cast<std::int64_t>((lane + i) % static_cast<std::size_t>(nvec[i]));
      return ValueTree::multi_discrete(std::move(values));
    }
    case 4: {
      std::string text;
      // lane mod 5 characters alternating a one-byte and a two-byte sequence: lane 0 is empty,
      // lane 3 has three characters in 4 bytes, and lane 5 is empty again.
      for (std::size_t i = 0; i < lane % 5; ++i) text += (i % 2 == 0) ? "a" : "\xC3\xA9";
      return ValueTree::text(std::move(text));
    }
    case 5: {
      const auto& d = std::get<DictKind>(*spec.kind);
      DictValue value;
      // Keys and spaces are paired by index, and every child uses the same lane number.
      for (std::size_t i = 0; i < d.keys.size(); ++i) value.entries.emplace(d.keys[i], lane_value(d.spaces[i], lane));
      return ValueTree(std::move(value));
    }
    default: {
      std::vector<ValueTree> items;
      // Items follow the spec's child order, each built for the same lane.
      for (const SpaceSpec& child : std::get<TupleKind>(*spec.kind).spaces) items.push_back(lane_value(child, lane));
      return ValueTree::tuple(std::move(items));
    }
  }
}

// Builds lanes 0 to lanes - 1, so results are the same on every run.
inline std::vector<ValueTree> lane_values(const SpaceSpec& spec, std::size_t lanes) {
  std::vector<ValueTree> values;
  for (std::size_t j = 0; j < lanes; ++j) values.push_back(lane_value(spec, j));
  return values;
}

}  // namespace leaves_test
