// Raising Python exceptions from this module's native errors. Every function here sets the
// interpreter's error indicator and must run with the interpreter lock held. `PendingError`
// carries an error out of a region that released the lock; raise it after taking it back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace tovrel::grpc_layer {
class CoreError;
}

namespace tovrel::python {

// The module's own exception classes, created once per process on first request (never
// destroyed). Null with an exception set only when memory is exhausted.
PyObject* tovrel_exception_type();
PyObject* protocol_exception_type();
PyObject* environment_exception_type();
// Derives from BaseException, so `except Exception` does not hide a broken invariant.
PyObject* internal_failure_type();

// Sets `type(text)` as the current exception. Returns null, so `return raise(...)` works in
// entry points returning an object.
std::nullptr_t raise(PyObject* type, std::string_view text);
std::nullptr_t raise_internal_failure(std::string_view text);

// An exception class and its message, recorded without touching the interpreter.
struct PendingError {
  PyObject* type = nullptr;  // a built-in or once-created class: never released
  std::string message;

  std::nullptr_t raise() const { return python::raise(type, message); }
};

// The exception a client or server error becomes: invalid address -> ValueError "invalid
// address: {}", connection -> ConnectionError, time-out -> TimeoutError "operation timed out
// after {}", environment replies -> TimeoutError / ValueError / RuntimeError /
// EnvironmentException by code with "[CODE] message", model and server errors -> RuntimeError
// "model error: {}" / "server error: {}", internal errors -> RuntimeError with their text alone.
PendingError pending_core_error(const grpc_layer::CoreError& error);
std::nullptr_t raise_core_error(const grpc_layer::CoreError& error);

// Takes the current exception (clearing it) and records it as RuntimeError "Type: message",
// as "ValueError: kwargs JSON must decode to an object": for bodies that carry failures out
// of a lock-released region as text. KeyboardInterrupt and SystemExit are not taken: they
// stay set and the result has a null type, so the caller returns the failure at once.
PendingError take_current_exception_as_text();
// "Type: str(exception)" of the current exception, which is cleared: the type's qualified
// name, then "<exception str() failed>" when str() itself raises; "unknown error" when no
// exception is set. For failures that leave the interpreter as text (user callables).
std::string take_exception_text();
// The same, after logging the exception's traceback as one WARN event of `target`, when the
// exception went through Python code (it has a traceback): the one line the text keeps says
// what failed but not where, and the caller of a served environment or model never sees the
// serving process's frames. The event reads "<what> raised an exception" and the traceback.
std::string take_exception_text_logging_traceback(std::string_view target, std::string_view what);

// TypeError "'int' object is not an instance of 'str'" ("'None' is not an instance of 'str'"
// for None), with the type's `tp_name`: the one text of every type check the bindings make of
// an argument or a value. Returns null.
std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected);

// Adds the note "while processing '{name}'" to the current exception (a failed argument
// conversion). A failure to add the note is ignored; the original exception stays.
void note_argument(std::string_view name);

// After a failed attempt whose exception is to be discarded: clears it and returns true when
// it is an ordinary Exception; leaves it set and returns false for KeyboardInterrupt,
// SystemExit and other BaseExceptions, which must always reach the caller.
bool clear_ordinary_error();

}  // namespace tovrel::python
