/*
 * Converts Python objects into metadata values. Each value is first reduced by `python_to_plain`,
 * then tried in a fixed order: None, bytes, dict, list or tuple, bool, integer, float, str, and
 * last a `value` or `name` attribute. Dicts and sequences recurse through `convert_value`, which
 * counts nesting depth around each value. The first entry that fails ends the whole conversion.
 */
#include "python/server/metadata_from_python.hpp"

#include <string>

#include "python/lib/errors.hpp"
#include "python/lib/py_ref.hpp"
#include "python/values/python_protocols.hpp"
#include "python/values/value_encoder.hpp"

namespace tovrel::python {

namespace {

std::optional<std::string> utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  // The size is taken along with the data, so text with embedded NULs is copied whole. A str that
  // cannot be encoded (a lone surrogate) leaves its exception set.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<MetadataValue> convert_value(PyObject* object, int depth);

// Keys must be str at every depth; values convert recursively.
std::optional<Metadata> convert_dict(PyObject* dict, int depth) {
  Metadata map;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise_not_instance(key, "str"), std::nullopt;
    // The dict may change under a user's __tolist__ or __index__: keep both alive.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    auto text = utf8_text(key);
    if (!text) return std::nullopt;
    auto converted = convert_value(value, depth + 1);
    if (!converted) return std::nullopt;
    map.insert_or_assign(std::move(*text), std::move(*converted));
  }
  return map;
}

std::optional<MetadataValue> convert_sequence(PyObject* sequence, int depth) {
  // The fast sequence is the list or tuple itself, or a new list, and holding it keeps every item
  // alive while nested conversions may run user code.
  PyRef fast = PyRef::steal(PySequence_Fast(sequence, "expected a sequence"));
  if (!fast) return std::nullopt;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
  MetadataValue::List items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t index = 0; index < size; ++index) {
    auto converted = convert_value(PySequence_Fast_GET_ITEM(fast.get(), index), depth + 1);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return MetadataValue::list(std::move(items));
}

std::optional<MetadataValue> convert_plain(PyObject* value, int depth) {
  if (value == Py_None) return MetadataValue::null();
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return MetadataValue::bytes(MetadataValue::Bytes(data, data + PyBytes_GET_SIZE(value)));
  }
  if (PyDict_Check(value)) {
    auto map = convert_dict(value, depth);
    if (!map) return std::nullopt;
    return MetadataValue::map(std::move(*map));
  }
  if (PyList_Check(value) || PyTuple_Check(value)) return convert_sequence(value, depth);
  // bool is an int subclass, so it is tested before the integer branch; otherwise True would
  // become integer 1.
  if (PyBool_Check(value)) return MetadataValue::boolean(value == Py_True);
  if (PyLong_Check(value) || PyIndex_Check(value)) {
    int overflow = 0;
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (index) {
      // Integers outside the long long range, such as 2**63, only set `overflow`. They then fall
      // through to the float branch and become 9.223372036854776e18.
      const long long integer = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(integer == -1 && PyErr_Occurred())) return MetadataValue::integer(integer);
    }
    // When the error can be cleared, the object is still tried as a float below.
    if (!clear_ordinary_error()) return std::nullopt;
  }
  // A str would only raise here. Keeping it out means its conversion below starts with no error to
  // clear.
  if (!PyUnicode_Check(value)) {
    const double number = PyFloat_AsDouble(value);
    // -1.0 is also a valid result, so only a pending error marks failure.
    if (!(number == -1.0 && PyErr_Occurred())) return MetadataValue::number(number);
    if (!clear_ordinary_error()) return std::nullopt;
  }
  if (PyUnicode_Check(value)) {
    auto text = utf8_text(value);
    if (!text) return std::nullopt;
    return MetadataValue::text(std::move(*text));
  }
  PyRef attribute;
  // Enum members carry both attributes: `value` comes first, so a member whose value is 1 becomes
  // integer 1. Only if that value cannot convert does `name` give its text. The identity check
  // stops an object whose attribute is itself from recursing.
  int found = lookup_attribute(value, "value", attribute);
  if (found < 0) return std::nullopt;
  if (found == 1 && attribute.get() != value) {
    auto converted = convert_value(attribute.get(), depth + 1);
    if (converted) return converted;
    if (!clear_ordinary_error()) return std::nullopt;
  }
  found = lookup_attribute(value, "name", attribute);
  if (found < 0) return std::nullopt;
  if (found == 1 && attribute.get() != value && PyUnicode_Check(attribute.get())) {
    auto text = utf8_text(attribute.get());
    if (!text) return std::nullopt;
    return MetadataValue::text(std::move(*text));
  }
  PyErr_Format(PyExc_TypeError,
               "value of type '%s' is not supported in Tovrel metadata; pass the dict through "
               "tovrel.sanitize_metadata(...) to stringify unsupported values",
               _PyType_Name(Py_TYPE(value)));
  return std::nullopt;
}

std::optional<MetadataValue> convert_value(PyObject* object, int depth) {
  if (!enter_nested_value(depth, " while converting metadata")) return std::nullopt;
  PyRef plain = python_to_plain(object);
  std::optional<MetadataValue> result;
  // `leave_nested_value` runs whether or not conversion succeeded, so the depth count stays
  // balanced.
  if (plain) result = convert_plain(plain.get(), depth);
  leave_nested_value();
  return result;
}

}  // namespace

std::optional<Metadata> metadata_from_python(PyObject* object) {
  PyRef plain = python_to_plain(object);
  if (!plain) return std::nullopt;
  // Only the top level must be a dict. Its entries convert at depth 1.
  if (!PyDict_Check(plain.get())) return raise_not_instance(plain.get(), "dict"), std::nullopt;
  return convert_dict(plain.get(), 0);
}

// Unlike `metadata_from_python`, any convertible value is accepted at the top level here.
std::optional<MetadataValue> meta_value_from_python(PyObject* object) { return convert_value(object, 0); }

}  // namespace tovrel::python
