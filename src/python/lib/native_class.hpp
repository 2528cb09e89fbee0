// Heap classes that hold one native value each: `NativeObject<T>`, the once-per-process
// `ClassCell`, and the wrap and downcast helpers. Every class built this way is not
// subclassable, has no instance dict or weak references and lives for the whole process.
// Use only under the interpreter lock. Defining a class:
//
//   using TensorObject = NativeObject<tovrel::Tensor>;
//   PyType_Slot tensor_slots[] = {
//       {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<tovrel::Tensor>)},
//       {Py_tp_doc, const_cast<char*>("Tensor(buffer, shape, dtype)\n--\n\n")},
//       {Py_tp_new, ...}, {Py_tp_getset, ...}, {Py_tp_methods, ...}, {0, nullptr}};
//   PyType_Spec tensor_spec = native_class_spec<tovrel::Tensor>("tovrel._tovrel.Tensor", tensor_slots,
//                                                              Constructible::Yes);
//   ClassCell tensor_class(&tensor_spec);
//   PyObject* wrap_tensor(tovrel::Tensor t) { return wrap_native(tensor_class, std::move(t)); }
//
// Name, slots, member tables and docstrings must be static: the interpreter keeps pointers.
// A class without constructor is flagged not instantiable, so calling it is a TypeError.
// A class whose value holds interpreter objects must add Py_TPFLAGS_HAVE_GC, traverse and clear.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <new>
#include <utility>

#include "python/lib/errors.hpp"

namespace tovrel::python {

template <typename T>
struct NativeObject {
  PyObject_HEAD
  T value;
};

template <typename T>
T& native_value(PyObject* self) noexcept {
  return reinterpret_cast<NativeObject<T>*>(self)->value;
}

template <typename T>
void dealloc_native(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  native_value<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // heap-type instances own a reference to their class
}

enum class Constructible { No, Yes };

template <typename T>
constexpr PyType_Spec native_class_spec(const char* full_name, PyType_Slot* slots, Constructible constructible,
                                        unsigned extra_flags = 0) {
  unsigned flags = Py_TPFLAGS_DEFAULT | extra_flags;
  if (constructible == Constructible::No) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  return PyType_Spec{full_name, static_cast<int>(sizeof(NativeObject<T>)), 0, flags, slots};
}

// The class of one spec, created on first request and kept for the rest of the process.
class ClassCell {
 public:
  explicit constexpr ClassCell(PyType_Spec* spec) noexcept : spec_(spec) {}
  ClassCell(const ClassCell&) = delete;
  ClassCell& operator=(const ClassCell&) = delete;

  // Borrowed; null with an exception set when creation failed.
  PyTypeObject* get();
  const char* full_name() const noexcept { return spec_->name; }

 private:
  PyType_Spec* spec_;
  std::atomic<PyTypeObject*> type_{nullptr};
};

// A new instance of `type` (the class itself or, in `__new__`, the subtype it was given)
// holding `value`. Null with the allocation error set; the value is then dropped.
template <typename T>
PyObject* allocate_native(PyTypeObject* type, T&& value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<NativeObject<std::decay_t<T>>*>(object)->value) std::decay_t<T>(std::forward<T>(value));
  return object;
}

template <typename T>
PyObject* wrap_native(ClassCell& cell, T&& value) {
  PyTypeObject* type = cell.get();
  if (type == nullptr) return nullptr;
  return allocate_native(type, std::forward<T>(value));
}

// The native value inside `object` when it is an instance of the cell's class; otherwise
// null with TypeError "expected <Class>, got <type>" ("got None" for None).
template <typename T>
T* downcast_native(ClassCell& cell, PyObject* object);

std::nullptr_t raise_wrong_class(ClassCell& cell, PyObject* object);

template <typename T>
T* downcast_native(ClassCell& cell, PyObject* object) {
  PyTypeObject* type = cell.get();
  if (type == nullptr) return nullptr;
  if (object != nullptr && PyObject_TypeCheck(object, type)) return &native_value<T>(object);
  return raise_wrong_class(cell, object);
}

// Exclusive or shared access to an instance's native value while a body may release the
// interpreter lock: an overlapping exclusive use is RuntimeError "Already borrowed", a
// shared use during an exclusive one "Already mutably borrowed". Checked under the lock.
class BorrowFlag {
 public:
  bool try_exclusive() noexcept;
  bool try_shared() noexcept;
  void release_exclusive() noexcept { state_ = 0; }
  void release_shared() noexcept { --state_; }

 private:
  long state_ = 0;  // > 0: shared users; -1: one exclusive user
};

class ExclusiveBorrow {
 public:
  // Check `ok()`; when false the RuntimeError is set.
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace tovrel::python
