// Slots and methods of `Tensor` defined outside tensor_object.cpp (buffer protocol, numpy
// and DLPack), gathered into the class there. Private to src/python/tensor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrel::python::tensor_members {

int get_buffer(PyObject* self, Py_buffer* view, int flags);
void release_buffer(PyObject* self, Py_buffer* view);

PyObject* array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* dlpack_device(PyObject* self, PyObject* unused);
PyObject* from_dlpack(PyObject* unused, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char array_doc[];
extern const char dlpack_doc[];
extern const char dlpack_device_doc[];
extern const char from_dlpack_doc[];

}  // namespace tovrel::python::tensor_members
