/*
 * Converts a Metadata tree into plain Python objects by mutual recursion: map_at builds a dict
 * from each key and value, and value_at switches on the value's kind, calling map_at for nested
 * maps and itself for list items. Depth grows by one at each list or map level, and each such
 * level is bracketed by enter_nested_value and leave_nested_value. On any failure the partly built
 * object is released through PyRef, and null travels back up with the exception still set.
 */
#include "python/values/metadata_to_python.hpp"

#include "python/lib/py_ref.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {
namespace {

PyObject* text_to_python(const std::string& text) {
  // The "replace" handler turns invalid UTF-8 into U+FFFD instead of raising, so metadata text
  // never fails to decode.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* map_at(const Metadata& metadata, int depth);

PyObject* value_at(const MetadataValue& value, int depth) {
  switch (value.kind()) {
    case MetadataValue::Kind::Null: Py_RETURN_NONE;
    case MetadataValue::Kind::Bool: return PyBool_FromLong(std::get<bool>(value.value) ? 1 : 0);
    case MetadataValue::Kind::Integer: return PyLong_FromLongLong(std::get<std::int64_t>(value.value));
    case MetadataValue::Kind::Number: return PyFloat_FromDouble(std::get<double>(value.value));
    case MetadataValue::Kind::Text: return text_to_python(std::get<std::string>(value.value));
    case MetadataValue::Kind::Bytes: {
      const auto& bytes = std::get<MetadataValue::Bytes>(value.value);
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
    }
    case MetadataValue::Kind::List: {
      const auto& items = std::get<MetadataValue::List>(value.value);
      if (!enter_nested_value(depth, " while converting metadata")) return nullptr;
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      // The loop ends once `list` is empty, either because PyList_New failed or because an item
      // failed.
      for (std::size_t i = 0; list && i < items.size(); ++i) {
        PyObject* item = value_at(items[i], depth + 1);
        // Resetting drops the partly filled list; its unfilled slots are still null, which list
        // deallocation accepts.
        if (item == nullptr) list = PyRef();
        else PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      // Called on the failure path too, so that it pairs with the successful enter above.
      leave_nested_value();
      return list.release();
    }
    case MetadataValue::Kind::Map: {
      if (!enter_nested_value(depth, " while converting metadata")) return nullptr;
      PyObject* map = map_at(std::get<Metadata>(value.value), depth + 1);
      leave_nested_value();
      return map;
    }
  }
  Py_RETURN_NONE;
}

PyObject* map_at(const Metadata& metadata, int depth) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : metadata) {
    PyRef name = PyRef::steal(text_to_python(key));
    // A key that fails to convert skips the value, and the null `converted` then takes the error
    // exit. PyDict_SetItem adds its own references, so both PyRefs release theirs here.
    PyRef converted = name ? PyRef::steal(value_at(value, depth)) : PyRef();
    if (!converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

// The top level starts at depth 0; each nested list or map adds one.
PyObject* metadata_to_python(const Metadata& metadata) { return map_at(metadata, 0); }

PyObject* meta_value_to_python(const MetadataValue& value) { return value_at(value, 0); }

}  // namespace tovrel::python
