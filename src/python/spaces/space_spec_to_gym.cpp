/*
 * Builds a gym space from a native SpaceSpec. It takes the `spaces` attribute of the module
 * import_gym_module returns, and to_gym then dispatches on the spec's kind to one builder per
 * space class. Box and MultiDiscrete get their arrays and dtypes through numpy. Dict and Tuple
 * recurse into their members through member_to_gym, which brackets each level with
 * enter_nested_value and leave_nested_value and raises the depth by one. Each builder chains its
 * steps so the first null skips the rest, returning a new object or null with a Python exception
 * set.
 */
#include "python/spaces/space_spec_to_gym.hpp"

#include "python/lib/errors.hpp"
#include "python/lib/py_ref.hpp"
#include "python/spaces/gym_space_conversion.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/python_builders.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {

// Passed as the Text charset whenever a spec's charset is empty, so an empty charset never reaches
// gym's Text.
const char kDefaultTextCharset[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c";

namespace {

// Declared ahead because member_to_gym recurses back into it for Dict and Tuple members.
PyObject* to_gym(const SpaceSpec& spec, PyObject* spaces, int depth);

PyRef call(PyObject* callable, PyObject* args, PyObject* keywords = nullptr) {
  return PyRef::steal(PyObject_Call(callable, args, keywords));
}

// Looks the numpy function up by name on every call; a missing attribute gives an empty PyRef with
// AttributeError set.
PyRef numpy_call(PyObject* numpy, const char* name, PyObject* args,
                 PyObject* keywords = nullptr) {
  PyRef function = PyRef::steal(PyObject_GetAttrString(numpy, name));
  if (!function) return {};
  return call(function.get(), args, keywords);
}

// Copies the raw bytes into a new Python bytes object for numpy to read.
PyRef bytes_object(const std::vector<std::uint8_t>& bytes) {
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size())));
}

// numpy.frombuffer(bytes, dtype=dtype).copy()
PyRef array_from_bytes(PyObject* numpy, const std::vector<std::uint8_t>& bytes, PyObject* dtype) {
  // numpy.frombuffer over a bytes object yields a read-only view, so the copy gives an owned,
  // writable array; each step runs only if the one before succeeded.
  PyRef data = bytes_object(bytes);
  PyRef args = data ? PyRef::steal(PyTuple_Pack(1, data.get())) : PyRef();
  PyRef keywords = args ? PyRef::steal(Py_BuildValue("{s:O}", "dtype", dtype)) : PyRef();
  if (!keywords) return {};
  PyRef array = numpy_call(numpy, "frombuffer", args.get(), keywords.get());
  if (!array) return {};
  return PyRef::steal(PyObject_CallMethod(array.get(), "copy", nullptr));
}

// Calls numpy.full(shape, fill, dtype) positionally; the tuple holds its own references to the
// three arguments.
PyRef full(PyObject* numpy, PyObject* shape, PyObject* fill, PyObject* dtype) {
  PyRef args = PyRef::steal(PyTuple_Pack(3, shape, fill, dtype));
  if (!args) return {};
  return numpy_call(numpy, "full", args.get());
}

