// The instances of the class tovrik.Forest, as both modules built on this
// engine see them.  The host module creates the class and its instances and
// releases each instance's core forest with it; the companion module
// (tovrik_lab) reads the core forest of an instance to pickle it, and wraps a
// loaded core forest in a new instance to unpickle one.  The two modules are
// built together from one tree, so they agree on this layout and on that of
// the core forest; the class's instance size is checked before either is
// relied on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

#include "tovrik/ml_forest.hpp"

namespace tovrik::host {

struct ForestObject {
  PyObject_HEAD
  tovrik::Forest* forest;  // owned; never null once the object has been handed out
};

// A new instance of the class `type` owning `core`, or nullptr with an error
// set (`core` is then released).
inline PyObject* new_forest_object(PyObject* type, std::unique_ptr<tovrik::Forest> core) {
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* self = alloc(cls, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<ForestObject*>(self)->forest = core.release();
  return self;
}

}  // namespace tovrik::host
