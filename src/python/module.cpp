// The `tovrel._tovrel` extension module: multi-phase initialisation with one execution slot
// that registers every name in a fixed order (registration.hpp). Nothing else runs at
// import: no thread, no logging set-up, no environment variable.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/registration.hpp"

namespace tovrel::python {
namespace {

// Exposed to Python as the module attribute `__version__` by exec_module.
constexpr const char* kVersion = "0.1.0-rc.10";
constexpr const char* kBuild = "2026.06-0.1.0-rc.10";

using Step = int (*)(PyObject*);

// exec_module runs these in array order. The first step that returns a negative value stops the
// loop, so later steps never run and the import fails with the exception that step set.
const Step kSteps[] = {
    register_exceptions,
    register_space_classes,
    register_tensor_class,
    register_space_spec_functions,
    register_env_server_classes,
    register_model_classes,
    register_model_client_class,
    register_env_client_classes,
    register_viewer_class,
    register_video_writer_class,
    register_cli_function,
    register_predict_seed_function,
    register_peer_info_function,
    register_sandbox_functions,
    register_adapter_constants,
    register_adapter_classes,
    register_adapter_functions,
};

// The only Py_mod_exec slot. It runs on the module object that the interpreter created from
// module_def, and returns 0 or -1 as the slot protocol requires.
int exec_module(PyObject* module) {
  return guarded([&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "expected a module, got '%.200s'", Py_TYPE(module)->tp_name);
      return -1;
    }
    // The two attributes are added before any step runs, so they exist even when a later step
    // fails.
    if (add_string(module, "__version__", kVersion) < 0) return -1;
    if (add_string(module, "__build__", kBuild) < 0) return -1;
    for (Step step : kSteps) {
      if (step(module) < 0) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state. A null m_methods means every function and class comes
// from the steps in kSteps.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tovrel",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tovrel::python

// PyModuleDef_Init returns the definition itself, which selects multi-phase initialisation; the
// interpreter then creates the module and calls exec_module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovrel() {
  return PyModuleDef_Init(&tovrel::python::module_def);
}
