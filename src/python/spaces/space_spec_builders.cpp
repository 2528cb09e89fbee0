// The module functions that build `SpaceSpec` objects: one per space kind, through the
// validating constructors of the space library, and space_spec_from_gym_space.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/float_text.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/py_ref.hpp"
#include "python/registration.hpp"
#include "python/spaces/gym_space_conversion.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {
namespace {

using Result = std::expected<SpaceSpec, ValidationError>;

// Turns a validating constructor's result into a new SpaceSpec object, or raises the
// ValidationError's text as ValueError and returns null.
PyObject* result_to_python(Result result) {
  if (!result) return raise(PyExc_ValueError, result.error().to_string());
  return wrap_space_spec(std::move(*result));
}

// None gives the default; otherwise one of the twelve names, compared after ASCII lower-casing.
bool parse_dtype_argument(const std::optional<std::string>& text, DType fallback, DType& out) {
  if (!text) {
    out = fallback;
    return true;
  }
  // Only A to Z are lowered, so 'Float32' matches 'float32' while any other byte passes through
  // unchanged; the error message shows the lowered form.
  std::string lowered = *text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto dtype = DType::from_name(lowered);
  if (!dtype) {
    raise(PyExc_ValueError, "unsupported dtype " + lowered);
    return false;
  }
  out = *dtype;
  return true;
}

// Integer bounds of an integer or bool Box from finite floats, truncated toward zero. A
// value outside the dtype's 64-bit carrier is refused with the out-of-range text instead of
// saturating (uint64 bounds reach 2^64 - 1).
std::expected<BoxBoundsArg, ValidationError> integer_bounds(double low, double high, DType dtype) {
  // 2^63 and 2^64 are exact in a double, so these comparisons are exact; a truncated bound equal
  // to 2^63 is already outside int64 and is refused.
  constexpr double two_to_63 = 9223372036854775808.0;
  constexpr double two_to_64 = 18446744073709551616.0;
  const double bounds[] = {std::trunc(low), std::trunc(high)};
  // The unsigned path needs both bounds non-negative: low=0, high=1.5e19 with uint64 gives
  // UintUniformBounds{0, 15000000000000000000}, while a negative bound sends a uint64 Box on to
  // the signed checks and IntUniformBounds.
  if (dtype == DType::Uint64 && bounds[0] >= 0.0 && bounds[1] >= 0.0) {
    for (double value : bounds) {
      if (value >= two_to_64) {
        return std::unexpected(ValidationError::from_message(
            "Box", "cannot encode integer Box bounds: " +
                       ScalarError::out_of_range(format_shortest(value), dtype).to_string()));
      }
    }
    // Both values are below 2^64 and non-negative here, so the casts are in range; truncation maps
    // low=2.9 to 2.
    return UintUniformBounds{static_cast<std::uint64_t>(bounds[0]),
                             static_cast<std::uint64_t>(bounds[1])};
  }
  // Every other integer or bool dtype is carried in int64, so the accepted range here is [-2^63,
  // 2^63); a narrower dtype's own limits are not tested in this function.
  for (double value : bounds) {
    if (value >= two_to_63 || value < -two_to_63) {
      return std::unexpected(ValidationError::from_message(
          "Box", "cannot encode integer Box bounds: " +
                     ScalarError::out_of_range(format_shortest(value), dtype).to_string()));
    }
  }
  return IntUniformBounds{static_cast<std::int64_t>(bounds[0]),
                          static_cast<std::int64_t>(bounds[1])};
}

constexpr Signature<4> kBox{"box_space_spec",
                            {{{"low"}, {"high"}, {"shape"}, {"dtype", Default}}}};

PyObject* box_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kBox, args, nargs, kwnames, values)) return nullptr;
    double low = 0.0, high = 0.0;
    std::vector<std::int64_t> shape;
    std::optional<std::string> dtype_text;
    if (!convert_argument(values[0], "low", low) || !convert_argument(values[1], "high", high) ||
        !convert_argument(values[2], "shape", shape) ||
        !convert_argument(values[3], "dtype", dtype_text)) {
      return nullptr;
    }
    DType dtype;
    if (!parse_dtype_argument(dtype_text, DType::Float32, dtype)) return nullptr;
    const double infinity = std::numeric_limits<double>::infinity();
    BoxBoundsArg bounds;
    // Bool counts as integer-like because only float dtypes and an unspecified dtype are excluded.
    const bool integer_like = dtype.is_specified() && !dtype.is_float();
    // Case choice: low=-inf with high=inf gives UnboundedBounds; one infinite side, a NaN or a
    // float dtype keeps the raw doubles as UniformBounds; only finite bounds with an integer-like
    // dtype reach integer_bounds, e.g. low=-1.9, high=3.9, int32 gives IntUniformBounds{-1, 3}.
    if (low <= -infinity && high >= infinity) {
      bounds = UnboundedBounds{};
    } else if (!std::isfinite(low) || !std::isfinite(high) || !integer_like) {
      bounds = UniformBounds{low, high};
    } else {
      auto integers = integer_bounds(low, high, dtype);
      if (!integers) return raise(PyExc_ValueError, integers.error().to_string());
      bounds = std::move(*integers);
    }
    // Shape, bounds and dtype are validated together by box_space, and its failure text reaches
    // Python as ValueError through result_to_python.
    return result_to_python(SpaceSpec::box_space(std::move(shape), std::move(bounds), dtype));
  });
}

