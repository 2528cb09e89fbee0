// Argument parsing for the module's fast-call entry points, with the interpreter's own
// TypeError texts ("reshape() got an unexpected keyword argument 'x'"), and conversions of
// single arguments whose failures keep their exception and gain the note "while processing
// '<name>'". Runs under the interpreter lock; parsing allocates nothing.
//
//   constexpr Signature<2> kSignature{"Tensor.reshape", {{{"shape"}, {"order", Default}}}};
//   std::array<PyObject*, 2> values{};
//   if (!parse_arguments(kSignature, args, nargs, kwnames, values)) return nullptr;
//   std::vector<std::int64_t> shape;
//   if (!convert_argument(values[0], "shape", shape)) return nullptr;
//
// A value left null was not given; every required parameter is non-null after parsing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/lib/errors.hpp"

namespace tovrel::python {

enum ParameterFlags : unsigned {
  Required = 0,
  Default = 1,          // optional: may be left out
  KeywordOnly = 2,      // after the bare `*` of the text signature
  OptionalKeyword = 3,  // both
};

struct Parameter {
  const char* name;
  unsigned flags = Required;

  constexpr bool required() const { return (flags & Default) == 0; }
  constexpr bool keyword_only() const { return (flags & KeywordOnly) != 0; }
};

// `callable` is how messages name it: "box_space_spec" or, for a method, "Tensor.reshape".
// Positional-or-keyword parameters come first, keyword-only ones after them.
template <std::size_t N>
struct Signature {
  const char* callable;
  std::array<Parameter, N> parameters;
};

struct SignatureView {
  const char* callable;
  std::span<const Parameter> parameters;
};

// Fast call with keywords (METH_FASTCALL | METH_KEYWORDS).
bool parse_arguments(SignatureView signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> values);
// A `__new__` slot: positional tuple and keyword dict (either may be null).
bool parse_tuple_arguments(SignatureView signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> values);

template <std::size_t N>
bool parse_arguments(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::array<PyObject*, N>& values) {
  return parse_arguments(SignatureView{signature.callable, signature.parameters}, args, nargs, kwnames, values);
}
template <std::size_t N>
bool parse_tuple_arguments(const Signature<N>& signature, PyObject* args, PyObject* kwargs,
                           std::array<PyObject*, N>& values) {
  return parse_tuple_arguments(SignatureView{signature.callable, signature.parameters}, args, kwargs, values);
}

// Conversions of one object. Each returns false with a Python exception set.
// Integers accept int and anything with __index__ (not float); OverflowError outside the range.
bool from_python(PyObject* object, std::int64_t& out);
bool from_python(PyObject* object, std::int32_t& out);
bool from_python(PyObject* object, std::uint64_t& out);
bool from_python(PyObject* object, double& out);
// Only True and False.
bool from_python(PyObject* object, bool& out);
// Only str (never bytes); UTF-8. Lone surrogates are refused.
bool from_python(PyObject* object, std::string& out);
// Any sequence of integers, except str, bytes and bytearray (never split into items).
bool from_python(PyObject* object, std::vector<std::int64_t>& out);
// A sequence of str, except a single str.
bool from_python(PyObject* object, std::vector<std::string>& out);
// A dict whose keys and values are all str.
bool from_python(PyObject* object, std::map<std::string, std::string>& out);
// A tuple of exactly two integers.
bool from_python(PyObject* object, std::pair<std::int64_t, std::int64_t>& out);
bool from_python(PyObject* object, std::pair<std::int32_t, std::int32_t>& out);

// None (or a parameter that was not given, i.e. null) leaves the optional empty.
template <typename T>
bool from_python(PyObject* object, std::optional<T>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!from_python(object, value)) return false;
  out = std::move(value);
  return true;
}

// Converts a parsed argument; on failure notes the parameter's name on the exception.
// A null `object` (not given) leaves `out` as it is.
template <typename T>
bool convert_argument(PyObject* object, std::string_view name, T& out) {
  if (object == nullptr) return true;
  if (from_python(object, out)) return true;
  note_argument(name);
  return false;
}

// An unsigned integer of at most `max`: OverflowError "<name> must be at most <max>, got
// <value>" beyond it, the interpreter's own text for a negative one, with the parameter's note.
// A null `object` (not given) leaves `out` as it is.
bool convert_unsigned_up_to(PyObject* object, std::string_view name, std::uint64_t max, std::uint64_t& out);

// The same for the range of `T` (the port of a `std::uint16_t`, a `std::uint32_t` size).
template <std::unsigned_integral T>
bool convert_unsigned_argument(PyObject* object, std::string_view name, T& out) {
  std::uint64_t wide = out;
  if (!convert_unsigned_up_to(object, name, std::numeric_limits<T>::max(), wide)) return false;
  out = static_cast<T>(wide);
  return true;
}

// "int", "NoneType": the type name used in conversion messages.
const char* type_name(PyObject* object);

}  // namespace tovrel::python
