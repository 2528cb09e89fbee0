/*
 * Converts between Python objects and adapter `PayloadValue` trees in both directions, and builds
 * observation maps from Python dicts. Both converters recurse through nested containers, and each
 * container level enters one level of the interpreter's recursion limit through `RecursionLevel`,
 * so very deep or self-containing input ends in a Python exception rather than a blown stack.
 * Every failure returns empty or null with the Python exception left set for the caller to
 * propagate. `observation_map_from_python` first checks every dict key, then converts only the
 * values the plan references, using `adapter_value_from_python` for each.
 */
#include "python/adapters/adapter_values.hpp"

#include "python/lib/errors.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/python_builders.hpp"

namespace tovrel::python {
namespace {

using adapters::PayloadList;
using adapters::PayloadMap;
using adapters::PayloadValue;

// Enters one level of the interpreter's recursion budget for the lifetime of the guard.
class RecursionLevel {
 public:
  // `Py_EnterRecursiveCall` returns non-zero and sets `RecursionError` once the interpreter's
  // depth limit is reached; `entered_` records whether a level was actually taken.
  RecursionLevel() : entered_(Py_EnterRecursiveCall(" while converting an adapter value") == 0) {}
  ~RecursionLevel() {
    // Leaves only a level it entered, keeping the interpreter's depth counter balanced even when
    // entry failed.
    if (entered_) Py_LeaveRecursiveCall();
  }
  // Copying is deleted so each successful enter is matched by exactly one leave.
  RecursionLevel(const RecursionLevel&) = delete;
  RecursionLevel& operator=(const RecursionLevel&) = delete;
  bool ok() const noexcept { return entered_; }

 private:
  bool entered_;
};

// Returns `std::nullopt_t` so a caller can `return refuse(...)` from a function returning any
// `std::optional` type.
std::nullopt_t refuse(PyObject* object, const char* expected) {
  raise_not_instance(object, expected);
  return std::nullopt;
}

std::optional<std::string> text_of(PyObject* object) {
  Py_ssize_t size = 0;
  // Fails, returning null with an exception set, for text that has no UTF-8 form, such as lone
  // surrogates; the explicit size keeps embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<PayloadValue> adapter_value_from_python(PyObject* object) {
  if (const Tensor* tensor = is_tensor(object) ? downcast_tensor(object) : nullptr) return PayloadValue{*tensor};
  if (PyUnicode_Check(object)) {
    auto text = text_of(object);
    if (!text) return std::nullopt;
    return PayloadValue{std::move(*text)};
  }
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    return PayloadValue{PayloadValue::Bytes(data, data + PyBytes_GET_SIZE(object))};
  }
  // Checked by exact type before `PyLong_Check`, since `bool` is an `int` subclass: `True` becomes
  // 1.0 and `False` 0.0.
  if (Py_IS_TYPE(object, &PyBool_Type)) return PayloadValue{object == Py_True ? 1.0 : 0.0};
  if (PyLong_Check(object) || PyFloat_Check(object)) {
    // Integers become doubles: one too large for a double raises `OverflowError` here, and
    // integers beyond 2^53 are rounded.
    const double number = PyFloat_AsDouble(object);
    // -1.0 is also a legal result, so only a pending exception marks failure.
    if (number == -1.0 && PyErr_Occurred()) return std::nullopt;
    return PayloadValue{number};
  }
  // These checks also accept subclasses of dict, list and tuple.
  const bool is_dict = PyDict_Check(object);
  const bool is_list = PyList_Check(object);
  const bool is_tuple = PyTuple_Check(object);
  if (!is_dict && !is_list && !is_tuple) {
    PyErr_SetString(PyExc_TypeError,
                    "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict");
    return std::nullopt;
  }
  // A list that holds itself would recurse forever: the interpreter's depth limit ends it.
  RecursionLevel level;
  if (!level.ok()) return std::nullopt;
  if (is_dict) {
    PayloadMap map;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &item)) {
      // A non-str key raises `TypeError`, and the partly built map is discarded.
      if (!PyUnicode_Check(key)) return refuse(key, "str");
      auto text = text_of(key);
      if (!text) return std::nullopt;
      // The dict may change under a nested conversion only through user code, which this
      // bridge never calls; keep the item alive regardless.
      PyRef held = PyRef::borrow(item);
      auto converted = adapter_value_from_python(held.get());
      if (!converted) return std::nullopt;
      map.insert_or_assign(std::move(*text), std::move(*converted));
    }
    return PayloadValue{std::move(map)};
  }
  PyRef sequence = PyRef::borrow(object);
  // A tuple's size is fixed; a list's size is read again on every pass of the loop below, so a
  // list that shrinks cannot be indexed past its end.
  const Py_ssize_t size = is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
  PayloadList list;
  list.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(object) : size); ++i) {
    // Each element is held with its own reference while it is converted.
    PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i));
    auto converted = adapter_value_from_python(item.get());
    if (!converted) return std::nullopt;
    list.push_back(std::move(*converted));
  }
  return PayloadValue{std::move(list)};
}

