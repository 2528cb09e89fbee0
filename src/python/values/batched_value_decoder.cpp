// Joining per-lane values into one batched Python value: Dict and Tuple here, leaves by the
// chosen BatchLeafDecoder (one copy into one storage for array kinds).
#include "python/values/batched_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/checked.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/array_leaf_encoder.hpp"
#include "python/values/batched_kinds.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/python_protocols.hpp"
#include "python/values/value_decoder.hpp"

namespace tovrel::python {
namespace {

using namespace batched;

using LanePointers = std::vector<const ValueTree*>;

// Raises a TypeError naming the space kind and returns what raise returns, typed as a null
// pointer, so a function returning PyObject* can report and fail in one return statement.
std::nullptr_t batch_kind_mismatch(const char* kind) {
  return raise(PyExc_TypeError, fmt::format("batched value kind mismatch for {} space", kind));
}

// Only array kinds reach this, so any kind that is neither Box nor MultiBinary is named
// MultiDiscrete.
const char* array_kind_name(std::size_t kind) {
  return kind == kBox ? "Box" : kind == kMultiBinary ? "MultiBinary" : "MultiDiscrete";
}

// The byte size of the lane's elements in the leaf dtype; false when the lane is of another
// kind. Discrete lanes (one element each) count only where they are stacked into one array.
bool lane_bytes_size(const ValueTree& lane, std::size_t kind, DType dtype, std::uint64_t& size) {
  // Box lanes count their tensor's bytes as stored, whatever the dtype. The integer kinds count
  // elements times the leaf dtype's item size: for example, a MultiDiscrete lane of 3 elements in
  // int64 gives 3 × 8 = 24 bytes.
  if (kind == kBox) {
    const auto* box = lane.get_if<BoxValue>();
    if (box == nullptr) return false;
    size = box->tensor.nbytes();
    return true;
  }
  const bool same_kind = kind == kDiscrete      ? lane.get_if<DiscreteValue>() != nullptr
                         : kind == kMultiBinary ? lane.get_if<MultiBinaryValue>() != nullptr
                                                : lane.get_if<MultiDiscreteValue>() != nullptr;
  if (!same_kind) return false;
  size = *integer_element_count(lane) * dtype.item_size();
  return true;
}

// `out` has the lane's size as lane_bytes_size gives it.
void write_lane(const ValueTree& lane, DType dtype, std::span<std::uint8_t> out) {
  // Picks the writer by the lane's own variant rather than by the space kind. Callers reach it
  // only after lane_bytes_size accepted the lane, so `out` already has that lane's size.
  if (const auto* box = lane.get_if<BoxValue>()) {
    box->tensor.copy_contiguous_to(out);
  } else {
    write_integer_elements(lane, dtype, out);
  }
}

// The lanes' elements one after the other in one fresh storage; null with TypeError when a
// lane is of another kind.
std::optional<AlignedBytes> join_lane_bytes(std::span<const ValueTree* const> lanes,
                                            std::size_t kind, DType dtype) {
  // The first pass sizes and kind-checks every lane before anything is allocated, so a mismatch or
  // an overflow leaves no half-written storage. The running total is capped at PY_SSIZE_T_MAX so
  // the joined size fits a Py_ssize_t.
  std::vector<std::uint64_t> sizes(lanes.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (!lane_bytes_size(*lanes[i], kind, dtype, sizes[i])) {
      batch_kind_mismatch(array_kind_name(kind));
      return std::nullopt;
    }
    auto next = checked_add(total, sizes[i]);
    if (!next || *next > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "batched value is too large");
      return std::nullopt;
    }
    total = *next;
  }
  AlignedBytes bytes = AlignedBytes::allocate(static_cast<std::size_t>(total));
  std::uint64_t offset = 0;
  // Each lane starts at the sum of the sizes before it. For example, three Box lanes of 12 bytes
  // each are written at offsets 0, 12 and 24.
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    write_lane(*lanes[i], dtype, bytes.mutable_bytes().subspan(offset, sizes[i]));
    offset += sizes[i];
  }
  return bytes;
}

