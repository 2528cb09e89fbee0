/*
 * Matches Python call arguments against a `Signature` and converts single objects to C++ values,
 * raising the same TypeError texts the interpreter would. Parsing fills a span of borrowed
 * pointers in three passes: positional arguments go into the leading slots, keywords are matched
 * by name into any slot, and required slots still null are reported last. Both entry points, fast
 * call and tuple-plus-dict, share these passes. The `from_python` overloads each return false with
 * a Python exception set, and the container overloads replace `out` only after every item has
 * converted.
 */
#include "python/lib/arguments.hpp"

#include <fmt/format.h>

#include <limits>

#include "python/lib/py_ref.hpp"

namespace tovrel::python {
namespace {

// Counts the parameters that may be passed by position; for the reset signature (seeds, options,
// keyword-only timeout_seconds) this is 2.
Py_ssize_t positional_capacity(SignatureView signature) {
  Py_ssize_t count = 0;
  for (const Parameter& parameter : signature.parameters) {
    if (!parameter.keyword_only()) ++count;
  }
  return count;
}

bool type_error(std::string_view text) {
  raise(PyExc_TypeError, text);
  return false;
}

// Builds the interpreter's message: for reset given three positionals, required is 0 and capacity
// 2, giving "PyEnvClient.reset() takes from 0 to 2 positional arguments but 3 were given".
bool too_many_positional(SignatureView signature, Py_ssize_t given) {
  Py_ssize_t capacity = positional_capacity(signature);
  Py_ssize_t required = 0;
  for (const Parameter& parameter : signature.parameters) {
    if (!parameter.keyword_only() && parameter.required()) ++required;
  }
  std::string takes = required == capacity ? fmt::format("{}", capacity)
                                           : fmt::format("from {} to {}", required, capacity);
  return type_error(fmt::format("{}() takes {} positional argument{} but {} {} given", signature.callable, takes,
                                capacity == 1 ? "" : "s", given, given == 1 ? "was" : "were"));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
std::string name_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With two names only " and " joins them; with three, the second gets ", " and the last ", and
    // ".
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += fmt::format("'{}'", names[i]);
  }
  return text;
}

bool report_missing(SignatureView signature, std::span<PyObject*> values) {
  // Positional parameters are checked before keyword-only ones, and only the first group with a
  // gap is reported, e.g. "PyEnvClient.step() missing 1 required positional argument: 'actions'".
  for (bool keyword_only : {false, true}) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
      const Parameter& parameter = signature.parameters[i];
      if (parameter.keyword_only() == keyword_only && parameter.required() && values[i] == nullptr) {
        missing.push_back(parameter.name);
      }
    }
    if (missing.empty()) continue;
    return type_error(fmt::format("{}() missing {} required {} argument{}: {}", signature.callable, missing.size(),
                                  keyword_only ? "keyword-only" : "positional", missing.size() == 1 ? "" : "s",
                                  name_list(missing)));
  }
  return true;
}

bool assign_keyword(SignatureView signature, PyObject* key, PyObject* value, std::span<PyObject*> values) {
  // A keyword is compared against every parameter name, positional ones included, so
  // positional-or-keyword parameters can be passed by name. A slot that is already filled, by
  // position or by an earlier keyword, raises the "multiple values" error.
  if (PyUnicode_Check(key)) {
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, signature.parameters[i].name) != 0) continue;
      if (values[i] != nullptr) {
        return type_error(
            fmt::format("{}() got multiple values for argument '{}'", signature.callable, signature.parameters[i].name));
      }
      values[i] = value;
      return true;
    }
    // %U formats the key object itself, so the message shows the name exactly as the caller
    // spelled it.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.callable, key);
    return false;
  }
  return type_error(fmt::format("{}() keywords must be strings", signature.callable));
}

