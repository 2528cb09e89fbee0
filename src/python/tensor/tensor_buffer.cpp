// The read-only buffer protocol of `Tensor` and `__array__`, through which numpy shares a
// tensor's storage without copying.
#include <array>
#include <memory>
#include <vector>

#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/buffer_format.hpp"
#include "python/tensor/tensor_members.hpp"
#include "python/tensor/tensor_object.hpp"

namespace tovrel::python::tensor_members {
namespace {

// Owned by a view's `internal` pointer from a successful request until its release.
struct BufferExport {
  // Copied from the tensor's shape because `view->shape` points into this vector, which must stay
  // alive until the view is released.
  std::vector<Py_ssize_t> shape;
  // Byte strides: each element stride times the item size, so a C-order int32 tensor of shape [2,
  // 3] has element strides [3, 1] and exports [12, 4].
  std::vector<Py_ssize_t> strides;
  // One format character and its terminator; stays the empty string unless the request asks for
  // PyBUF_FORMAT.
  char format[2] = {0, 0};
};

// Zero-byte tensors may have no storage at all; consumers still want a non-null address.
alignas(64) const std::uint8_t kEmptyBytes[1] = {0};

// True only when every bit of `request` is set; composite flags such as PyBUF_STRIDES include the
// PyBUF_ND bit, so asking for strides also counts as asking for a shape.
bool wants(int flags, int request) { return (flags & request) == request; }

}  // namespace

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  return guarded([&]() -> int {
    if (view == nullptr) {
      raise(PyExc_BufferError, "view is null");
      return -1;
    }
    // Cleared first so that every failing return leaves no object in the view, as the protocol
    // expects of a refused request.
    view->obj = nullptr;
    if (wants(flags, PyBUF_WRITABLE)) {
      raise(PyExc_BufferError, "Tensor buffer is read-only");
      return -1;
    }
    const Tensor& tensor = native_value<Tensor>(self);
    // A request without strides lets the consumer assume C order, which a strided layout cannot
    // honour.
    if (!tensor.is_contiguous() && !wants(flags, PyBUF_STRIDES)) {
      raise(PyExc_BufferError, "tensor is not C-contiguous; the buffer request requires strides");
      return -1;
    }
    // Held by unique_ptr so each early return below frees it; ownership passes to the view only on
    // success.
    auto exported = std::make_unique<BufferExport>();
    const std::size_t item_size = tensor.item_size();
    exported->shape.assign(tensor.shape().begin(), tensor.shape().end());
    for (std::int64_t stride : tensor.strides_or_default()) {
      exported->strides.push_back(static_cast<Py_ssize_t>(stride * static_cast<std::int64_t>(item_size)));
    }
    if (wants(flags, PyBUF_FORMAT)) exported->format[0] = buffer_format_char(tensor.dtype());

    std::span<const std::uint8_t> storage = tensor.storage().as_bytes();
    const std::uint64_t nbytes = tensor.nbytes();
    const std::uint8_t* start = storage.data();
    // The offset applies only when there are bytes, so a zero-byte tensor keeps the storage start,
    // and a null start then becomes kEmptyBytes.
    if (nbytes > 0) start += tensor.byte_offset();
    if (start == nullptr) start = kEmptyBytes;

    view->buf = const_cast<std::uint8_t*>(start);
    view->len = static_cast<Py_ssize_t>(nbytes);
    view->itemsize = static_cast<Py_ssize_t>(item_size);
    view->readonly = 1;
    // Without PyBUF_ND the consumer gets one flat dimension and no shape array; without
    // PyBUF_FORMAT a null format, which the protocol reads as unsigned bytes.
    view->ndim = wants(flags, PyBUF_ND) ? static_cast<int>(tensor.rank()) : 1;
    view->format = wants(flags, PyBUF_FORMAT) ? exported->format : nullptr;
    view->shape = wants(flags, PyBUF_ND) ? exported->shape.data() : nullptr;
    view->strides = wants(flags, PyBUF_STRIDES) ? exported->strides.data() : nullptr;
    view->suboffsets = nullptr;

    // A request for a particular contiguity is refused when the layout does not have it,
    // as the buffer protocol asks of exporters.
    const char* missing = nullptr;
    // Checked on the view just filled; when several contiguity requests fail, the last failing
    // check names the message.
    if (wants(flags, PyBUF_C_CONTIGUOUS) && !PyBuffer_IsContiguous(view, 'C')) missing = "C";
    if (wants(flags, PyBUF_F_CONTIGUOUS) && !PyBuffer_IsContiguous(view, 'F')) missing = "Fortran";
    if (wants(flags, PyBUF_ANY_CONTIGUOUS) && !PyBuffer_IsContiguous(view, 'A')) missing = "C or Fortran";
    if (missing != nullptr) {
      PyErr_Format(PyExc_BufferError, "tensor is not %s-contiguous as the buffer request requires", missing);
      return -1;
    }
    // From here the export belongs to the view, and the view holds a reference to the tensor that
    // keeps its storage alive until release_buffer.
    view->internal = exported.release();
    view->obj = Py_NewRef(self);
    return 0;
  });
}

