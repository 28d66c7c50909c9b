// The one native forest type: the class tovrik.Forest, whose instances each
// own one core forest.
//
// The host module tovrik creates the class (bindings/src/bind_ml.cpp: its
// three methods and nothing else).  The companion's native module works on
// the same class: it fits, predicts with, saves and loads instances of it
// (bindings/lab/forest.cpp), reaching the class through `import tovrik` and
// relying on this layout, which it checks first.  An instance releases its
// forest through the function of the module that made it, so each module
// frees only what it allocated.
#pragma once

#include <memory>

#include "common/py.hpp"
#include "tovrik/ml_forest.hpp"

namespace tovrik::bind {

struct ForestObject {
  PyObject_HEAD
  tovrik::Forest* forest;                // owned; never null once handed out
  void (*release)(tovrik::Forest*);      // deletes `forest`, in the module that made it
};

// A new instance of the class `type` owning `core`, or nullptr with an error
// set (`core` is then released).
PyObject* new_forest_object(PyObject* type, std::unique_ptr<tovrik::Forest> core);

// The class's deallocation slot.
void forest_dealloc(PyObject* self);

// The core forest of `obj`, an instance of the class `type` (or of a
// subclass), or nullptr with the TypeError "'{type}' object is not an
// instance of 'Forest'".
const tovrik::Forest* core_forest(PyObject* type, PyObject* obj);

// The class tovrik.Forest, imported once and kept for the life of the
// process (a borrowed reference), or nullptr with an error set.  Refused
// unless its instances have the layout above.
PyObject* imported_forest_class();

}  // namespace tovrik::bind
