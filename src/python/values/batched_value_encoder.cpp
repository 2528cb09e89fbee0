// Splitting one batched Python value into validated per-lane values: Dict and Tuple member
// by member, Tensor and buffer batches along their leading axis without per-element calls.
#include "python/values/batched_values.hpp"

#include <fmt/format.h>

#include <map>

#include "base/checked.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/array_leaf_encoder.hpp"
#include "python/values/batched_kinds.hpp"
#include "python/values/buffer_elements.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/python_protocols.hpp"
#include "python/values/value_encoder.hpp"

namespace tovrel::python {
namespace {

using Lanes = std::vector<ValueTree>;
using namespace batched;

// Raises and returns std::nullopt, which converts to any std::optional, so every encoder can fail
// with one return statement.
std::nullopt_t fail(PyObject* type, std::string_view text) {
  raise(type, text);
  return std::nullopt;
}

// Reports a batch whose leading count differs from num_envs.
std::nullopt_t count_mismatch(std::uint64_t num_envs, std::uint64_t count) {
  return fail(PyExc_ValueError,
              fmt::format("expected {} batched values, got {}", num_envs, count));
}

std::optional<Lanes> encode_at(PyObject* value, const SpaceSpec& space, std::uint64_t num_envs,
                               bool native, int depth);

std::optional<Lanes> encode_member(PyObject* value, const SpaceSpec& space,
                                   std::uint64_t num_envs, bool native, int depth) {
  // Brackets each Dict or Tuple level with the nesting depth. leave_nested_value runs before the
  // result, failed or not, is returned.
  if (!enter_nested_value(depth, " while encoding a nested batched value")) return std::nullopt;
  auto lanes = encode_at(value, space, num_envs, native, depth + 1);
  leave_nested_value();
  return lanes;
}

std::optional<Lanes> encode_dict(PyObject* value, const DictKind& kind, std::uint64_t num_envs,
                                 bool native, int depth) {
  // The value is first reduced by python_to_plain and must then be a dict. Only the first
  // min(keys, spaces) keys are looked up, and extra keys in the dict are ignored.
  PyRef plain = python_to_plain(value);
  if (!plain) return std::nullopt;
  if (!PyDict_Check(plain.get())) return raise_not_instance(plain.get(), "dict"), std::nullopt;
  std::vector<std::pair<const std::string*, Lanes>> members;
  const std::size_t pairs = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& key = kind.keys[i];
    PyRef name = PyRef::steal(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogatepass"));
    if (!name) return std::nullopt;
    // PyDict_GetItemWithError returns a borrowed null both when the key is absent and on an error.
    // PyErr_Occurred tells the two apart, and only an absent key becomes a KeyError.
    PyRef item = PyRef::borrow(PyDict_GetItemWithError(plain.get(), name.get()));
    if (!item) {
      if (PyErr_Occurred()) return std::nullopt;
      return fail(PyExc_KeyError, fmt::format("missing dict key '{}'", key));
    }
    auto lanes = encode_member(item.get(), kind.spaces[i], num_envs, native, depth);
    if (!lanes) return std::nullopt;
    members.emplace_back(&key, std::move(*lanes));
  }
  Lanes out;
  out.reserve(num_envs);
  // Every member holds exactly num_envs lanes, because each encode_at path either returns that
  // count or fails. Lane i's dict takes element i of every member, moved out. insert_or_assign
  // means a key repeated in the spec keeps the last member.
  for (std::uint64_t lane = 0; lane < num_envs; ++lane) {
    std::map<std::string, ValueTree, std::less<>> entries;
    for (auto& [key, lanes] : members) entries.insert_or_assign(*key, std::move(lanes[lane]));
    out.push_back(ValueTree::dict(std::move(entries)));
  }
  return out;
}

std::optional<Lanes> encode_tuple(PyObject* value, const TupleKind& kind, std::uint64_t num_envs,
                                  bool native, int depth) {
  // A tuple is used as it is, and a list is copied into a new tuple. Unlike Dict, the item count
  // must equal the space count exactly.
  PyRef items;
  if (PyTuple_Check(value)) {
    items = PyRef::borrow(value);
  } else if (PyList_Check(value)) {
    items = PyRef::steal(PyList_AsTuple(value));
    if (!items) return std::nullopt;
  } else {
    return fail(PyExc_TypeError, "Tuple space batched values must be a tuple or list");
  }
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
  if (count != kind.spaces.size()) {
    return fail(PyExc_ValueError,
                fmt::format("Tuple space expected {} items, got {}", kind.spaces.size(), count));
  }
  std::vector<Lanes> members;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto lanes = encode_member(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                               kind.spaces[i], num_envs, native, depth);
    if (!lanes) return std::nullopt;
    members.push_back(std::move(*lanes));
  }
  Lanes out;
  out.reserve(num_envs);
  // The same transposition as for dicts: lane i's tuple takes element i of every member, in space
  // order.
  for (std::uint64_t lane = 0; lane < num_envs; ++lane) {
    std::vector<ValueTree> items_of_lane;
    items_of_lane.reserve(count);
    for (Lanes& member : members) items_of_lane.push_back(std::move(member[lane]));
    out.push_back(ValueTree::tuple(std::move(items_of_lane)));
  }
  return out;
}

// Each object is encoded and validated as a single value. The first failure stops the loop with
// its error still set.
std::optional<Lanes> encode_lane_objects(std::span<const PyRef> objects, const SpaceSpec& space,
                                         bool native) {
  Lanes out;
  out.reserve(objects.size());
  for (const PyRef& object : objects) {
    auto lane = encode_python_value(object.get(), space, native);
    if (!lane) return std::nullopt;
    out.push_back(std::move(*lane));
  }
  return out;
}

// unstack splits the tensor along its leading axis. Each view is wrapped as a Tensor object and
// encoded on the single-value path, so the per-lane checks match those of single values.
std::optional<Lanes> encode_tensor_batch(const Tensor& tensor, const SpaceSpec& space,
                                         std::uint64_t num_envs, bool native) {
  auto views = tensor.unstack();
  if (!views) {
    return fail(PyExc_ValueError,
                "cannot split a batched tensor action into per-lane values: " +
                    views.error().to_string());
  }
  if (views->size() != num_envs) return count_mismatch(num_envs, views->size());
  std::vector<PyRef> objects;
  objects.reserve(views->size());
  for (Tensor& view : *views) {
    PyRef object = PyRef::steal(wrap_tensor(std::move(view)));
    if (!object) return std::nullopt;
    objects.push_back(std::move(object));
  }
  return encode_lane_objects(objects, space, native);
}

// A buffer batch of an array kind: each row converted as the single-lane encoder would
// convert it, into one storage the Box lanes share. 1 done, 0 not a usable buffer, -1 raised.
int encode_buffer_batch(PyObject* value, const SpaceSpec& space, std::uint64_t num_envs,
                        bool native, std::optional<Lanes>& out) {
  // bytes, str and Tensor return 0 and are left to other paths. Tensors are handled before this in
  // encode_leaves, and bytes and str go to iteration.
  if (PyBytes_Check(value) || PyUnicode_Check(value) || is_tensor(value)) return 0;
  BufferExport source;
  const int status = source.acquire(value);
  // A 0 from acquire (not a buffer, or a layout it does not read) falls back, and -1 propagates
  // the raised error.
  if (status <= 0) return status;
  const ElementView& elements = source.elements();
  // A rank-0 buffer has no lane axis to split, so it falls back.
  if (elements.shape.empty()) return 0;
  const auto rows = static_cast<std::uint64_t>(elements.shape[0]);
  if (rows != num_envs) return count_mismatch(num_envs, rows), -1;
  const int numpy = numpy_available(native);
  if (numpy < 0) return -1;
  // The road picks numpy's or plain Python's conversion rules for the element conversion below.
  const ElementRoad road = numpy > 0 ? ElementRoad::Numpy : ElementRoad::Plain;
  const DType target = leaf_dtype(space);
  // rows equals num_envs, and encode_at has already returned for 0, so the division is by a
  // non-zero count. For example, a (4, 3) int64 buffer for a float32 space gives lane_count 3,
  // lane_bytes 12 and total 48.
  const std::uint64_t lane_count = elements.count / rows;
  auto lane_bytes = checked_mul(lane_count, static_cast<std::uint64_t>(target.item_size()));
  auto total = lane_bytes ? checked_mul(*lane_bytes, rows) : std::nullopt;
  if (!total || *total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "array value is too large");
    return -1;
  }
  AlignedBytes bytes = AlignedBytes::allocate(static_cast<std::size_t>(*total));
  // Each row is converted on its own into its slice of the one allocation. A failing row raises
  // its pending error.
  for (std::uint64_t lane = 0; lane < rows; ++lane) {
    auto converted = convert_buffer_elements(
        elements.row(lane), target, road,
        bytes.mutable_bytes().subspan(lane * *lane_bytes, *lane_bytes));
    if (!converted) {
      converted.error().raise();
      return -1;
    }
  }
  // All lanes are built over the one shared storage at their own offsets. Each lane is then
  // checked as a single encoded value, and the first failure returns -1.
  const Storage storage = Storage::aligned(std::move(bytes));
  Lanes lanes;
  lanes.reserve(rows);
  for (std::uint64_t lane = 0; lane < rows; ++lane) {
    auto tree = leaf_value_from_storage(storage, lane * *lane_bytes, *lane_bytes, space);
    if (!tree || !check_encoded_value(space, *tree)) return -1;
    lanes.push_back(std::move(*tree));
  }
  out = std::move(lanes);
  return 1;
}

