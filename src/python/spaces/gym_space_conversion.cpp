/*
 * Converts a gym or gymnasium space object into a SpaceSpec. convert_at first takes a spec that is
 * attached to the object, either a SpaceSpec instance or one under its spec attribute. Otherwise
 * it imports gymnasium, falling back to gym, finds the first of Box, Discrete, MultiBinary,
 * MultiDiscrete, Text, Dict and Tuple the object is an instance of, and hands the object to that
 * kind's converter; Dict and Tuple recurse through a depth guard. Every failure returns empty with
 * a Python exception set, while optional attributes that fail to read are cleared through
 * discard_ordinary unless the error is an interrupt. adopt_gym_integer_dtypes separately walks an
 * existing spec alongside the gym space and copies the space's integer dtypes, and bool for
 * MultiBinary, onto the matching leaves.
 */
#include "python/spaces/gym_space_conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "python/lib/arguments.hpp"
#include "python/lib/errors.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/values/buffer_elements.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {
namespace {

// Sets the exception and returns nullopt, so any converter returning a std::optional can simply
// return fail(...).
std::nullopt_t fail(PyObject* type, std::string_view text) {
  raise(type, text);
  return std::nullopt;
}

// A ValidationError from the spec factories reaches Python as ValueError carrying its text.
std::nullopt_t validation_failure(const ValidationError& error) {
  return fail(PyExc_ValueError, error.to_string());
}

// An ordinary failure of an optional step is dropped; an interrupt is kept and reported.
bool discard_ordinary() { return clear_ordinary_error(); }

// A missing attribute yields a null PyRef with AttributeError still set. Callers treat that as a
// hard failure unless they discard it themselves.
PyRef attribute(PyObject* object, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(object, name));
}

// Declared ahead because Dict and Tuple conversion recurse back into it.
std::optional<SpaceSpec> convert_at(PyObject* space, int depth);

// ---- Box -----------------------------------------------------------------------------------

std::optional<std::vector<std::int64_t>> box_shape(PyObject* shape) {
  // A tuple shape is used directly; any other iterable is copied into a tuple first, so a list [3,
  // 4] gives dims {3, 4}.
  PyRef items = PyTuple_Check(shape) ? PyRef::borrow(shape) : PyRef::steal(PySequence_Tuple(shape));
  if (!items) return std::nullopt;
  std::vector<std::int64_t> dims;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    std::uint64_t dim = 0;
    if (!from_python(PyTuple_GET_ITEM(items.get(), i), dim)) return std::nullopt;
    // Each dimension is read unsigned and must also fit int64: 2^63 raises OverflowError instead
    // of turning negative in the cast below.
    if (dim > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(PyExc_OverflowError, fmt::format("Box dimension {} is too large", dim));
    }
    dims.push_back(static_cast<std::int64_t>(dim));
  }
  return dims;
}

// Runs numpy.asarray and then numpy.broadcast_to with the shape as a list. A scalar bound 0.0 for
// shape (2, 3) becomes a 2x3 view of six zeros, and a bound that cannot broadcast fails inside
// numpy with its exception set.
PyRef broadcast_bound(PyObject* numpy, PyObject* bound, const std::vector<std::int64_t>& shape) {
  PyRef array = PyRef::steal(call_method_one_arg(numpy, "asarray", bound));
  if (!array) return {};
  PyRef dims = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return {};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* dim = PyLong_FromLongLong(shape[i]);
    if (dim == nullptr) return {};
    PyList_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), dim);
  }
  return PyRef::steal(PyObject_CallMethod(numpy, "broadcast_to", "OO", array.get(), dims.get()));
}

std::optional<std::vector<std::uint8_t>> typed_bound_bytes(PyObject* numpy, PyObject* array,
                                                           DType dtype) {
  PyRef numpy_dtype = numpy_dtype_for(dtype);
  if (!numpy_dtype) return std::nullopt;
  // Applies astype to the spec's dtype, then ascontiguousarray, then tobytes. Each step runs only
  // when the previous one produced an object, and the first null ends the chain with its
  // exception.
  PyRef cast = PyRef::steal(call_method_one_arg(array, "astype", numpy_dtype.get()));
  PyRef contiguous =
      cast ? PyRef::steal(call_method_one_arg(numpy, "ascontiguousarray", cast.get())) : PyRef();
  PyRef bytes = contiguous ? PyRef::steal(PyObject_CallMethod(contiguous.get(), "tobytes", nullptr))
                           : PyRef();
  if (!bytes) return std::nullopt;
  if (!PyBytes_Check(bytes.get())) return fail(PyExc_TypeError, "tobytes() did not return bytes");
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(bytes.get()));
}

