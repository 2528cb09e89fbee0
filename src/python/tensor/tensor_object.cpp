/*
 * Defines the Python `Tensor` class over the native `Tensor`: a constructor, read-only properties,
 * reshape, copy, tobytes, repr and a numpy-style truth test, plus the type spec that also gathers
 * the buffer, numpy and DLPack members declared in tensor_members. Construction runs tensor_new,
 * then ElementBytes::read, which picks the argument's bytes, then check_element_type, then
 * build_tensor, which resolves the dtype name and calls Tensor::from_copy. The single ClassCell
 * `tensor_cell` holds the class; wrap_tensor, downcast_tensor and is_tensor go through it, and
 * register_tensor_class adds it to a module. TensorError kinds become OverflowError or ValueError
 * through raise_tensor_error.
 */
#include "python/tensor/tensor_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/py_ref.hpp"
#include "python/registration.hpp"
#include "python/tensor/buffer_format.hpp"
#include "python/tensor/tensor_members.hpp"
#include "spaces/scalar.hpp"

namespace tovrel::python {
namespace {

const Tensor& self_tensor(PyObject* self) { return native_value<Tensor>(self); }

// Formats a shape as the error texts show it, so [2, 3] becomes the text "[2, 3]".
std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Returns a new list or null with an exception set; on a failed item the PyRef drops the partly
// filled list.
PyObject* int64_list(std::span<const std::int64_t> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(values[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the item's reference, so no decref follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The element bytes a constructor argument stands for: borrowed in place (bytes, or a
// C-contiguous buffer) or gathered into `owned`.
class ElementBytes {
 public:
  // Releases only a view still held; read_buffer and read_tobytes reset view_ when they give one
  // back early, so no view is released twice.
  ~ElementBytes() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  // The span may point into the argument itself, its buffer view or owned_, so it is valid only
  // while both this object and the argument live.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Empty with an exception set when `buffer` is unusable.
  bool read(PyObject* buffer);

  // False with ValueError set when the buffer read declared an element type (its format)
  // other than `dtype`: its bytes are then not elements of `dtype`, and reading them as such
  // would give other numbers without an error. Untyped bytes fit every dtype.
  bool check_element_type(std::string_view dtype) const;

 private:
  bool read_buffer(PyObject* buffer);
  bool read_sequence(PyObject* buffer);
  bool read_tobytes(PyObject* buffer);

  // A non-null obj marks a held view; the destructor keys on it.
  Py_buffer view_{};
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
  // The format and item size of the argument's own buffer, when it declares typed elements.
  std::optional<std::string> typed_format_;
  // Kept with typed_format_ because a letter such as 'l' names different types at different item
  // sizes.
  Py_ssize_t typed_itemsize_ = 0;
};

const char kUnusableBuffer[] = "expected a Tensor, bytes-like object, or value with tobytes()";

// Tries, in order: bytes objects, the buffer protocol, non-string sequences of small integers, and
// finally a tobytes() method; each failure that clear_ordinary_error clears falls through to the
// next way.
bool ElementBytes::read(PyObject* buffer) {
  if (PyBytes_Check(buffer)) {
    // Borrowed from the bytes object, which the caller's argument keeps alive.
    bytes_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(buffer)),
              static_cast<std::size_t>(PyBytes_GET_SIZE(buffer))};
    return true;
  }
  // Anything offering a buffer (numpy arrays, memoryviews, bytearrays, tensors) is read as
  // its raw element bytes, before it could be mistaken for a sequence of small integers.
  if (PyObject_CheckBuffer(buffer)) {
    if (read_buffer(buffer)) {
      // Only typed formats are remembered; a byte format or none leaves typed_format_ empty, so
      // any dtype is accepted.
      if (!is_plain_byte_format(view_.format)) {
        typed_format_ = view_.format;
        typed_itemsize_ = view_.itemsize;
      }
      return true;
    }
    if (!clear_ordinary_error()) return false;
  }
  // str is kept out so its characters are not read as bytes; it reaches read_tobytes, finds no
  // method to call and raises TypeError.
  if (!PyUnicode_Check(buffer) && PySequence_Check(buffer)) {
    if (read_sequence(buffer)) return true;
    if (!clear_ordinary_error()) return false;
  }
  return read_tobytes(buffer);
}

// A float64 numpy array passed with dtype "float32" declares format 'd' with item size 8, which
// maps to Float64, not Float32, so this raises ValueError naming both and the two ways round.
bool ElementBytes::check_element_type(std::string_view dtype) const {
  if (!typed_format_) return true;
  std::optional<DType> wanted = DType::from_name(dtype);
  if (!wanted) return true;  // build_tensor names the unknown dtype
  std::optional<DType> declared = dtype_from_buffer_format(typed_format_->c_str(), typed_itemsize_);
  if (declared && *declared == *wanted) return true;
  std::string held = declared ? fmt::format("{} elements", declared->name())
                              : fmt::format("elements of format '{:.40}'", *typed_format_);
  raise(PyExc_ValueError,
        fmt::format("buffer holds {} but dtype is {}: convert it to {} first (numpy.asarray(buffer, "
                    "dtype=\"{}\")), or pass buffer.tobytes() to reinterpret its bytes",
                    held, dtype, dtype, dtype));
  return false;
}

bool ElementBytes::read_buffer(PyObject* buffer) {
  // PyBUF_FULL_RO asks for strides and format, so non-contiguous and typed exporters can answer.
  if (PyObject_GetBuffer(buffer, &view_, PyBUF_FULL_RO) < 0) {
    // Kept null so the destructor does not release a view that was never obtained.
    view_.obj = nullptr;
    return false;
  }
  if (view_.len < 0) {
    PyBuffer_Release(&view_);
    view_ = Py_buffer{};
    raise(PyExc_BufferError, "buffer reports a negative length");
    return false;
  }
  // A C-contiguous view is read in place; anything else is gathered into owned_ in C order, len
  // bytes in all.
  if (PyBuffer_IsContiguous(&view_, 'C')) {
    bytes_ = {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return true;
  }
  owned_.resize(static_cast<std::size_t>(view_.len));
  // On failure view_ is still held and the destructor releases it.
  if (PyBuffer_ToContiguous(owned_.data(), &view_, view_.len, 'C') < 0) return false;
  bytes_ = owned_;
  return true;
}

// Each item must be an integer in 0..255 through __index__, so [1, 2, 255] gives three bytes, True
// counts as 1, and 256 or 1.5 raises.
bool ElementBytes::read_sequence(PyObject* buffer) {
  PyRef items = PyRef::steal(PySequence_Fast(buffer, "expected a sequence"));
  if (!items) return false;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    // Floats are refused before __index__ with a message about bytes.
    if (PyFloat_Check(item.get())) {
      raise(PyExc_TypeError, "expected an integer byte");
      return false;
    }
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) return false;
    long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > 255) {
      raise(PyExc_ValueError, "byte must be in range(0, 256)");
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  // owned_ is replaced only once every item has passed.
  owned_ = std::move(bytes);
  bytes_ = owned_;
  return true;
}

// The result of tobytes() may be bytes, a buffer or a sequence; each ends up in owned_, since the
// result object is dropped when this method returns.
bool ElementBytes::read_tobytes(PyObject* buffer) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(buffer, "tobytes"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise(PyExc_TypeError, kUnusableBuffer);
    return false;
  }
  PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!result) return false;
  if (PyBytes_Check(result.get())) {
    const char* data = PyBytes_AS_STRING(result.get());
    owned_.assign(data, data + PyBytes_GET_SIZE(result.get()));
    bytes_ = owned_;
    return true;
  }
  if (PyUnicode_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "tobytes() returned 'str', expected bytes");
    return false;
  }
  if (PyObject_CheckBuffer(result.get())) {
    if (!read_buffer(result.get())) return false;
    // A gathered non-contiguous result already sits in owned_; only an in-place view needs the
    // copy before it is released.
    if (bytes_.data() != owned_.data()) owned_.assign(bytes_.begin(), bytes_.end());
    PyBuffer_Release(&view_);
    view_ = Py_buffer{};
    bytes_ = owned_;
    return true;
  }
  if (PySequence_Check(result.get())) return read_sequence(result.get());
  PyErr_Format(PyExc_TypeError, "tobytes() returned '%.200s', expected bytes", type_name(result.get()));
  return false;
}

