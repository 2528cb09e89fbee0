// DLPack export (`__dlpack__`, sharing the tensor's storage) and import (`from_dlpack`,
// always into fresh storage: a producer's memory may change after the exchange, and a
// `Tensor` promises immutable bytes).
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/checked.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/dlpack_abi.hpp"
#include "python/tensor/tensor_members.hpp"
#include "python/tensor/tensor_object.hpp"

namespace tovrel::python::tensor_members {
namespace {

using namespace dlpack;

// One heap block per export: the managed tensor header is also its own manager context.
template <typename Header>
struct DLPackExport {
  // The header is what the capsule points at; its manager_ctx points back at this whole block so
  // the deleter frees everything in one step.
  Header header{};
  // A second handle on the tensor's storage, which keeps the exported bytes alive after the Tensor
  // object is gone, until the consumer calls the deleter.
  Storage storage;
  // Element counts, not bytes; dl_tensor.shape and dl_tensor.strides point into these two vectors,
  // so they must not be resized after export.
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
};

// Runs on any thread, with or without the interpreter lock: releases the storage reference
// (whose last holder, if it is a Python object, takes the lock itself) and frees the block.
template <typename Header>
void export_deleter(Header* managed) {
  if (managed == nullptr) return;
  // Reclaims the block through manager_ctx; its destruction drops the storage handle and the shape
  // and stride arrays.
  std::unique_ptr<DLPackExport<Header>> block(static_cast<DLPackExport<Header>*>(managed->manager_ctx));
}

template <typename Header>
void capsule_destructor(PyObject* capsule) {
  // Legacy and versioned headers are told apart by capsule name, chosen here from the header type.
  constexpr const char* name = std::is_same_v<Header, DLManagedTensorVersioned> ? kVersionedCapsuleName : kCapsuleName;
  // A renamed capsule was taken over by a consumer, which now owns the tensor. IsValid sets
  // no error, so an exception in flight while the capsule dies is left alone.
  if (!PyCapsule_IsValid(capsule, name)) return;
  auto* managed = static_cast<Header*>(PyCapsule_GetPointer(capsule, name));
  // The capsule dies still under its original name, so no consumer took it, and the export is
  // freed from here.
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

// Every dtype is a single lane; bool is exported as the 8-bit DLPack bool code, and any unlisted
// dtype as one unsigned byte.
DLDataType dl_dtype(DType dtype) {
  switch (dtype) {
    case DType::Bool: return {kDLBool, 8, 1};
    case DType::Uint8: return {kDLUInt, 8, 1};
    case DType::Uint16: return {kDLUInt, 16, 1};
    case DType::Uint32: return {kDLUInt, 32, 1};
    case DType::Uint64: return {kDLUInt, 64, 1};
    case DType::Int8: return {kDLInt, 8, 1};
    case DType::Int16: return {kDLInt, 16, 1};
    case DType::Int32: return {kDLInt, 32, 1};
    case DType::Int64: return {kDLInt, 64, 1};
    case DType::Float16: return {kDLFloat, 16, 1};
    case DType::Float32: return {kDLFloat, 32, 1};
    case DType::Float64: return {kDLFloat, 64, 1};
    default: return {kDLUInt, 8, 1};
  }
}

// The inverse of dl_dtype for the codes handled: vector types (lanes other than 1), bool wider
// than 8 bits, kDLBfloat and any unknown code give nullopt.
std::optional<DType> from_dl_dtype(DLDataType dtype) {
  if (dtype.lanes != 1) return std::nullopt;
  switch (dtype.code) {
    case kDLBool:
      if (dtype.bits == 8) return DType::Bool;
      return std::nullopt;
    case kDLUInt:
      switch (dtype.bits) {
        case 8: return DType::Uint8;
        case 16: return DType::Uint16;
        case 32: return DType::Uint32;
        case 64: return DType::Uint64;
      }
      return std::nullopt;
    case kDLInt:
      switch (dtype.bits) {
        case 8: return DType::Int8;
        case 16: return DType::Int16;
        case 32: return DType::Int32;
        case 64: return DType::Int64;
      }
      return std::nullopt;
    case kDLFloat:
      switch (dtype.bits) {
        case 16: return DType::Float16;
        case 32: return DType::Float32;
        case 64: return DType::Float64;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

template <typename Header>
PyObject* export_capsule(const Tensor& source, bool writable) {
  auto block = std::make_unique<DLPackExport<Header>>();
  // Shares the storage rather than copying its bytes; the block keeps it referenced.
  block->storage = source.storage();
  block->shape.assign(source.shape().begin(), source.shape().end());
  block->strides = source.strides_or_default();
  DLTensor& dl = block->header.dl_tensor;
  // Points at the tensor's first element, so byte_offset is written as zero below; a tensor
  // without storage exports a null data pointer instead.
  dl.data = const_cast<std::uint8_t*>(source.storage().as_bytes().data() + source.byte_offset());
  if (source.storage().as_bytes().data() == nullptr) dl.data = nullptr;
  dl.device = {kDLCPU, 0};
  dl.ndim = static_cast<std::int32_t>(source.rank());
  dl.dtype = dl_dtype(source.dtype());
  dl.shape = block->shape.data();
  // Strides are always filled in, never left null, even for a C-order tensor.
  dl.strides = block->strides.data();
  dl.byte_offset = 0;
  // Self-reference that export_deleter uses to find the block from the header.
  block->header.manager_ctx = block.get();
  block->header.deleter = export_deleter<Header>;
  if constexpr (std::is_same_v<Header, DLManagedTensorVersioned>) {
    block->header.version = {kMajorVersion, kMinorVersion};
    // Read-only unless this is a fresh copy; the legacy header has no flags field, so a legacy
    // capsule carries no read-only mark.
    block->header.flags = writable ? 0 : kFlagReadOnly;
  }
  constexpr const char* name = std::is_same_v<Header, DLManagedTensorVersioned> ? kVersionedCapsuleName : kCapsuleName;
  // From here the capsule owns the block through its destructor, unless a consumer renames it and
  // takes over the deleter call.
  PyObject* capsule = PyCapsule_New(&block->header, name, capsule_destructor<Header>);
  if (capsule == nullptr) return nullptr;  // the block is freed on the way out
  (void)block.release();
  return capsule;
}

// Always returns nullptr after setting ValueError, which lets callers write `return
// value_error(...), std::nullopt`.
std::nullptr_t value_error(std::string text) { return raise(PyExc_ValueError, text); }

// The elements of a borrowed DLPack tensor, copied into a new tensor over fresh storage.
std::optional<Tensor> dlpack_import(const DLTensor& source) {
  // Only host memory is read; any other device type is refused before its data pointer is touched.
  if (source.device.device_type != kDLCPU) {
    value_error(fmt::format("only CPU DLPack tensors are supported, got device type {}", source.device.device_type));
    return std::nullopt;
  }
  std::optional<DType> dtype = from_dl_dtype(source.dtype);
  if (!dtype) {
    value_error(fmt::format("unsupported DLPack dtype (code={}, bits={}, lanes={})", source.dtype.code,
                            source.dtype.bits, source.dtype.lanes));
    return std::nullopt;
  }
  if (source.ndim < 0) return value_error("DLPack tensor has negative ndim"), std::nullopt;
  // A null shape is accepted only for rank zero, where no dimension is read.
  if (source.ndim > 0 && source.shape == nullptr) return value_error("DLPack tensor has a null shape"), std::nullopt;
  std::vector<std::int64_t> shape(source.shape, source.shape + source.ndim);
  for (std::int64_t size : shape) {
    if (size < 0) return value_error("DLPack tensor has a negative dimension"), std::nullopt;
  }
  // Element and byte counts are both computed with overflow checks and capped at PTRDIFF_MAX; int8
  // with shape [4294967296, 4294967296] overflows the product and raises OverflowError.
  const auto item_size = static_cast<std::uint64_t>(dtype->item_size());
  std::vector<std::uint64_t> sizes(shape.begin(), shape.end());
  std::optional<std::uint64_t> count = checked_product<std::uint64_t>(sizes);
  std::optional<std::uint64_t> byte_count = count ? checked_mul(*count, item_size) : std::nullopt;
  if (!byte_count || *byte_count > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    raise(PyExc_OverflowError, "tensor element count overflow");
    return std::nullopt;
  }
  // Zero elements need no data, so the empty tensor is built before the null-data check below, and
  // a producer may pass null data for it.
  if (*count == 0) {
    auto empty = Tensor::from_bytes({}, std::move(shape), *dtype);
    if (!empty) return raise_tensor_error(empty.error()), std::nullopt;
    return std::move(*empty);
  }
  if (source.data == nullptr) return value_error("DLPack tensor has null data"), std::nullopt;
  // The producer's byte offset is applied once here; all later offsets are element counts from
  // this address.
  const std::uint8_t* first = static_cast<const std::uint8_t*>(source.data) + source.byte_offset;

  // Null strides mean C order; explicit strides equal to the C-order ones, such as [3, 1] for
  // shape [2, 3], take the same single contiguous copy.
  std::vector<std::int64_t> c_order = contiguous_strides(shape);
  bool is_c_order = source.strides == nullptr ||
                    std::equal(c_order.begin(), c_order.end(), source.strides, source.strides + source.ndim);
  if (is_c_order) {
    auto tensor = Tensor::from_copy({first, static_cast<std::size_t>(*byte_count)}, std::move(shape), *dtype);
    if (!tensor) return raise_tensor_error(tensor.error()), std::nullopt;
    return std::move(*tensor);
  }

  // Gather in C order, last index fastest; strides are signed element counts.
  std::vector<std::uint8_t> gathered(static_cast<std::size_t>(*byte_count));
  const std::size_t rank = shape.size();
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t offset = 0;  // in elements, from `first`
  const std::int64_t* strides = source.strides;
  std::uint8_t* out = gathered.data();
  // An odometer walk: after each element the last axis advances, and an axis that wraps is rewound
  // and carries into the one before; with shape [2, 3] and strides [1, 2] (Fortran order) the
  // offsets read are 0, 2, 4, 1, 3, 5.
  for (std::uint64_t n = 0; n < *count; ++n) {
    std::memcpy(out, first + offset * static_cast<std::int64_t>(item_size), item_size);
    out += item_size;
    for (std::size_t axis = rank; axis-- > 0;) {
      if (++index[axis] < shape[axis]) {
        offset += strides[axis];
        break;
      }
      // Undoes the (shape - 1) steps taken along this axis, returning it to index 0 before the
      // carry.
      offset -= strides[axis] * (shape[axis] - 1);
      index[axis] = 0;
    }
  }
  auto tensor = Tensor::from_bytes(std::move(gathered), std::move(shape), *dtype);
  if (!tensor) return raise_tensor_error(tensor.error()), std::nullopt;
  return std::move(*tensor);
}

// All four parameters are keyword-only and may be omitted.
constexpr Signature<4> kDLPack{"Tensor.__dlpack__",
                               {{{"stream", OptionalKeyword},
                                 {"max_version", OptionalKeyword},
                                 {"dl_device", OptionalKeyword},
                                 {"copy", OptionalKeyword}}}};

constexpr Signature<1> kFromDLPack{"Tensor.from_dlpack", {{{"obj"}}}};

}  // namespace

const char dlpack_doc[] =
    "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
    "Export the tensor as a DLPack capsule. With ``max_version`` of ``(1, 0)`` or newer the "
    "capsule holds a DLPack 1.0 ``DLManagedTensorVersioned`` flagged read-only; otherwise a "
    "legacy ``DLManagedTensor``. ``copy=True`` exports a fresh writable buffer. Only "
    "``stream=None`` and a CPU ``dl_device`` are accepted.";

const char dlpack_device_doc[] = "__dlpack_device__($self)\n--\n\nDLPack device of the tensor data: `(kDLCPU, 0)`.";

const char from_dlpack_doc[] =
    "from_dlpack(obj)\n--\n\n"
    "Import a tensor from a DLPack capsule or any object implementing ``__dlpack__``. Accepts "
    "legacy and versioned capsules, always copies the elements into fresh storage, and "
    "consumes the source capsule.";

PyObject* dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kDLPack, args, nargs, kwnames, values)) return nullptr;
    std::optional<std::pair<std::int64_t, std::int64_t>> max_version;
    std::optional<std::pair<std::int32_t, std::int32_t>> device;
    std::optional<bool> copy;
    if (!convert_argument(values[1], "max_version", max_version) || !convert_argument(values[2], "dl_device", device) ||
        !convert_argument(values[3], "copy", copy)) {
      return nullptr;
    }
    // A versioned capsule is made only when the consumer states a max_version with major 1 or
    // higher; no max_version, or a major of 0, gives the legacy header.
    const bool versioned = max_version && max_version->first >= 1;
    // Only an absent or None stream is accepted.
    if (values[0] != nullptr && values[0] != Py_None) return raise(PyExc_BufferError, "stream must be None for CPU tensors");
    // A requested device must be exactly (kDLCPU, 0).
    if (device && (device->first != kDLCPU || device->second != 0)) {
      return raise(PyExc_BufferError, fmt::format("cannot export to device ({}, {}); only CPU (1, 0) is supported",
                                                  device->first, device->second));
    }
    const Tensor& tensor = native_value<Tensor>(self);
    std::optional<Tensor> fresh;
    const bool wants_copy = copy.value_or(false);
    // copy=True exports a new contiguous tensor that nothing else holds, and only that export is
    // left writable; copy=False or None shares this tensor's storage read-only.
    if (wants_copy) {
      ContiguousBytes bytes = tensor.contiguous_bytes();
      auto copied = Tensor::from_copy(bytes.bytes(), std::vector<std::int64_t>(tensor.shape().begin(), tensor.shape().end()),
                                      tensor.dtype());
      if (!copied) return raise_tensor_error(copied.error());
      fresh = std::move(*copied);
    }
    // The capsule takes its own storage handle, so `fresh` may end with this call.
    const Tensor& source = fresh ? *fresh : tensor;
    return versioned ? export_capsule<DLManagedTensorVersioned>(source, wants_copy)
                     : export_capsule<DLManagedTensor>(source, wants_copy);
  });
}

