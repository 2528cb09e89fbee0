/*
 * Creates a heap class from its spec the first time `ClassCell::get` is asked. It also implements
 * a borrow counter with RAII guards that set RuntimeError when an overlapping use is refused. On
 * refusal a guard nulls its flag pointer, so its destructor releases only a borrow it actually
 * took.
 */
#include "python/lib/native_class.hpp"

#include <cstring>

#include "python/lib/errors.hpp"

namespace tovrel::python {

PyTypeObject* ClassCell::get() {
  // The acquire load pairs with the successful compare-exchange, so a reader that sees the pointer
  // also sees a finished class. The cell keeps that class's reference for the rest of the process.
  if (PyTypeObject* ready = type_.load(std::memory_order_acquire)) return ready;
  PyObject* created = PyType_FromSpec(spec_);
  if (created == nullptr) return nullptr;
  // Creation can run Python code and so switch threads: a racing first use may have stored
  // its own class meanwhile. Keep the first and drop ours.
  PyTypeObject* expected = nullptr;
  if (!type_.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(created))) {
    Py_DECREF(created);
    return expected;
  }
  return reinterpret_cast<PyTypeObject*>(created);
}

// Reports the bare class name, as `add_class` registers it: "tovrel._tovrel.PyModel" is reported
// as "PyModel".
std::nullptr_t raise_wrong_class(ClassCell& cell, PyObject* object) {
  const char* name = std::strrchr(cell.full_name(), '.');
  name = name == nullptr ? cell.full_name() : name + 1;
  return raise_not_instance(object, name);
}

bool BorrowFlag::try_exclusive() noexcept {
  // A state of 0 means free. Any shared user (positive) or an exclusive one (-1) makes this
  // refuse.
  if (state_ != 0) return false;
  state_ = -1;
  return true;
}

bool BorrowFlag::try_shared() noexcept {
  // Only the exclusive marker -1 refuses; shared users stack by counting up.
  if (state_ < 0) return false;
  ++state_;
  return true;
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_exclusive()) {
    flag_ = nullptr;
    raise(PyExc_RuntimeError, "Already borrowed");
  }
}

ExclusiveBorrow::~ExclusiveBorrow() {
  if (flag_ != nullptr) flag_->release_exclusive();
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_shared()) {
    flag_ = nullptr;
    raise(PyExc_RuntimeError, "Already mutably borrowed");
  }
}

SharedBorrow::~SharedBorrow() {
  if (flag_ != nullptr) flag_->release_shared();
}

}  // namespace tovrel::python