// ---- constructor, properties, methods ------------------------------------------------

constexpr Signature<3> kConstructor{"Tensor", {{{"buffer"}, {"shape"}, {"dtype"}}}};

// Arguments may be positional or keyword; the dtype stays a name here and is resolved in
// build_tensor.
PyObject* tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_tuple_arguments(kConstructor, args, kwargs, values)) return nullptr;
    std::vector<std::int64_t> shape;
    std::string dtype;
    if (!convert_argument(values[1], "shape", shape) || !convert_argument(values[2], "dtype", dtype)) return nullptr;
    ElementBytes bytes;
    // The element-type check runs before build_tensor so a typed buffer is never reinterpreted as
    // another dtype without notice.
    if (!bytes.read(values[0]) || !bytes.check_element_type(dtype)) return nullptr;
    std::optional<Tensor> tensor = build_tensor(bytes.bytes(), shape, dtype);
    if (!tensor) return nullptr;
    return allocate_native(type, std::move(*tensor));
  });
}

PyObject* get_shape(PyObject* self, void*) { return int64_list(self_tensor(self).shape()); }

PyObject* get_dtype(PyObject* self, void*) {
  std::string_view name = dtype_name(self_tensor(self).dtype().code());
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromSize_t(self_tensor(self).rank()); }
PyObject* get_size(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(self_tensor(self).numel()); }
PyObject* get_nbytes(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(self_tensor(self).nbytes()); }

