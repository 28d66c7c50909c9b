// Placeholder until this engine is bound; every function raises NotImplementedError.
#include "defs.hpp"
#include "host.hpp"

namespace tovrik::host {
namespace {
PyObject* not_yet(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}
}  // namespace

PyMethodDef def_r2_score = {"r2_score", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "r2_score(y_true, y_pred)\n--\n\n"};

PyObject* forest_type() {
  static PyType_Slot slots[] = {{0, nullptr}};
  static PyType_Spec spec = {"builtins.Forest", 0, 0, Py_TPFLAGS_DEFAULT, slots};
  static PyObject* type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace tovrik::host