// Rebuilds low and high as numpy arrays of the spec's shape and dtype from whichever bounds arm
// the box carries, then calls Box(low, high, shape=..., dtype=...).
PyObject* to_box(const SpaceSpec& spec, const BoxKind& box, PyObject* spaces) {
  PyRef numpy = import_numpy();
  if (!numpy) return nullptr;
  PyRef dtype = numpy_dtype_for(spec.dtype);
  if (!dtype) return nullptr;
  if (!box.bounds) return raise(PyExc_ValueError, "missing bounds");
  PyRef shape = PyRef::steal(int64_list(spec.shape));
  if (!shape) return nullptr;
  PyRef low, high;
  // Unbounded fills low with -numpy.inf and high with numpy.inf over the whole shape.
  if (std::holds_alternative<UnboundedBounds>(*box.bounds)) {
    PyRef infinity = PyRef::steal(PyObject_GetAttrString(numpy.get(), "inf"));
    PyRef negative =
        infinity ? PyRef::steal(PyObject_CallMethod(infinity.get(), "__neg__", nullptr)) : PyRef();
    if (!negative) return nullptr;
    low = full(numpy.get(), shape.get(), negative.get(), dtype.get());
    high = low ? full(numpy.get(), shape.get(), infinity.get(), dtype.get()) : PyRef();
  } else if (const auto* uniform = std::get_if<UniformBounds>(&*box.bounds)) {
    PyRef low_value = PyRef::steal(PyFloat_FromDouble(uniform->low));
    PyRef high_value = PyRef::steal(PyFloat_FromDouble(uniform->high));
    if (!low_value || !high_value) return nullptr;
    low = full(numpy.get(), shape.get(), low_value.get(), dtype.get());
    high = low ? full(numpy.get(), shape.get(), high_value.get(), dtype.get()) : PyRef();
  } else if (const auto* elementwise = std::get_if<ElementwiseBounds>(&*box.bounds)) {
    // Runs for low, then high; the address comparison picks which target receives the reshaped
    // array.
    for (const auto* values : {&elementwise->low, &elementwise->high}) {
      PyRef list = PyRef::steal(double_list(*values));
      PyRef args = list ? PyRef::steal(PyTuple_Pack(2, list.get(), dtype.get())) : PyRef();
      PyRef array = args ? numpy_call(numpy.get(), "array", args.get()) : PyRef();
      PyRef shaped = array ? PyRef::steal(call_method_one_arg(array.get(), "reshape", shape.get()))
                           : PyRef();
      if (!shaped) return nullptr;
      (values == &elementwise->low ? low : high) = std::move(shaped);
    }
  } else if (const auto* typed = std::get_if<TypedUniformBounds>(&*box.bounds)) {
    // The bytes hold one scalar of the dtype. They are read into a one-element array, reshaped to
    // [1], and element 0 is taken as the fill value for numpy.full over the whole shape.
    for (const auto* bytes : {&typed->low, &typed->high}) {
      PyRef array = array_from_bytes(numpy.get(), *bytes, dtype.get());
      PyRef one = array ? PyRef::steal(Py_BuildValue("[i]", 1)) : PyRef();
      PyRef single = one ? PyRef::steal(call_method_one_arg(array.get(), "reshape", one.get()))
                         : PyRef();
      PyRef item = single ? PyRef::steal(PySequence_GetItem(single.get(), 0)) : PyRef();
      PyRef filled = item ? full(numpy.get(), shape.get(), item.get(), dtype.get()) : PyRef();
      if (!filled) return nullptr;
      (bytes == &typed->low ? low : high) = std::move(filled);
    }
  } else {
    // The only arm left after the four checks above, so std::get always finds it here.
    const auto& typed_elementwise = std::get<TypedElementwiseBounds>(*box.bounds);
    // The bytes hold every element in order and are reshaped to the spec's shape; if the byte
    // count does not match the shape times the item size, numpy raises and this returns null.
    for (const auto* bytes : {&typed_elementwise.low, &typed_elementwise.high}) {
      PyRef array = array_from_bytes(numpy.get(), *bytes, dtype.get());
      PyRef shaped = array ? PyRef::steal(call_method_one_arg(array.get(), "reshape", shape.get()))
                           : PyRef();
      if (!shaped) return nullptr;
      (bytes == &typed_elementwise.low ? low : high) = std::move(shaped);
    }
  }
  // Also catches a failed high when low succeeded, since the second full call is then skipped or
  // fails.
  if (!low || !high) return nullptr;
  PyRef box_class = PyRef::steal(PyObject_GetAttrString(spaces, "Box"));
  PyRef args = box_class ? PyRef::steal(PyTuple_Pack(2, low.get(), high.get())) : PyRef();
  PyRef keywords = args ? PyRef::steal(Py_BuildValue("{s:O,s:O}", "shape", shape.get(), "dtype",
                                                     dtype.get()))
                        : PyRef();
  if (!keywords) return nullptr;
  return call(box_class.get(), args.get(), keywords.get()).release();
}

