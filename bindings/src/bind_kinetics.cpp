// Ligand kinetics and binding thermodynamics: residence and egress times,
// escape paths and the binding free energy.
#include <cstddef>
#include <cstdint>

#include "defs.hpp"
#include "host.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/potential.hpp"

namespace tovrik::host {
namespace {

// Seven parameters, six of them required; only seed may be left out, and it then defaults to 0.
// The names must follow the parameter order of tovrik::mean_residence_time, which receives the
// converted values directly.
const Signature<Float, Float, Float, Float, Count, Count, U64> MEAN_RESIDENCE_TIME{
    "mean_residence_time",
    nullptr,
    {"barrier", "r_b", "d0", "dt", "max_steps", "replicas", "seed"},
    6,
    {0.0, 0.0, 0.0, 0.0, 0, 0, 0}};

PyObject* mean_residence_time_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(MEAN_RESIDENCE_TIME, args, kwargs, &tovrik::mean_residence_time);
}

// Same layout as the residence-time signature plus accel and reorient_steps. Seed is again the one
// optional parameter (8 of 9 required).
const Signature<Float, Float, Float, Float, Float, Count, Count, Count, U64> TAURAMD_EGRESS_TIME{
    "tauramd_egress_time",
    nullptr,
    {"barrier", "r_b", "d0", "dt", "accel", "reorient_steps", "max_steps", "replicas", "seed"},
    8,
    {0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0}};

PyObject* tauramd_egress_time_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(TAURAMD_EGRESS_TIME, args, kwargs, &tovrik::tauramd_egress_time);
}

// Shares the egress-time parameters, except that stride, the recording interval, takes the place
// of replicas, since a single trajectory is recorded.
const Signature<Float, Float, Float, Float, Float, Count, Count, Count, U64> ESCAPE_PATH{
    "escape_path",
    nullptr,
    {"barrier", "r_b", "d0", "dt", "accel", "reorient_steps", "max_steps", "stride", "seed"},
    8,
    {0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0}};

// A lambda adapts the flat argument list, because the core escape_path takes the seven walk
// settings packed into WalkParams, in this field order, followed by stride and seed.
PyObject* escape_path_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(ESCAPE_PATH, args, kwargs,
              [](double barrier, double r_b, double d0, double dt, double accel,
                 std::size_t reorient_steps, std::size_t max_steps, std::size_t stride,
                 std::uint64_t seed) {
                return tovrik::escape_path(
                    WalkParams{barrier, r_b, d0, dt, accel, reorient_steps, max_steps}, stride, seed);
              });
}

// Only r_b and well_depth are required; kt and v0 default to 1.0, and the quadrature resolution n
// defaults to 4000.
const Signature<Float, Float, Float, Float, Count> BINDING_FREE_ENERGY{
    "binding_free_energy", nullptr, {"r_b", "well_depth", "kt", "v0", "n"}, 2,
    {0.0, 0.0, 1.0, 1.0, 4000}};

// call matches positional and keyword arguments to the names above and converts them. It then runs
// the engine behind the fault barrier with the Ctrl-C hook installed.
PyObject* binding_free_energy_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(BINDING_FREE_ENERGY, args, kwargs, &tovrik::binding_free_energy);
}

}  // namespace

// Each docstring opens with the signature line followed by "--" and a blank line, the CPython
// convention that exposes it as the function's __text_signature__ for introspection.
PyMethodDef def_mean_residence_time = {
    "mean_residence_time", TOVRIK_VARARGS(mean_residence_time_fn), METH_VARARGS | METH_KEYWORDS,
    "mean_residence_time(barrier, r_b, d0, dt, max_steps, replicas, seed=0)\n--\n\n"
    "Mean residence time (`1 / k_off`): the average first-passage time out of the\n"
    "pocket under plain Brownian dynamics."};

PyMethodDef def_binding_free_energy = {
    "binding_free_energy", TOVRIK_VARARGS(binding_free_energy_fn), METH_VARARGS | METH_KEYWORDS,
    "binding_free_energy(r_b, well_depth, kt=1.0, v0=1.0, n=4000)\n--\n\n"
    "Binding free energy of the pocket: the thermodynamic partner of the kinetic\n"
    "barrier. The bound well has depth `well_depth` below bulk; `dG` is the\n"
    "configurational Boltzmann integral over the bound basin against standard-state\n"
    "volume `v0`, in the energy units of `kt` (`k_B T`). Deeper well, stronger\n"
    "binding. `n` is the radial quadrature resolution."};

// As in every definition here, TOVRIK_VARARGS adapts the keyword-taking function to the
// PyCFunction slot, which METH_VARARGS | METH_KEYWORDS requires.
PyMethodDef def_tauramd_egress_time = {
    "tauramd_egress_time", TOVRIK_VARARGS(tauramd_egress_time_fn), METH_VARARGS | METH_KEYWORDS,
    "tauramd_egress_time(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, "
    "seed=0)\n--\n\n"
    "Mean tauRAMD egress time under a reoriented random-acceleration force of\n"
    "magnitude `accel`; the egress times rank the true residence times."};

PyMethodDef def_escape_path = {
    "escape_path", TOVRIK_VARARGS(escape_path_fn), METH_VARARGS | METH_KEYWORDS,
    "escape_path(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, stride, seed=0)\n--\n\n"
    "Record one escape trajectory (positions every `stride` steps) from the pocket\n"
    "centre until the ligand crosses the bottleneck, for visualising egress paths."};

}  // namespace tovrik::host
