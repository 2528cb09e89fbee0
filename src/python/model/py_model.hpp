// `PyModel`: a model given as Python callables, fixed at construction. Each serve or local
// run builds its own engine from it (`build_model_engine`), with a worker and a configure
// hook holding their own references. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <vector>

#include "core/model/engine/model_engine.hpp"
#include "runtime/async/notification.hpp"
#include "python/telemetry/profiler.hpp"

namespace tovrel::python {

// Where the engine runs model code: always on the shared blocking pool, never on the thread
// that awaits it (a signal meant for the caller never lands in model code, and a call that
// hangs can be given up on). `waking_queue_driver` is for a caller that drives its run
// itself while driving the client completion queue (a local run): each handed-back result
// wakes it out of its wait in gRPC.
enum class ModelCodePlace { blocking_pool, waking_queue_driver };

// A new engine over the model's callables; null with TypeError when `object` is not a PyModel
// (or RuntimeError when the pool cannot be built).
std::shared_ptr<model::ModelEngine> build_model_engine(PyObject* object,
                                                       ModelCodePlace place = ModelCodePlace::blocking_pool);

// The closes still to come of the model's local runs that returned before their close had run
// (a model call they gave up on still runs): a new run waits for them first. `add_pending_close`
// keeps one, unless it has run already. `model` is a PyModel.
std::vector<async::Notification> pending_closes(PyObject* model);
void add_pending_close(PyObject* model, async::Notification closed);

// The model's phase profiler; null with TypeError when `object` is not a PyModel.
std::shared_ptr<telemetry::Profiler> model_profiler(PyObject* object);

// Adds PyModel to `module` (0, or -1 with an exception set).
int add_model_class(PyObject* module);

}  // namespace tovrel::python