// Reported in bytes, so a C-order float64 tensor of shape [2, 3] gives [24, 8].
PyObject* get_strides(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const Tensor& tensor = self_tensor(self);
    std::vector<std::int64_t> strides = tensor.strides_or_default();
    for (std::int64_t& stride : strides) stride *= static_cast<std::int64_t>(tensor.item_size());
    return int64_list(strides);
  });
}

PyObject* get_device(PyObject*, void*) { return PyUnicode_FromString("cpu"); }
// A memoryview over this tensor's own read-only buffer export.
PyObject* get_buffer_view(PyObject* self, void*) { return PyMemoryView_FromObject(self); }

PyObject* is_contiguous(PyObject* self, PyObject*) { return PyBool_FromLong(self_tensor(self).is_contiguous()); }

constexpr Signature<1> kReshape{"Tensor.reshape", {{{"shape"}}}};

// Shape errors from Tensor::reshape come back as OverflowError or ValueError through
// raise_tensor_error.
PyObject* reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kReshape, args, nargs, kwnames, values)) return nullptr;
    std::vector<std::int64_t> shape;
    if (!convert_argument(values[0], "shape", shape)) return nullptr;
    auto reshaped = self_tensor(self).reshape(shape);
    if (!reshaped) return raise_tensor_error(reshaped.error());
    return wrap_tensor(std::move(*reshaped));
  });
}

// Gathers the elements in C order and copies them into fresh storage; any TensorError becomes
// ValueError here.
PyObject* copy(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Tensor& tensor = self_tensor(self);
    ContiguousBytes bytes = tensor.contiguous_bytes();
    auto copied = Tensor::from_copy(bytes.bytes(), std::vector<std::int64_t>(tensor.shape().begin(), tensor.shape().end()),
                                    tensor.dtype());
    if (!copied) return raise(PyExc_ValueError, copied.error().to_string());
    return wrap_tensor(std::move(*copied));
  });
}

