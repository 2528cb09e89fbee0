/*
 * Turns one Python value into a contiguous byte array of a space's element type, by one of three
 * roads chosen in encode_array_leaf. A Tensor is copied after its dtype and element count are
 * checked against the space. When numpy is available, a buffer is converted directly, or else the
 * value goes through numpy.asarray and then either native conversion of the array's buffer or
 * numpy's own checks, cast and tobytes. Otherwise a buffer is converted directly, or the value is
 * flattened into leaves that are stored one element at a time. Failures return empty with a Python
 * exception set.
 */
#include "python/values/array_leaf_encoder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/checked.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/errors.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/buffer_elements.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/python_protocols.hpp"
#include "spaces/float16.hpp"

namespace tovrel::python {
namespace {

// Room for `count` elements of `dtype`, refused with OverflowError when the byte size overflows 64
// bits or exceeds PY_SSIZE_T_MAX, so later Python sizes stay representable.
std::optional<AlignedBytes> allocate_elements(std::uint64_t count, DType dtype) {
  auto size = checked_mul(count, static_cast<std::uint64_t>(dtype.item_size()));
  if (!size || *size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "array value is too large");
    return std::nullopt;
  }
  return AlignedBytes::allocate(static_cast<std::size_t>(*size));
}

// Lets error paths return straight from functions that return std::optional.
std::nullopt_t fail(PyObject* type, std::string_view text) {
  raise(type, text);
  return std::nullopt;
}

// ---- Road 1: a Tensor ----------------------------------------------------------------------

std::optional<AlignedBytes> encode_tensor(const Tensor& tensor, const SpaceSpec& space,
                                          DType target) {
  // Tensors are never cast: the dtype must already equal the target, so an int32 tensor for a
  // float32 space fails here.
  if (tensor.dtype() != target) {
    return fail(PyExc_ValueError, fmt::format("tensor dtype {} does not match space dtype {}",
                                              dtype_name(tensor.dtype().code()), target.name()));
  }
  // All dimensions are checked for sign before any multiplication, so a negative dimension is
  // reported as such rather than as an overflow after the cast to unsigned.
  std::uint64_t space_count = 1;
  for (std::int64_t dim : space.shape) {
    if (dim < 0) return fail(PyExc_ValueError, fmt::format("negative shape dimension: {}", dim));
  }
  for (std::int64_t dim : space.shape) {
    auto next = checked_mul(space_count, static_cast<std::uint64_t>(dim));
    if (!next) return fail(PyExc_OverflowError, "space element count overflows 64 bits");
    space_count = *next;
  }
  // The tensor may hold a batch of space-shaped elements. For space shape [2, 3], space_count is
  // 6: a 12-element tensor passes as two elements, and a 10-element tensor fails.
  const std::uint64_t count = tensor.numel();
  // An empty space accepts only an empty tensor; with space_count 0 the modulo below would divide
  // by zero, so both checks test space_count first.
  if (space_count == 0 && count != 0) {
    return fail(PyExc_ValueError,
                fmt::format("tensor has {} elements but the space is empty", count));
  }
  if (space_count != 0 && count % space_count != 0) {
    return fail(PyExc_ValueError,
                fmt::format("tensor element count {} is not a multiple of the space element count {}",
                            count, space_count));
  }
  auto out = allocate_elements(count, target);
  if (!out) return std::nullopt;
  // The copy is always laid out contiguously, whatever the tensor's own layout.
  tensor.copy_contiguous_to(out->mutable_bytes());
  return out;
}

// ---- Buffers -----------------------------------------------------------------------------

// 1 with `out` filled, 0 when `value` offers no usable buffer, -1 with an exception set.
int encode_buffer(PyObject* value, DType target, ElementRoad road, std::optional<AlignedBytes>& out) {
  // bytes and str are single leaves of the sequence roads, never arrays of bytes.
  if (PyBytes_Check(value) || PyUnicode_Check(value)) return 0;
  // acquire returns 0 when the value exposes no buffer, which lets the callers fall back to their
  // other road.
  BufferExport source;
  const int status = source.acquire(value);
  if (status <= 0) return status;
  out = allocate_elements(source.elements().count, target);
  if (!out) return -1;
  auto converted = convert_buffer_elements(source.elements(), target, road, out->mutable_bytes());
  if (!converted) {
    // The half-filled output is dropped, so on failure `out` is left empty.
    out.reset();
    converted.error().raise();
    return -1;
  }
  return 1;
}

// ---- Road 2: numpy -----------------------------------------------------------------------

// numpy.asarray(value), or of value.cpu() when the first call fails and the object has cpu().
PyRef as_numpy_array(PyObject* numpy, PyObject* value) {
  PyRef asarray;
  // A status of 0 means the attribute is absent without an exception, so one is set here to keep
  // the "null means exception" rule.
  if (lookup_attribute(numpy, "asarray", asarray) <= 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "numpy has no asarray");
    return {};
  }
  PyRef array = PyRef::steal(PyObject_CallOneArg(asarray.get(), value));
  if (array) return array;
  // Only Exception subclasses trigger the cpu() fallback; other BaseException subclasses, such as
  // KeyboardInterrupt, propagate at once.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
  PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
  // The asarray error is held while cpu is looked up. It is restored if the object has no cpu, and
  // discarded if it has one or if the lookup itself raised, in which case the lookup's error
  // stands.
  PyErr_Fetch(&type, &error, &traceback);
  PyRef cpu;
  const int status = lookup_attribute(value, "cpu", cpu);
  if (status == 0) {
    PyErr_Restore(type, error, traceback);
    return {};
  }
  Py_XDECREF(type);
  Py_XDECREF(error);
  Py_XDECREF(traceback);
  if (status < 0) return {};
  PyRef moved = PyRef::steal(PyObject_CallNoArgs(cpu.get()));
  if (!moved) return {};
  return PyRef::steal(PyObject_CallOneArg(asarray.get(), moved.get()));
}

