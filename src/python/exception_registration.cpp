// Registers the module's three exception classes, base first.
#include "python/lib/errors.hpp"
#include "python/lib/module_registry.hpp"
#include "python/registration.hpp"

namespace tovrel::python {

int register_exceptions(PyObject* module) {
  if (add_exception(module, tovrel_exception_type()) < 0) return -1;
  if (add_exception(module, protocol_exception_type()) < 0) return -1;
  return add_exception(module, environment_exception_type());
}

}  // namespace tovrel::python