PyObject* tobytes(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Tensor& tensor = self_tensor(self);
    std::uint64_t nbytes = tensor.nbytes();
    // PyBytes sizes are Py_ssize_t, so a larger tensor raises OverflowError before any allocation.
    if (nbytes > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return raise(PyExc_OverflowError, "tensor element count overflow");
    PyRef result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(nbytes)));
    if (!result) return nullptr;
    // Fills the new bytes object in place; it is not visible to Python until returned.
    tensor.copy_contiguous_to({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get())), nbytes});
    return result.release();
  });
}

PyObject* tensor_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Tensor& tensor = self_tensor(self);
    // For a 2 by 3 int64 tensor this reads shape=[2, 3], bytes=48, with the dtype from dtype_name.
    std::string text = fmt::format("Tensor(dtype={}, shape={}, bytes={})", dtype_name(tensor.dtype().code()),
                                   shape_text(tensor.shape()), tensor.nbytes());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// As numpy's arrays: one element gives its own truth (non-zero, NaN included; -0.0 is
// false), anything else is ambiguous. `if terminated:` on batched flags must not pass
// silently when every flag is false.
int tensor_bool(PyObject* self) {
  const Tensor& tensor = self_tensor(self);
  const std::uint64_t count = tensor.numel();
  if (count == 0) {
    raise(PyExc_ValueError,
          "The truth value of an empty Tensor is ambiguous. Use `tensor.size > 0` to check that a tensor is not "
          "empty.");
    return -1;
  }
  if (count > 1) {
    raise(PyExc_ValueError,
          "The truth value of a Tensor with more than one element is ambiguous. Use numpy.asarray(tensor).any() or "
          ".all()");
    return -1;
  }
  const ContiguousBytes element = tensor.contiguous_bytes();
  std::array<std::uint8_t, 8> bytes{};
  // At most 8 bytes are copied into a zeroed array, so any item size up to 8 compares correctly.
  std::copy_n(element.bytes().begin(), std::min(element.size(), bytes.size()), bytes.begin());
  // Floats are zero whatever their sign bit, the top bit of their last (little-endian) byte.
  if (tensor.dtype().is_float()) bytes[tensor.item_size() - 1] &= 0x7f;
  // For float32 -0.0 the bytes 00 00 00 80 lose the sign bit and read as false; a NaN keeps
  // non-zero bits and reads as true.
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte != 0; }) ? 1 : 0;
}

