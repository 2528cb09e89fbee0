// The `EnvContract` Python class: a read-only view of what an environment serves (id,
// spaces, render mode, lane count, metadata). Every getter hands out copies. Interpreter lock
// held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "grpc/wire/convert/env_contract.hpp"
#include "python/lib/native_class.hpp"

namespace tovrel::python {

ClassCell& env_contract_class();

// A new `EnvContract` owning `contract`; null with an exception set.
PyObject* wrap_env_contract(EnvContract contract);
// The contract inside an `EnvContract` instance; null with TypeError "expected EnvContract,
// got ...".
const EnvContract* downcast_env_contract(PyObject* object);

}  // namespace tovrel::python
