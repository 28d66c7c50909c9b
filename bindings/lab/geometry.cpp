// The geometry of crowder sets: random packings, overlapping pairs and the
// number of spheres that cover given points.  The package checks every
// user-facing argument (finite coordinates, radii between 0 and half the
// box) first; here only the shapes are checked.
#include <cstring>
#include <span>
#include <vector>

#include "functions.hpp"
#include "lab.hpp"
#include "tovrik/packing.hpp"

namespace tovrik::lab {
namespace {

// An N x 3 array of centres, copied out of the array's memory.
std::vector<Crowder> centres_of(const Array<const double>& xyz, const char* what) {
  // centres_of accepts only a 2-D array with exactly three columns. Any other shape raises
  // ValueError naming the argument, for example "points is an N x 3 array".
  if (xyz.ndim() != 2 || xyz.cols() != 3) raise(PyExc_ValueError, std::string(what) + " is an N x 3 array");
  std::vector<Crowder> out(xyz.rows());
  // Each row of three doubles becomes one Crowder by a byte copy. The empty check skips memcpy for
  // zero rows, where data() need not point anywhere valid.
  if (!out.empty()) std::memcpy(out.data(), xyz.data(), out.size() * sizeof(Crowder));
  return out;
}

// Checks for one dimension and exactly n entries. The returned span views the numpy array's
// memory, so it is valid only while that Array lives.
std::span<const double> radii_of(const Array<const double>& radii, std::size_t n) {
  if (radii.ndim() != 1 || radii.size() != n) raise(PyExc_ValueError, "radii holds one radius per sphere");
  return {radii.data(), n};
}

// All five parameters are required (the count 5), so none has a default.
const Signature<Float, ArrayOf<const double>, U64, Float, U64> RANDOM_PACKING{
    "random_packing", nullptr, {"box_l", "radii", "seed", "clearance", "max_failures"}, 5};

PyObject* random_packing_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(RANDOM_PACKING, args, kwargs,
              [](double box_l, const Array<const double>& radii, std::uint64_t seed, double clearance,
                 std::uint64_t max_failures) {
                // Passing radii.size() as n makes this call check only that radii is
                // one-dimensional.
                const std::span<const double> r = radii_of(radii, radii.size());
                // The packing runs without the interpreter lock. The captured span still points
                // into the radii array, which the caller keeps alive for the whole call.
                const Packing p = without_lock(
                    nullptr, [&] { return random_packing(box_l, r, seed, clearance, max_failures); });
                // The output array is created after the lock is back, since building a numpy array
                // needs it.
                Array<double> centres = Array<double>::empty(r.size(), 3);
                // One row per radius is copied whether or not every sphere was placed. The
                // docstring treats these rows as meaningful only when complete is true.
                if (!r.empty()) std::memcpy(centres.data(), p.centres.data(), r.size() * sizeof(Crowder));
                return dict_of({{"centres", centres.share()},
                                {"placed", to_python(std::uint64_t{p.placed})},
                                {"fraction", to_python(p.placed_fraction)},
                                {"complete", to_python(p.complete)}});
              });
}

const Signature<ArrayOf<const double>, ArrayOf<const double>, Float, U64> OVERLAPPING_PAIRS{
    "overlapping_pairs", nullptr, {"centres", "radii", "box_l", "limit"}, 4};

PyObject* overlapping_pairs_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(OVERLAPPING_PAIRS, args, kwargs,
              [](const Array<const double>& xyz, const Array<const double>& radii, double box_l,
                 std::uint64_t limit) {
                // Radii are checked against the number of centres, so 4 centres need exactly 4
                // radii.
                const std::vector<Crowder> centres = centres_of(xyz, "centres");
                const std::span<const double> r = radii_of(radii, centres.size());
                // first starts at (0, 0). The caller sees that pair if the engine writes none.
                std::uint64_t first[2] = {0, 0};
                const std::uint64_t found =
                    without_lock(nullptr, [&] { return overlapping_pairs(centres, r, box_l, limit, first); });
                // The result is (found, i, j), with i and j taken from first.
                return tuple_of({to_python(found), to_python(first[0]), to_python(first[1])});
              });
}

const Signature<ArrayOf<const double>, ArrayOf<const double>, Float, ArrayOf<const double>> COVER_COUNTS{
    "cover_counts", nullptr, {"centres", "radii", "box_l", "points"}, 4};

PyObject* cover_counts_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(COVER_COUNTS, args, kwargs,
              [](const Array<const double>& xyz, const Array<const double>& radii, double box_l,
                 const Array<const double>& at) {
                const std::vector<Crowder> centres = centres_of(xyz, "centres");
                const std::span<const double> r = radii_of(radii, centres.size());
                // Points go through the same N x 3 check as centres and may have a different row
                // count.
                const std::vector<Crowder> points = centres_of(at, "points");
                // The counts array is allocated while the lock is still held. The engine fills it
                // through counts.data() with one count per point.
                Array<std::uint64_t> counts = Array<std::uint64_t>::empty(points.size());
                without_lock(nullptr, [&] {
                  cover_counts(centres, r, box_l, points, counts.data());
                  // The lambda returns true only so it has a result; the counts travel through the
                  // array.
                  return true;
                });
                return Ref(counts.share());
              });
}

}  // namespace

// Like every PyMethodDef table, this one ends at the all-null sentinel. Each docstring's "--" line
// separates the text signature from the description.
PyMethodDef GEOMETRY_FUNCTIONS[] = {
    {"random_packing", TOVRIK_VARARGS(random_packing_fn), METH_VARARGS | METH_KEYWORDS,
     "random_packing(box_l, radii, seed, clearance, max_failures)\n--\n\n"
     "Spheres placed by random sequential addition: a dict of their \"centres\" (meaningful when\n"
     "\"complete\"), how many were \"placed\" and their volume \"fraction\"."},
    {"overlapping_pairs", TOVRIK_VARARGS(overlapping_pairs_fn), METH_VARARGS | METH_KEYWORDS,
     "overlapping_pairs(centres, radii, box_l, limit)\n--\n\n"
     "(count, i, j): the number of overlapping pairs, up to limit, and the first one found."},
    {"cover_counts", TOVRIK_VARARGS(cover_counts_fn), METH_VARARGS | METH_KEYWORDS,
     "cover_counts(centres, radii, box_l, points)\n--\n\n"
     "Per point, the number of spheres whose interior holds it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
