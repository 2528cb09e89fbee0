// The bridge between Python objects and the adapters' value tree: Tensor (storage shared,
// never copied), str, bytes, numbers, list/tuple and dict with str keys. Deep or cyclic
// objects raise RecursionError (the interpreter's own depth limit), never exhaust the stack.
// Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <set>
#include <string>

#include "adapters/payload/payload_value.hpp"

namespace tovrel::python {

// Empty with a Python exception set.
std::optional<adapters::PayloadValue> adapter_value_from_python(PyObject* object);
// A new reference; null with an exception set (allocation or depth).
PyObject* adapter_value_to_python(const adapters::PayloadValue& value);
// Every key must be a str; only the values under `referenced` keys are converted.
std::optional<adapters::ObservationMap> observation_map_from_python(PyObject* object,
                                                                    const std::set<std::string>& referenced);

}  // namespace tovrel::python