// Truth of `numpy.all(expression)`; -1 with an exception set.
int numpy_all(PyObject* numpy, PyObject* expression) {
  PyRef all = PyRef::steal(call_method_one_arg(numpy, "all", expression));
  if (!all) return -1;
  return PyObject_IsTrue(all.get());
}

// The integrality and range checks with numpy calls, for arrays whose elements native code
// does not read (object, complex, long double arrays and the like).
bool check_with_numpy_calls(PyObject* numpy, PyObject* array, DType target) {
  // Copied to a std::string because it is passed as a C string to numpy.iinfo.
  const std::string name(target.name());
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(array, "dtype"));
  if (!dtype) return false;
  PyRef kind = PyRef::steal(PyObject_GetAttrString(dtype.get(), "kind"));
  if (!kind) return false;
  if (!PyUnicode_Check(kind.get())) {
    PyErr_Format(PyExc_TypeError, "numpy dtype kind must be str, not '%.200s'",
                 Py_TYPE(kind.get())->tp_name);
    return false;
  }
  // Only integer targets need checks; a kind code that is not one character is let through
  // unchecked, as is any float target.
  if (!target.is_integer() || PyUnicode_GetLength(kind.get()) != 1) return true;
  const Py_UCS4 letter = PyUnicode_ReadChar(kind.get(), 0);
  // Float arrays must hold whole, finite values: 2.0 passes, while 2.5, inf and nan fail. A
  // passing float array then falls through to the range check below.
  if (letter == 'f') {
    PyRef rounded = PyRef::steal(call_method_one_arg(numpy, "rint", array));
    if (!rounded) return false;
    PyRef equal = PyRef::steal(PyObject_RichCompare(array, rounded.get(), Py_EQ));
    if (!equal) return false;
    PyRef finite = PyRef::steal(call_method_one_arg(numpy, "isfinite", array));
    if (!finite) return false;
    PyRef both = PyRef::steal(PyNumber_And(equal.get(), finite.get()));
    if (!both) return false;
    const int truth = numpy_all(numpy, both.get());
    if (truth < 0) return false;
    if (truth == 0) {
      raise(PyExc_ValueError,
            fmt::format("float value supplied for integer dtype {} is not integral", name));
      return false;
    }
  } else if (letter != 'b' && letter != 'i' && letter != 'u') {
    return true;
  }
  PyRef info = PyRef::steal(PyObject_CallMethod(numpy, "iinfo", "s", name.c_str()));
  if (!info) return false;
  PyRef low = PyRef::steal(PyObject_GetAttrString(info.get(), "min"));
  PyRef high = low ? PyRef::steal(PyObject_GetAttrString(info.get(), "max")) : PyRef();
  if (!high) return false;
  PyRef one = PyRef::steal(PyLong_FromLong(1));
  // The range is tested as low <= x < max + 1. For int8 that admits -128 through 127 and rejects
  // 128.
  PyRef end = one ? PyRef::steal(PyNumber_Add(high.get(), one.get())) : PyRef();
  if (!end) return false;
  PyRef above = PyRef::steal(PyObject_RichCompare(array, low.get(), Py_GE));
  PyRef below = above ? PyRef::steal(PyObject_RichCompare(array, end.get(), Py_LT)) : PyRef();
  PyRef both = below ? PyRef::steal(PyNumber_And(above.get(), below.get())) : PyRef();
  if (!both) return false;
  const int truth = numpy_all(numpy, both.get());
  if (truth < 0) return false;
  if (truth == 0) {
    raise(PyExc_ValueError, fmt::format("value supplied for integer dtype {} is not representable "
                                        "in its range",
                                        name));
    return false;
  }
  return true;
}