// True when every item-sized chunk equals the first: the int32 bytes of [5, 5, 5] (12 bytes, item
// 4) are uniform. Empty input, a zero item or a length that is not a multiple of item gives false.
bool is_uniform_bytes(const std::vector<std::uint8_t>& bytes, std::size_t item) {
  if (bytes.empty() || item == 0 || bytes.size() % item != 0) return false;
  for (std::size_t offset = item; offset < bytes.size(); offset += item) {
    if (std::memcmp(bytes.data(), bytes.data() + offset, item) != 0) return false;
  }
  return true;
}

// Python's float() of each element, in row-major order, iterating what does not convert.
bool flatten_floats(PyObject* object, std::vector<double>& out, int depth) {
  // str and bytes are iterable, so they are refused before the iterate fallback could read a text
  // bound character by character.
  if (PyUnicode_Check(object) || PyBytes_Check(object)) {
    PyErr_Format(PyExc_TypeError, "Box bounds must be numbers, not '%.200s'", Py_TYPE(object)->tp_name);
    return false;
  }
  // PyFloat_AsDouble also returns -1.0 on failure, so a genuine -1.0 is told apart only by the
  // absence of a set error.
  const double number = PyFloat_AsDouble(object);
  if (!(number == -1.0 && PyErr_Occurred())) {
    out.push_back(number);
    return true;
  }
  // The float() failure is cleared before the object is iterated, but an interrupt ends the walk
  // here.
  if (!discard_ordinary()) return false;
  // Every path after a successful enter_nested_value reaches the leave_nested_value below, keeping
  // the nesting count balanced.
  if (!enter_nested_value(depth, " while reading Box bounds")) return false;
  bool ok = true;
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) {
    ok = false;
  } else {
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      if (!flatten_floats(item.get(), out, depth + 1)) {
        ok = false;
        break;
      }
    }
    // PyIter_Next returns null both at the end and on error, so an error still set here means the
    // iteration itself failed.
    if (ok && PyErr_Occurred()) ok = false;
  }
  leave_nested_value();
  return ok;
}

// The bound array's elements as binary64, read from its buffer in one pass when it offers
// one, else element by element.
std::optional<std::vector<double>> float_bound_values(PyObject* array) {
  // acquire returns a negative status on error and a positive one with a buffer; on zero the
  // elements are read through flatten_floats. The buffer path converts all elements to Float64 in
  // one call, writing straight into values' storage.
  BufferExport source;
  const int status = source.acquire(array);
  if (status < 0) return std::nullopt;
  std::vector<double> values;
  if (status > 0) {
    values.resize(source.elements().count);
    auto converted = convert_buffer_elements(
        source.elements(), DType::Float64, ElementRoad::Plain,
        {reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(double)});
    if (converted) return values;
    converted.error().raise();
    return std::nullopt;
  }
  if (!flatten_floats(array, values, 0)) return std::nullopt;
  return values;
}

// Compares bit patterns, not values: -0.0 and 0.0 differ, while NaNs with equal bits match, so an
// all-NaN bound still counts as uniform.
bool same_bits(const std::vector<double>& values) {
  if (values.empty()) return false;
  const auto first = std::bit_cast<std::uint64_t>(values.front());
  return std::all_of(values.begin(), values.end(),
                     [&](double v) { return std::bit_cast<std::uint64_t>(v) == first; });
}

