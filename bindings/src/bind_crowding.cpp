// The crowder lattice, the volume fraction and the crowded-diffusion estimator.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "defs.hpp"
#include "host.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/observables.hpp"

namespace tovrik::host {
namespace {

// What one lattice point costs once on the host: a 3-tuple (64 bytes), three
// floats (24 bytes each), the list slot and allocator slack.
constexpr std::size_t HOST_BYTES_PER_POINT = 160;

// Both parameters are required (the count 2). The listed defaults, 0.0 and 0, therefore apply to
// none of them.
const Signature<Float, Count> CUBIC_LATTICE{"cubic_lattice", nullptr, {"box_l", "n"}, 2, {0.0, 0}};

PyObject* cubic_lattice_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  // n = 0 skips the check. For n = 100 the check covers 100^3 = 1,000,000 points at
  // sizeof(Crowder) + 160 bytes each. The result of lattice_points is not used; only its refusal
  // matters.
  return call(CUBIC_LATTICE, args, kwargs, [](double box_l, std::size_t n) {
    // Refuse a lattice the host could not hold before building any of it.
    if (n > 0) lattice_points(n, sizeof(Crowder) + HOST_BYTES_PER_POINT);
    return tovrik::cubic_lattice(box_l, n);
  });
}

const Signature<Count, Float, Float> VOLUME_FRACTION{
    "volume_fraction", nullptr, {"n_crowders", "sigma", "box_l"}, 3, {0, 0.0, 0.0}};

PyObject* volume_fraction_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  // No lambda is needed here, because the signature's order (n_crowders, sigma, box_l) is the
  // order the engine function takes.
  return call(VOLUME_FRACTION, args, kwargs, &tovrik::volume_fraction);
}

// Nine parameters and eight required, so only seed is optional, defaulting to 0 as the docstring
// shows.
const Signature<Float, Float, Count, Count, Float, Triples, Float, Float, U64>
    CROWDED_DIFFUSION_DEFF{"crowded_diffusion_deff",
                           nullptr,
                           {"d0", "dt", "steps", "replicas", "box_l", "crowders", "sigma", "eps",
                            "seed"},
                           8,
                           {0.0, 0.0, 0, 0, 0.0, {}, 0.0, 0.0, 0}};

PyObject* crowded_diffusion_deff_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(CROWDED_DIFFUSION_DEFF, args, kwargs,
              [](double d0, double dt, std::size_t steps, std::size_t replicas, double box_l,
                 const std::vector<Crowder>& crowders, double sigma, double eps,
                 std::uint64_t seed) {
                // The lambda exists to reorder the arguments. The engine takes seed before
                // crowders, and box_l after them, unlike the Python order.
                return tovrik::crowded_diffusion_deff(d0, dt, steps, replicas, seed, crowders,
                                                      box_l, sigma, eps);
              });
}

}  // namespace

// These definitions sit outside the anonymous namespace so other files can place them in a method
// table.
PyMethodDef def_crowded_diffusion_deff = {
    "crowded_diffusion_deff", TOVRIK_VARARGS(crowded_diffusion_deff_fn),
    METH_VARARGS | METH_KEYWORDS,
    "crowded_diffusion_deff(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed=0)\n--\n\n"
    "Effective diffusion of a tracer among fixed crowder spheres (excluded volume\n"
    "via a Weeks-Chandler-Andersen core), under the periodic minimum image."};

PyMethodDef def_cubic_lattice = {
    "cubic_lattice", TOVRIK_VARARGS(cubic_lattice_fn), METH_VARARGS | METH_KEYWORDS,
    "cubic_lattice(box_l, n)\n--\n\n"
    "`n^3` crowder centres on a cubic lattice spanning a box of side `box_l`."};

PyMethodDef def_volume_fraction = {
    "volume_fraction", TOVRIK_VARARGS(volume_fraction_fn), METH_VARARGS | METH_KEYWORDS,
    "volume_fraction(n_crowders, sigma, box_l)\n--\n\n"
    "Crowder volume fraction `phi` for `n` spheres of diameter `sigma` in the box."};

}  // namespace tovrik::host