// The fallback for leaves that are not joined: each lane is decoded alone by the single-lane
// `leaves` decoder. PyList_SET_ITEM takes over the item's reference. On a failure the partly
// filled list is dropped by its PyRef.
PyObject* lanes_to_list(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                        const LeafDecoder& leaves) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(lanes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    PyObject* item = decode_value_to_python(*lanes[i], space, leaves);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Declared ahead because decode_at and decode_member call each other through decode_dict and
// decode_tuple.
PyObject* decode_at(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                    const BatchLeafDecoder& leaves, int depth);

PyObject* decode_member(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                        const BatchLeafDecoder& leaves, int depth) {
  // Each Dict or Tuple level is bracketed by enter_nested_value and leave_nested_value with the
  // current depth. The leave call runs whether or not the member decoded, because the result is
  // returned only afterwards.
  if (!enter_nested_value(depth, " while decoding a nested batched value")) return nullptr;
  PyObject* member = decode_at(lanes, space, leaves, depth + 1);
  leave_nested_value();
  return member;
}

PyObject* decode_dict(std::span<const ValueTree* const> lanes, const DictKind& kind,
                      const BatchLeafDecoder& leaves, int depth) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Only the first min(keys, spaces) pairs are decoded, and keys a lane holds beyond them are
  // ignored. For each key, `members` (reused from key to key) gathers that key's value from every
  // lane, and the gathered column is decoded as one batch. With no pairs, the lanes are never
  // inspected and an empty dict results.
  const std::size_t pairs = std::min(kind.keys.size(), kind.spaces.size());
  LanePointers members(lanes.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::string& key = kind.keys[k];
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const auto* dict_value = lanes[i]->get_if<DictValue>();
      // The kind check is repeated for every key, so a lane of another kind fails on the first
      // key.
      if (dict_value == nullptr) return batch_kind_mismatch("Dict");
      auto found = dict_value->entries.find(key);
      if (found == dict_value->entries.end()) {
        return raise(PyExc_KeyError, fmt::format("missing Tovrel dict key '{}'", key));
      }
      members[i] = &found->second;
    }
    PyRef member = PyRef::steal(decode_member(members, kind.spaces[k], leaves, depth));
    if (!member) return nullptr;
    // The key is decoded with strict error handling, so a key that is not valid UTF-8 fails here
    // with the Python error set.
    PyRef name =
        PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
    if (!name || PyDict_SetItem(dict.get(), name.get(), member.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* decode_tuple(std::span<const ValueTree* const> lanes, const TupleKind& kind,
                       const BatchLeafDecoder& leaves, int depth) {
  // Every lane is checked for kind and arity before the tuple is built. This is why the get_if in
  // the column loop below is not re-checked for null.
  const std::size_t count = kind.spaces.size();
  for (const ValueTree* lane : lanes) {
    const auto* tuple_value = lane->get_if<TupleValue>();
    if (tuple_value == nullptr) return batch_kind_mismatch("Tuple");
    if (tuple_value->items.size() != count) {
      return raise(PyExc_ValueError, fmt::format("tuple arity mismatch: expected {}, got {}", count,
                                                 tuple_value->items.size()));
    }
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) return nullptr;
  LanePointers column(lanes.size());
  // Column j holds item j of every lane and is decoded as one batch. PyTuple_SET_ITEM takes over
  // the member's reference.
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      column[i] = &lanes[i]->get_if<TupleValue>()->items[j];
    }
    PyObject* member = decode_member(column, kind.spaces[j], leaves, depth);
    if (member == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(j), member);
  }
  return tuple.release();
}

PyObject* decode_at(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                    const BatchLeafDecoder& leaves, int depth) {
  // Dict and Tuple recurse. Every other kind goes to the leaf decoder, including a kind-less spec,
  // for which kind_of returns a value matching no case.
  switch (kind_of(space)) {
    case kDict: return decode_dict(lanes, std::get<DictKind>(*space.kind), leaves, depth);
    case kTuple: return decode_tuple(lanes, std::get<TupleKind>(*space.kind), leaves, depth);
    default: return leaves.decode_leaf_batch(lanes, space);
  }
}

// The lane count is prepended to the space's shape: for example, 4 lanes of a (2, 3) space give
// [4, 2, 3].
std::vector<std::int64_t> batch_shape(std::size_t lanes, const SpaceSpec& space) {
  std::vector<std::int64_t> shape;
  shape.reserve(space.shape.size() + 1);
  shape.push_back(static_cast<std::int64_t>(lanes));
  shape.insert(shape.end(), space.shape.begin(), space.shape.end());
  return shape;
}

// Elements of the space's shape (rank >= 1, no negative dimension), or nothing.
std::optional<std::uint64_t> plain_shape_count(const SpaceSpec& space) {
  // A rank-0 shape gives nothing, so the numpy stacking path declines it. A zero dimension gives a
  // valid count of 0, for example (2, 0) → 0. A negative dimension or an overflowing product also
  // gives nothing.
  if (space.shape.empty()) return std::nullopt;
  std::uint64_t count = 1;
  for (std::int64_t dim : space.shape) {
    if (dim < 0) return std::nullopt;
    auto next = checked_mul(count, static_cast<std::uint64_t>(dim));
    if (!next) return std::nullopt;
    count = *next;
  }
  return count;
}

// numpy.empty((lanes,) + shape, dtype) filled with the lanes' elements: what numpy.array of
// the per-lane arrays (of the per-lane integers, for Discrete) gives when every lane has the
// space's element count, in one copy and in the space's own dtype. 1 done, 0 when the lanes
// do not all fit that form, -1 raised.
int stack_lanes_with_numpy(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                           PyObject*& out) {
  // Discrete counts one element per lane, but only when the space's own dtype is integer.
  // Otherwise the Discrete space is declined. Every other kind uses the element count of its plain
  // shape.
  const std::size_t kind = kind_of(space);
  const DType dtype = leaf_dtype(space);
  auto space_count = kind != kDiscrete          ? plain_shape_count(space)
                     : space.dtype.is_integer() ? std::optional<std::uint64_t>(1)
                                                : std::nullopt;
  // No lanes, or no usable count, returns 0, and the caller then builds the array from a list
  // instead.
  if (lanes.empty() || !space_count) return 0;
  // For example, a Box space of shape (2, 3) in float32 needs 6 × 4 = 24 bytes from every lane.
  const std::uint64_t lane_bytes = *space_count * dtype.item_size();
  for (const ValueTree* lane : lanes) {
    std::uint64_t size = 0;
    // Every lane must be of the space's kind with exactly the expected byte count. A Box lane must
    // also already be in the leaf dtype, because write_lane copies Box bytes as they are stored.
    if (!lane_bytes_size(*lane, kind, dtype, size) || size != lane_bytes) return 0;
    if (const auto* box = lane->get_if<BoxValue>(); box && box->tensor.dtype() != dtype) return 0;
  }
  // numpy is imported only after every lane has qualified, so a declined stack costs no import.
  PyRef numpy = import_numpy();
  if (!numpy) return -1;
  const auto shape = batch_shape(lanes.size(), space);
  PyRef shape_tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!shape_tuple) return -1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* dim = PyLong_FromLongLong(shape[i]);
    if (dim == nullptr) return -1;
    PyTuple_SET_ITEM(shape_tuple.get(), static_cast<Py_ssize_t>(i), dim);
  }
  const std::string name(dtype.name());
  // Calls numpy.empty with the shape tuple and the dtype's name as a str.
  PyRef array = PyRef::steal(
      PyObject_CallMethod(numpy.get(), "empty", "Os", shape_tuple.get(), name.c_str()));
  if (!array) return -1;
  Py_buffer view;
  // Asks for a writable C-contiguous buffer. Lanes are written only when the buffer's length
  // equals lane_bytes × lanes. Otherwise the array is discarded and 0 sends the caller to its list
  // path.
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return -1;
  auto* cursor = static_cast<std::uint8_t*>(view.buf);
  const bool fits = static_cast<std::uint64_t>(view.len) == lane_bytes * lanes.size();
  if (fits) {
    for (const ValueTree* lane : lanes) {
      write_lane(*lane, dtype, {cursor, static_cast<std::size_t>(lane_bytes)});
      cursor += lane_bytes;
    }
  }
  // The buffer view is released on both paths. The array passes to `out` only when it was filled.
  PyBuffer_Release(&view);
  if (!fits) return 0;
  out = array.release();
  return 1;
}