// Reads shape, dtype, low and high, broadcasts both bounds to the shape, and then stores the
// bounds in the most compact form that holds them exactly.
std::optional<SpaceSpec> convert_box(PyObject* space) {
  PyRef shape_object = attribute(space, "shape");
  if (!shape_object) return std::nullopt;
  auto shape = box_shape(shape_object.get());
  if (!shape) return std::nullopt;
  PyRef dtype_object = attribute(space, "dtype");
  if (!dtype_object) return std::nullopt;
  auto dtype = dtype_from_python(dtype_object.get());
  if (!dtype) return std::nullopt;
  PyRef low_object = attribute(space, "low");
  if (!low_object) return std::nullopt;
  PyRef high_object = attribute(space, "high");
  if (!high_object) return std::nullopt;
  PyRef numpy = import_numpy();
  if (!numpy) return std::nullopt;
  PyRef low = broadcast_bound(numpy.get(), low_object.get(), *shape);
  if (!low) return std::nullopt;
  PyRef high = broadcast_bound(numpy.get(), high_object.get(), *shape);
  if (!high) return std::nullopt;

  BoxBounds bounds;
  // A specified non-float dtype keeps its bounds as raw bytes of that dtype. A float or
  // unspecified dtype goes through binary64 values.
  if (dtype->is_specified() && !dtype->is_float()) {
    auto low_bytes = typed_bound_bytes(numpy.get(), low.get(), *dtype);
    if (!low_bytes) return std::nullopt;
    auto high_bytes = typed_bound_bytes(numpy.get(), high.get(), *dtype);
    if (!high_bytes) return std::nullopt;
    const std::size_t item = dtype->item_size();
    // Both sides must be uniform for the one-item form: int8 low [0, 0] with high [9, 10] stays
    // elementwise for both.
    if (is_uniform_bytes(*low_bytes, item) && is_uniform_bytes(*high_bytes, item)) {
      // Truncating to one item keeps the shared value: the 12 bytes of three int32 fives become
      // the 4 bytes of one five.
      low_bytes->resize(item);
      high_bytes->resize(item);
      bounds = TypedUniformBounds{std::move(*low_bytes), std::move(*high_bytes)};
    } else {
      bounds = TypedElementwiseBounds{std::move(*low_bytes), std::move(*high_bytes)};
    }
  } else {
    auto low_values = float_bound_values(low.get());
    if (!low_values) return std::nullopt;
    auto high_values = float_bound_values(high.get());
    if (!high_values) return std::nullopt;
    // Unbounded requires every low to be -inf and every high +inf. On a zero-element Box, such as
    // shape (0,), both all_of checks hold on empty vectors, so the Box reads as unbounded.
    const double infinity = std::numeric_limits<double>::infinity();
    const bool unbounded =
        std::all_of(low_values->begin(), low_values->end(), [&](double v) { return v == -infinity; }) &&
        std::all_of(high_values->begin(), high_values->end(), [&](double v) { return v == infinity; });
    if (unbounded) {
      bounds = UnboundedBounds{};
    } else if (same_bits(*low_values) && same_bits(*high_values)) {
      bounds = UniformBounds{low_values->front(), high_values->front()};
    } else {
      bounds = ElementwiseBounds{std::move(*low_values), std::move(*high_values)};
    }
  }
  // Taken as the space holds it: validation happens where a spec is used or nested.
  return SpaceSpec{std::move(*shape), BoxKind{std::move(bounds)}, *dtype};
}

// ---- Discrete, MultiBinary, MultiDiscrete ------------------------------------------------

std::optional<SpaceSpec> convert_discrete(PyObject* space) {
  PyRef n_object = attribute(space, "n");
  if (!n_object) return std::nullopt;
  std::int64_t n = 0;
  if (!from_python(n_object.get(), n)) return std::nullopt;
  // start is optional: a space without it, or one whose start does not convert, counts from 0
  // unless the failure was an interrupt.
  std::int64_t start = 0;
  PyRef start_object = attribute(space, "start");
  if (!start_object || !from_python(start_object.get(), start)) {
    if (!discard_ordinary()) return std::nullopt;
    start = 0;
  }
  // A Discrete spec is a scalar, with an empty shape, of Int64; a narrower integer dtype of the
  // space can be copied later by adopt_gym_integer_dtypes.
  return SpaceSpec{{}, DiscreteKind{n, start}, DType::Int64};
}

std::optional<std::vector<std::int64_t>> integers_from(PyObject* object) {
  std::vector<std::int64_t> values;
  if (!from_python(object, values)) return std::nullopt;
  return values;
}

