// The crowder cells and neighbour lists that find the crowders able to act on
// a walker, and the crowded walk through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrik/crowded_walk.hpp"
#include "tovrik/pool.hpp"

namespace tovrik {

// A cell list over the periodic box, built once per ensemble, that finds the
// crowders able to act on a walker without visiting all of them.  The
// contributions of the crowders it finds are evaluated with the walk's own
// arithmetic and added in crowder-list order, so every walker is bit-identical
// to Scenario::walk_checked.  Where the cells could not be exact (a box of 0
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

  // Scenario::walk_checked, bit for bit, through the cells.
  WalkOutcome walk(std::uint64_t seed, std::size_t index, const Job* job = nullptr,
                   std::span<const std::uint64_t> times = {}, double* record = nullptr) const;

  // Scenario::force_at through the cells.  Returns false, with f untouched,
  // where the cells cannot answer exactly; the caller then uses the plain loop.
  bool force_at(double x, double y, double z, double f[3]) const;

  // One walker's neighbour list: the crowders (at the right periodic image)
  // within a skin beyond the cutoff of a reference position, kept while the
  // walker stays within the skin of it and rebuilt from the cells when it
  // leaves.  Lives on the walker's stack.
  class Neighbours {
   public:
    explicit Neighbours(const CrowderIndex& index) : index_(index) {}
    // CrowderIndex::force_at for a walker that moves a little between calls.
    bool force_at(double x, double y, double z, double f[3]);

   private:
    static constexpr int CAPACITY = 48;
    static constexpr int NONE = -1;     // no list
    static constexpr int CROWDED = -2;  // more than CAPACITY: ask the cells each step
    // A crowder in the list, in crowder-list order, with the walk's
    // round(d / box_l) · box_l for the one image of it that can act on the
    // walker while it keeps the list: `shift`.
    struct Image {
      double x, y, z;                       // the crowder's centre
      double shift_x, shift_y, shift_z;     // round(d / box_l) · box_l
      std::uint32_t id;
    };
    bool rebuild(double x, double y, double z);

    const CrowderIndex& index_;
    double ref_[3] = {0.0, 0.0, 0.0};
    int count_ = NONE;
    Image images_[CAPACITY];
  };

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
  double rc2_ = 0.0;
  double s2_ = 0.0;
  double e24_ = 0.0;
  std::vector<std::uint32_t> cell_start_;  // n^3 + 1 offsets into entries_
  std::vector<Entry> entries_;             // by cell, list order within a cell
};

}  // namespace tovrik