// Box lanes that lie one after the other in one storage (the lanes split from one batch
// tensor) joined as one view of that storage: no element is copied. Lanes decoded from the
// wire each own their storage, so they are joined by a copy.
std::optional<Tensor> consecutive_lanes(std::span<const ValueTree* const> lanes,
                                        const SpaceSpec& space) {
  // The joined view takes the space's dtype, so an unspecified dtype declines. Each lane must be a
  // contiguous Box in the space's dtype and shape, share the first lane's storage, and begin
  // exactly i × lane_bytes past the first lane's offset. For example, with a head offset of 16 and
  // 24-byte lanes, lane 2 must begin at 64.
  if (lanes.empty() || !space.dtype.is_specified()) return std::nullopt;
  const auto* first = lanes.front()->get_if<BoxValue>();
  if (first == nullptr) return std::nullopt;
  const Tensor& head = first->tensor;
  const std::uint64_t lane_bytes = head.nbytes();
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const auto* box = lanes[i]->get_if<BoxValue>();
    if (box == nullptr) return std::nullopt;
    const Tensor& lane = box->tensor;
    if (lane.dtype() != space.dtype || !std::ranges::equal(lane.shape(), space.shape) ||
        !lane.is_contiguous() || !lane.storage().shares_with(head.storage())) {
      return std::nullopt;
    }
    // Checked arithmetic makes an overflowing offset decline the view rather than wrap around to a
    // false match.
    auto offset = checked_mul(lane_bytes, static_cast<std::uint64_t>(i));
    auto expected = offset ? checked_add(head.byte_offset(), *offset) : std::nullopt;
    if (!expected || lane.byte_offset() != *expected) return std::nullopt;
  }
  // The view starts at the head's offset with shape [lanes] + space shape. If from_parts refuses,
  // nullopt sends the caller to its copying path.
  auto joined = Tensor::from_parts(head.storage(), space.dtype, batch_shape(lanes.size(), space),
                                   std::nullopt, head.byte_offset());
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

}  // namespace