std::optional<SpaceSpec> convert_multi_binary(PyObject* space) {
  PyRef n = attribute(space, "n");
  if (!n) return std::nullopt;
  std::vector<std::int64_t> shape;
  std::int64_t single = 0;
  // n is tried as one integer (n=8 gives shape [8]), then as a sequence of integers (n=[2, 3]
  // gives shape [2, 3]), then through n.tolist() for array values. Each fallback first clears the
  // previous ordinary error.
  if (from_python(n.get(), single)) {
    shape = {single};
  } else if (!discard_ordinary()) {
    return std::nullopt;
  } else if (auto items = integers_from(n.get())) {
    shape = std::move(*items);
  } else {
    if (!discard_ordinary()) return std::nullopt;
    PyRef listed = PyRef::steal(PyObject_CallMethod(n.get(), "tolist", nullptr));
    if (!listed) return std::nullopt;
    auto converted = integers_from(listed.get());
    if (!converted) return std::nullopt;
    shape = std::move(*converted);
  }
  // The shape is validated by the factory with a Uint8 dtype, and a rejection becomes ValueError.
  auto spec = SpaceSpec::multi_binary(MultiBinaryArgs{std::move(shape), DType::Uint8});
  if (!spec) return validation_failure(spec.error());
  return std::move(*spec);
}

// True when a (nested list of) number(s) holds anything but zeros; -1 with an exception set.
int any_nonzero(PyObject* value) {
  // A value that is neither list nor tuple is judged by its truth, so 0 counts as zero and 3 as
  // nonzero. Lists and tuples are searched item by item until a nonzero or an error turns up,
  // under Py_EnterRecursiveCall's depth limit.
  if (!PyList_Check(value) && !PyTuple_Check(value)) return PyObject_IsTrue(value);
  if (Py_EnterRecursiveCall(" while reading a MultiDiscrete start") != 0) return -1;
  PyRef items = PyRef::steal(PySequence_Tuple(value));
  // If PySequence_Tuple failed, found starts at -1, so the loop never reads the null items.
  int found = items ? 0 : -1;
  for (Py_ssize_t i = 0; found == 0 && i < PyTuple_GET_SIZE(items.get()); ++i) {
    found = any_nonzero(PyTuple_GET_ITEM(items.get(), i));
  }
  Py_LeaveRecursiveCall();
  return found;
}

// MultiDiscrete specs count every entry from 0, so a space whose entries start elsewhere would
// be served and checked with each value off by its start: it is refused instead. Spaces of gym
// versions without `start` count from 0.
bool refuse_nonzero_start(PyObject* space) {
  PyRef start = attribute(space, "start");
  if (!start) return discard_ordinary();
  PyRef listed;
  // An array start is turned into nested lists first, so any_nonzero sees lists and numbers rather
  // than an array.
  if (call_method_if_present(start.get(), "tolist", listed) < 0) return false;
  if (listed) start = std::move(listed);
  const int nonzero = any_nonzero(start.get());
  if (nonzero < 0) return false;
  if (nonzero == 0) return true;
  // The refusal quotes the start's repr: a start of [1, 0] reads "MultiDiscrete: start [1, 0] is
  // not supported; only spaces starting at 0 are".
  PyRef text = PyRef::steal(PyObject_Repr(start.get()));
  if (!text) return false;
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) return false;
  fail(PyExc_ValueError,
       fmt::format("MultiDiscrete: start {} is not supported; only spaces starting at 0 are", utf8));
  return false;
}

