// The geometry of crowder sets: random packings, overlapping pairs and the
// number of spheres that cover given points.  The package checks every
// argument (finite coordinates, radii between 0 and half the box) first.
#include <cstring>
#include <span>
#include <vector>

#include "call.hpp"
#include "functions.hpp"
#include "tovrik/packing.hpp"

namespace tovrik::lab {
namespace {

// Centres read from an (n, 3) array's memory.
std::vector<Crowder> centres_at(const double* xyz, std::uint64_t n) {
  std::vector<Crowder> out(n);
  if (n > 0) std::memcpy(out.data(), xyz, n * sizeof(Crowder));
  return out;
}

struct PackingResult {
  std::uint64_t placed;
  double fraction;
  bool complete;
};

PyObject* to_python(const PackingResult& r) {
  return Py_BuildValue("(KdO)", static_cast<unsigned long long>(r.placed), r.fraction,
                       r.complete ? Py_True : Py_False);
}

const Signature<Real, Address<const double>, Index, Index, Real, Index, Address<double>>
    RANDOM_PACKING{"random_packing",
                   {"box_l", "radii", "n", "seed", "clearance", "max_failures", "out"}};

PyObject* random_packing_fn(PyObject*, PyObject* args) {
  return call(RANDOM_PACKING, args,
              [](double box_l, const double* radii, std::uint64_t n, std::uint64_t seed,
                 double clearance, std::uint64_t max_failures, double* out) {
                const Packing p = random_packing(box_l, {radii, n}, seed, clearance, max_failures);
                if (p.complete && n > 0)
                  std::memcpy(out, p.centres.data(), n * sizeof(Crowder));
                return PackingResult{p.placed, p.placed_fraction, p.complete};
              });
}

const Signature<Address<const double>, Address<const double>, Index, Real, Index,
                Address<std::uint64_t>>
    OVERLAPPING_PAIRS{"overlapping_pairs", {"centres", "radii", "n", "box_l", "limit", "first"}};

PyObject* overlapping_pairs_fn(PyObject*, PyObject* args) {
  return call(OVERLAPPING_PAIRS, args,
              [](const double* centres, const double* radii, std::uint64_t n, double box_l,
                 std::uint64_t limit, std::uint64_t* first) {
                return overlapping_pairs(centres_at(centres, n), {radii, n}, box_l, limit, first);
              });
}

const Signature<Address<const double>, Address<const double>, Index, Real, Address<const double>,
                Index, Address<std::uint32_t>>
    COVER_COUNTS{"cover_counts",
                 {"centres", "radii", "n", "box_l", "points", "n_points", "counts"}};

PyObject* cover_counts_fn(PyObject*, PyObject* args) {
  return call(COVER_COUNTS, args,
              [](const double* centres, const double* radii, std::uint64_t n, double box_l,
                 const double* points, std::uint64_t n_points, std::uint32_t* counts) {
                cover_counts(centres_at(centres, n), {radii, n}, box_l,
                             centres_at(points, n_points), counts);
                return Nothing{};
              });
}

}  // namespace

PyMethodDef GEOMETRY_FUNCTIONS[] = {
    {"random_packing", random_packing_fn, METH_VARARGS,
     "random_packing(progress, box_l, radii, n, seed, clearance, max_failures, out): n spheres "
     "placed by random sequential addition, their centres into out (n x 3) when all fit; "
     "returns (placed, placed volume fraction, complete)."},
    {"overlapping_pairs", overlapping_pairs_fn, METH_VARARGS,
     "overlapping_pairs(progress, centres, radii, n, box_l, limit, first): the number of "
     "overlapping pairs, up to limit; the first one found into first (2 entries)."},
    {"cover_counts", cover_counts_fn, METH_VARARGS,
     "cover_counts(progress, centres, radii, n, box_l, points, n_points, counts): per point, "
     "the number of spheres holding it, into counts (uint32)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
