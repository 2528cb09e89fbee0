// The `tovrel._tovrel` extension module: multi-phase initialisation with one execution
// slot that registers every name in a fixed order. Nothing else runs at import.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.1.0-rc.10";
constexpr const char* kBuild = "2026.06-0.1.0-rc.10";

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__build__", kBuild) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tovrel",
    "Serve, drive and evaluate Gymnasium environments and models over gRPC.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovrel() {
  return PyModuleDef_Init(&module_def);
}
