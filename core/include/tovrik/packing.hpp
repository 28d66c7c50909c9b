// Spheres in a periodic cubic box: random sequential addition of
// non-overlapping spheres, and the neighbour searches that the geometry of a
// crowder set needs (overlapping pairs, how many spheres cover a point).
//
// Distances are minimum-image distances in the box of edge |box_l|; a sphere
// outside the box stands for its periodic image inside it.  Two spheres
// overlap when their centres are closer than the sum of their radii: spheres
// that just touch do not.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrik/crowded_walk.hpp"

namespace tovrik {

// Spheres filed into a periodic grid of cells no narrower than `reach`, so
// that every sphere within `reach` of a point lies in the 27 cells around it
// (or, when fewer than three such cells fit along an edge, in the one cell
// that holds every sphere).
class SphereGrid {
 public:
  // An empty grid over the box of edge |box_l| (positive and finite) for up
  // to `capacity` spheres.
  SphereGrid(double box_l, double reach, std::size_t capacity);

  void insert(const Crowder& centre, std::uint32_t id);

  // Calls visit(id, d2) for every sphere filed whose centre may lie within
  // `reach` of p, with d2 its squared minimum-image distance from p; stops
  // early when visit returns false.  Returns false when it stopped early.
  template <class Visit>
  bool near(const Crowder& p, Visit&& visit) const;

  std::size_t cells_per_axis() const { return n_; }

 private:
  std::size_t cell_of(double folded) const {
    const double c = std::floor(folded * cell_scale_);
    return c <= 0.0 ? 0 : c >= static_cast<double>(n_ - 1) ? n_ - 1 : static_cast<std::size_t>(c);
  }
  // v folded into [0, box] (onto box itself only by rounding).
  double fold(double v) const { return v - std::floor(v * inv_box_) * box_; }

  double box_;
  double inv_box_;
  std::size_t n_;
  double cell_scale_;  // cells per unit length
  struct Filed {
    double x, y, z;      // the centre folded into the box
    std::uint32_t next;  // the sphere filed in the same cell before it, or NONE
  };
  std::vector<std::uint32_t> head_;  // per cell, the last sphere filed, or NONE
  std::vector<Filed> filed_;         // per sphere id
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
};

// Squared minimum-image distance between a and b in the box of edge `box`.
double min_image_d2(const Crowder& a, const Crowder& b, double box, double inv_box);

// The outcome of random sequential addition: the centres placed, in the
// order of the radii given, and how many could be placed.
struct Packing {
  std::vector<Crowder> centres;  // one per radius; meaningful when complete
  std::size_t placed = 0;
  double placed_fraction = 0.0;  // the volume fraction of the spheres placed
  bool complete = false;
};

// Places spheres of the given radii (each at most |box_l| / 2) one at a time,
// largest first, each at a uniform random point of the room left for it
// (rejected while it overlaps a sphere already placed and, with clearance >=
// 0, while its surface comes closer than `clearance` to the origin).  Stops
// when no room is left for the next sphere (the packing is jammed), or when
// max_failures draws in a row found none where that cannot be told.  The
// draws are those of the stream of `seed` from RandomStream::PACKING_BLOCK
// on, which no walker's increments reach.  Asks the stop hook now and then
// (Interrupted).
Packing random_packing(double box_l, std::span<const double> radii, std::uint64_t seed,
                       double clearance, std::uint64_t max_failures);

// The number of overlapping pairs among spheres of the given centres and
// radii (each radius at most |box_l| / 2), stopping at `limit`; the first
// pair found goes into first[0], first[1] (i < j).
std::uint64_t overlapping_pairs(std::span<const Crowder> centres, std::span<const double> radii,
                                double box_l, std::uint64_t limit, std::uint64_t first[2]);

// For each point, the number of spheres (each radius at most |box_l| / 2)
// whose interior holds it, into counts.
void cover_counts(std::span<const Crowder> centres, std::span<const double> radii, double box_l,
                  std::span<const Crowder> points, std::uint64_t* counts);

// ---- inline ------------------------------------------------------------------

template <class Visit>
bool SphereGrid::near(const Crowder& p, Visit&& visit) const {
  const std::size_t n = n_;
  const double box = box_, half = 0.5 * box_;
  const Crowder f{fold(p[0]), fold(p[1]), fold(p[2])};
  // Both positions folded into the box: the nearest image lies within one box.
  auto wrap = [&](double d) { return d > half ? d - box : d < -half ? d + box : d; };
  auto visit_cell = [&](std::size_t cell) {
    for (std::uint32_t id = head_[cell]; id != NONE;) {
      const Filed& c = filed_[id];
      const double dx = wrap(f[0] - c.x), dy = wrap(f[1] - c.y), dz = wrap(f[2] - c.z);
      if (!visit(id, (dx * dx + dy * dy) + dz * dz)) return false;
      id = c.next;
    }
    return true;
  };
  if (n < 3) return visit_cell(0);
  // The point's cell and those before and after it along each axis: its
  // own first, where a sphere near it is most likely.
  std::size_t around[3][3];
  for (int a = 0; a < 3; ++a) {
    const std::size_t c = cell_of(f[a]);
    around[a][0] = c;
    around[a][1] = c == 0 ? n - 1 : c - 1;
    around[a][2] = c == n - 1 ? 0 : c + 1;
  }
  for (std::size_t i : around[0])
    for (std::size_t j : around[1]) {
      const std::size_t column = (i * n + j) * n;
      for (std::size_t k : around[2])
        if (!visit_cell(column + k)) return false;
    }
  return true;
}

}  // namespace tovrik
