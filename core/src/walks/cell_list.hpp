// The crowder cells and neighbour lists that find the crowders able to act on
// a walker, and the crowded walk through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "physics/wca.hpp"
#include "tovrik/crowded_walk.hpp"
#include "tovrik/pool.hpp"

namespace tovrik {

// A cell list over the periodic box, built once per ensemble, that finds the
// crowders able to act on a walker without visiting all of them.  The
// contributions of the crowders it finds are evaluated with the walk's own
// arithmetic and added in crowder-list order, so every walker is bit-identical
// to the plain walk, which visits every crowder at every step.  Where the cells could not be exact (a box of 0
// or infinite, non-finite crowders or cutoff, a cutoff comparable with the
// box, few crowders, a walker flung far outside the box) the plain loop is
// used instead.
class CrowderIndex {
 public:
  // Below this many crowders the plain loop is as fast as the cells.
  static constexpr std::size_t MIN_CROWDERS = 32;

  // `scenario` must outlive the index.  Never fails: when the cells cannot be
  // built (or allocated) the index is inactive and walks use the plain loop.
  explicit CrowderIndex(const Scenario& scenario, std::size_t min_crowders = MIN_CROWDERS);

  bool active() const { return n_ > 0; }
  std::size_t cells_per_axis() const { return n_; }

  // The force of the crowders on a walker at (x, y, z), added to f in
  // crowder-list order (the plain loop's sum when f is zero).  Returns false,
  // with f untouched, where the cells cannot answer exactly; the caller then
  // uses the plain loop.
  bool force_at(double x, double y, double z, double f[3]) const;

  // A crowder that can act on a walker near some reference position, with the
  // walk's round(d / box_l) · box_l for the one image of it that can: `shift`.
  struct Image {
    double x, y, z;                    // the crowder's centre
    double shift_x, shift_y, shift_z;  // round(d / box_l) · box_l
    std::uint32_t id;                  // its position in the crowder list
  };
  static constexpr int LIST_CAPACITY = 48;
  static constexpr int NO_LIST = -1;  // the walker is beyond the reach of the cells
  static constexpr int CROWDED = -2;  // more than LIST_CAPACITY crowders are near
  // The crowders within the list radius (cutoff and skin) of (x, y, z), in
  // crowder-list order, into images[0 .. n): n, or NO_LIST or CROWDED.  Such a
  // list holds every crowder able to act on a walker less than the skin away
  // from (x, y, z), at the image that can.
  int collect(double x, double y, double z, Image images[LIST_CAPACITY]) const;

  // What a neighbour list evaluates: the squared list radius and skin, and
  // the walk's WCA terms.
  struct ListTerms {
    double list_r2, skin2;
    physics::Wca<double> wca;
  };
  ListTerms list_terms() const { return {list_r2_, skin2_, wca_}; }

  // Walkers first .. first+count-1 stepped LANES at a time side by side,
  // so that their steps overlap: out[k], and row k of `record` (times.size()
  // values) when recording, are those of walker first + k of the plain walk
  // (every crowder at every step), bit for bit.  Inactive cells step the plain loop in the lanes.
  static constexpr std::size_t LANES = 8;
  void walk_lanes(std::uint64_t seed, std::uint64_t first, std::size_t count, WalkOutcome* out,
                  const Job* job = nullptr, std::span<const std::uint64_t> times = {},
                  double* record = nullptr) const;

  const Scenario& scenario() const { return *s_; }

 private:
  struct Entry {
    double x, y, z;      // the crowder's centre folded into the box
    std::uint32_t id;    // its position in the crowder list
  };

  // A coordinate folded into the box, and its cell along that axis.
  void fold(double v, double& folded, std::size_t& cell) const;
  // Calls visit(ex, ey, ez, entry) for every crowder of the 27 cells around
  // (x, y, z), with its coarse displacement from the walker; false when the
  // walker lies beyond the reach of the cells.
  template <class Visit>
  bool visit_near(double x, double y, double z, Visit&& visit) const;

  const Scenario* s_;
  std::size_t n_ = 0;    // cells per axis, 0 when inactive
  double box_ = 0.0;     // |box_l|
  double inv_box_ = 0.0;
  double inv_cell_ = 0.0;
  double reach_ = 0.0;   // walkers beyond this coordinate use the plain loop
  double cutoff_r2_ = 0.0;  // coarse test for a possible contribution
  double list_r2_ = 0.0;    // coarse test for a place in a neighbour list
  double skin2_ = 0.0;      // squared distance a walker may move on one list
  physics::Wca<double> wca_{0.0, 0.0, 0.0};
  std::vector<std::uint32_t> cell_start_;  // n^3 + 1 offsets into entries_
  std::vector<Entry> entries_;             // by cell, list order within a cell
};

}  // namespace tovrik
