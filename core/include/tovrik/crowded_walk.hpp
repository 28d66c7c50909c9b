// One crowded-diffusion experiment: a tracer among fixed WCA crowders in a
// periodic box, and the plain walk of one of its walkers.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace tovrik
