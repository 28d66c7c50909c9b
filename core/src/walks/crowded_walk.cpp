/*
 * Computes a crowded scenario's walk and the force on a walker by summing pair terms over the
 * crowder list in order. walk_checked passes that sum to run_walk as the per-position force
 * callback, and walk keeps only the outcome's msd.
 */
#include "tovrik/crowded_walk.hpp"

#include "physics/pair_force.hpp"

namespace tovrik {

namespace detail {

// Adds onto the force already in f rather than overwriting it, so callers pass zeros or a force to
// add to; a crowder for which pair_term returns false adds nothing.
void plain_force(const std::vector<Crowder>& crowders, const PairConstants& k, double x,
                        double y, double z, double f[3]) {
  double fx = f[0], fy = f[1], fz = f[2];
  for (const Crowder& c : crowders) {
    double tx, ty, tz;
    if (pair_term(x, y, z, c, k, tx, ty, tz)) {
      fx = fx + tx;
      fy = fy + ty;
      fz = fz + tz;
    }
  }
  f[0] = fx;
  f[1] = fy;
  f[2] = fz;
}

}  // namespace detail

using detail::PairConstants;
using detail::pair_constants;
using detail::plain_force;
using detail::run_walk;

double Scenario::walk(std::uint64_t seed, std::size_t index) const {
  return walk_checked(seed, index).msd;
}

WalkOutcome Scenario::walk_checked(std::uint64_t seed, std::size_t index, const Job* job,
                                   std::span<const std::uint64_t> times, double* record) const {
  // The pair constants are built once per walk, outside the callback that runs at every position.
  const PairConstants k = pair_constants(*this);
  return run_walk(*this, seed, index, job, times, record, [&](double x, double y, double z, double f[3]) {
    plain_force(crowders, k, x, y, z, f);
  });
}

void Scenario::force_at(double x, double y, double z, double f[3]) const {
  plain_force(crowders, pair_constants(*this), x, y, z, f);
}

}  // namespace tovrik
