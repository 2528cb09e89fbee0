/*
 * Turns Python objects into `ValueTree` values of one space and checks them against it.
 * `encode_at` picks a path by the space's kind index. Box, MultiBinary and MultiDiscrete leaves
 * become bytes through `encode_array_leaf`, and `leaf_value` builds the tree over aligned storage
 * from those bytes; a matching contiguous `Tensor` is shared for a Box instead. Dict and Tuple
 * recurse through `encode_member`, which bounds the nesting depth. Validation
 * (`encoder_violation`) walks those containers itself, checks Boxes with fixed-form bounds for NaN
 * only, and hands every other node to `check_value_at`, dropping its out-of-bounds Box element
 * errors.
 */
#include "python/values/value_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/checked.hpp"
#include "base/float_text.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/errors.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/array_leaf_encoder.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {
namespace {

// Raises the Python exception and converts to any empty `std::optional`, so every encoder can
// write `return fail(...)` whatever its value type.
std::nullopt_t fail(PyObject* type, std::string_view text) {
  raise(type, text);
  return std::nullopt;
}

// The byte count a dense tensor of `shape` and `dtype` needs, with the tensor's own
// refusals (in the order the tensor library checks them).
std::expected<std::uint64_t, TensorError> dense_byte_count(std::span<const std::int64_t> shape,
                                                           DType dtype) {
  // All dims are checked for negatives before any product is formed, so a negative dim is reported
  // even where an earlier product would already overflow. Example: shape {2, 3} of float32 gives 6
  // elements and 24 bytes; a zero dim gives 0 bytes.
  if (!dtype.is_specified()) return std::unexpected(TensorError::unspecified_dtype());
  for (std::int64_t dim : shape) {
    if (dim < 0) return std::unexpected(TensorError::negative_dim(dim));
  }
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) {
    auto next = checked_mul(count, static_cast<std::uint64_t>(dim));
    if (!next) return std::unexpected(TensorError::overflow());
    count = *next;
  }
  auto bytes = checked_mul(count, static_cast<std::uint64_t>(dtype.item_size()));
  if (!bytes) return std::unexpected(TensorError::overflow());
  return *bytes;
}

std::nullopt_t invalid_box(const TensorError& error) {
  return fail(PyExc_ValueError, "invalid box value: " + error.to_string());
}