// The paths are tried in order: a Tensor, then a buffer for array kinds, then iteration of the
// plain form, whose item count must equal num_envs before each item is encoded alone.
std::optional<Lanes> encode_leaves(PyObject* value, const SpaceSpec& space, std::uint64_t num_envs,
                                   bool native) {
  if (is_tensor(value)) {
    return encode_tensor_batch(native_value<Tensor>(value), space, num_envs, native);
  }
  if (is_array_kind(kind_of(space))) {
    std::optional<Lanes> out;
    const int status = encode_buffer_batch(value, space, num_envs, native, out);
    if (status != 0) return status > 0 ? std::move(out) : std::nullopt;
  }
  PyRef plain = python_to_plain(value);
  if (!plain) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(plain.get()));
  if (!iterator) return std::nullopt;
  std::vector<PyRef> objects;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) objects.push_back(std::move(item));
  if (PyErr_Occurred()) return std::nullopt;
  if (objects.size() != num_envs) return count_mismatch(num_envs, objects.size());
  return encode_lane_objects(objects, space, native);
}

std::optional<Lanes> encode_at(PyObject* value, const SpaceSpec& space, std::uint64_t num_envs,
                               bool native, int depth) {
  // Zero lanes give an empty result without inspecting `value` at all, so any value is accepted.
  if (num_envs == 0) return Lanes{};
  switch (kind_of(space)) {
    case kDict: return encode_dict(value, std::get<DictKind>(*space.kind), num_envs, native, depth);
    case kTuple:
      return encode_tuple(value, std::get<TupleKind>(*space.kind), num_envs, native, depth);
    default: return encode_leaves(value, space, num_envs, native);
  }
}

}  // namespace

// The public entry point starts at nesting depth 0.
std::optional<std::vector<ValueTree>> encode_batched_values(PyObject* value,
                                                            const SpaceSpec& space,
                                                            std::uint64_t num_envs, bool native) {
  return encode_at(value, space, num_envs, native, 0);
}

}  // namespace tovrel::python