bool assign_positional(SignatureView signature, PyObject* const* args, Py_ssize_t nargs,
                       std::span<PyObject*> values) {
  // Too many positionals are refused before anything is stored; because positional parameters come
  // first, argument i lands in slot i.
  if (nargs > positional_capacity(signature)) return too_many_positional(signature, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = args[i];
  return true;
}

bool integer_from_index(PyObject* object, PyRef& index) {
  // Floats are refused before `__index__` is consulted, so 2.0 raises TypeError instead of
  // becoming 2; any other object without `__index__` fails inside PyNumber_Index.
  if (PyFloat_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return false;
  }
  index = PyRef::steal(PyNumber_Index(object));
  return static_cast<bool>(index);
}

}  // namespace

// A null pointer is printed as "NULL" instead of being dereferenced.
const char* type_name(PyObject* object) { return object == nullptr ? "NULL" : Py_TYPE(object)->tp_name; }

bool parse_arguments(SignatureView signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> values) {
  // PyVectorcall_NARGS strips the offset flag that vectorcall may set in nargs, leaving the plain
  // count.
  nargs = PyVectorcall_NARGS(nargs);
  // Every slot is cleared first, so null means "not given" even for callers that reuse the array.
  for (PyObject*& value : values) value = nullptr;
  if (!assign_positional(signature, args, nargs, values)) return false;
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // In vectorcall, keyword values follow the positional ones in `args`, so keyword k's value
      // is `args[nargs + k]`.
      if (!assign_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], values)) return false;
    }
  }
  // Missing parameters are checked only after keywords, so a required parameter passed by name
  // counts as given.
  return report_missing(signature, values);
}

bool parse_tuple_arguments(SignatureView signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> values) {
  for (PyObject*& value : values) value = nullptr;
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  // A null tuple counts as zero arguments; otherwise the address of item 0 is the tuple's item
  // array, used like vectorcall's `args`.
  if (!assign_positional(signature, args == nullptr ? nullptr : &PyTuple_GET_ITEM(args, 0), nargs, values)) {
    return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!assign_keyword(signature, key, value, values)) return false;
    }
  }
  return report_missing(signature, values);
}

bool from_python(PyObject* object, std::int64_t& out) {
  if (PyLong_CheckExact(object)) {
    // The exact-int case skips `__index__`. Since -1 is also a valid result, only -1 together with
    // a set error means failure, such as OverflowError for 2**63.
    out = PyLong_AsLongLong(object);
    return !(out == -1 && PyErr_Occurred());
  }
  PyRef index;
  if (!integer_from_index(object, index)) return false;
  out = PyLong_AsLongLong(index.get());
  return !(out == -1 && PyErr_Occurred());
}

bool from_python(PyObject* object, std::int32_t& out) {
  std::int64_t wide = 0;
  if (!from_python(object, wide)) return false;
  // For example 2**31 widens to 2147483648, which exceeds the int32 maximum and raises
  // OverflowError.
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return false;
  }
  out = static_cast<std::int32_t>(wide);
  return true;
}

