/*
 * Decodes a ValueTree against its SpaceSpec into Python objects. decode_at checks that the two
 * kinds agree, returns Discrete and Text values directly, recurses into Dict and Tuple through
 * decode_member, which bounds the depth, and hands Box, MultiBinary and MultiDiscrete leaves to a
 * LeafDecoder. TensorLeafDecoder builds tensor objects. NumpyLeafDecoder goes through
 * leaf_bytes_to_python, which builds numpy arrays when numpy_available allows and tensor objects
 * otherwise. Both leaf paths compare the element count with the space's count, and they add a
 * leading batch axis when the data holds a whole multiple of it.
 */
#include "python/values/value_decoder.hpp"

#include <fmt/format.h>

#include "base/checked.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/array_leaf_encoder.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/python_builders.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {
namespace {

std::nullptr_t kind_mismatch() { return raise(PyExc_TypeError, "space/value kind mismatch"); }

// The product of the space's dimensions (1 for rank 0), or ValueError "negative shape
// dimension: {}" / OverflowError. Empty with the exception set.
std::optional<std::uint64_t> shape_count(std::span<const std::int64_t> shape) {
  // All dimensions are checked for a negative value before any multiplication, so a shape such as
  // (2, -3) raises ValueError and not OverflowError.
  for (std::int64_t dim : shape) {
    if (dim < 0) {
      raise(PyExc_ValueError, fmt::format("negative shape dimension: {}", dim));
      return std::nullopt;
    }
  }
  // Rank 0 gives 1. A zero dimension gives 0: for example, (3, 0, 5) gives 0, and no later product
  // can then overflow.
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) {
    auto next = checked_mul(count, static_cast<std::uint64_t>(dim));
    if (!next) {
      raise(PyExc_OverflowError, "space element count overflows 64 bits");
      return std::nullopt;
    }
    count = *next;
  }
  return count;
}

// The elements of a MultiBinary or MultiDiscrete value in `dtype` (empty for another kind).
std::vector<std::uint8_t> integer_leaf_bytes(const ValueTree& value, DType dtype) {
  // value_or(0) makes other kinds produce an empty vector.
  const std::size_t count = integer_element_count(value).value_or(0);
  std::vector<std::uint8_t> bytes(count * dtype.item_size());
  // If the write fails, the bytes are cleared so that the caller sees no data instead of
  // zero-filled data.
  if (!write_integer_elements(value, dtype, bytes)) bytes.clear();
  return bytes;
}

// When `leading` is set, it is prepended as a batch axis: shape (2, 3) with leading 4 gives (4, 2,
// 3).
PyObject* shape_tuple(std::span<const std::int64_t> shape, std::optional<std::uint64_t> leading) {
  const std::size_t extra = leading ? 1 : 0;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size() + extra)));
  if (!tuple) return nullptr;
  if (leading) {
    PyObject* first = PyLong_FromUnsignedLongLong(*leading);
    // Returning here drops the tuple together with its unset slots.
    if (first == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), 0, first);
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* dim = PyLong_FromLongLong(shape[i]);
    if (dim == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i + extra), dim);
  }
  return tuple.release();
}

PyObject* leaf_with_numpy(std::span<const std::uint8_t> data, const SpaceSpec& space,
                          PyObject* owner, std::uint64_t space_count) {
  PyRef numpy = import_numpy();
  if (!numpy) return nullptr;
  // With an owner, frombuffer reads the owner's exported buffer and `data` goes unused. Otherwise
  // the bytes are copied into a bytes object that the array keeps alive, because the span may
  // point at a temporary vector.
  PyRef source = owner != nullptr ? PyRef::borrow(owner)
                                  : PyRef::steal(PyBytes_FromStringAndSize(
                                        reinterpret_cast<const char*>(data.data()),
                                        static_cast<Py_ssize_t>(data.size())));
  if (!source) return nullptr;
  PyRef frombuffer = PyRef::steal(PyObject_GetAttrString(numpy.get(), "frombuffer"));
  if (!frombuffer) return nullptr;
  const std::string name(leaf_dtype(space).name());
  // "(O)" packs the source as the single positional argument, and the dtype is passed by name.
  PyRef args = PyRef::steal(Py_BuildValue("(O)", source.get()));
  PyRef keywords = args ? PyRef::steal(Py_BuildValue("{s:s}", "dtype", name.c_str())) : PyRef();
  if (!keywords) return nullptr;
  PyRef array = PyRef::steal(PyObject_Call(frombuffer.get(), args.get(), keywords.get()));
  if (!array) return nullptr;
  const Py_ssize_t size = PyObject_Size(array.get());  // len of a 1-d array is its size
  if (size < 0) return nullptr;
  const auto count = static_cast<std::uint64_t>(size);
  if (space.shape.empty()) {
    // A rank-0 space with exactly one element gives a Python scalar through item(). Any other
    // count stays a 1-d array.
    if (count == 1) return PyObject_CallMethod(array.get(), "item", nullptr);
    return array.release();  // already one dimension of `count`
  }
  std::optional<std::uint64_t> leading;
  // If the count is a whole multiple, the batch size becomes the leading axis: space (2, 3) with
  // 24 elements gives (4, 2, 3). Otherwise the flat array is returned unchanged. The zero test
  // guards the division.
  if (count != space_count) {
    if (space_count == 0 || count % space_count != 0) return array.release();
    leading = count / space_count;
  }
  PyRef shape = PyRef::steal(shape_tuple(space.shape, leading));
  if (!shape) return nullptr;
  // call_method_one_arg passes the shape tuple as one argument instead of spreading it.
  return call_method_one_arg(array.get(), "reshape", shape.get());
}