// Called after the caller's own buffer attempt failed. The value is first turned into an array,
// whose buffer may be readable even when the original value had none.
std::optional<AlignedBytes> encode_with_numpy(PyObject* value, DType target) {
  PyRef numpy = import_numpy();
  if (!numpy) return std::nullopt;
  PyRef array = as_numpy_array(numpy.get(), value);
  if (!array) return std::nullopt;
  std::optional<AlignedBytes> out;
  const int status = encode_buffer(array.get(), target, ElementRoad::Numpy, out);
  // Status 0 means the array's elements cannot be read natively, so numpy does the checking and
  // the cast below.
  if (status != 0) return status > 0 ? std::move(out) : std::nullopt;

  if (!check_with_numpy_calls(numpy.get(), array.get(), target)) return std::nullopt;
  const std::string name(target.name());
  // numpy.asarray(array, name) casts to the target dtype after the checks above passed; tobytes
  // then gives the elements in C order.
  PyRef cast = PyRef::steal(PyObject_CallMethod(numpy.get(), "asarray", "Os", array.get(), name.c_str()));
  if (!cast) return std::nullopt;
  PyRef bytes = PyRef::steal(PyObject_CallMethod(cast.get(), "tobytes", nullptr));
  if (!bytes) return std::nullopt;
  if (!PyBytes_Check(bytes.get())) {
    return fail(PyExc_TypeError, "numpy tobytes() did not return bytes");
  }
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()));
  // The bytes are copied into an aligned buffer because the bytes object is released on return.
  AlignedBytes copied = AlignedBytes::allocate(size);
  if (size != 0) std::memcpy(copied.mutable_bytes().data(), PyBytes_AS_STRING(bytes.get()), size);
  return copied;
}

// ---- Road 3: plain Python ----------------------------------------------------------------

bool flatten_into(PyObject* value, std::vector<PyRef>& leaves, int depth);

bool flatten_items(PyObject* value, std::vector<PyRef>& leaves, int depth) {
  if (PyList_Check(value)) {
    // An item's own conversion may shrink the list: stop at the shorter of the two lengths.
    const Py_ssize_t initial = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(value); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(value, i));
      if (!flatten_into(item.get(), leaves, depth + 1)) return false;
    }
    return true;
  }
  if (PyTuple_Check(value)) {
    // A tuple cannot change size, so its length is read on every pass without a bound.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
      if (!flatten_into(PyTuple_GET_ITEM(value, i), leaves, depth + 1)) return false;
    }
    return true;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) {
    // A value that cannot be iterated becomes a single leaf, but only when clear_ordinary_error
    // clears the failure; otherwise the error propagates.
    if (!clear_ordinary_error()) return false;
    leaves.push_back(PyRef::borrow(value));
    return true;
  }
  // PyIter_Next returns null both at the end and on error, so PyErr_Occurred tells the two apart
  // after the loop.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!flatten_into(item.get(), leaves, depth + 1)) return false;
  }
  return !PyErr_Occurred();
}

