// The WCA pair force of the crowded walk, its plain sum over every crowder,
// and the step loop that the plain and the indexed walks share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrik/crowded_walk.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::detail {

// The double nearest 2^(1/6): the WCA cutoff in units of sigma.
constexpr double WCA_CUTOFF = 1.122462048309373;

struct PairConstants {
  double box_l, rc2, s2, e24;
};

inline PairConstants pair_constants(const Scenario& s) {
  return {s.box_l, (WCA_CUTOFF * s.sigma) * (WCA_CUTOFF * s.sigma), s.sigma * s.sigma,
          s.eps * 24.0};
}

// The force of crowder c on a walker at (x, y, z) under the minimum image:
// false when the crowder contributes nothing (at or beyond the cutoff, or
// exactly on the walker or one of its images).  A NaN distance contributes.
inline bool pair_term(double x, double y, double z, const Crowder& c, const PairConstants& k,
                      double& tx, double& ty, double& tz) {
  double dx = x - c[0];
  dx = dx - round_half_away(dx / k.box_l) * k.box_l;
  double dy = y - c[1];
  dy = dy - round_half_away(dy / k.box_l) * k.box_l;
  double dz = z - c[2];
  dz = dz - round_half_away(dz / k.box_l) * k.box_l;
  const double r2 = (dx * dx + dy * dy) + dz * dz;
  if (r2 >= k.rc2 || r2 <= 0.0) return false;
  const double s = k.s2 / r2;
  const double s6 = (s * s) * s;
  const double f = ((((s6 + s6) * s6) - s6) * k.e24) / r2;
  tx = dx * f;
  ty = dy * f;
  tz = dz * f;
  return true;
}

// The force of every crowder on a walker at (x, y, z), added to f in list
// order.  Out of line: the lane kernels call it.
void plain_force(const std::vector<Crowder>& crowders, const PairConstants& k, double x, double y,
                 double z, double f[3]);

// One walker; `force(x, y, z, f)` adds the crowders' force on (x, y, z) to f.
template <class Force>
WalkOutcome run_walk(const Scenario& s, std::uint64_t seed, std::size_t index, const Job* job,
                     std::span<const std::uint64_t> times, double* record, Force&& force) {
  RandomStream stream = RandomStream::from_seed(stream_seed(seed, index));
  std::size_t next = 0;  // the next recorded time
  while (next < times.size() && times[next] == 0) record[next++] = 0.0;
  if (s.steps == 0) return {0.0, false};
  // The noise amplitude is the same every step; building the Gaussian once
  // keeps its check in the first step and changes no value.
  const Gaussian g = gaussian(std::sqrt((s.d0 + s.d0) * s.dt));
  const double mob = s.d0 * s.dt;
  const double s2 = s.sigma * s.sigma;
  bool unstable = false;
  double x = 0.0, y = 0.0, z = 0.0;
  // The variates of a block of steps are drawn together, in the order x, y, z
  // of each step: the same values as drawing each when its step needs it.  A
  // block ends early at a recorded time.
  constexpr std::size_t BLOCK = 64;
  double xi[3 * BLOCK];
  for (std::size_t done = 0; done < s.steps;) {
    std::size_t n = std::min(BLOCK, s.steps - done);
    if (next < times.size() && times[next] < s.steps) n = std::min<std::size_t>(n, times[next] - done);
    stream.fill_standard_normal(xi, 3 * n);
    for (std::size_t k = 0; k < n; ++k) {
      double f[3] = {0.0, 0.0, 0.0};
      force(x, y, z, f);
      const double px = f[0] * mob;
      const double py = f[1] * mob;
      const double pz = f[2] * mob;
      // A drift longer than the core means the step overshot into a crowder.
      if ((px * px + py * py) + pz * pz > s2) unstable = true;
      x = (x + px) + (xi[3 * k] * g.std_dev + g.mean);
      y = (y + py) + (xi[3 * k + 1] * g.std_dev + g.mean);
      z = (z + pz) + (xi[3 * k + 2] * g.std_dev + g.mean);
    }
    done += n;
    while (next < times.size() && times[next] == done) record[next++] = (x * x + y * y) + z * z;
    if (job != nullptr) job->check();
  }
  const double msd = (x * x + y * y) + z * z;
  if (!std::isfinite(msd)) unstable = true;
  return {msd, unstable};
}

}  // namespace tovrik::detail
