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

PyMethodDef def_gpu_available = {"gpu_available", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "gpu_available()\n--\n\n"};
PyMethodDef def_crowded_diffusion_deff_gpu = {"crowded_diffusion_deff_gpu", TOVRIK_VARARGS(not_yet), METH_VARARGS | METH_KEYWORDS, "crowded_diffusion_deff_gpu(...)\n--\n\n"};

}  // namespace tovrik::host