// No entry has a setter, so every property is read-only.
PyGetSetDef tensor_properties[] = {
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
    {"strides", get_strides, nullptr, "Strides in bytes per dimension, C-order.", nullptr},
    {"device", get_device, nullptr,
     "Device that holds the tensor data. Always the text \"cpu\": tensors live in host memory.", nullptr},
    {"buffer", get_buffer_view, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fast-call functions are cast through a generic function pointer to fit PyCFunction; from_dlpack
// is static, so it receives no instance.
PyMethodDef tensor_methods[] = {
    {"is_contiguous", is_contiguous, METH_NOARGS,
     "is_contiguous($self)\n--\n\nWhether the elements are laid out C-contiguously."},
    {"reshape", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reshape)), METH_FASTCALL | METH_KEYWORDS,
     "reshape($self, shape)\n--\n\n"
     "A tensor with the same elements and a new shape. One dimension may be ``-1`` to infer its "
     "size from the element count. Shares the underlying data when this tensor is contiguous."},
    {"copy", copy, METH_NOARGS, "copy($self)\n--\n\nA deep copy backed by fresh storage."},
    {"tobytes", tobytes, METH_NOARGS, "tobytes($self)\n--\n\n"},
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_members::array)),
     METH_FASTCALL | METH_KEYWORDS, tensor_members::array_doc},
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_members::dlpack)),
     METH_FASTCALL | METH_KEYWORDS, tensor_members::dlpack_doc},
    {"__dlpack_device__", tensor_members::dlpack_device, METH_NOARGS, tensor_members::dlpack_device_doc},
    {"from_dlpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_members::from_dlpack)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, tensor_members::from_dlpack_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The buffer slots make Tensor an exporter for memoryview and numpy; Py_nb_bool gives it the truth
// rules above.
PyType_Slot tensor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<Tensor>)},
    {Py_tp_doc, const_cast<char*>("Tensor(buffer, shape, dtype)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tensor_new)},
    {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
    {Py_tp_getset, tensor_properties},
    {Py_nb_bool, reinterpret_cast<void*>(tensor_bool)},
    {Py_tp_methods, tensor_methods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(tensor_members::get_buffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(tensor_members::release_buffer)},
    {0, nullptr},
};

PyType_Spec tensor_spec = native_class_spec<Tensor>("tovrel._tovrel.Tensor", tensor_slots, Constructible::Yes);
// Holds the class object that wrap_tensor, downcast_tensor and is_tensor go through.
ClassCell tensor_cell(&tensor_spec);

}  // namespace

ClassCell& tensor_class() { return tensor_cell; }

PyObject* wrap_tensor(Tensor tensor) { return wrap_native(tensor_cell, std::move(tensor)); }

const Tensor* downcast_tensor(PyObject* object) { return downcast_native<Tensor>(tensor_cell, object); }

// Never leaves an exception: when the class is unavailable the error is cleared and the answer is
// false.
bool is_tensor(PyObject* object) {
  PyTypeObject* type = tensor_cell.get();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(object, type);
}

std::string_view dtype_name(std::uint8_t code) {
  std::optional<DType> dtype = DType::from_code(code);
  // An unknown or unspecified code is reported as float32.
  if (!dtype || !dtype->is_specified()) return "float32";
  return dtype->name();
}

// Overflow maps to OverflowError with a fixed message, every other kind to ValueError with the
// error's own text; always returns nullptr.
std::nullptr_t raise_tensor_error(const TensorError& error) {
  if (error.kind() == TensorError::Kind::Overflow) return raise(PyExc_OverflowError, "tensor element count overflow");
  return raise(PyExc_ValueError, error.to_string());
}

// A byte length mismatch gets a fuller message: shape [2, 3] with dtype float32 expects 24 bytes,
// so 20 given bytes report expected 24, got 20.
std::optional<Tensor> build_tensor(std::span<const std::uint8_t> bytes, std::span<const std::int64_t> shape,
                                   std::string_view name) {
  std::optional<DType> dtype = DType::from_name(name);
  if (!dtype) {
    raise(PyExc_ValueError, fmt::format("unsupported tensor dtype {}", name));
    return std::nullopt;
  }
  auto tensor = Tensor::from_copy(bytes, std::vector<std::int64_t>(shape.begin(), shape.end()), *dtype);
  if (tensor) return std::move(*tensor);
  const TensorError& error = tensor.error();
  if (error.kind() == TensorError::Kind::ByteLengthMismatch) {
    raise(PyExc_ValueError, fmt::format("tensor byte length mismatch: expected {} bytes for shape {} and dtype {}, got {}",
                                        error.first(), shape_text(shape), name, error.second()));
  } else {
    raise_tensor_error(error);
  }
  return std::nullopt;
}

PyObject* tensor_object_from_bytes(std::span<const std::uint8_t> bytes, std::span<const std::int64_t> shape,
                                   std::string_view name) {
  std::optional<Tensor> tensor = build_tensor(bytes, shape, name);
  if (!tensor) return nullptr;
  return wrap_tensor(std::move(*tensor));
}

int register_tensor_class(PyObject* module) { return add_class(module, tensor_cell); }

}  // namespace tovrel::python
