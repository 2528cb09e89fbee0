/*
 * Creates the module's exception classes on first request and turns native errors and pending
 * Python exceptions into raised exceptions or text. The three module classes each come from their
 * own cell; the internal-failure class comes from a function-local static. The protocol and
 * environment factories ask for the base class first, so it is always built before them. Every
 * raise goes through `raise`, which decodes its text as UTF-8. The text helpers fetch and
 * normalize the current exception, hold owned references for the rest of their scope, and use
 * fixed strings when str() or traceback formatting fails, clearing that secondary error.
 */
#include "python/lib/errors.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/errors/duration_text.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/py_ref.hpp"

namespace tovrel::python {
namespace {

// Built exactly once: a thread that finds another one creating the class waits for it with
// the interpreter lock released (creation may run Python code, which can switch threads).
class ExceptionCell {
 public:
  using Factory = PyObject* (*)();
  explicit ExceptionCell(Factory factory) : factory_(factory) {}

  PyObject* get() {
    // This fast path skips the mutex once the class is stored; the acquire load pairs with the
    // release store below, so the stored class is seen fully built.
    if (PyObject* ready = type_.load(std::memory_order_acquire)) return ready;
    // The lock is tried first because a thread running the factory may run Python code and need
    // the interpreter lock. Blocking on the mutex while holding that lock could deadlock, so a
    // busy mutex is waited for with the interpreter lock released.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      ReleasedLock released;
      lock.lock();
    }
    // The class is checked again under the mutex because the thread that held the mutex may have
    // stored it meanwhile.
    if (PyObject* ready = type_.load(std::memory_order_acquire)) return ready;
    PyObject* created = factory_();
    // Nothing is stored on failure, so a later call runs the factory again.
    if (created == nullptr) return raise_internal_failure("Failed to initialize new exception type.");
    type_.store(created, std::memory_order_release);
    return created;
  }

 private:
  Factory factory_;
  std::mutex mutex_;
  std::atomic<PyObject*> type_{nullptr};
};

PyObject* make_tovrel_exception() {
  return PyErr_NewExceptionWithDoc("_tovrel.TovrelException", "Base exception for Tovrel errors",
                                   PyExc_RuntimeError, nullptr);
}

PyObject* make_protocol_exception() {
  // Getting the base through its cell builds TovrelException first if needed; if that fails, null
  // comes back with its error set.
  PyObject* base = tovrel_exception_type();
  if (base == nullptr) return nullptr;
  return PyErr_NewExceptionWithDoc("_tovrel.ProtocolException",
                                   "Protocol-level errors (generation mismatch, invalid messages)", base, nullptr);
}

PyObject* make_environment_exception() {
  PyObject* base = tovrel_exception_type();
  if (base == nullptr) return nullptr;
  return PyErr_NewExceptionWithDoc("_tovrel.EnvironmentException",
                                   "Environment-level errors (from the spaces environment)", base, nullptr);
}

PyObject* make_internal_failure() {
  return PyErr_NewExceptionWithDoc(
      "tovrel._tovrel.InternalFailure",
      "A broken invariant inside the native module. Derives from BaseException so that a "
      "handler for Exception does not hide it; please report it.",
      PyExc_BaseException, nullptr);
}

// These cells hold only a function pointer at static initialization; no Python work happens before
// the first `get`.
ExceptionCell tovrel_cell(make_tovrel_exception);
ExceptionCell protocol_cell(make_protocol_exception);
ExceptionCell environment_cell(make_environment_exception);
ExceptionCell internal_cell(make_internal_failure);

// Appends str(value) as UTF-8, or `fallback` when there is no value or str() fails (the
// failure is cleared: the caller is already reporting an exception).
void append_str_or(std::string& text, PyObject* value, const char* fallback) {
  // A null value skips str() altogether and takes the fallback path.
  PyRef message = PyRef::steal(value == nullptr ? nullptr : PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = message ? PyUnicode_AsUTF8AndSize(message.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    text.append(utf8, static_cast<std::size_t>(size));
  } else {
    // This clears whatever str() or the UTF-8 conversion raised.
    PyErr_Clear();
    text += fallback;
  }
}

}  // namespace

PyObject* tovrel_exception_type() { return tovrel_cell.get(); }
PyObject* protocol_exception_type() { return protocol_cell.get(); }
PyObject* environment_exception_type() { return environment_cell.get(); }

PyObject* internal_failure_type() {
  // Not an ExceptionCell: its failure path raises an internal failure itself. Built under the
  // interpreter lock; a second build racing through a thread switch is dropped.
  static PyObject* type = nullptr;
  // The factory may run Python code and switch threads, so the second check keeps a class that
  // another thread stored meanwhile and drops this one. A failed creation leaves `type` null, and
  // the next call tries again.
  if (type == nullptr) {
    PyObject* created = make_internal_failure();
    if (type == nullptr) {
      type = created;
    } else {
      Py_XDECREF(created);
    }
  }
  return type;
}

std::nullptr_t raise(PyObject* type, std::string_view text) {
  if (type == nullptr) return nullptr;  // creating the class failed and set its own error
  // The "replace" handler turns invalid UTF-8 into replacement characters; a null result means
  // memory ran out, and that error stays set.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

std::nullptr_t raise_internal_failure(std::string_view text) {
  PyObject* type = internal_failure_type();
  // SystemError is used when the class cannot be created. Clearing then drops any pending error,
  // including that creation failure, so the internal failure is what the caller sees.
  if (type == nullptr) type = PyExc_SystemError;
  PyErr_Clear();
  return raise(type, text);
}

PendingError pending_core_error(const grpc_layer::CoreError& error) {
  using Kind = grpc_layer::CoreError::Kind;
  using Code = grpc_layer::EnvironmentErrorCode;
  switch (error.kind()) {
    case Kind::Address:
      return {PyExc_ValueError, "invalid address: " + error.text()};
    case Kind::Connection:
      return {PyExc_ConnectionError, error.text()};
    case Kind::Timeout:
      return {PyExc_TimeoutError, (error.text().empty() ? std::string("operation") : error.text()) + " timed out after " +
                                      grpc_layer::format_duration(error.duration())};
    case Kind::Environment: {
      const auto& environment = error.environment_error();
      std::string text = environment.to_string();
      switch (environment.code) {
        case Code::Timeout: return {PyExc_TimeoutError, std::move(text)};
        case Code::InvalidAction: return {PyExc_ValueError, std::move(text)};
        case Code::Cancelled: return {PyExc_RuntimeError, std::move(text)};
        // If creating EnvironmentException failed, the type is null and `raise` sets nothing more,
        // leaving the creation's error set.
        default: return {environment_exception_type(), std::move(text)};
      }
    }
    case Kind::Model:
      return {PyExc_RuntimeError, "model error: " + error.text()};
    case Kind::Server:
      return {PyExc_RuntimeError, "server error: " + error.text()};
    case Kind::Internal:
      return {PyExc_RuntimeError, error.text()};
  }
  // This is reached only for a kind value outside the listed cases.
  return {PyExc_RuntimeError, error.to_string()};
}

std::nullptr_t raise_core_error(const grpc_layer::CoreError& error) { return pending_core_error(error).raise(); }

PendingError take_current_exception_as_text() {
  // With no error set, or with a BaseException outside Exception, an empty PendingError with a
  // null type comes back and the indicator is untouched.
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception)) return {};
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily set exception into an instance, so str() sees the real exception
  // object.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  // Everything up to the last dot of tp_name is cut, so "pkg.mod.Error" becomes "Error".
  if (const char* dot = std::strrchr(text.c_str(), '.')) text = dot + 1;
  text += ": ";
  append_str_or(text, value, "<unprintable>");
  return {PyExc_RuntimeError, std::move(text)};
}

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown error";
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  // `__qualname__` keeps nested names such as "Outer.Error"; if it is missing or not a string, the
  // error is cleared and the short type name is used.
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  const char* name = qualname && PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = _PyType_Name(reinterpret_cast<PyTypeObject*>(type));
  }
  std::string text = name;
  text += ": ";
  append_str_or(text, value, "<exception str() failed>");
  return text;
}

