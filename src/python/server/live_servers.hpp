// Every server object alive, and the exit hook that stops them: at interpreter exit, while
// Python still runs, each server is told to shut down and background runs are waited for.
// The list is guarded by its own mutex; a server's run state by the server's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <vector>

#include "python/server/py_env_server.hpp"

namespace tovrel::python {

// Every server object alive, so that the interpreter's exit can stop them while Python still
// runs. Registered at construction and removed in dealloc, both under the interpreter lock.
struct LiveServers {
  std::mutex mutex;
  std::vector<EnvServerCore*> cores;
};

LiveServers& live_servers();
void forget_live_server(EnvServerCore* core);

// Registers the exit hook with atexit, once per process; 0, or -1 with an exception set.
int register_exit_hook();

}  // namespace tovrel::python
