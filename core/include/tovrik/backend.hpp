// One crowded-diffusion experiment and the ensemble backends that run it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrik/ensemble.hpp"
#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"
#include "tovrik/pool.hpp"

namespace tovrik {

using Crowder = std::array<double, 3>;  // x, y, z

// std::round (halves away from zero), bit for bit including the sign of a
// zero result, without a library call in the walkers' innermost loop.
inline double round_half_away(double q) {
  if (std::fabs(q) < 0x1p52) {
    // Here q - trunc(q) is exact.
    double t = static_cast<double>(static_cast<std::int64_t>(q));
    const double frac = q - t;
    if (frac >= 0.5) {
      t = t + 1.0;
    } else if (frac <= -0.5) {
      t = t - 1.0;
    }
    return std::copysign(t, q);
  }
  return q;  // already integral, infinite or NaN
}

// The squared displacement of one walker, and whether its integration was
// unstable: some step had a force-driven displacement |F|·d0·dt longer than
// sigma, or the final squared displacement is not finite.
struct WalkOutcome {
  double msd;
  bool unstable;
};

// A tracer starting at the origin among fixed WCA crowders in a periodic cubic
// box.  Read-only while walkers run; shared by reference.
struct Scenario {
  std::vector<Crowder> crowders;
  double d0;
  double dt;
  std::size_t steps;
  double box_l;
  double sigma;
  double eps;

  // Squared displacement of walker `index` of the ensemble seeded by `seed`.
  double walk(std::uint64_t seed, std::size_t index) const;
  // The same walk with its stability flag.  Every step visits every crowder
  // in list order: the reference the indexed walk is held to.
  //
  // With `job`, the walk ends with Interrupted between blocks of steps once
  // the job is stopping.  With `times` (ascending step counts, each at most
  // `steps`) it writes the squared displacement after each of those steps to
  // record[k]; recording changes no draw and no value.
  WalkOutcome walk_checked(std::uint64_t seed, std::size_t index, const Job* job = nullptr,
                           std::span<const std::uint64_t> times = {},
                           double* record = nullptr) const;
  // The WCA force on a walker at (x, y, z), summed over every crowder in list
  // order, into f (which the caller sets to zero).
  void force_at(double x, double y, double z, double f[3]) const;
};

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

// The budget charge per walker, the same for every backend.
inline constexpr std::size_t WALKER_BYTES = 64;

class EnsembleBackend {
 public:
  virtual ~EnsembleBackend() = default;
  // Sum over walkers 0 .. replicas-1 of their squared displacement.
  virtual Result<double> msd_sum(const Scenario& scenario, std::size_t replicas,
                                 std::uint64_t seed, const MemoryBudget& budget) = 0;
};

// The sum of an ensemble's squared displacements and the number of its
// walkers whose integration was unstable.
struct EnsembleTally {
  double sum;
  std::size_t unstable;
};

// The CPU backend streams the walkers in batches of at most cap / 64, one
// batch after another (produced one at a time), each batch's walkers on the
// pool.  The batches decide only which walkers are in flight together: every
// sum is formed along the fixed tree of the whole ensemble (sum.hpp), so the
// result is the same bit for bit for every budget and thread count.
class CpuBackend final : public EnsembleBackend {
 public:
  Result<double> msd_sum(const Scenario& scenario, std::size_t replicas, std::uint64_t seed,
                         const MemoryBudget& budget) override;
  // msd_sum together with the count of unstable walkers; the sum is the same
  // bit for bit.
  Result<EnsembleTally> msd_tally(const Scenario& scenario, std::size_t replicas,
                                  std::uint64_t seed, const MemoryBudget& budget);
  // The walkers first .. first+count-1 added into `sums` (see run_replicas):
  // values are squared displacements, flags mark unstable walkers, series
  // the squared displacement after each of `times`.
  Result<bool> run(const Scenario& scenario, std::uint64_t seed, std::uint64_t first,
                   std::uint64_t count, std::span<const std::uint64_t> times,
                   const MemoryBudget& budget, const ReplicaOutputs& out, EnsembleSums& sums);
};

}  // namespace tovrik
