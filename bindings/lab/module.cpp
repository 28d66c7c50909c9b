// tovrik_lab._native: the companion package's native module.
#include <vector>

#include "functions.hpp"
#include "lab.hpp"

namespace tovrik::lab {
namespace {

std::vector<PyMethodDef>& method_table() {
  // The table is built once and kept static, because the PyModuleDef keeps a pointer to its data.
  // Each part is copied up to its null ml_name, then one sentinel closes the whole table.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    for (PyMethodDef* part : {ENSEMBLE_FUNCTIONS, FOREST_FUNCTIONS, POOL_FUNCTIONS})
      for (PyMethodDef* d = part; d->ml_name != nullptr; ++d) t.push_back(*d);
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table;
}

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "tovrik_lab._native", "The native part of tovrik_lab.", -1, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tovrik::lab

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
  using namespace tovrik::lab;
  // m_methods must be set before PyModule_Create reads the definition.
  MODULE.m_methods = method_table().data();
  PyObject* m = PyModule_Create(&MODULE);
  if (m == nullptr) return nullptr;
  PyObject* error = engine_error_class();
  // If adding the class fails, the new module is released and import fails with the error already
  // set.
  if (error == nullptr || PyModule_AddObject(m, "EngineError", error) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  Py_INCREF(error);  // PyModule_AddObject stole the reference the class keeps
  return m;
}