void release_buffer(PyObject*, Py_buffer* view) {
  if (view == nullptr || view->internal == nullptr) return;
  // Reclaims the export made by get_buffer and frees it at scope end; clearing `internal` makes a
  // repeated release do nothing.
  std::unique_ptr<BufferExport> exported(static_cast<BufferExport*>(view->internal));
  view->internal = nullptr;
}

const char array_doc[] =
    "__array__($self, dtype=None, copy=None)\n--\n\n"
    "NumPy array of the tensor. NumPy reads the tensor through its read-only buffer protocol, "
    "so ``numpy.asarray(tensor)`` needs no copy. The call goes through a ``memoryview`` of the "
    "tensor rather than ``self`` so that NumPy does not recurse into ``__array__``. ``dtype`` "
    "and ``copy`` follow the NumPy array protocol.";

namespace {
constexpr Signature<2> kArray{"Tensor.__array__", {{{"dtype", Default}, {"copy", Default}}}};

// Looks in the table of imported modules first, where a miss returns null without an error, and
// imports only then; an empty result carries an exception.
PyRef import_numpy() {
  PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
  if (!name) return {};
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  if (module || PyErr_Occurred()) return module;
  return PyRef::steal(PyImport_Import(name.get()));
}
}  // namespace

PyObject* array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(kArray, args, nargs, kwnames, values)) return nullptr;
    std::optional<bool> copy;
    if (!convert_argument(values[1], "copy", copy)) return nullptr;
    PyObject* dtype = values[0] == Py_None ? nullptr : values[0];

    PyRef numpy = import_numpy();
    if (!numpy) return nullptr;
    PyRef view = PyRef::steal(PyMemoryView_FromObject(self));
    if (!view) return nullptr;
    PyRef keywords = PyRef::steal(PyDict_New());
    if (!keywords) return nullptr;
    if (dtype != nullptr && PyDict_SetItemString(keywords.get(), "dtype", dtype) < 0) return nullptr;
    const char* function = "asarray";
    // With `copy` given the call is numpy.array(view, copy=..., dtype=...); without it,
    // numpy.asarray(view, dtype=...), which may share the buffer.
    if (copy) {
      if (PyDict_SetItemString(keywords.get(), "copy", *copy ? Py_True : Py_False) < 0) return nullptr;
      function = "array";
    }
    PyRef callable = PyRef::steal(PyObject_GetAttrString(numpy.get(), function));
    if (!callable) return nullptr;
    PyRef positional = PyRef::steal(PyTuple_Pack(1, view.get()));
    if (!positional) return nullptr;
    return PyObject_Call(callable.get(), positional.get(), keywords.get());
  });
}

}  // namespace tovrel::python::tensor_members