std::optional<SpaceSpec> convert_multi_discrete(PyObject* space) {
  if (!refuse_nonzero_start(space)) return std::nullopt;
  PyRef nvec = attribute(space, "nvec");
  if (!nvec) return std::nullopt;
  PyRef listed;
  // An nvec array is read through tolist; an nvec without tolist is used as it is.
  if (call_method_if_present(nvec.get(), "tolist", listed) < 0) return std::nullopt;
  if (listed) nvec = std::move(listed);
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> values;
  // A flat nvec [3, 4, 5] gives shape [3] and values 3, 4, 5; anything else is read as a matrix of
  // rows.
  if (auto flat = integers_from(nvec.get())) {
    shape = {static_cast<std::int64_t>(flat->size())};
    values = std::move(*flat);
  } else {
    // A str is refused as it is, never read as rows.
    if (PyUnicode_Check(nvec.get()) || !discard_ordinary()) return std::nullopt;
    PyRef rows = PyRef::steal(PySequence_Tuple(nvec.get()));
    if (!rows) return std::nullopt;
    // Every row must match the first row's length: [[2, 3], [4, 5]] gives shape [2, 2] and values
    // 2, 3, 4, 5, while [[2, 3], [4]] raises ValueError naming row 1.
    std::size_t columns = 0;
    for (Py_ssize_t r = 0; r < PyTuple_GET_SIZE(rows.get()); ++r) {
      auto row = integers_from(PyTuple_GET_ITEM(rows.get(), r));
      if (!row) return std::nullopt;
      if (r == 0) columns = row->size();
      if (row->size() != columns) {
        return fail(PyExc_ValueError,
                    fmt::format("MultiDiscrete: matrix rows must be rectangular: row {} has {} "
                                "columns, expected {}",
                                r, row->size(), columns));
      }
      values.insert(values.end(), row->begin(), row->end());
    }
    shape = {static_cast<std::int64_t>(PyTuple_GET_SIZE(rows.get())),
             static_cast<std::int64_t>(columns)};
  }
  MultiDiscreteArgs args;
  args.shape = std::move(shape);
  args.nvec = std::move(values);
  // Int64 is fixed here; a narrower integer dtype of the space is copied onto the spec by
  // adopt_gym_integer_dtypes.
  args.dtype = DType::Int64;
  auto spec = SpaceSpec::multi_discrete(std::move(args));
  if (!spec) return validation_failure(spec.error());
  return std::move(*spec);
}

// ---- Text --------------------------------------------------------------------------------

constexpr std::string_view kAlphanumerics =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The str items of an iterable, in order; TypeError for an item that is not a str.
std::optional<std::vector<std::string>> string_items(PyObject* iterable) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(iterable));
  if (!iterator) return std::nullopt;
  std::vector<std::string> items;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    std::string text;
    if (!from_python(item.get(), text)) return std::nullopt;
    items.push_back(std::move(text));
  }
  // The loop also ends on an iteration error, so a still-set error is told apart from the normal
  // end here.
  if (PyErr_Occurred()) return std::nullopt;
  return items;
}

// Concatenates the character items in order, or sorted when sorted is set, so the same set of
// items always yields the same text.
std::string joined(std::vector<std::string> items, bool sorted) {
  if (sorted) std::sort(items.begin(), items.end());  // byte order of the UTF-8 texts
  std::string text;
  for (const std::string& item : items) text += item;
  return text;
}

// 1 when `object` can be iterated, 0 when not (error cleared), -1 on an interrupt.
int is_iterable(PyObject* object) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (iterator) return 1;
  return discard_ordinary() ? 0 : -1;
}

// The charset the space names, or nothing; false with an exception set.
bool text_charset(PyObject* space, std::optional<std::string>& charset) {
  // Sources are tried in a fixed order: a str characters attribute, then character_list, then
  // character_set, then charset. The first usable one wins, and a non-iterable one is skipped
  // rather than refused.
  PyRef value;
  int status = lookup_attribute(space, "characters", value);
  if (status < 0) return false;
  if (status > 0 && PyUnicode_Check(value.get())) {
    std::string text;
    if (!from_python(value.get(), text)) return false;
    charset = std::move(text);
    return true;
  }
  for (const char* name : {"character_list", "character_set"}) {
    status = lookup_attribute(space, name, value);
    if (status < 0) return false;
    if (status == 0) continue;
    const int iterable = is_iterable(value.get());
    if (iterable < 0) return false;
    if (iterable == 0) continue;
    auto items = string_items(value.get());
    if (!items) return false;
    // character_list keeps its order, while character_set is sorted.
    charset = joined(std::move(*items), std::strcmp(name, "character_set") == 0);
    return true;
  }
  status = lookup_attribute(space, "charset", value);
  // A missing charset attribute, or one that is None, leaves charset empty and still succeeds;
  // only a lookup error fails.
  if (status <= 0) return status == 0;
  if (value.get() == Py_None) return true;
  if (PyUnicode_Check(value.get())) {
    std::string text;
    if (!from_python(value.get(), text)) return false;
    charset = std::move(text);
    return true;
  }
  const int iterable = is_iterable(value.get());
  if (iterable <= 0) return iterable == 0;
  auto items = string_items(value.get());
  if (!items) return false;
  charset = joined(std::move(*items), true);
  return true;
}

