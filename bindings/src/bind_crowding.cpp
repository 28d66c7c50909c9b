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

PyMethodDef def_crowded_diffusion_deff = {"crowded_diffusion_deff", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "crowded_diffusion_deff(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed=0)\n--\n\n"};
PyMethodDef def_cubic_lattice = {"cubic_lattice", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "cubic_lattice(box_l, n)\n--\n\n"};
PyMethodDef def_volume_fraction = {"volume_fraction", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "volume_fraction(n_crowders, sigma, box_l)\n--\n\n"};

}  // namespace tovrik::host
