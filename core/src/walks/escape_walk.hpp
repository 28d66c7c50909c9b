// The escape walk of one ligand from the pocket's centre, one step after
// another: the walk whose path the kinetics estimators record, and the
// reference their lane kernel (escape_kernel.hpp) is held to.
#pragma once

#include <cmath>
#include <cstddef>

#include "physics/escape_direction.hpp"
#include "physics/euler.hpp"
#include "physics/pocket.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::detail {

// A walk looks at its job's stop flag once every 4096 steps (about a tenth
// of a millisecond); looking changes no value.
inline constexpr std::size_t STOP_CHECK_MASK = 0xFFF;

// The escape walk of one ligand on `stream`, advancing it.  `rec` sees the
// position after every move, rec.moved(i, p) for move i (0 the first), and
// the escaping position, rec.escaped(p); a recording that does nothing
// leaves the bare walk.  Fails as a step sampler of a non-finite sigma does;
// with `job`, ends with Interrupted once the job is stopping.
template <class Recording>
EscapeOutcome escape_walk(const WalkParams& w, RandomStream& stream, Recording& rec,
                          const Job* job) {
  const bool pushed = w.accel > 0.0;  // false for NaN
  double u[3] = {0.0, 0.0, 0.0};
  // Drawn even when step 0 redraws it.
  if (pushed) draw_direction([&] { return stream.standard_normal(); }, u);

  physics::Vec3<double> p{0.0, 0.0, 0.0};
  std::size_t i = 0;
  const double r_b2 = w.r_b * w.r_b;
  const physics::Pocket<double> pocket = physics::pocket_terms(w.barrier, w.r_b);
  const double sigma = std::sqrt((w.d0 + w.d0) * w.dt);
  const double d_dt = w.d0 * w.dt;
  const bool reorient = w.reorient_steps != 0 && pushed;
  const std::size_t max_steps = w.max_steps;

  if (i == max_steps) return {static_cast<double>(max_steps) * w.dt, false};
  // Every step builds the same step sampler; its check of sigma therefore
  // fails at the first step or never, and it is made once, where the first
  // step makes it.
  const Gaussian step = gaussian(sigma);

  for (;;) {
    if (reorient && i % w.reorient_steps == 0)
      draw_direction([&] { return stream.standard_normal(); }, u);

    physics::Vec3<double> f = physics::pocket_force(p, physics::norm2(p), pocket);
    if (pushed) f = f + physics::Vec3<double>{w.accel * u[0], w.accel * u[1], w.accel * u[2]};

    const double xi0 = sample(step, stream);
    const double xi1 = sample(step, stream);
    const double xi2 = sample(step, stream);
    physics::euler_step(p, f, {xi0, xi1, xi2}, d_dt);
    rec.moved(i, p);
    i = i + 1;

    if (physics::norm2(p) >= r_b2) {
      rec.escaped(p);
      return {static_cast<double>(i) * w.dt, true};
    }
    if (i == max_steps) return {static_cast<double>(max_steps) * w.dt, false};
    if ((i & STOP_CHECK_MASK) == 0 && job != nullptr) job->check();
  }
}

}  // namespace tovrik::detail
