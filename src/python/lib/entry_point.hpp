// The last line of defence of every entry point: runs a body and turns a C++ exception that
// escaped it (a broken invariant, never an ordinary error path) into a Python exception.
// std::bad_alloc becomes MemoryError; anything else the internal-failure exception, which
// derives from BaseException. Ordinary errors are Python exceptions set by the body.
//
//   PyObject* tensor_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//     return guarded([&]() -> PyObject* { ... });
//   }
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "python/lib/errors.hpp"

namespace tovrel::python {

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
