// `run_cli(args)`: runs the embedded `tovrel` command line in this process and returns its
// exit code. The tool writes through two writers over the `sys.stdout` and `sys.stderr`
// found when the call began; the command runs with the interpreter lock released, and each
// write takes the lock for its one Python call.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/numpy_bool.hpp"
#include "python/lib/signal_watch.hpp"
#include "python/registration.hpp"

namespace tovrel::python {
namespace {

// A byte writer over one Python stream object. Created and destroyed with the lock held;
// `write` and `flush` take the lock themselves. An exception that is not an `Exception`
// (KeyboardInterrupt from Ctrl-C inside the stream's code, SystemExit) is no output error: it
// stops the command through the watch, which raises it unchanged, and no Python is called
// for the command after it.
class PyStreamWriter final : public cli::ByteWriter {
 public:
  PyStreamWriter(PyRef stream, SignalWatch& watch) : stream_(std::move(stream)), watch_(watch) {}

  Chained<void> write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    return call([&]() -> Chained<void> {
      PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
      if (!text) return failed();
      PyRef result = PyRef::steal(PyObject_CallMethod(stream_.get(), "write", "O", text.get()));
      if (!result) return failed();
      return {};
    });
  }

  Chained<void> flush() override {
    return call([&]() -> Chained<void> {
      PyRef result = PyRef::steal(PyObject_CallMethod(stream_.get(), "flush", nullptr));
      if (!result) return failed();
      return {};
    });
  }

 private:
  template <typename Body>
  Chained<void> call(Body&& body) {
    AcquiredLock lock;
    if (!lock.held()) return std::unexpected(ErrorChain("the interpreter is shutting down"));
    if (watch_.interrupted()) return std::unexpected(ErrorChain("interrupted"));
    return call_python_or_park(std::forward<Body>(body));
  }

  Chained<void> failed() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      watch_.stop_with_current_exception();
      return std::unexpected(ErrorChain("interrupted"));
    }
    return std::unexpected(ErrorChain(take_exception_text()));
  }

  PyRef stream_;
  SignalWatch& watch_;
};

// A stream's `isatty()`: True, or numpy's True (a wrapper may pass one through), is a terminal.
// A stream that cannot tell is no terminal; an exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit) is left set and gives nothing.
std::optional<bool> stream_isatty(PyObject* stream) {
  PyRef result = PyRef::steal(PyObject_CallMethod(stream, "isatty", nullptr));
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
    PyErr_Clear();
    return false;
  }
  bool terminal = false;
  return bool_like_value(result.get(), terminal) && terminal;
}

constexpr Signature<1> kRunCli{"run_cli", {{{"args"}}}};

PyObject* run_cli(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kRunCli, args, nargs, kwnames, values)) return nullptr;
    std::vector<std::string> arguments;
    if (!convert_argument(values[0], "args", arguments)) return nullptr;

    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    if (!sys) return nullptr;
    PyRef stdout_stream = PyRef::steal(PyObject_GetAttrString(sys.get(), "stdout"));
    if (!stdout_stream) return nullptr;
    PyRef stderr_stream = PyRef::steal(PyObject_GetAttrString(sys.get(), "stderr"));
    if (!stderr_stream) return nullptr;
    const auto stdout_is_terminal = stream_isatty(stdout_stream.get());
    if (!stdout_is_terminal) return nullptr;
    const auto stderr_is_terminal = stream_isatty(stderr_stream.get());
    if (!stderr_is_terminal) return nullptr;

    // The writers hold the stream references; they are destroyed at the end of this scope,
    // after the lock has been taken back, and before the watch they stop.
    SignalWatch watch;
    PyStreamWriter out(std::move(stdout_stream), watch);
    PyStreamWriter err(std::move(stderr_stream), watch);
    std::optional<Chained<int>> result;
    std::string failure;
    {
      ReleasedLock released;
      try {
        result = cli::run_cli_blocking(std::move(arguments), out, err, *stdout_is_terminal, *stderr_is_terminal,
                                       [&watch] { return watch.keep_going(); });
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
    if (watch.interrupted()) return watch.raise_interruption();
    if (!result) return raise_internal_failure(failure);
    if (!*result) return raise(PyExc_RuntimeError, result->error().full());
    return PyLong_FromLong(**result);
  });
}

PyMethodDef cli_function[] = {
    {"run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_cli)), METH_FASTCALL | METH_KEYWORDS,
     "run_cli($module, args)\n--\n\n"
     "Run the embedded `tovrel` CLI.\n\n"
     "`args` are the command-line arguments after the program name (a sequence of str). Output "
     "goes to `sys.stdout` and `sys.stderr`; the exit code is returned. The command-line tool is "
     "an optional part of the build, included by default.\n\n"
     "Raises TypeError when `args` is not a sequence of str, RuntimeError when writing the output\n"
     "fails, and KeyboardInterrupt when Ctrl-C interrupts a running command. An exception that is\n"
     "not an Exception (KeyboardInterrupt, SystemExit) raised by `sys.stdout` or `sys.stderr`\n"
     "(their write, flush or isatty) stops the command and is raised unchanged."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_cli_function(PyObject* module) { return add_functions(module, cli_function); }

}  // namespace tovrel::python
