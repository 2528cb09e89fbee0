// The last line of defence of every entry point: runs a body and turns a C++ exception that
// escaped it (a broken invariant, never an ordinary error path) into a Python exception.
// std::bad_alloc becomes MemoryError; anything else the internal-failure exception, which
// derives from BaseException. Ordinary errors are Python exceptions set by the body.
//
//   PyObject* tensor_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//     return guarded([&]() -> PyObject* { ... });
//   }
//
// fast_call<tensor_reshape>() is that entry point as a method table wants it (with
// METH_FASTCALL | METH_KEYWORDS); it refuses at compile time a function of another shape.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "python/lib/errors.hpp"

namespace tovrel::python {

using FastCallWithKeywords = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);

// A method table's `ml_meth` holds every entry point as a PyCFunction; the interpreter calls
// it back with the shape its flags name. The cast goes through a plain function pointer so
// the compiler does not warn about the differing signatures.
template <auto Function>
PyCFunction fast_call() {
  static_assert(std::is_convertible_v<decltype(Function), FastCallWithKeywords>,
                "a METH_FASTCALL | METH_KEYWORDS entry point takes (self, args, nargs, kwnames)");
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastCallWithKeywords>(Function)));
}

// `body` returns a new reference (or null with an exception set) or an int status (-1 failure).
template <typename Body>
auto guarded(Body&& body) noexcept -> std::invoke_result_t<Body> {
  using Result = std::invoke_result_t<Body>;
  auto failure = []() -> Result {
    if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    } else {
      return -1;
    }
  };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return failure();
  } catch (const std::exception& error) {
    raise_internal_failure(error.what());
    return failure();
  } catch (...) {
    raise_internal_failure("unknown native failure");
    return failure();
  }
}

}  // namespace tovrel::python