bool is_default_alphanumerics(const std::string& charset) {
  // 62 code points, each of the 62 ASCII letters and digits: all ASCII, so 62 bytes.
  if (charset.size() != kAlphanumerics.size()) return false;
  // Equal length plus every ASCII letter and digit being present means exactly that set in any
  // order, so digits listed before letters still match.
  return std::all_of(kAlphanumerics.begin(), kAlphanumerics.end(),
                     [&](char c) { return charset.find(c) != std::string::npos; });
}

std::optional<SpaceSpec> convert_text(PyObject* space) {
  PyRef max_object = attribute(space, "max_length");
  if (!max_object) return std::nullopt;
  std::int64_t max_length = 0;
  if (!from_python(max_object.get(), max_length)) return std::nullopt;
  // min_length defaults to 1 when the space lacks it or it does not convert; max_length is
  // required.
  std::int64_t min_length = 1;
  PyRef min_object = attribute(space, "min_length");
  if (!min_object || !from_python(min_object.get(), min_length)) {
    if (!discard_ordinary()) return std::nullopt;
    min_length = 1;
  }
  std::optional<std::string> charset;
  if (!text_charset(space, charset)) return std::nullopt;
  std::string text = charset.value_or(std::string());
  // The default alphanumeric set is stored as an empty charset, the same as a space that names no
  // charset.
  if (is_default_alphanumerics(text)) text.clear();
  auto spec = SpaceSpec::text(std::move(text), min_length, max_length);
  if (!spec) return validation_failure(spec.error());
  return std::move(*spec);
}

// ---- Dict and Tuple ----------------------------------------------------------------------

std::optional<SpaceSpec> convert_member(PyObject* member, int depth) {
  // Depth is checked before recursing, so a deeply nested or self-containing Dict or Tuple stops
  // with an error from enter_nested_value.
  if (!enter_nested_value(depth, " while converting a nested space")) return std::nullopt;
  auto spec = convert_at(member, depth + 1);
  leave_nested_value();
  return spec;
}

std::optional<std::string> key_text(PyObject* key) {
  // A non-str key goes through str(). A key whose conversion fails becomes the empty string rather
  // than failing the whole Dict, unless the failure is an interrupt.
  PyRef text = PyUnicode_Check(key) ? PyRef::borrow(key) : PyRef::steal(PyObject_Str(key));
  if (!text) return discard_ordinary() ? std::optional<std::string>(std::string()) : std::nullopt;
  std::string out;
  if (!from_python(text.get(), out)) {
    return discard_ordinary() ? std::optional<std::string>(std::string()) : std::nullopt;
  }
  return out;
}

std::optional<SpaceSpec> convert_dict(PyObject* space, int depth) {
  PyRef members = attribute(space, "spaces");
  if (!members) return std::nullopt;
  if (!PyDict_Check(members.get())) return raise_not_instance(members.get(), "dict"), std::nullopt;
  PyRef items = PyRef::steal(PyDict_Items(members.get()));
  if (!items) return std::nullopt;
  // Entries go into a std::map keyed by text, so two keys with the same str() collapse into the
  // later one, and the factory receives them in byte order of the key text.
  std::map<std::string, SpaceSpec> entries;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    auto key = key_text(PyTuple_GET_ITEM(pair, 0));
    if (!key) return std::nullopt;
    auto member = convert_member(PyTuple_GET_ITEM(pair, 1), depth);
    if (!member) return std::nullopt;
    entries.insert_or_assign(std::move(*key), std::move(*member));
  }
  auto spec = SpaceSpec::dict(std::move(entries));
  if (!spec) return validation_failure(spec.error());
  return std::move(*spec);
}

std::optional<SpaceSpec> convert_tuple(PyObject* space, int depth) {
  PyRef members = attribute(space, "spaces");
  if (!members) return std::nullopt;
  // Members must be a tuple; any other container is refused through raise_not_instance.
  if (!PyTuple_Check(members.get())) return raise_not_instance(members.get(), "tuple"), std::nullopt;
  std::vector<SpaceSpec> specs;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members.get()); ++i) {
    auto member = convert_member(PyTuple_GET_ITEM(members.get(), i), depth);
    if (!member) return std::nullopt;
    specs.push_back(std::move(*member));
  }
  auto spec = SpaceSpec::tuple(std::move(specs));
  if (!spec) return validation_failure(spec.error());
  return std::move(*spec);
}