bool flatten_into(PyObject* value, std::vector<PyRef>& leaves, int depth) {
  if (PyDict_Check(value)) {
    raise(PyExc_TypeError, "array-like values cannot be dicts");
    return false;
  }
  // Strings and bytes are iterable but are always kept whole as leaves, so "ab" is one leaf rather
  // than two.
  if (PyUnicode_Check(value) || PyBytes_Check(value)) {
    leaves.push_back(PyRef::borrow(value));
    return true;
  }
  // Bounds recursion depth for deeply nested or self-containing values. Every path after this
  // point reaches leave_nested_value, so the enter and leave calls stay paired.
  if (!enter_nested_value(depth, " while flattening an array-like value")) return false;
  bool ok = true;
  PyRef listed;
  // tolist() is tried before iteration, so numpy arrays and similar objects are flattened through
  // their nested list form.
  const int status = call_method_if_present(value, "tolist", listed);
  if (status < 0) {
    ok = false;
  } else if (status > 0) {
    // tolist() of a scalar gives a scalar, which is one leaf and must not be probed again.
    if (PyList_Check(listed.get()) || PyTuple_Check(listed.get())) {
      ok = flatten_into(listed.get(), leaves, depth + 1);
    } else if (PyDict_Check(listed.get())) {
      raise(PyExc_TypeError, "array-like values cannot be dicts");
      ok = false;
    } else {
      ok = flatten_into(listed.get(), leaves, depth + 1);
    }
  } else if (PyList_Check(value) || PyTuple_Check(value)) {
    ok = flatten_items(value, leaves, depth);
  } else {
    PyRef iter_attribute;
    // The presence of __iter__ decides between iterating the value and taking it as one leaf. This
    // differs from flatten_items' fallback, which also stores a leaf when iteration fails.
    const int has_iter = lookup_attribute(value, "__iter__", iter_attribute);
    if (has_iter < 0) {
      ok = false;
    } else if (has_iter > 0) {
      ok = flatten_items(value, leaves, depth);
    } else {
      leaves.push_back(PyRef::borrow(value));
    }
  }
  leave_nested_value();
  return ok;
}

// The interpreter's integer conversion, range-checked against the element type.
template <typename D>
bool store_integer_leaf(PyObject* leaf, DType target, std::uint8_t* out) {
  // PyNumber_Index accepts ints, bools and __index__ objects but rejects floats with TypeError, so
  // 2.0 is not stored into an integer dtype.
  PyRef index = PyRef::steal(PyNumber_Index(leaf));
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  D converted{};
  bool in_range = false;
  // With no overflow the value fits in long long, and std::in_range checks it against D. For
  // example, 300 for uint8 is out of range, and -1 for uint32 is too.
  if (overflow == 0) {
    in_range = std::in_range<D>(value);
    converted = static_cast<D>(value);
  } else if (overflow > 0 && std::is_same_v<D, std::uint64_t>) {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(index.get());
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
    } else {
      in_range = true;
      converted = static_cast<D>(wide);
    }
  }
  if (!in_range) {
    PyRef text = PyRef::steal(PyObject_Str(index.get()));
    // Used when str() of the integer fails, for instance under the interpreter's digit limit for
    // int-to-str conversion.
    std::string digits = "(an integer of more digits than can be shown)";
    if (text) {
      const char* utf8 = PyUnicode_AsUTF8(text.get());
      if (utf8 != nullptr) digits = utf8;
    }
    if (!clear_ordinary_error()) return false;
    raise(PyExc_OverflowError, ScalarError::out_of_range(digits, target).to_string());
    return false;
  }
  std::memcpy(out, &converted, sizeof(D));
  return true;
}

