// A thread ended by pthread_exit (CPython ends so a thread that wants the interpreter lock once
// its shutdown has begun) unwinds its stack with `abi::__forced_unwind`. A `catch (...)` that
// ends without rethrowing it aborts the whole process ("FATAL: exception not rethrown"), so
// every such handler in a plain function calls `rethrow_if_forced_unwind()` first. A
// coroutine body cannot pass it on (its implicit handler hands it to the promise, which
// stores it), so no thread may meet a forced unwind while a coroutine frame is on its stack.
#pragma once

#include <cxxabi.h>

// A forced unwind carries no object, so the reference a handler binds to it is null; the
// null check of UBSan would report every such handler. Put this on a function that catches it.
#define TOVREL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace tovrel::async {

// Only inside a catch handler: rethrows the handled exception when it is a forced unwind,
// and returns otherwise. Costs one rethrow and catch, on the failure path only.
TOVREL_CATCHES_FORCED_UNWIND inline void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace tovrel::async