bool from_python(PyObject* object, std::uint64_t& out) {
  PyRef index;
  if (!integer_from_index(object, index)) return false;
  // PyLong_AsUnsignedLongLong raises OverflowError for negatives; the all-ones sentinel plus
  // PyErr_Occurred keeps 2**64-1 a valid value.
  out = PyLong_AsUnsignedLongLong(index.get());
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

bool from_python(PyObject* object, double& out) {
  // PyFloat_AsDouble also accepts ints and objects with `__float__`; -1.0 signals failure only
  // when an error is set.
  out = PyFloat_AsDouble(object);
  return !(out == -1.0 && PyErr_Occurred());
}

bool from_python(PyObject* object, bool& out) {
  // Only the two bool singletons pass, so 1 and 0 are refused.
  if (!PyBool_Check(object)) {
    raise_not_instance(object, "bool");
    return false;
  }
  out = object == Py_True;
  return true;
}

bool from_python(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The returned size keeps any embedded NUL characters in `out`; a null result leaves the codec's
  // exception set.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

namespace {

// The items of a sequence that is not text or bytes (never split into characters), as a
// list or tuple the caller iterates.
PyRef sequence_items(PyObject* object) {
  // str, bytes and bytearray are sequences but are refused, so "abc" never becomes three items;
  // the error names "list" as the expected type.
  const bool text = PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
  if (text || !PySequence_Check(object)) {
    raise_not_instance(object, "list");
    return {};
  }
  // PySequence_Fast returns a list or tuple as it is, or builds a new list from any other
  // sequence.
  return PyRef::steal(PySequence_Fast(object, "expected a sequence"));
}

template <typename T>
bool items_from_python(PyObject* object, std::vector<T>& out) {
  PyRef items = sequence_items(object);
  if (!items) return false;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(count));
  // The size is read again on each pass because converting an item may run Python code that
  // shrinks the list; `count` only sizes the reservation.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    // Borrowed from a list that an item's own conversion could shrink: hold it meanwhile.
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    T value{};
    if (!from_python(item.get(), value)) return false;
    values.push_back(std::move(value));
  }
  // `out` changes only after every item has converted, so a failure part-way leaves the caller's
  // vector untouched.
  out = std::move(values);
  return true;
}

template <typename T>
bool pair_from_python(PyObject* object, std::pair<T, T>& out) {
  if (!PyTuple_Check(object)) {
    raise_not_instance(object, "tuple");
    return false;
  }
  // Only a real tuple of length 2 passes; a two-item list is refused by the type check above.
  if (PyTuple_GET_SIZE(object) != 2) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(object));
    return false;
  }
  // The second item is converted only if the first succeeded; a failure on the second leaves
  // `out.first` already overwritten.
  return from_python(PyTuple_GET_ITEM(object, 0), out.first) && from_python(PyTuple_GET_ITEM(object, 1), out.second);
}

}  // namespace

bool from_python(PyObject* object, std::vector<std::int64_t>& out) { return items_from_python(object, out); }
bool from_python(PyObject* object, std::vector<std::string>& out) { return items_from_python(object, out); }

bool from_python(PyObject* object, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(object)) {
    raise_not_instance(object, "dict");
    return false;
  }
  std::map<std::string, std::string> entries;
  // The snapshot holds the keys and values for the whole loop.
  PyRef snapshot = PyRef::steal(PyDict_Items(object));  // a key's __eq__ cannot mutate what we walk
  if (!snapshot) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(snapshot.get(), i);
    std::string key, value;
    // Each snapshot entry is a (key, value) tuple; a non-str key or value aborts the whole
    // conversion, leaving `out` unchanged.
    if (!from_python(PyTuple_GET_ITEM(pair, 0), key) || !from_python(PyTuple_GET_ITEM(pair, 1), value)) return false;
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  out = std::move(entries);
  return true;
}

bool from_python(PyObject* object, std::pair<std::int64_t, std::int64_t>& out) { return pair_from_python(object, out); }
bool from_python(PyObject* object, std::pair<std::int32_t, std::int32_t>& out) { return pair_from_python(object, out); }

bool convert_unsigned_up_to(PyObject* object, std::string_view name, std::uint64_t max, std::uint64_t& out) {
  // A parameter that was not given leaves `out` at the caller's default and succeeds.
  if (object == nullptr) return true;
  std::uint64_t value = 0;
  // A negative value fails here with the interpreter's OverflowError, and convert_argument has
  // already added the argument note.
  if (!convert_argument(object, name, value)) return false;
  // For example, a 16-bit bound gives max 65535, so 70000 raises "<name> must be at most 65535,
  // got 70000".
  if (value > max) {
    // The name is copied into a std::string to get NUL termination for %s, and %.200s caps its
    // printed length.
    PyErr_Format(PyExc_OverflowError, "%.200s must be at most %llu, got %llu", std::string(name).c_str(),
                 static_cast<unsigned long long>(max), static_cast<unsigned long long>(value));
    note_argument(name);
    return false;
  }
  out = value;
  return true;
}

}  // namespace tovrel::python