constexpr Signature<3> kDiscrete{"discrete_space_spec",
                                 {{{"n"}, {"start", Default}, {"dtype", Default}}}};

PyObject* discrete_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kDiscrete, args, nargs, kwnames, values)) return nullptr;
    std::int64_t n = 0, start = 0;
    std::optional<std::string> dtype_text;
    if (!convert_argument(values[0], "n", n) || !convert_argument(values[1], "start", start) ||
        !convert_argument(values[2], "dtype", dtype_text)) {
      return nullptr;
    }
    DType dtype;
    // Defaults differ by kind: Discrete falls back to int64, MultiBinary to uint8, MultiDiscrete
    // to int64 and Box to float32.
    if (!parse_dtype_argument(dtype_text, DType::Int64, dtype)) return nullptr;
    return result_to_python(SpaceSpec::discrete(n, start, dtype));
  });
}

constexpr Signature<2> kMultiBinary{"multi_binary_space_spec", {{{"shape"}, {"dtype", Default}}}};

PyObject* multi_binary_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(kMultiBinary, args, nargs, kwnames, values)) return nullptr;
    std::vector<std::int64_t> shape;
    std::optional<std::string> dtype_text;
    if (!convert_argument(values[0], "shape", shape) ||
        !convert_argument(values[1], "dtype", dtype_text)) {
      return nullptr;
    }
    DType dtype;
    if (!parse_dtype_argument(dtype_text, DType::Uint8, dtype)) return nullptr;
    return result_to_python(SpaceSpec::multi_binary(MultiBinaryArgs{std::move(shape), dtype}));
  });
}

constexpr Signature<2> kMultiDiscrete{"multi_discrete_space_spec", {{{"nvec"}, {"dtype", Default}}}};

PyObject* multi_discrete_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(kMultiDiscrete, args, nargs, kwnames, values)) return nullptr;
    std::vector<std::int64_t> nvec;
    std::optional<std::string> dtype_text;
    if (!convert_argument(values[0], "nvec", nvec) ||
        !convert_argument(values[1], "dtype", dtype_text)) {
      return nullptr;
    }
    DType dtype;
    if (!parse_dtype_argument(dtype_text, DType::Int64, dtype)) return nullptr;
    MultiDiscreteArgs arguments;
    // The nvec list fixes a one-dimensional shape of its own length, e.g. nvec=[3, 4, 2] gives
    // shape [3].
    arguments.shape = {static_cast<std::int64_t>(nvec.size())};
    arguments.nvec = std::move(nvec);
    arguments.dtype = dtype;
    return result_to_python(SpaceSpec::multi_discrete(std::move(arguments)));
  });
}

constexpr Signature<3> kText{"text_space_spec",
                             {{{"max_length"}, {"min_length", Default}, {"charset", Default}}}};

PyObject* text_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kText, args, nargs, kwnames, values)) return nullptr;
    // min_length stays 1 when not passed; an absent charset is handed to SpaceSpec::text as an
    // empty string.
    std::int64_t max_length = 0, min_length = 1;
    std::optional<std::string> charset;
    if (!convert_argument(values[0], "max_length", max_length) ||
        !convert_argument(values[1], "min_length", min_length) ||
        !convert_argument(values[2], "charset", charset)) {
      return nullptr;
    }
    return result_to_python(SpaceSpec::text(charset.value_or(std::string()), min_length, max_length));
  });
}

constexpr Signature<1> kDict{"dict_space_spec", {{{"entries"}}}};

