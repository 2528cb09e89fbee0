// The registration steps of the module's execution slot, in the order the names appear in
// `__all__`. Each binding file defines its step as `int register_xxx(PyObject* module)`
// (0, or -1 with an exception set) and adds its names with python/lib/module_registry.hpp.
// Define steps in files compiled into the module itself (anywhere under src/python but
// lib/ and telemetry/, which are static libraries: a weak reference pulls no archive member).
// The steps are weak declarations: a step whose binding is not built yet is skipped, and
// defining it in a new file is all it takes to plug it in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define TOVREL_REGISTRATION_STEP(name) extern int name(PyObject* module) __attribute__((weak))

namespace tovrel::python {

// TovrelException, ProtocolException, EnvironmentException.
TOVREL_REGISTRATION_STEP(register_exceptions);
// SpaceSpec, EnvContract, Space.
TOVREL_REGISTRATION_STEP(register_space_classes);
// Tensor.
TOVREL_REGISTRATION_STEP(register_tensor_class);
// space_spec_from_gym_space, then box_, discrete_, multi_binary_, multi_discrete_, text_,
// dict_ and tuple_space_spec.
TOVREL_REGISTRATION_STEP(register_space_spec_functions);
// ServeOptions, PyEnvServer, PyVectorEnvServer.
TOVREL_REGISTRATION_STEP(register_env_server_classes);
// PyModel, PyModelClient.
TOVREL_REGISTRATION_STEP(register_model_classes);
// PyModelClient, when register_model_classes leaves it to its own file.
TOVREL_REGISTRATION_STEP(register_model_client_class);
// PyEnvClient, PyVectorEnvClient.
TOVREL_REGISTRATION_STEP(register_env_client_classes);
// PyViewer.
TOVREL_REGISTRATION_STEP(register_viewer_class);
// PyVideoWriter.
TOVREL_REGISTRATION_STEP(register_video_writer_class);
// run_cli.
TOVREL_REGISTRATION_STEP(register_cli_function);
// predict_seed.
TOVREL_REGISTRATION_STEP(register_predict_seed_function);
// _set_python_peer_info.
TOVREL_REGISTRATION_STEP(register_peer_info_function);
// sandbox_start_env, sandbox_stop_env, sandbox_reap_orphans.
TOVREL_REGISTRATION_STEP(register_sandbox_functions);
// The 37 adapter constants.
TOVREL_REGISTRATION_STEP(register_adapter_constants);
// Advisory, then AdapterPlan.
TOVREL_REGISTRATION_STEP(register_adapter_classes);
// adapters_resolve, adapters_join_check, adapters_spec_normalize, describe_envelope_normalize.
TOVREL_REGISTRATION_STEP(register_adapter_functions);

}  // namespace tovrel::python