// Folds any decoded scalar into an int64 for MultiDiscrete. Floats truncate toward zero (2.9 → 2,
// -2.9 → -2), NaN becomes 0 and out-of-range values saturate (1e19 → INT64_MAX); validation
// against the space judges the result afterwards.
std::int64_t scalar_to_index(Scalar scalar) {
  if (scalar.is_bool()) return scalar.as_bool() ? 1 : 0;
  if (scalar.is_int()) return scalar.as_int();  // a uint64 keeps its bit pattern
  const double number = scalar.as_float();
  if (std::isnan(number)) return 0;
  constexpr double two_to_63 = 9223372036854775808.0;
  if (number >= two_to_63) return std::numeric_limits<std::int64_t>::max();
  if (number < -two_to_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

std::optional<ValueTree> leaf_value(const Storage& storage, std::uint64_t offset,
                                    std::uint64_t length, const SpaceSpec& space) {
  // The window is used only by the MultiBinary and MultiDiscrete paths; a Box is built over
  // `storage` at `offset` directly, so the tensor shares the bytes instead of copying them.
  const auto bytes = storage.as_bytes().subspan(offset, length);
  switch (space.kind->index()) {
    case 0: {
      auto needed = dense_byte_count(space.shape, space.dtype);
      if (!needed) return invalid_box(needed.error());
      // The length must match the dense size exactly: a {2, 3} float32 space needs 24 bytes, so 20
      // bytes raise byte_length_mismatch(24, 20).
      if (*needed != length) return invalid_box(TensorError::byte_length_mismatch(*needed, length));
      auto tensor = Tensor::from_parts(storage, space.dtype, space.shape, std::nullopt, offset);
      if (!tensor) return invalid_box(tensor.error());
      return ValueTree::box(std::move(*tensor));
    }
    case 2: {
      // Every non-zero byte is a set bit; the count is left to validation.
      std::vector<bool> bits(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) bits[i] = bytes[i] != 0;
      return ValueTree::multi_binary(std::move(bits));
    }
    default: {
      auto scalars = decode_scalars(bytes, leaf_dtype(space));
      // A decoding failure raises ValueError with the scalar error's own text.
      if (!scalars) return fail(PyExc_ValueError, scalars.error().to_string());
      std::vector<std::int64_t> values;
      values.reserve(scalars->size());
      for (Scalar scalar : *scalars) values.push_back(scalar_to_index(scalar));
      return ValueTree::multi_discrete(std::move(values));
    }
  }
}

std::optional<ValueTree> encode_leaf(PyObject* value, const SpaceSpec& space, bool native) {
  // The bytes come back in the space's leaf dtype and are moved into aligned storage at offset 0,
  // where a Box tensor can view them in place.
  auto bytes = encode_array_leaf(value, space, native);
  if (!bytes) return std::nullopt;
  const std::uint64_t length = bytes->len();
  return leaf_value(Storage::aligned(std::move(*bytes)), 0, length, space);
}

std::optional<ValueTree> encode_box(PyObject* value, const SpaceSpec& space, bool native) {
  // A contiguous Tensor of the space's element type and count is shared, not copied: tensor
  // storage never changes once built.
  if (is_tensor(value)) {
    const Tensor& tensor = native_value<Tensor>(value);
    // Only dtype, contiguity and total byte count are compared, not shape: a contiguous float32
    // tensor of shape {6} can back a {2, 3} space, and the new tensor takes the space's shape over
    // the same storage and byte offset. If any condition or `from_parts` fails, the value goes
    // through the general leaf path.
    auto needed = dense_byte_count(space.shape, space.dtype);
    if (needed && tensor.dtype() == space.dtype && tensor.is_contiguous() &&
        tensor.nbytes() == *needed) {
      auto shared = Tensor::from_parts(tensor.storage(), space.dtype, space.shape, std::nullopt,
                                       tensor.byte_offset());
      if (shared) return ValueTree::box(std::move(*shared));
    }
  }
  return encode_leaf(value, space, native);
}

std::optional<ValueTree> encode_discrete(PyObject* value) {
  PyRef plain = python_to_plain(value);
  if (!plain) return std::nullopt;
  // Bools are matched first, so True is 1 and False is 0, before the int64 conversion is tried.
  if (PyBool_Check(plain.get())) return ValueTree::discrete(plain.get() == Py_True ? 1 : 0);
  std::int64_t integer = 0;
  if (from_python(plain.get(), integer)) return ValueTree::discrete(integer);
  // The failed int64 attempt's error is cleared here; when `clear_ordinary_error` refuses, that
  // error stays set and is returned.
  if (!clear_ordinary_error()) return std::nullopt;
  // An integer beyond 64 bits: named by its own digits, which the double below would round.
  if (PyRef index = PyRef::steal(PyNumber_Index(plain.get()))) {
    PyRef digits = PyRef::steal(PyObject_Str(index.get()));
    if (!digits) return std::nullopt;
    std::string text;
    if (!from_python(digits.get(), text)) return std::nullopt;
    return fail(PyExc_ValueError, ScalarError::out_of_range(std::move(text), DType::Int64).to_string());
  }
  if (!clear_ordinary_error()) return std::nullopt;
  const double number = PyFloat_AsDouble(plain.get());
  if (number == -1.0 && PyErr_Occurred()) return std::nullopt;
  // Integral floats pass (3.0 → 3); 3.5, inf and NaN raise ValueError.
  if (!std::isfinite(number) || number != std::trunc(number)) {
    return fail(PyExc_ValueError,
                "Discrete value must be an integer, got " + format_shortest(number));
  }
  // Outside 64 bits is refused, never saturated onto a value the space might contain.
  constexpr double two_to_63 = 9223372036854775808.0;
  // -2**63 itself is accepted; 2**63 and above are refused.
  if (number >= two_to_63 || number < -two_to_63) {
    return fail(PyExc_ValueError,
                ScalarError::out_of_range(format_shortest(number), DType::Int64).to_string());
  }
  return ValueTree::discrete(static_cast<std::int64_t>(number));
}

std::optional<ValueTree> encode_text(PyObject* value) {
  PyRef plain = python_to_plain(value);
  if (!plain) return std::nullopt;
  std::string text;
  if (!from_python(plain.get(), text)) return std::nullopt;
  return ValueTree::text(std::move(text));
}

std::optional<ValueTree> encode_dict(PyObject* value, const DictKind& kind, bool native, int depth);
std::optional<ValueTree> encode_tuple(PyObject* value, const TupleKind& kind, bool native, int depth);

std::optional<ValueTree> encode_at(PyObject* value, const SpaceSpec& space, bool native, int depth) {
  // A spec without a kind raises ValueError instead of dispatching.
  if (!space.kind) return fail(PyExc_ValueError, "space spec is missing");
  switch (space.kind->index()) {
    case 0: return encode_box(value, space, native);
    case 1: return encode_discrete(value);
    case 2:
    case 3: return encode_leaf(value, space, native);
    case 4: return encode_text(value);
    case 5: return encode_dict(value, std::get<DictKind>(*space.kind), native, depth);
    default: return encode_tuple(value, std::get<TupleKind>(*space.kind), native, depth);
  }
}

std::optional<ValueTree> encode_member(PyObject* value, const SpaceSpec& space, bool native,
                                       int depth) {
  // `leave_nested_value` runs after `encode_at` whether it succeeded or failed, so enter and leave
  // stay paired on both paths.
  if (!enter_nested_value(depth, " while encoding a nested space value")) return std::nullopt;
  auto member = encode_at(value, space, native, depth + 1);
  leave_nested_value();
  return member;
}

std::optional<ValueTree> encode_dict(PyObject* value, const DictKind& kind, bool native, int depth) {
  PyRef plain = python_to_plain(value);
  if (!plain) return std::nullopt;
  if (!PyDict_Check(plain.get())) return raise_not_instance(plain.get(), "dict"), std::nullopt;
  std::map<std::string, ValueTree, std::less<>> entries;
  // Only the first min(keys, spaces) pairs are walked. Extra keys in the Python dict are ignored;
  // a missing one raises KeyError.
  const std::size_t pairs = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& key = kind.keys[i];
    PyRef name = PyRef::steal(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogatepass"));
    if (!name) return std::nullopt;
    PyRef item = PyRef::borrow(PyDict_GetItemWithError(plain.get(), name.get()));
    if (!item) {
      // A null item without a pending error means the key is absent; with one, the lookup itself
      // raised (for example an unhashable or failing `__eq__`).
      if (PyErr_Occurred()) return std::nullopt;
      return fail(PyExc_KeyError, fmt::format("missing dict key '{}'", key));
    }
    auto member = encode_member(item.get(), kind.spaces[i], native, depth);
    if (!member) return std::nullopt;
    // If the space lists a key twice, the later member replaces the earlier entry.
    entries.insert_or_assign(key, std::move(*member));
  }
  return ValueTree::dict(std::move(entries));
}

std::optional<ValueTree> encode_tuple(PyObject* value, const TupleKind& kind, bool native,
                                      int depth) {
  PyRef items;
  // Tuples and lists are taken as given, without `python_to_plain`; any other type is a TypeError.
  if (PyTuple_Check(value)) {
    items = PyRef::borrow(value);
  } else if (PyList_Check(value)) {
    items = PyRef::steal(PyList_AsTuple(value));  // a member's conversion may change the list
    if (!items) return std::nullopt;
  } else {
    return fail(PyExc_TypeError, "Tuple space values must be a tuple or list");
  }
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
  // Arity must match exactly: a two-member space given three items raises "expected 2 items, got
  // 3".
  if (count != kind.spaces.size()) {
    return fail(PyExc_ValueError,
                fmt::format("Tuple space expected {} items, got {}", kind.spaces.size(), count));
  }
  std::vector<ValueTree> members;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto member = encode_member(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                                kind.spaces[i], native, depth);
    if (!member) return std::nullopt;
    members.push_back(std::move(*member));
  }
  return ValueTree::tuple(std::move(members));
}

template <typename T>
std::optional<std::uint64_t> first_nan(std::span<const std::uint8_t> bytes) {
  // Trailing bytes short of a whole element are ignored. `memcpy` reads each element regardless of
  // the buffer's alignment.
  const std::size_t count = bytes.size() / sizeof(T);
  for (std::size_t i = 0; i < count; ++i) {
    T element;
    std::memcpy(&element, bytes.data() + i * sizeof(T), sizeof(T));
    // NaN is the only value unequal to itself.
    if (element != element) return i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_nan_half(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint16_t bits;
    std::memcpy(&bits, bytes.data() + i, 2);
    // A half is NaN when its five exponent bits are all set and its mantissa is non-zero: 0x7e00
    // is NaN, 0x7c00 is infinity.
    if ((bits & 0x7c00u) == 0x7c00u && (bits & 0x03ffu) != 0) return i / 2;
  }
  return std::nullopt;
}

// The problem of a Box value that the encoder built (the space's shape and dtype) under
// bounds whose form needs no per-element data: only a NaN element. Nothing when the full
// check is needed for this node, an empty error when it is fine.
std::optional<std::optional<ValidationError>> quick_box_check(const SpaceSpec& space,
                                                              const ValueTree& value,
                                                              const std::string& label) {
  // The result has three states: an outer nullopt means "run the full check", an empty inner
  // optional means "valid", and a filled one holds the NaN error.
  const auto* kind = space.kind ? std::get_if<BoxKind>(&*space.kind) : nullptr;
  const auto* box = value.get_if<BoxValue>();
  if (kind == nullptr || box == nullptr || !kind->bounds) return std::nullopt;
  const Tensor& tensor = box->tensor;
  if (tensor.dtype() != space.dtype || !std::ranges::equal(tensor.shape(), space.shape)) {
    return std::nullopt;
  }
  const BoxBounds& bounds = *kind->bounds;
  const std::size_t item = space.dtype.item_size();
  const auto* typed = std::get_if<TypedUniformBounds>(&bounds);
  // Fixed-form bounds are unbounded, uniform, or typed-uniform whose low and high are exactly one
  // element each; any other form needs per-element data and falls back to the full check.
  const bool fixed_form = std::holds_alternative<UnboundedBounds>(bounds) ||
                          std::holds_alternative<UniformBounds>(bounds) ||
                          (typed != nullptr && item != 0 && typed->low.size() == item &&
                           typed->high.size() == item);
  if (!fixed_form) return std::nullopt;
  // Integer dtypes cannot hold NaN, so they pass at once.
  if (!space.dtype.is_float()) return std::optional<ValidationError>();
  const ContiguousBytes contiguous = tensor.contiguous_bytes();
  std::optional<std::uint64_t> nan;
  switch (space.dtype) {
    case DType::Float16: nan = first_nan_half(contiguous.bytes()); break;
    case DType::Float32: nan = first_nan<float>(contiguous.bytes()); break;
    // Every float dtype other than float16 and float32 is read as double.
    default: nan = first_nan<double>(contiguous.bytes()); break;
  }
  if (!nan) return std::optional<ValidationError>();
  // The element index is counted in elements, not bytes: a float32 NaN at bytes 8–11 reports
  // element 2.
  return std::optional<ValidationError>(
      ValidationError::from_message(label, fmt::format("Box value at element {} is NaN", *nan)));
}

// The first problem of an encoded value other than a Box element outside its bounds, members
// in space order. Containers the encoder built from the space itself are walked here, so a
// Box inside a Dict or Tuple also gets the quick check; anything else goes to the library's
// check. (The library grades Text length and charset problems as out of bounds too; they are
// violations here.)
std::optional<ValidationError> encoder_violation(const SpaceSpec& space, const ValueTree& value,
                                                 const std::string& label) {
  // The quick check comes first; only when it cannot decide are containers walked or the library
  // consulted.
  if (auto quick = quick_box_check(space, value, label)) return std::move(*quick);
  const auto* dict_kind = space.kind ? std::get_if<DictKind>(&*space.kind) : nullptr;
  const auto* dict_value = value.get_if<DictValue>();
  // A dict is walked here only when key and space counts match, the entry count equals the key
  // count and every key is present; any other shape goes to `check_value_at` below.
  if (dict_kind != nullptr && dict_value != nullptr &&
      dict_kind->keys.size() == dict_kind->spaces.size() &&
      dict_value->entries.size() == dict_kind->keys.size()) {
    bool walked = true;
    for (std::size_t i = 0; walked && i < dict_kind->keys.size(); ++i) {
      walked = dict_value->entries.contains(dict_kind->keys[i]);
    }
    if (walked) {
      for (std::size_t i = 0; i < dict_kind->keys.size(); ++i) {
        const std::string& key = dict_kind->keys[i];
        auto problem = encoder_violation(dict_kind->spaces[i], dict_value->entries.find(key)->second,
                                         label + "." + key);
        if (problem) return problem;
      }
      return std::nullopt;
    }
  }
  const auto* tuple_kind = space.kind ? std::get_if<TupleKind>(&*space.kind) : nullptr;
  const auto* tuple_value = value.get_if<TupleValue>();
  // Tuple members are labelled by position, for example "$[0]".
  if (tuple_kind != nullptr && tuple_value != nullptr &&
      tuple_value->items.size() == tuple_kind->spaces.size()) {
    for (std::size_t i = 0; i < tuple_kind->spaces.size(); ++i) {
      auto problem = encoder_violation(tuple_kind->spaces[i], tuple_value->items[i],
                                       label + "[" + std::to_string(i) + "]");
      if (problem) return problem;
    }
    return std::nullopt;
  }
  ValueCheck check = check_value_at(space, value, label);
  if (check.kind == ValueCheck::Kind::Valid) return std::nullopt;
  // Out-of-bounds Box element errors are recognised by their message prefix and dropped; every
  // other out-of-bounds error, such as Text length, is returned.
  if (check.kind == ValueCheck::Kind::OutOfBounds &&
      check.error->message.starts_with("Box value at element ")) {
    return std::nullopt;
  }
  return std::move(check.error);
}

}  // namespace

PyRef python_to_plain(PyObject* value) {
  // The first method present wins: a named tuple yields its dict, a numpy array a nested list, a
  // numpy scalar a Python scalar. A negative status means the probe or call raised.
  for (const char* method : {"_asdict", "tolist", "item"}) {
    PyRef result;
    const int status = call_method_if_present(value, method, result);
    if (status < 0) return {};
    if (status > 0) return result;
  }
  return PyRef::borrow(value);
}

std::optional<ValueTree> leaf_value_from_storage(const Storage& storage, std::uint64_t offset,
                                                 std::uint64_t length, const SpaceSpec& space) {
  return leaf_value(storage, offset, length, space);
}

bool check_encoded_value(const SpaceSpec& space, const ValueTree& value) {
  // Paths in error messages start at "$", the value's root.
  auto problem = encoder_violation(space, value, "$");
  if (!problem) return true;
  raise(PyExc_ValueError, problem->to_string());
  return false;
}

std::optional<ValueTree> encode_python_value_raw(PyObject* value, const SpaceSpec& space,
                                                 bool native) {
  // Skips validation; callers check the whole value once through `check_encoded_value`.
  return encode_at(value, space, native, 0);
}

std::optional<ValueTree> encode_python_value(PyObject* value, const SpaceSpec& space, bool native) {
  auto tree = encode_at(value, space, native, 0);
  // Encoding failure and validation failure both return empty with the Python exception already
  // set.
  if (!tree || !check_encoded_value(space, *tree)) return std::nullopt;
  return tree;
}

}  // namespace tovrel::python
