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

PyMethodDef def_mean_residence_time = {"mean_residence_time", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "mean_residence_time(barrier, r_b, d0, dt, max_steps, replicas, seed=0)\n--\n\n"};
PyMethodDef def_binding_free_energy = {"binding_free_energy", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "binding_free_energy(r_b, well_depth, kt=1.0, v0=1.0, n=2000)\n--\n\n"};
PyMethodDef def_tauramd_egress_time = {"tauramd_egress_time", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "tauramd_egress_time(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, seed=0)\n--\n\n"};
PyMethodDef def_escape_path = {"escape_path", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "escape_path(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, stride, seed=0)\n--\n\n"};

}  // namespace tovrik::host
