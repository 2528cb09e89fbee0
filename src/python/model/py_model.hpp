// `PyModel`: a model given as Python callables, fixed at construction. Each serve or local
// run builds its own engine from it (`build_model_engine`), with a worker and a configure
// hook holding their own references. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/model/engine/model_engine.hpp"
#include "python/telemetry/profiler.hpp"

namespace tovrel::python {

// Where the engine runs model code: on the shared blocking pool (a server, whose calls come
// from many threads), or on the thread that awaits it (a local run, whose caller blocks on the
// run and drives it on its own thread).
enum class ModelCodePlace { blocking_pool, awaiting_thread };

// A new engine over the model's callables; null with TypeError when `object` is not a PyModel
// (or RuntimeError when the pool cannot be built).
std::shared_ptr<model::ModelEngine> build_model_engine(PyObject* object,
                                                       ModelCodePlace place = ModelCodePlace::blocking_pool);

// The model's phase profiler; null with TypeError when `object` is not a PyModel.
std::shared_ptr<telemetry::Profiler> model_profiler(PyObject* object);

// Adds PyModel to `module` (0, or -1 with an exception set).
int add_model_class(PyObject* module);

}  // namespace tovrel::python
