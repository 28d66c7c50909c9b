/*
 * Holds the per-thread lost-interpreter flag that Ref's destructor reads, and builds the TypeError
 * for an object of the wrong type.
 */
#include "common/py.hpp"

namespace tovrik::bind {

namespace {
thread_local bool lost = false;
}  // namespace

bool python_lost() { return lost; }
void lose_python() { lost = true; }

void raise_not_instance(PyObject* obj, const char* target) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (!qualname) return;
  // A non-str __qualname__ is formatted through %S, since %U needs a str.
  if (!PyUnicode_Check(qualname.get())) {
    PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", qualname.get(), target);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), target);
}

}  // namespace tovrik::bind
