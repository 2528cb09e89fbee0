/*
 * Runs a prepared server on its own named thread and later joins it, turning the outcome into a
 * Python result. spawn_background gives the thread shared flags and an error slot that the handle
 * also holds. join_server_thread waits with the interpreter lock released, then raises for a
 * caught exception or a returned error text, or returns None.
 */
#include "python/server/background_server_thread.hpp"

#include "python/lib/binding.hpp"
#include "runtime/async/forced_unwind.hpp"

namespace tovrel::python {

PyObject* join_server_thread(BackgroundThread thread) {
  {
    ReleasedLock released;
    if (thread.thread.joinable()) thread.thread.join();
  }
  // A caught exception takes precedence over any error text.
  if (thread.crashed && thread.crashed->load()) return raise(PyExc_RuntimeError, "background server thread panicked");
  if (thread.error && *thread.error) return raise(PyExc_RuntimeError, **thread.error);
  Py_RETURN_NONE;
}

std::optional<BackgroundThread> spawn_background(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, std::string& failure) {
  BackgroundThread handle;
  handle.finished = std::make_shared<std::atomic<bool>>(false);
  handle.error = std::make_shared<std::optional<std::string>>();
  handle.crashed = std::make_shared<std::atomic<bool>>(false);
  // The server is moved onto the heap so the thread can own it. It is reset on the thread after
  // serving, so it is destroyed there before finished is set.
  auto prepared = std::make_shared<PreparedServer>(std::move(server));
  try {
    handle.thread = std::thread([prepared, address = std::move(address), shutdown, finished = handle.finished,
                                 error = handle.error, crashed = handle.crashed]() mutable {
      async::set_current_thread_name("tovrel-env-server");
      try {
        *error = serve_prepared_server(std::move(*prepared), std::move(address), shutdown, false);
      } catch (...) {
        async::rethrow_if_forced_unwind();
        crashed->store(true);
      }
      prepared.reset();
      // The release store pairs with acquire loads, so a reader that sees true also sees the
      // written error.
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    // Failing to create the thread is reported through failure and an empty result instead of an
    // exception.
    failure = error.what();
    return std::nullopt;
  }
  return handle;
}

}  // namespace tovrel::python