PyObject* adapter_value_to_python(const PayloadValue& value) {
  if (const auto* tensor = std::get_if<Tensor>(&value.value)) return wrap_tensor(*tensor);
  if (const auto* text = std::get_if<std::string>(&value.value)) return utf8_text(*text);
  if (const auto* bytes = std::get_if<PayloadValue::Bytes>(&value.value)) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
  }
  // Every number returns as a Python `float`, so an input `3` comes back as `3.0` and `True` as
  // `1.0`.
  if (const auto* number = std::get_if<double>(&value.value)) return PyFloat_FromDouble(*number);
  // Depth is counted only for containers; leaf values return above without entering a level.
  RecursionLevel level;
  if (!level.ok()) return nullptr;
  if (const auto* list = std::get_if<PayloadList>(&value.value)) {
    PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(list->size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < list->size(); ++i) {
      PyObject* item = adapter_value_to_python((*list)[i]);
      if (item == nullptr) return nullptr;
      // `PyList_SET_ITEM` takes ownership of `item`; on an early return the slots not yet filled
      // are still null, which list deallocation tolerates.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
  }
  // Any value not matched above is taken to be a map.
  const auto& map = std::get<PayloadMap>(value.value);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, item] : map) {
    PyRef converted = PyRef::steal(adapter_value_to_python(item));
    if (!converted) return nullptr;
    PyRef key_object = PyRef::steal(utf8_text(key));
    if (!key_object || PyDict_SetItem(out.get(), key_object.get(), converted.get()) < 0) return nullptr;
  }
  return out.release();
}

std::optional<adapters::ObservationMap> observation_map_from_python(PyObject* object,
                                                                    const std::set<std::string>& referenced) {
  if (!PyDict_Check(object)) return refuse(object, "dict");
  adapters::ObservationMap map;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t position = 0;
  // The first pass checks every key, referenced or not, so a non-str key fails even when no value
  // is read.
  while (PyDict_Next(object, &position, &key, &item)) {
    if (!PyUnicode_Check(key)) return refuse(key, "str");
  }
  // With nothing referenced the result is an empty map and no value is converted.
  if (referenced.empty()) return map;
  position = 0;
  while (PyDict_Next(object, &position, &key, &item)) {
    auto text = text_of(key);
    if (!text) return std::nullopt;
    // Values under unreferenced keys are never converted, so they cannot fail the call.
    if (!referenced.contains(*text)) continue;
    PyRef held = PyRef::borrow(item);
    auto converted = adapter_value_from_python(held.get());
    if (!converted) return std::nullopt;
    map.insert_or_assign(std::move(*text), std::move(*converted));
  }
  return map;
}

}  // namespace tovrel::python
