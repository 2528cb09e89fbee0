// `PyModel`: a model given as Python callables, fixed at construction. Each serve or local
// run builds its own engine from it (`build_model_engine`), with a worker and a configure
// hook holding their own references. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/model/engine/model_engine.hpp"

namespace tovrel::python {

// A new engine over the model's callables, running model code on the shared blocking pool;
// null with TypeError when `object` is not a PyModel (or RuntimeError when the pool cannot
// be built).
std::shared_ptr<model::ModelEngine> build_model_engine(PyObject* object);

// Adds PyModel to `module` (0, or -1 with an exception set).
int add_model_class(PyObject* module);

}  // namespace tovrel::python