std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected) {
  const std::string name(expected);
  // A null object is reported as None too.
  if (object == nullptr || object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%.200s'", name.c_str());
  } else {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of '%.200s'", Py_TYPE(object)->tp_name,
                 name.c_str());
  }
  return nullptr;
}

namespace {

// traceback.format_exception's lines joined, each line's control characters escaped; empty
// when formatting fails (its error is cleared: the exception being reported stays the point).
std::string formatted_traceback(PyObject* type, PyObject* value, PyObject* traceback) {
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  // Py_BuildValue's "O" rejects null, so a missing value is passed as None; the only caller passes
  // a non-null traceback.
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", type,
                                                          value == nullptr ? Py_None : value, traceback))
                       : PyRef();
  // Each step runs only if the one before produced an object. The first failure leaves the rest
  // empty and ends in the cleared error below.
  PyRef joined = lines ? PyRef::steal(PyUnicode_Join(PyRef::steal(PyUnicode_FromString("")).get(), lines.get()))
                       : PyRef();
  Py_ssize_t size = 0;
  const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string text;
  std::string_view rest(utf8, static_cast<std::size_t>(size));
  // Dropping the final newline keeps the split from yielding an empty last line. Each line is
  // escaped on its own and rejoined with '\n', so line breaks survive. For example, "a\nb\n"
  // becomes "a" and "b", joined as "a\nb".
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  for (bool first = true; ; first = false) {
    const std::size_t end = rest.find('\n');
    if (!first) text += '\n';
    text += log::escape_for_log(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return text;
}

}  // namespace

std::string take_exception_text_logging_traceback(std::string_view target, std::string_view what) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return take_exception_text();
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is formatted only when a warn event for `target` would be emitted, which avoids
  // the import otherwise.
  if (traceback != nullptr && log::enabled(target, log::Level::warn)) {
    std::string lines = formatted_traceback(type, value, traceback);
    if (!lines.empty()) {
      log::emit(target, log::Level::warn, fmt::format("{} raised an exception\n{}", what, lines));
    }
  }
  // The three references go back to the indicator, so take_exception_text fetches the same, now
  // normalized, exception.
  PyErr_Restore(type, value, traceback);
  return take_exception_text();
}

void note_argument(std::string_view name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  // Without a value there is nothing to note, and the exception is restored unchanged.
  if (value != nullptr) {
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%.200s'",
                                                   std::string(name).c_str()));
    if (note) {
      PyRef result = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
    }
    PyErr_Clear();  // a failed note never replaces the conversion's own error
    // This keeps the instance's own traceback in step with the one restored to the indicator.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  }
  PyErr_Restore(type, value, traceback);
}

bool clear_ordinary_error() {
  if (!PyErr_Occurred()) return true;
  // Any BaseException outside Exception stays set, so the caller returns it instead of retrying.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace tovrel::python