// Passes start as a keyword only when it is nonzero. If that call fails and clear_ordinary_error
// clears the error, it retries with n alone as a positional argument, which drops any nonzero
// start.
PyObject* to_discrete(const DiscreteKind& discrete, PyObject* spaces) {
  PyRef discrete_class = PyRef::steal(PyObject_GetAttrString(spaces, "Discrete"));
  if (!discrete_class) return nullptr;
  PyRef keywords = discrete.start != 0
                       ? PyRef::steal(Py_BuildValue("{s:L,s:L}", "n", static_cast<long long>(discrete.n),
                                                    "start", static_cast<long long>(discrete.start)))
                       : PyRef::steal(Py_BuildValue("{s:L}", "n", static_cast<long long>(discrete.n)));
  PyRef empty = keywords ? PyRef::steal(PyTuple_New(0)) : PyRef();
  if (!empty) return nullptr;
  PyRef space = call(discrete_class.get(), empty.get(), keywords.get());
  if (space) return space.release();
  if (!clear_ordinary_error()) return nullptr;
  PyRef args = PyRef::steal(Py_BuildValue("(L)", static_cast<long long>(discrete.n)));
  if (!args) return nullptr;
  return call(discrete_class.get(), args.get()).release();
}

// Shape [4] calls MultiBinary(4); shape [2, 3] calls MultiBinary([2, 3]).
PyObject* to_multi_binary(const SpaceSpec& spec, PyObject* spaces) {
  PyRef argument = spec.shape.size() == 1 ? PyRef::steal(PyLong_FromLongLong(spec.shape[0]))
                                          : PyRef::steal(int64_list(spec.shape));
  if (!argument) return nullptr;
  return call_method_one_arg(spaces, "MultiBinary", argument.get());
}

// Builds nvec as a numpy array of the spec's dtype, reshaped to the spec's shape when it has two
// or more dimensions (six values under shape [2, 3] become a 2x3 array), then calls
// MultiDiscrete(array, dtype=dtype).
PyObject* to_multi_discrete(const SpaceSpec& spec, const MultiDiscreteKind& kind, PyObject* spaces) {
  PyRef numpy = import_numpy();
  if (!numpy) return nullptr;
  PyRef dtype = numpy_dtype_for(spec.dtype);
  PyRef values = dtype ? PyRef::steal(int64_list(kind.nvec)) : PyRef();
  PyRef args = values ? PyRef::steal(PyTuple_Pack(2, values.get(), dtype.get())) : PyRef();
  PyRef array = args ? numpy_call(numpy.get(), "array", args.get()) : PyRef();
  if (!array) return nullptr;
  if (spec.shape.size() >= 2) {
    PyRef shape = PyRef::steal(int64_list(spec.shape));
    if (!shape) return nullptr;
    array = PyRef::steal(call_method_one_arg(array.get(), "reshape", shape.get()));
    if (!array) return nullptr;
  }
  PyRef multi_discrete = PyRef::steal(PyObject_GetAttrString(spaces, "MultiDiscrete"));
  PyRef positional = multi_discrete ? PyRef::steal(PyTuple_Pack(1, array.get())) : PyRef();
  PyRef keywords = positional ? PyRef::steal(Py_BuildValue("{s:O}", "dtype", dtype.get())) : PyRef();
  if (!keywords) return nullptr;
  return call(multi_discrete.get(), positional.get(), keywords.get()).release();
}

PyObject* to_text(const TextKind& text, PyObject* spaces) {
  PyRef text_class = PyRef::steal(PyObject_GetAttrString(spaces, "Text"));
  if (!text_class) return nullptr;
  // An empty charset is replaced by kDefaultTextCharset.
  PyRef charset = PyRef::steal(utf8_text(text.charset.empty() ? std::string_view(kDefaultTextCharset)
                                                             : std::string_view(text.charset)));
  PyRef keywords =
      charset ? PyRef::steal(Py_BuildValue("{s:L,s:L,s:O}", "min_length",
                                           static_cast<long long>(text.min_length), "max_length",
                                           static_cast<long long>(text.max_length), "charset",
                                           charset.get()))
              : PyRef();
  PyRef empty = keywords ? PyRef::steal(PyTuple_New(0)) : PyRef();
  if (!empty) return nullptr;
  return call(text_class.get(), empty.get(), keywords.get()).release();
}

