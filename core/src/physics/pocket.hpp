// The force of the pocket's radial barrier on the ligand: U(r) = barrier g(r/r_b)
// with the cubic smoothstep g(s) = 3s^2 - 2s^3, so F = -U'(r) p / r
// = -6 barrier s (1 - s) / (r_b r) p, and none at the centre.  Written once
// for a double and for four lanes.
#pragma once

#include <cmath>

#include "physics/vec3.hpp"

namespace tovrik::physics {

template <class Real>
struct Pocket {
  Real r_b;  // the bottleneck radius
  Real c6;   // 6 barrier
};

inline Pocket<double> pocket_terms(double barrier, double r_b) { return {r_b, barrier * 6.0}; }

// The force on a ligand at p, |p|^2 = r2: k p with
// k = ((-(1 - s)) (c6 s)) / r_b / r and s = r / r_b, in that order; +0.0 at
// the centre (r2 = 0), NaN for a NaN position.
template <class Real>
inline Vec3<Real> pocket_force(const Vec3<Real>& p, Real r2, const Pocket<Real>& k) {
  using std::sqrt;
  const Real r = sqrt(r2);
  const Real s = r / k.r_b;
  const Real g = ((-(Real(1.0) - s)) * (k.c6 * s)) / k.r_b / r;
  const auto centre = eq(r2, Real(0.0));
  return {clear_where(centre, g * p.x), clear_where(centre, g * p.y), clear_where(centre, g * p.z)};
}

}  // namespace tovrik::physics