// ---- The gym space's own integer dtypes ---------------------------------------------------

bool adopt_at(SpaceSpec& spec, PyObject* space, int depth);

bool adopt_member(SpaceSpec& spec, PyObject* space, int depth) {
  if (!enter_nested_value(depth, " while reading a nested space's dtypes")) return false;
  const bool adopted = adopt_at(spec, space, depth + 1);
  leave_nested_value();
  return adopted;
}

// The members of a gym Dict or Tuple (`spaces`), or null when there is none.
bool gym_members(PyObject* space, PyRef& members) {
  const int status = lookup_attribute(space, "spaces", members);
  if (status < 0) return false;
  if (status == 0) members = PyRef();
  return true;
}

// A space without a dtype attribute leaves the spec unchanged. A float dtype is ignored, and Bool
// is taken only when bool_allowed is set, which happens for MultiBinary.
bool adopt_leaf_dtype(SpaceSpec& spec, PyObject* space, bool bool_allowed) {
  PyRef dtype_object;
  const int status = lookup_attribute(space, "dtype", dtype_object);
  if (status <= 0) return status == 0;
  auto dtype = dtype_from_python(dtype_object.get());
  if (!dtype) return false;
  if (dtype->is_integer() || (bool_allowed && *dtype == DType::Bool)) spec.dtype = *dtype;
  return true;
}

bool adopt_at(SpaceSpec& spec, PyObject* space, int depth) {
  // A spec without a kind has nothing to adopt.
  if (!spec.kind) return true;
  if (std::holds_alternative<DiscreteKind>(*spec.kind) ||
      std::holds_alternative<MultiDiscreteKind>(*spec.kind)) {
    return adopt_leaf_dtype(spec, space, false);
  }
  if (std::holds_alternative<MultiBinaryKind>(*spec.kind)) return adopt_leaf_dtype(spec, space, true);
  if (auto* dict = std::get_if<DictKind>(&*spec.kind)) {
    PyRef members;
    if (!gym_members(space, members)) return false;
    // A space whose members are missing or not a dict is left as converted, not treated as an
    // error.
    if (!members || !PyDict_Check(members.get())) return true;
    PyRef items = PyRef::steal(PyDict_Items(members.get()));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      auto key = key_text(PyTuple_GET_ITEM(pair, 0));
      if (!key) return false;
      // Members are matched by key text, not by position. A gym key absent from the spec's keys,
      // or one whose index lies past its spaces, is skipped.
      auto found = std::find(dict->keys.begin(), dict->keys.end(), *key);
      if (found == dict->keys.end()) continue;
      const auto index = static_cast<std::size_t>(found - dict->keys.begin());
      if (index >= dict->spaces.size()) continue;
      if (!adopt_member(dict->spaces[index], PyTuple_GET_ITEM(pair, 1), depth)) return false;
    }
    return true;
  }
  if (auto* tuple = std::get_if<TupleKind>(&*spec.kind)) {
    PyRef members;
    if (!gym_members(space, members)) return false;
    // A Tuple is walked only when the member counts agree: three gym members against a two-member
    // spec leaves the whole tuple unchanged.
    if (!members || !PyTuple_Check(members.get()) ||
        static_cast<std::size_t>(PyTuple_GET_SIZE(members.get())) != tuple->spaces.size()) {
      return true;
    }
    for (std::size_t i = 0; i < tuple->spaces.size(); ++i) {
      if (!adopt_member(tuple->spaces[i], PyTuple_GET_ITEM(members.get(), static_cast<Py_ssize_t>(i)), depth)) {
        return false;
      }
    }
  }
  return true;
}

// ---- Dispatch ----------------------------------------------------------------------------

