// Front door of the binding helpers, for every file under src/python. The CPython C API is
// used directly; these thin helpers keep its rules in one place:
//   py_ref.hpp            PyRef, one owned reference (create and drop under the lock)
//   interpreter_lock.hpp  ReleasedLock around blocking native work; AcquiredLock and
//                         python_keepalive for objects that native threads may drop
//   arguments.hpp         Signature + parse_arguments with the interpreter's TypeError texts;
//                         convert_argument adds "while processing '<name>'" on failure
//   native_class.hpp      NativeObject<T>, ClassCell (one sealed heap class per process),
//                         wrap_native / downcast_native, borrow flags
//   module_registry.hpp   add_to_module / add_function(s) / add_class (append to __all__)
//   errors.hpp            raise, raise_not_instance, PendingError, the module's exception
//                         classes, the mapping of client errors, clear_ordinary_error (never
//                         swallow KeyboardInterrupt)
//   entry_point.hpp       guarded(): C++ exceptions never cross into the interpreter;
//                         fast_call<f>(): a fast-call entry point for a method table
// A binding file defines its registration step (python/registration.hpp), which module.cpp
// calls, and nothing runs at import but those steps. Every helper here expects the
// interpreter lock to be held, except python_keepalive's release, which may run anywhere.
#pragma once

#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/native_class.hpp"
#include "python/lib/py_ref.hpp"
