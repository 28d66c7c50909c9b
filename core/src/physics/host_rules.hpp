// The arithmetic of the host's walks where it differs from the device's
// (physics/wca.hpp): the periodic image rounds halves away from zero, and a
// crowder at a distance that is not a number acts, so that its NaN force
// reaches the walker instead of vanishing.
#pragma once

#include <cmath>
#include <cstdint>

#include "physics/vec3.hpp"

namespace tovrik::physics {
// Internal linkage, like everything instantiated with HostRules: a lane
// kernel compiled for an instruction set keeps its own copies (simd/isa.hpp).
namespace {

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

struct HostRules {
  static double round(double q) { return round_half_away(q); }
  // Inside the cutoff and off the centre, or NaN: !(r2 >= rc2 || r2 <= 0).
  template <class Real>
  static auto acts(Real r2, Real rc2) {
    return both(not_ge(r2, rc2), not_le(r2, Real(0.0)));
  }
};

}  // namespace
}  // namespace tovrik::physics