// Box lanes first try a zero-copy view of their shared storage. Every array kind otherwise copies
// into one fresh storage, and join_lane_bytes raises on a lane of another kind.
PyObject* TensorBatchDecoder::decode_leaf_batch(std::span<const ValueTree* const> lanes,
                                                const SpaceSpec& space) const {
  const std::size_t kind = kind_of(space);
  if (is_array_kind(kind)) {
    if (kind == kBox) {
      if (auto joined = consecutive_lanes(lanes, space)) return wrap_tensor(std::move(*joined));
    }
    const DType dtype = leaf_dtype(space);
    auto bytes = join_lane_bytes(lanes, kind, dtype);
    if (!bytes) return nullptr;
    // join_lane_bytes does not compare the lanes' sizes with the space's shape. The view below is
    // used only when its nbytes equals the joined byte count.
    const auto shape = batch_shape(lanes.size(), space);
    const std::size_t size = bytes->len();
    // The usual case keeps the joined bytes as the tensor's storage; any refusal is
    // reported as building a tensor from those bytes reports it.
    auto storage = Storage::aligned(std::move(*bytes));
    auto tensor = Tensor::from_parts(storage, dtype, shape, std::nullopt, 0);
    if (tensor && tensor->nbytes() == size) return wrap_tensor(std::move(*tensor));
    return tensor_object_from_bytes(storage.as_bytes(), shape, dtype.name());
  }
  // Discrete becomes a plain list of Python ints, one per lane, with each lane kind-checked as it
  // is read.
  if (kind == kDiscrete) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(lanes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const auto* discrete = lanes[i]->get_if<DiscreteValue>();
      if (discrete == nullptr) return batch_kind_mismatch("Discrete");
      PyObject* item = PyLong_FromLongLong(discrete->value);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
  // Text and kind-less leaves are decoded lane by lane with the single-lane tensor decoder.
  return lanes_to_list(lanes, space, TensorLeafDecoder());
}

// Array kinds and Discrete first try a direct stack into numpy.empty. A status of 1 returns the
// array, and -1 returns null with the error set. A status of 0 falls through to building a
// per-lane list.
PyObject* NumpyBatchDecoder::decode_leaf_batch(std::span<const ValueTree* const> lanes,
                                               const SpaceSpec& space) const {
  const std::size_t kind = kind_of(space);
  const bool stacked = is_array_kind(kind) || kind == kDiscrete;
  if (stacked) {
    const int numpy = numpy_available(native_values_);
    if (numpy < 0) return nullptr;
    if (numpy > 0) {
      PyObject* out = nullptr;
      const int status = stack_lanes_with_numpy(lanes, space, out);
      if (status != 0) return out;
    }
  }
  PyRef list = PyRef::steal(lanes_to_list(lanes, space, NumpyLeafDecoder(native_values_)));
  // Kinds that are not stacked keep the list. Stacked kinds that fell back, such as lanes of
  // unequal size or a Box lane in another dtype, are passed to numpy.array when numpy is
  // available, and otherwise returned as the list.
  if (!list || !stacked) return list.release();
  const int numpy = numpy_available(native_values_);
  if (numpy < 0) return nullptr;
  if (numpy == 0) return list.release();
  PyRef module = import_numpy();
  if (!module) return nullptr;
  return call_method_one_arg(module.get(), "array", list.get());
}

// Builds a pointer per lane so that both overloads share decode_at. Depth starts at 0 for the
// outermost value.
PyObject* decode_batched_value(std::span<const ValueTree> lanes, const SpaceSpec& space,
                               const BatchLeafDecoder& leaves) {
  LanePointers pointers;
  pointers.reserve(lanes.size());
  for (const ValueTree& lane : lanes) pointers.push_back(&lane);
  return decode_at(pointers, space, leaves, 0);
}

PyObject* decode_batched_value(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                               const BatchLeafDecoder& leaves) {
  return decode_at(lanes, space, leaves, 0);
}

}  // namespace tovrel::python
