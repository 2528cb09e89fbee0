/*
 * Converts the tuple a Python env.step() returns into C++ step records, accepting both the 5-value
 * Gymnasium form and the 4-value legacy Gym form. In the legacy form the single done flag is split
 * by the "TimeLimit.truncated" entry of the info dict: a done step with that entry true is a
 * truncation, and any other done step is a termination. The single-environment path converts
 * single values with strict_bool and PyFloat_AsDouble. The vector path converts each column into
 * one list with an entry per lane through to_list. Every function returns an empty optional with a
 * Python exception set on failure, so the interpreter lock must be held.
 */
#include "python/server/step_result.hpp"

#include "python/lib/errors.hpp"
#include "python/lib/numpy_bool.hpp"
#include "python/values/python_protocols.hpp"

#include <algorithm>

namespace tovrel::python {

namespace {

// %zd matches the Py_ssize_t tuple length passed to PyErr_Format.
constexpr const char* kWrongLength = "env.step() must return 4 legacy Gym values or 5 Gymnasium values, got %zd";

std::optional<double> to_double(PyObject* value) {
  const double number = PyFloat_AsDouble(value);
  // -1.0 is also a real reward, so only a set exception marks a failure.
  if (number == -1.0 && PyErr_Occurred()) return std::nullopt;
  return number;
}

template <typename T, typename Convert>
std::optional<std::vector<T>> to_list(PyObject* value, Convert convert) {
  // A str is a sequence too, but never a list of flags or numbers.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise_not_instance(value, "list");
    return std::nullopt;
  }
  // Elements are read by iteration, so numpy arrays and other sequences work as well as lists.
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return std::nullopt;
  std::vector<T> out;
  // The size is only a reservation hint; a sequence without a length clears that error and keeps
  // reading.
  const Py_ssize_t hint = PySequence_Size(value);
  if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
  if (hint < 0) PyErr_Clear();
  // A null from PyIter_Next ends the loop both at exhaustion and on error; the check after the
  // loop tells the two apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto converted = convert(item.get());
    if (!converted) return std::nullopt;
    out.push_back(*converted);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<std::vector<bool>> to_bool_list(PyObject* value) { return to_list<bool>(value, strict_bool); }
std::optional<std::vector<double>> to_double_list(PyObject* value) { return to_list<double>(value, to_double); }

// Wraps a tuple element so it can be kept in the result after the tuple itself is released.
PyRef item(PyObject* tuple, Py_ssize_t index) { return PyRef::borrow(PyTuple_GET_ITEM(tuple, index)); }

bool require_tuple(PyObject* result) {
  if (PyTuple_Check(result)) return true;
  raise_not_instance(result, "tuple");
  return false;
}

// The per-lane limit flags of a legacy vector info.
std::optional<std::vector<bool>> vector_limit_flags(PyObject* info, std::uint64_t num_envs) {
  // num_envs false flags, used whenever the info holds no usable flag.
  std::vector<bool> all_false(num_envs, false);
  if (!PyDict_Check(info)) return all_false;
  PyRef key = PyRef::steal(PyUnicode_FromString("TimeLimit.truncated"));
  if (!key) return std::nullopt;
  PyObject* value = PyDict_GetItemWithError(info, key.get());
  if (value == nullptr) {
    if (PyErr_Occurred()) return std::nullopt;
    return all_false;
  }
  // Keeps the borrowed dict value in a PyRef while the conversions below run Python code.
  PyRef held = PyRef::borrow(value);
  // Fallbacks in order: a sequence of bools, then the result of tolist() as numpy arrays give,
  // then a single bool broadcast to every lane, then all false. Example: num_envs 3 with the entry
  // True gives [true, true, true].
  if (auto list = to_bool_list(value)) return list;
  PyErr_Clear();
  PyRef tolist;
  const int has_tolist = lookup_attribute(value, "tolist", tolist);
  if (has_tolist < 0) return std::nullopt;
  if (has_tolist == 1) {
    PyRef listed = PyRef::steal(PyObject_CallNoArgs(tolist.get()));
    if (!listed) return std::nullopt;
    return to_bool_list(listed.get());
  }
  if (auto scalar = strict_bool(value)) return std::vector<bool>(num_envs, *scalar);
  PyErr_Clear();
  return all_false;
}

}  // namespace

std::optional<bool> strict_bool(PyObject* value) {
  bool truth = false;
  // Accepts whatever bool_like_value accepts; anything else raises a TypeError naming bool.
  if (bool_like_value(value, truth)) return truth;
  raise_not_instance(value, "bool");
  return std::nullopt;
}

std::optional<bool> time_limit_truncated(PyObject* info) {
  // A missing or non-dict info means the step was not cut by a time limit.
  if (info == nullptr || !PyDict_Check(info)) return false;
  PyRef key = PyRef::steal(PyUnicode_FromString("TimeLimit.truncated"));
  if (!key) return std::nullopt;
  PyObject* value = PyDict_GetItemWithError(info, key.get());
  if (value == nullptr) {
    if (PyErr_Occurred()) return std::nullopt;
    return false;
  }
  PyRef held = PyRef::borrow(value);
  // An entry that is present but not bool-like raises rather than counting as false.
  return strict_bool(value);
}

std::optional<StepValues> unpack_step_result(PyRef result) {
  if (!require_tuple(result.get())) return std::nullopt;
  const Py_ssize_t length = PyTuple_GET_SIZE(result.get());
  StepValues values;
  if (length == 5) {
    values.observation = item(result.get(), 0);
    // Reward, terminated and truncated are checked in that order, so the first bad value decides
    // the exception raised.
    auto reward = to_double(PyTuple_GET_ITEM(result.get(), 1));
    if (!reward) return std::nullopt;
    auto terminated = strict_bool(PyTuple_GET_ITEM(result.get(), 2));
    if (!terminated) return std::nullopt;
    auto truncated = strict_bool(PyTuple_GET_ITEM(result.get(), 3));
    if (!truncated) return std::nullopt;
    values.reward = *reward;
    values.terminated = *terminated;
    values.truncated = *truncated;
    values.info = item(result.get(), 4);
    return values;
  }
  if (length == 4) {
    // In the legacy form done is checked before the reward, and the info entry is read only when
    // done is true.
    auto done = strict_bool(PyTuple_GET_ITEM(result.get(), 2));
    if (!done) return std::nullopt;
    values.info = item(result.get(), 3);
    bool limit = false;
    if (*done) {
      auto flag = time_limit_truncated(values.info.get());
      if (!flag) return std::nullopt;
      limit = *flag;
    }
    values.observation = item(result.get(), 0);
    auto reward = to_double(PyTuple_GET_ITEM(result.get(), 1));
    if (!reward) return std::nullopt;
    values.reward = *reward;
    // done with the flag set gives truncated; done without it gives terminated; not done gives
    // neither.
    values.truncated = *done && limit;
    values.terminated = *done && !limit;
    return values;
  }
  PyErr_Format(PyExc_ValueError, kWrongLength, length);
  return std::nullopt;
}

std::optional<VectorStepValues> unpack_vector_step_result(PyRef result, std::uint64_t num_envs) {
  if (!require_tuple(result.get())) return std::nullopt;
  const Py_ssize_t length = PyTuple_GET_SIZE(result.get());
  VectorStepValues values;
  if (length == 5) {
    values.observation = item(result.get(), 0);
    auto rewards = to_double_list(PyTuple_GET_ITEM(result.get(), 1));
    if (!rewards) return std::nullopt;
    auto terminated = to_bool_list(PyTuple_GET_ITEM(result.get(), 2));
    if (!terminated) return std::nullopt;
    auto truncated = to_bool_list(PyTuple_GET_ITEM(result.get(), 3));
    if (!truncated) return std::nullopt;
    values.rewards = std::move(*rewards);
    values.terminated = std::move(*terminated);
    values.truncated = std::move(*truncated);
    values.info = item(result.get(), 4);
    return values;
  }
  if (length == 4) {
    auto done = to_bool_list(PyTuple_GET_ITEM(result.get(), 2));
    if (!done) return std::nullopt;
    values.info = item(result.get(), 3);
    // The 4-value vector form reads per-lane limit flags from the info in place of one flag.
    auto limits = vector_limit_flags(values.info.get(), num_envs);
    if (!limits) return std::nullopt;
    const std::size_t shorter = std::min(done->size(), limits->size());
    values.terminated.reserve(shorter);
    // Example: done [T, F, T] with limits [T, F, F] gives terminated [F, F, T] and truncated [T,
    // F, F].
    for (std::size_t lane = 0; lane < shorter; ++lane) values.terminated.push_back((*done)[lane] && !(*limits)[lane]);
    values.truncated = std::move(*limits);
    values.observation = item(result.get(), 0);
    auto rewards = to_double_list(PyTuple_GET_ITEM(result.get(), 1));
    if (!rewards) return std::nullopt;
    values.rewards = std::move(*rewards);
    return values;
  }
  // Any length other than 4 or 5 raises a ValueError that states the length received.
  PyErr_Format(PyExc_ValueError, kWrongLength, length);
  return std::nullopt;
}

}  // namespace tovrel::python