// Always (kDLCPU, 0), whatever the tensor.
PyObject* dlpack_device(PyObject*, PyObject*) { return Py_BuildValue("(ii)", static_cast<int>(kDLCPU), 0); }

PyObject* from_dlpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kFromDLPack, args, nargs, kwnames, values)) return nullptr;
    PyObject* object = values[0];
    // Only unconsumed capsules pass; a capsule already renamed to a used name counts as neither
    // and falls to the __dlpack__ lookup, which a capsule lacks.
    auto is_dlpack_capsule = [](PyObject* candidate) {
      return PyCapsule_IsValid(candidate, kVersionedCapsuleName) || PyCapsule_IsValid(candidate, kCapsuleName);
    };
    PyRef capsule;
    if (is_dlpack_capsule(object)) {
      capsule = PyRef::borrow(object);
    } else {
      PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__dlpack__"));
      if (!method) {
        // Only a missing attribute becomes TypeError; any other error from the lookup propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return raise(PyExc_TypeError, "expected a DLPack capsule or an object implementing __dlpack__");
      }
      // Called without arguments, so the producer receives no max_version, stream or copy request.
      capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
      if (!capsule) return nullptr;
      if (!is_dlpack_capsule(capsule.get())) return raise(PyExc_TypeError, "__dlpack__ did not return a DLPack capsule");
    }

    std::optional<Tensor> tensor;
    if (PyCapsule_IsValid(capsule.get(), kVersionedCapsuleName)) {
      auto* managed = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule.get(), kVersionedCapsuleName));
      if (managed == nullptr) return nullptr;
      // Only the major version is checked; any minor version under a major of 1 or lower is read.
      if (managed->version.major > kMajorVersion) {
        return raise(PyExc_ValueError, fmt::format("unsupported DLPack major version {}", managed->version.major));
      }
      // The elements are copied before the capsule is renamed, so on failure the capsule keeps its
      // name and its own destructor still frees the producer's tensor.
      tensor = dlpack_import(managed->dl_tensor);
      if (!tensor) return nullptr;
      // Renaming marks the capsule consumed, so its destructor no longer calls the deleter; the
      // deleter runs here once, as the copy no longer needs the producer's memory.
      if (PyCapsule_SetName(capsule.get(), kUsedVersionedCapsuleName) < 0) return nullptr;
      if (managed->deleter != nullptr) managed->deleter(managed);
    } else {
      auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
      if (managed == nullptr) return nullptr;
      tensor = dlpack_import(managed->dl_tensor);
      if (!tensor) return nullptr;
      if (PyCapsule_SetName(capsule.get(), kUsedCapsuleName) < 0) return nullptr;
      if (managed->deleter != nullptr) managed->deleter(managed);
    }
    // Drops this function's capsule reference before wrapping the new tensor.
    capsule = PyRef();
    return wrap_tensor(std::move(*tensor));
  });
}

}  // namespace tovrel::python::tensor_members