// leave_nested_value runs whether or not the member converted, and the member's own members see
// depth + 1.
PyObject* member_to_gym(const SpaceSpec& member, PyObject* spaces, int depth) {
  if (!enter_nested_value(depth, " while converting a nested space")) return nullptr;
  PyObject* converted = to_gym(member, spaces, depth + 1);
  leave_nested_value();
  return converted;
}

PyObject* to_dict(const DictKind& dict, PyObject* spaces, int depth) {
  // Unlike the details dict, which lists only the matched pairs, a length mismatch is an error
  // here.
  if (dict.keys.size() != dict.spaces.size()) {
    return raise(PyExc_ValueError, "DictSpec.keys/spaces length mismatch");
  }
  PyRef members = PyRef::steal(PyDict_New());
  if (!members) return nullptr;
  for (std::size_t i = 0; i < dict.keys.size(); ++i) {
    PyRef key = PyRef::steal(utf8_text(dict.keys[i]));
    PyRef member = key ? PyRef::steal(member_to_gym(dict.spaces[i], spaces, depth)) : PyRef();
    if (!member || PyDict_SetItem(members.get(), key.get(), member.get()) < 0) return nullptr;
  }
  // The members dict keeps the spec's key order when handed to Dict.
  return call_method_one_arg(spaces, "Dict", members.get());
}

PyObject* to_tuple(const TupleKind& tuple, PyObject* spaces, int depth) {
  // PyTuple_SET_ITEM steals each member; a partly filled tuple released on failure tolerates its
  // empty slots.
  PyRef members = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(tuple.spaces.size())));
  if (!members) return nullptr;
  for (std::size_t i = 0; i < tuple.spaces.size(); ++i) {
    PyObject* member = member_to_gym(tuple.spaces[i], spaces, depth);
    if (member == nullptr) return nullptr;
    PyTuple_SET_ITEM(members.get(), static_cast<Py_ssize_t>(i), member);
  }
  // The "(O)" format passes the members tuple as the single argument, not as separate arguments.
  return PyObject_CallMethod(spaces, "Tuple", "(O)", members.get());
}

PyObject* to_gym(const SpaceSpec& spec, PyObject* spaces, int depth) {
  if (!spec.kind) return raise(PyExc_ValueError, "spec missing");
  return std::visit(
      [&](const auto& kind) -> PyObject* {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, BoxKind>) return to_box(spec, kind, spaces);
        else if constexpr (std::is_same_v<Kind, DiscreteKind>) return to_discrete(kind, spaces);
        else if constexpr (std::is_same_v<Kind, MultiBinaryKind>) return to_multi_binary(spec, spaces);
        else if constexpr (std::is_same_v<Kind, MultiDiscreteKind>) return to_multi_discrete(spec, kind, spaces);
        else if constexpr (std::is_same_v<Kind, TextKind>) return to_text(kind, spaces);
        else if constexpr (std::is_same_v<Kind, DictKind>) return to_dict(kind, spaces, depth);
        else return to_tuple(kind, spaces, depth);
      },
      *spec.kind);
}

}  // namespace

// Conversion starts at nesting depth 0, and each Dict or Tuple level adds one.
PyObject* space_spec_to_gym_space(const SpaceSpec& spec) {
  PyRef gym = import_gym_module();
  if (!gym) return nullptr;
  PyRef spaces = PyRef::steal(PyObject_GetAttrString(gym.get(), "spaces"));
  if (!spaces) return nullptr;
  return to_gym(spec, spaces.get(), 0);
}

}  // namespace tovrel::python
