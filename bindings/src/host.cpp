#include "host.hpp"

namespace tovrik::host {

PyObject* internal_failure_class() {
  // Created on first use and kept for the life of the process.
  static PyObject* cls = PyErr_NewExceptionWithDoc(
      "tovrik.InternalFailure",
      "A violated internal requirement of the tovrik engine.  Derived from\n"
      "BaseException so that `except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  return cls;
}

void raise_internal(const std::string& message) { bind::raise_failure(ERRORS, message); }

bool host_should_stop(void*) { return PyErr_CheckSignals() != 0; }

}  // namespace tovrik::host