PyObject* dict_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kDict, args, nargs, kwnames, values)) return nullptr;
    PyObject* entries = values[0];
    if (!PyDict_Check(entries)) return raise_not_instance(entries, "dict");
    // PyDict_Items returns a new list holding the pairs, so the loop reads that snapshot and a
    // change to the dict while entries are converted does not alter which entries are read.
    PyRef items = PyRef::steal(PyDict_Items(entries));
    if (!items) return nullptr;
    std::map<std::string, SpaceSpec> specs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string key;
      // Returns null when a key cannot be read as a std::string.
      if (!from_python(PyTuple_GET_ITEM(pair, 0), key)) return nullptr;
      std::optional<SpaceSpec> spec;
      // -1 is an interrupt that must propagate; 0 means the value is neither a SpaceSpec nor a
      // Space, reported as TypeError naming the key.
      const int found = extract_space_spec(PyTuple_GET_ITEM(pair, 1), spec);
      if (found < 0) return nullptr;
      if (found == 0) {
        return raise(PyExc_TypeError,
                     fmt::format("dict entry {} is not a Tovrel space or SpaceSpec", key));
      }
      // Two Python keys that convert to the same string keep the later value, and std::map orders
      // the entries by key whatever the dict's order.
      specs.insert_or_assign(std::move(key), std::move(*spec));
    }
    return result_to_python(SpaceSpec::dict(std::move(specs)));
  });
}

constexpr Signature<1> kTuple{"tuple_space_spec", {{{"spaces"}}}};

PyObject* tuple_space_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kTuple, args, nargs, kwnames, values)) return nullptr;
    PyRef iterator = PyRef::steal(PyObject_GetIter(values[0]));
    if (!iterator) return nullptr;
    std::vector<SpaceSpec> specs;
    // PyIter_Next returns null both at the end and on error, so the loop ends either way and the
    // PyErr_Occurred check after it tells the two apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      std::optional<SpaceSpec> spec;
      const int found = extract_space_spec(item.get(), spec);
      if (found < 0) return nullptr;
      // Unlike the dict builder, the message cannot name the item, since tuple items have no key.
      if (found == 0) return raise(PyExc_TypeError, "tuple item is not a Tovrel space or SpaceSpec");
      specs.push_back(std::move(*spec));
    }
    if (PyErr_Occurred()) return nullptr;
    return result_to_python(SpaceSpec::tuple(std::move(specs)));
  });
}

constexpr Signature<1> kFromGym{"space_spec_from_gym_space", {{{"space"}}}};

PyObject* space_spec_from_gym_space(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kFromGym, args, nargs, kwnames, values)) return nullptr;
    // gym_space_to_space_spec has already set the exception when it returns empty, so null is
    // returned as is.
    auto spec = gym_space_to_space_spec(values[0]);
    if (!spec) return nullptr;
    return wrap_space_spec(std::move(*spec));
  });
}

// Each docstring holds only a text signature before the '--' line, which gives the Python
// signature of each builder.
PyMethodDef builder_functions[] = {
    {"space_spec_from_gym_space", fast_call<space_spec_from_gym_space>(),
     METH_FASTCALL | METH_KEYWORDS, "space_spec_from_gym_space(space)\n--\n\n"},
    {"box_space_spec", fast_call<box_space_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "box_space_spec(low, high, shape, dtype=None)\n--\n\n"},
    {"discrete_space_spec", fast_call<discrete_space_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "discrete_space_spec(n, start=0, dtype=None)\n--\n\n"},
    {"multi_binary_space_spec", fast_call<multi_binary_space_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "multi_binary_space_spec(shape, dtype=None)\n--\n\n"},
    {"multi_discrete_space_spec", fast_call<multi_discrete_space_spec>(),
     METH_FASTCALL | METH_KEYWORDS, "multi_discrete_space_spec(nvec, dtype=None)\n--\n\n"},
    {"text_space_spec", fast_call<text_space_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "text_space_spec(max_length, min_length=1, charset=None)\n--\n\n"},
    {"dict_space_spec", fast_call<dict_space_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "dict_space_spec(entries)\n--\n\n"},
    {"tuple_space_spec", fast_call<tuple_space_spec>(), METH_FASTCALL | METH_KEYWORDS,
     "tuple_space_spec(spaces)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds every entry of builder_functions to the module and passes on add_functions's result.
int register_space_spec_functions(PyObject* module) { return add_functions(module, builder_functions); }

}  // namespace tovrel::python
