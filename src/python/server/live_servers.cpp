#include "python/server/live_servers.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "python/client/env_client_record.hpp"
#include "python/lib/binding.hpp"

namespace tovrel::python {

LiveServers& live_servers() {
  static auto* servers = new LiveServers();  // never destroyed: exit hooks may run late
  return *servers;
}

void forget_live_server(EnvServerCore* core) {
  LiveServers& live = live_servers();
  std::lock_guard lock(live.mutex);
  std::erase(live.cores, core);
}

namespace {

// Registered with atexit, which runs before interpreter shutdown begins: every server is told
// to shut down, and background runs are waited for (each is bounded by its drain and close
// time-outs), so their closes still reach working Python instead of a finalizing interpreter,
// where CPython would end the threads calling in.
PyObject* shut_down_servers_at_exit(PyObject*, PyObject*) {
  // Sessions of this process's own clients end first: a server of this process would
  // otherwise wait its whole drain time for them, then cut them off with an error.
  end_client_sessions_for_exit();
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
  {
    LiveServers& live = live_servers();
    std::lock_guard lock(live.mutex);
    for (EnvServerCore* core : live.cores) {
      core->shutdown.trigger("interpreter exit");
      std::lock_guard state_lock(core->state_mutex);
      if (auto* background = std::get_if<StateBackground>(&core->state)) running.push_back(background->thread.finished);
    }
  }
  ReleasedLock released;
  for (const auto& finished : running) {
    while (!finished->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Py_NewRef(Py_None);
}

PyMethodDef exit_hook_method = {"_shut_down_env_servers", shut_down_servers_at_exit, METH_NOARGS, nullptr};

}  // namespace

int register_exit_hook() {
  static bool registered = false;  // once per process, however often the module is loaded
  if (registered) return 0;
  PyRef hook = PyRef::steal(PyCFunction_New(&exit_hook_method, nullptr));
  if (!hook) return -1;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return -1;
  registered = true;
  return 0;
}

}  // namespace tovrel::python