bool store_leaf(PyObject* leaf, DType target, std::uint8_t* out) {
  switch (target) {
    case DType::Bool: {
      if (PyBool_Check(leaf)) {
        *out = leaf == Py_True ? 1 : 0;
        return true;
      }
      std::int64_t integer = 0;
      // Integer leaves other than bools count as true when nonzero. Values that are not integers
      // fall through to float truth, where NaN counts as true.
      if (from_python(leaf, integer)) {
        *out = integer != 0 ? 1 : 0;
        return true;
      }
      if (!clear_ordinary_error()) return false;
      const double number = PyFloat_AsDouble(leaf);
      if (number == -1.0 && PyErr_Occurred()) return false;
      *out = (number != 0.0 || std::isnan(number)) ? 1 : 0;
      return true;
    }
    case DType::Uint8: return store_integer_leaf<std::uint8_t>(leaf, target, out);
    case DType::Uint16: return store_integer_leaf<std::uint16_t>(leaf, target, out);
    case DType::Uint32: return store_integer_leaf<std::uint32_t>(leaf, target, out);
    case DType::Uint64: return store_integer_leaf<std::uint64_t>(leaf, target, out);
    case DType::Int8: return store_integer_leaf<std::int8_t>(leaf, target, out);
    case DType::Int16: return store_integer_leaf<std::int16_t>(leaf, target, out);
    case DType::Int32: return store_integer_leaf<std::int32_t>(leaf, target, out);
    case DType::Int64: return store_integer_leaf<std::int64_t>(leaf, target, out);
    default: break;
  }
  // Every target not handled above is written as a float, with the float32 layout as the default.
  const double number = PyFloat_AsDouble(leaf);
  if (number == -1.0 && PyErr_Occurred()) return false;
  if (target == DType::Float16) {
    const std::uint16_t bits = float16_bits_from_double(number);
    std::memcpy(out, &bits, 2);
  } else if (target == DType::Float64) {
    std::memcpy(out, &number, 8);
  } else {
    const float single = static_cast<float>(number);
    std::memcpy(out, &single, 4);
  }
  return true;
}

std::optional<AlignedBytes> encode_plain(PyObject* value, DType target) {
  std::optional<AlignedBytes> out;
  const int status = encode_buffer(value, target, ElementRoad::Plain, out);
  // A buffer is converted element by element under the Plain road; only values without a buffer
  // are flattened.
  if (status != 0) return status > 0 ? std::move(out) : std::nullopt;

  auto leaves = flatten_array_like(value);
  if (!leaves) return std::nullopt;
  // Sized by the leaf count alone; the leaves are written in flattening order, each advancing by
  // one item size.
  out = allocate_elements(leaves->size(), target);
  if (!out) return std::nullopt;
  std::uint8_t* cursor = out->mutable_bytes().data();
  for (const PyRef& leaf : *leaves) {
    if (!store_leaf(leaf.get(), target, cursor)) return std::nullopt;
    cursor += target.item_size();
  }
  return out;
}

}  // namespace

DType leaf_dtype(const SpaceSpec& space) noexcept {
  // A space without a dtype encodes its leaves as float32.
  return space.dtype.is_specified() ? space.dtype : DType(DType::Float32);
}

std::optional<std::vector<PyRef>> flatten_array_like(PyObject* value) {
  std::vector<PyRef> leaves;
  if (!flatten_into(value, leaves, 0)) return std::nullopt;
  return leaves;
}

std::optional<AlignedBytes> encode_array_leaf(PyObject* value, const SpaceSpec& space, bool native) {
  const DType target = leaf_dtype(space);
  // The Tensor check comes first, so a tensor is never read through the buffer protocol or numpy.
  if (is_tensor(value)) return encode_tensor(native_value<Tensor>(value), space, target);
  // A negative result carries an exception; a positive one means numpy is importable for this
  // call.
  const int numpy = numpy_available(native);
  if (numpy < 0) return std::nullopt;
  if (numpy > 0) {
    // A buffer is read as numpy would read it, without building an array first.
    std::optional<AlignedBytes> out;
    // A buffer is tried here on the raw value, and encode_with_numpy tries again on the array that
    // asarray builds, so objects without buffers still get the native conversion when possible.
    const int status = encode_buffer(value, target, ElementRoad::Numpy, out);
    if (status != 0) return status > 0 ? std::move(out) : std::nullopt;
    return encode_with_numpy(value, target);
  }
  return encode_plain(value, target);
}

}  // namespace tovrel::python
