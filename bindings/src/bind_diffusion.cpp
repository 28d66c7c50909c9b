/*
 * Binds free_diffusion_deff by converting d0, dt, steps, replicas and an optional seed (default
 * 0). It hands them straight to the engine in that order, and exports the method definition
 * outside the anonymous namespace.
 */
#include "defs.hpp"
#include "host.hpp"
#include "tovrik/diffusion.hpp"

namespace tovrik::host {
namespace {

const Signature<Float, Float, Count, Count, U64> FREE_DIFFUSION_DEFF{
    "free_diffusion_deff", nullptr, {"d0", "dt", "steps", "replicas", "seed"}, 4, {0.0, 0.0, 0, 0, 0}};

PyObject* free_diffusion_deff_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(FREE_DIFFUSION_DEFF, args, kwargs, &tovrik::free_diffusion_deff);
}

}  // namespace

PyMethodDef def_free_diffusion_deff = {
    "free_diffusion_deff", TOVRIK_VARARGS(free_diffusion_deff_fn), METH_VARARGS | METH_KEYWORDS,
    "free_diffusion_deff(d0, dt, steps, replicas, seed=0)\n--\n\n"
    "Free-tracer effective diffusion coefficient, `MSD / (6 t)`, which recovers\n"
    "`d0` in free space."};

}  // namespace tovrik::host
