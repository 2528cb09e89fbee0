// The registration steps of the module's execution slot, in the order the names appear in
// `__all__`. Each binding file defines its step as `int register_xxx(PyObject* module)`
// (0, or -1 with an exception set) and adds its names with python/lib/module_registry.hpp;
// module.cpp calls every step listed here. A new binding adds its step here and there.
// The steps are declared hidden: a step whose binding is left out of the link is an
// undefined hidden symbol, which the linker refuses in a shared object, so a missing binding
// fails the build rather than silently dropping its names from the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define TOVREL_REGISTRATION_STEP(name) extern int name(PyObject* module) __attribute__((visibility("hidden")))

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
// PyModel.
TOVREL_REGISTRATION_STEP(register_model_classes);
// PyModelClient.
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
