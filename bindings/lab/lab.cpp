/*
 * Creates the module's EngineError class once and raises Python errors by setting the error
 * indicator, then throwing PythonError so unwinding carries it out to the caller.
 */
#include "lab.hpp"

namespace tovrik::lab {

PyObject* engine_error_class() {
  static PyObject* cls = PyErr_NewExceptionWithDoc(
      "tovrik_lab.EngineError",
      "A failure inside the tovrik engine (a violated internal requirement, such as\n"
      "a noise amplitude sqrt(2 d0 dt) that is not a real number).  An ordinary,\n"
      "picklable Exception, so process pools, joblib and Dask report it.",
      PyExc_Exception, nullptr);
  return cls;
}

void raise(PyObject* cls, const std::string& message) {
  PyErr_SetString(cls, message.c_str());
  throw PythonError{};
}

}  // namespace tovrik::lab
