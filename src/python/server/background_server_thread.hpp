// The thread "tovrel-env-server" that runs a server started with `start()`: spawned with the
// prepared server moved into it, it records its outcome before it reports `finished`, so a
// waiter that sees the flag may join at once. Spawn and join from any thread; the join's
// Python outcome needs the interpreter lock, which it releases while joining.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "python/server/prepared_server.hpp"

namespace tovrel::python {

struct BackgroundThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<std::optional<std::string>> error;  // written before `finished` is set
  std::shared_ptr<std::atomic<bool>> crashed;
};

// Starts the run on its own thread; null, with the system's reason in `failure`, when no
// thread can be made.
std::optional<BackgroundThread> spawn_background(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, std::string& failure);

// Waits for the background thread and turns its end into the method's outcome.
PyObject* join_server_thread(BackgroundThread thread);

}  // namespace tovrel::python
