/*
 * Creates, frees and checks instances of the Forest class, whose memory is a ForestObject holding
 * the core forest and the deleter of the module that allocated it. Dealloc frees the forest
 * through that deleter, then the object, then its reference to the type. Another module reaches
 * the class through imported_forest_class and unwraps instances with core_forest.
 */
#include "common/forest_object.hpp"

#include <utility>

namespace tovrik::bind {

namespace {
void delete_forest(tovrik::Forest* f) { delete f; }
}  // namespace

PyObject* new_forest_object(PyObject* type, std::unique_ptr<tovrik::Forest> core) {
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* self = alloc(cls, 0);
  // On failure `core` still owns the forest, so the forest is deleted on return.
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<ForestObject*>(self);
  object->forest = core.release();
  object->release = &delete_forest;
  return self;
}

void forest_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<ForestObject*>(self);
  if (object->forest != nullptr) object->release(object->forest);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

const tovrik::Forest* core_forest(PyObject* type, PyObject* obj) {
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    raise_not_instance(obj, "Forest");
    return nullptr;
  }
  const tovrik::Forest* f = reinterpret_cast<ForestObject*>(obj)->forest;
  if (f == nullptr) PyErr_SetString(PyExc_TypeError, "this Forest object holds no fitted forest");
  return f;
}

PyObject* imported_forest_class() {
  static PyObject* cls = nullptr;
  if (cls != nullptr) return cls;
  Ref module(PyImport_ImportModule("tovrik"));
  if (!module) return nullptr;
  Ref found(PyObject_GetAttrString(module.get(), "Forest"));
  if (!found) return nullptr;
  Ref size(PyObject_GetAttrString(found.get(), "__basicsize__"));
  const long long basicsize = size ? PyLong_AsLongLong(size.get()) : -1;
  // A missing attribute gives -1 with the lookup's error still set, and that error is kept. Any
  // size other than this build's struct is refused.
  if (basicsize != static_cast<long long>(sizeof(ForestObject))) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "tovrik.Forest is not the class this tovrik_lab was built with");
    return nullptr;
  }
  // Only a class that passed the check is cached, so a failure is retried on the next call.
  cls = found.release();
  return cls;
}

}  // namespace tovrik::bind
