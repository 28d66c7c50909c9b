// Module entry: the module definition and its execution step.
#include "defs.hpp"
#include "host.hpp"

namespace tovrik::host {
namespace {

// Appends `name` to the module's __all__ (created when missing), then sets the
// attribute.
int add_name(PyObject* module, const char* name, PyObject* value) {
  // A missing __all__ shows up as an AttributeError, and only that error is cleared and answered
  // with a new empty list; any other lookup error fails the call.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  // An __all__ that exists but is not a list, a tuple for instance, fails with the not-instance
  // error instead of being replaced.
  if (!PyList_Check(all)) {
    bind::raise_not_instance(all, "list");
    Py_DECREF(all);
    return -1;
  }
  PyObject* text = PyUnicode_FromString(name);
  const int appended = text != nullptr ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (appended < 0) {
    PyErr_Clear();
    raise_internal(InternalFailure("could not append __name__ to __all__").message());
    return -1;
  }
  // The attribute is set only after the name is listed, so a failing set leaves the name in
  // __all__. The call does not take over the caller's reference to value.
  return PyObject_SetAttrString(module, name, value);
}

PyMethodDef* const FUNCTIONS[] = {
    &def_free_diffusion_deff, &def_crowded_diffusion_deff, &def_cubic_lattice,
    &def_volume_fraction,     &def_mean_residence_time,    &def_binding_free_energy,
    &def_tauramd_egress_time, &def_escape_path,            &def_r2_score,
    &def_gpu_available,       &def_crowded_diffusion_deff_gpu,
};

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    bind::raise_not_instance(module, "module");
    return -1;
  }
  PyObject* version = PyUnicode_FromString(TOVRIK_VERSION);
  if (version == nullptr) return -1;
  const int rc = add_name(module, "__version__", version);
  Py_DECREF(version);
  if (rc < 0) return -1;

  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  // The order of FUNCTIONS is the order of __all__, after __version__ and before Forest. Each
  // function gets module_name as its __module__.
  for (PyMethodDef* def : FUNCTIONS) {
    PyObject* fn = PyCFunction_NewEx(def, module, module_name);
    // A failed creation breaks out with its error still set; the PyErr_Occurred check below turns
    // it into -1 once module_name has been released.
    if (fn == nullptr) break;
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    int ok = -1;
    if (name != nullptr) {
      if (!PyUnicode_Check(name)) {
        bind::raise_not_instance(name, "str");
      } else if (const char* text = PyUnicode_AsUTF8AndSize(name, nullptr)) {
        ok = add_name(module, text, fn);
      }
      Py_DECREF(name);
    }
    Py_DECREF(fn);
    if (ok < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
  Py_DECREF(module_name);
  if (PyErr_Occurred()) return -1;

  // forest_type returns a borrowed reference, so nothing needs releasing after add_name.
  PyObject* forest = forest_type();
  if (forest == nullptr) return -1;
  return add_name(module, "Forest", forest);
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "tovrik",  // m_name
    "",        // m_doc
    0,         // m_size: no per-module state
    nullptr,   // m_methods: the execution step adds the functions
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tovrik::host

// Multi-phase init: PyModuleDef_Init returns the definition, and the interpreter runs exec_module
// afterwards.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tovrik(void) {
  return PyModuleDef_Init(&tovrik::host::MODULE);
}