PyObject* leaf_with_tensors(std::span<const std::uint8_t> data, const SpaceSpec& space,
                            std::uint64_t space_count) {
  const DType dtype = leaf_dtype(space);
  const std::string_view name = dtype.name();
  // Integer division drops a trailing partial item.
  const std::uint64_t count = data.size() / dtype.item_size();
  if (count == space_count) {
    if (!space.shape.empty()) return tensor_object_from_bytes(data, space.shape, name);
    // A rank-0 space decodes its single element to a Python bool, int or float.
    auto scalars = decode_scalars(data, dtype);
    if (!scalars || scalars->size() != 1) {
      return raise(PyExc_ValueError, "expected one decoded scalar");
    }
    return scalar_to_python(scalars->front(), dtype);
  }
  std::vector<std::int64_t> shape;
  // The shape is a batch axis plus the space shape, or else one flat axis: space (2,) with 7
  // elements gives shape (7).
  if (space_count != 0 && count % space_count == 0) {
    shape.push_back(static_cast<std::int64_t>(count / space_count));
    shape.insert(shape.end(), space.shape.begin(), space.shape.end());
  } else {
    shape.push_back(static_cast<std::int64_t>(count));
  }
  return tensor_object_from_bytes(data, shape, name);
}

PyObject* decode_at(const ValueTree& value, const SpaceSpec& space, const LeafDecoder& leaves,
                    int depth);

PyObject* decode_member(const ValueTree& value, const SpaceSpec& space, const LeafDecoder& leaves,
                        int depth) {
  // The depth is checked before recursing, and leave runs even when the member fails.
  if (!enter_nested_value(depth, " while decoding a nested space value")) return nullptr;
  PyObject* member = decode_at(value, space, leaves, depth + 1);
  leave_nested_value();
  return member;
}