std::optional<SpaceSpec> convert_at(PyObject* space, int depth) {
  // An attached spec returns before the gym import, so it is taken as is even when neither
  // gymnasium nor gym can be imported.
  std::optional<SpaceSpec> extracted;
  const int found = extract_space_spec(space, extracted);
  if (found < 0) return std::nullopt;
  if (found > 0) return extracted;
  PyRef gym = import_gym_module();
  if (!gym) return std::nullopt;
  PyRef spaces = attribute(gym.get(), "spaces");
  if (!spaces) return std::nullopt;
  static constexpr const char* kClasses[] = {"Box",  "Discrete", "MultiBinary", "MultiDiscrete",
                                             "Text", "Dict",     "Tuple"};
  for (std::size_t index = 0; index < std::size(kClasses); ++index) {
    PyRef type;
    const int status = lookup_attribute(spaces.get(), kClasses[index], type);
    // A gym version lacking one of these classes just skips it; only an interrupt ends the search.
    if (status < 0 && !discard_ordinary()) return std::nullopt;
    if (status <= 0) continue;
    const int matches = PyObject_IsInstance(space, type.get());
    if (matches < 0) return std::nullopt;
    if (matches == 0) continue;
    // index follows kClasses, so the two lists must stay in the same order. The first class the
    // object is an instance of wins, so a subclass of Box converts as Box.
    switch (index) {
      case 0: return convert_box(space);
      case 1: return convert_discrete(space);
      case 2: return convert_multi_binary(space);
      case 3: return convert_multi_discrete(space);
      case 4: return convert_text(space);
      case 5: return convert_dict(space, depth);
      default: return convert_tuple(space, depth);
    }
  }
  // When no class matched, the TypeError names the object's type, e.g. "Unsupported space type:
  // Graph".
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(space)));
  if (!name) return std::nullopt;
  std::string text;
  if (!from_python(name.get(), text)) return std::nullopt;
  return fail(PyExc_TypeError, "Unsupported space type: " + text);
}

}  // namespace

// Returns 1 with out set to a clone, 0 when the object neither is nor carries a SpaceSpec (out
// untouched), and -1 on an interrupt. An ordinary failure looking up spec counts as 0.
int extract_space_spec(PyObject* obj, std::optional<SpaceSpec>& out) {
  if (const SpaceSpec* spec = as_space_spec(obj)) {
    out = spec->clone();
    return 1;
  }
  PyRef attached;
  const int status = lookup_attribute(obj, "spec", attached);
  if (status < 0) return discard_ordinary() ? 0 : -1;
  if (status == 0) return 0;
  if (const SpaceSpec* spec = as_space_spec(attached.get())) {
    out = spec->clone();
    return 1;
  }
  return 0;
}

std::optional<SpaceSpec> gym_space_to_space_spec(PyObject* space) { return convert_at(space, 0); }

bool adopt_gym_integer_dtypes(SpaceSpec& spec, PyObject* space) { return adopt_at(spec, space, 0); }

// gymnasium is preferred; its failed import is cleared and gym is tried, and a failure there comes
// back as a null PyRef with its exception.
PyRef import_gym_module() {
  PyRef gymnasium = import_module_cached("gymnasium");
  if (gymnasium) return gymnasium;
  if (!discard_ordinary()) return {};
  return import_module_cached("gym");
}

PyRef numpy_dtype_for(DType dtype) {
  PyRef numpy = import_numpy();
  if (!numpy) return {};
  // An unspecified DType is asked of numpy as float32.
  const std::string name(dtype.is_specified() ? dtype.name() : std::string_view("float32"));
  return PyRef::steal(PyObject_CallMethod(numpy.get(), "dtype", "s", name.c_str()));
}

// Uses dtype.name when it is a str, else str(dtype), lowercased, so a name like "UInt8" is looked
// up as "uint8". A name DType::from_name does not know gives a default DType rather than an error,
// and so does a text that cannot be encoded as UTF-8 unless that failure is an interrupt.
std::optional<DType> dtype_from_python(PyObject* dtype) {
  PyRef name;
  const int status = lookup_attribute(dtype, "name", name);
  if (status < 0 && !discard_ordinary()) return std::nullopt;
  PyRef text = status > 0 && PyUnicode_Check(name.get()) ? name : PyRef::steal(PyObject_Str(dtype));
  if (!text) return std::nullopt;
  PyRef lowered = PyRef::steal(PyObject_CallMethod(text.get(), "lower", nullptr));
  if (!lowered) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
  if (utf8 == nullptr) return discard_ordinary() ? std::optional<DType>(DType()) : std::nullopt;
  return DType::from_name(std::string_view(utf8, static_cast<std::size_t>(size))).value_or(DType());
}

}  // namespace tovrel::python
