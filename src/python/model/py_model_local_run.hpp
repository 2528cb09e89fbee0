// `PyModel.run_local` and `PyModel.run_local_for_episodes`: a local run of the model against a
// served environment, blocking the calling thread on the shared model loop with the
// interpreter lock released; Ctrl-C cancels the run, waits for its close steps and re-raises.
// Interpreter lock held on entry and on return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrel::python {

PyObject* model_run_local_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* model_run_local_for_episodes_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);

}  // namespace tovrel::python