PyObject* decode_dict(const DictValue& value, const DictKind& kind, const LeafDecoder& leaves,
                      int depth) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Only the shorter of keys and spaces is walked. Value entries that the kind does not name are
  // ignored, and the dict follows the order of kind.keys.
  const std::size_t pairs = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& key = kind.keys[i];
    auto found = value.entries.find(key);
    if (found == value.entries.end()) {
      return raise(PyExc_KeyError, fmt::format("missing Tovrel dict key '{}'", key));
    }
    PyRef member = PyRef::steal(decode_member(found->second, kind.spaces[i], leaves, depth));
    if (!member) return nullptr;
    PyRef name =
        PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
    // Keys are decoded as strict UTF-8, so invalid bytes raise here.
    if (!name || PyDict_SetItem(dict.get(), name.get(), member.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* decode_tuple(const TupleValue& value, const TupleKind& kind, const LeafDecoder& leaves,
                       int depth) {
  // Arity is checked before anything is allocated or decoded.
  if (value.items.size() != kind.spaces.size()) {
    return raise(PyExc_ValueError, fmt::format("tuple arity mismatch: expected {}, got {}",
                                               kind.spaces.size(), value.items.size()));
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(value.items.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    PyObject* member = decode_member(value.items[i], kind.spaces[i], leaves, depth);
    if (member == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), member);
  }
  return tuple.release();
}

PyObject* decode_at(const ValueTree& value, const SpaceSpec& space, const LeafDecoder& leaves,
                    int depth) {
  // The index of the space's kind variant must equal the numeric value of the ValueTree kind, so
  // the two orderings have to stay aligned. A space without a kind is a mismatch.
  if (!space.kind || space.kind->index() != static_cast<std::size_t>(value.kind())) {
    return kind_mismatch();
  }
  switch (value.kind()) {
    case ValueTree::Kind::Box:
    case ValueTree::Kind::MultiBinary:
    case ValueTree::Kind::MultiDiscrete:
      return leaves.decode_leaf(value, space);
    case ValueTree::Kind::Discrete:
      // get_if cannot return null here, because the kinds were matched above.
      return PyLong_FromLongLong(value.get_if<DiscreteValue>()->value);
    case ValueTree::Kind::Text: {
      const std::string& text = value.get_if<TextValue>()->text;
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    case ValueTree::Kind::Dict:
      return decode_dict(*value.get_if<DictValue>(), std::get<DictKind>(*space.kind), leaves, depth);
    case ValueTree::Kind::Tuple:
      return decode_tuple(*value.get_if<TupleValue>(), std::get<TupleKind>(*space.kind), leaves,
                          depth);
  }
  return kind_mismatch();
}

}  // namespace

PyObject* TensorLeafDecoder::decode_leaf(const ValueTree& value, const SpaceSpec& space) const {
  // A Box is wrapped as it is, with no shape check. For the other kinds, shape_count is called
  // only so that a negative or overflowing shape raises.
  if (const auto* box = value.get_if<BoxValue>()) return wrap_tensor(box->tensor);
  if (!shape_count(space.shape)) return nullptr;
  const DType dtype = leaf_dtype(space);
  if (value.get_if<MultiBinaryValue>() != nullptr || value.get_if<MultiDiscreteValue>() != nullptr) {
    return tensor_object_from_bytes(integer_leaf_bytes(value, dtype), space.shape, dtype.name());
  }
  return kind_mismatch();
}

PyObject* NumpyLeafDecoder::decode_leaf(const ValueTree& value, const SpaceSpec& space) const {
  if (const auto* box = value.get_if<BoxValue>()) {
    const Tensor& tensor = box->tensor;
    if (tensor.is_contiguous()) {
      // numpy views the tensor's own storage (read-only) instead of a copy of its bytes.
      PyRef owner = PyRef::steal(wrap_tensor(tensor));
      if (!owner) return nullptr;
      const ContiguousBytes bytes = tensor.contiguous_bytes();
      // The wrapper passed as owner keeps the tensor's storage alive for as long as the array
      // exists.
      return leaf_bytes_to_python(bytes.bytes(), space, native_, owner.get());
    }
    // With no owner, leaf_with_numpy copies these bytes into a bytes object, so `bytes` does not
    // need to outlive this call.
    const ContiguousBytes bytes = tensor.contiguous_bytes();
    return leaf_bytes_to_python(bytes.bytes(), space, native_);
  }
  if (value.get_if<MultiBinaryValue>() != nullptr || value.get_if<MultiDiscreteValue>() != nullptr) {
    return leaf_bytes_to_python(integer_leaf_bytes(value, leaf_dtype(space)), space, native_);
  }
  return kind_mismatch();
}

// A Discrete value counts as one element, and every other kind gives no count.
std::optional<std::size_t> integer_element_count(const ValueTree& value) noexcept {
  if (value.get_if<DiscreteValue>() != nullptr) return 1;
  if (const auto* bits = value.get_if<MultiBinaryValue>()) return bits->values.size();
  if (const auto* indices = value.get_if<MultiDiscreteValue>()) return indices->values.size();
  return std::nullopt;
}

bool write_integer_elements(const ValueTree& value, DType dtype, std::span<std::uint8_t> out) noexcept {
  const std::size_t item = dtype.item_size();
  const auto count = integer_element_count(value);
  // The call refuses a non-integer kind, a zero item size or a size mismatch, and writes nothing
  // in that case.
  if (!count || item == 0 || out.size() != *count * item) return false;
  std::uint8_t* at = out.data();
  if (const auto* discrete = value.get_if<DiscreteValue>()) {
    encode_scalar_to(Scalar::Int(discrete->value), dtype, at);
  } else if (const auto* bits = value.get_if<MultiBinaryValue>()) {
    // One-byte dtypes store 0 or 1 directly and skip encode_scalar_to.
    if (item == 1) {
      for (bool bit : bits->values) *at++ = bit ? 1 : 0;
    } else {
      for (bool bit : bits->values) {
        encode_scalar_to(Scalar::Int(bit ? 1 : 0), dtype, at);
        at += item;
      }
    }
  } else {
    // This branch can only be MultiDiscrete, because the count was present.
    for (std::int64_t index : value.get_if<MultiDiscreteValue>()->values) {
      encode_scalar_to(Scalar::Int(index), dtype, at);
      at += item;
    }
  }
  return true;
}

PyObject* decode_value_to_python(const ValueTree& value, const SpaceSpec& space,
                                 const LeafDecoder& leaves) {
  return decode_at(value, space, leaves, 0);
}

PyObject* leaf_bytes_to_python(std::span<const std::uint8_t> data, const SpaceSpec& space,
                               bool native, PyObject* owner) {
  // The shape is validated before numpy is considered, so a bad shape raises on both paths.
  auto space_count = shape_count(space.shape);
  if (!space_count) return nullptr;
  // With `native` set, numpy is never imported and the tensor path is used.
  const int numpy = numpy_available(native);
  if (numpy < 0) return nullptr;
  if (numpy > 0) return leaf_with_numpy(data, space, owner, *space_count);
  return leaf_with_tensors(data, space, *space_count);
}

}  // namespace tovrel::python
