// The force of the pocket on the ligand, F = -U'(r) p / r and none at the
// centre: of the radial barrier U(r) = barrier g(r/r_b) with the cubic
// smoothstep g(s) = 3s^2 - 2s^3, F = -6 barrier s (1 - s) / (r_b r) p; or of
// a tabulated free energy (tovrik/kinetics.hpp PocketProfile).  Written once
// for a double and for four lanes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "physics/vec3.hpp"
#include "tovrik/kinetics.hpp"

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

// The piece of a tabulated pocket that holds radius r (0 <= r <= r_b): that
// of the start of the cell of r * cells_per_length (the last cell for r_b,
// and for NaN), or the next one from the cell's knot on.  A template over the
// caller's number type, so that the kernel of each instruction set has a copy
// of its own (simd/f64x4_avx2.hpp).
template <class Real>
inline const PocketProfile::Piece& profile_piece(const PocketProfile& t, double r) {
  // (A cell index converts through a signed integer: one instruction.)
  const std::int64_t last = static_cast<std::int64_t>(t.cells.size()) - 1;
  const double c = r * t.cells_per_length;
  const PocketProfile::Cell& cell = t.cells[c < static_cast<double>(last) ? static_cast<std::int64_t>(c) : last];
  return t.pieces[cell.piece + (r >= cell.knot ? 1 : 0)];
}

// The force of a tabulated pocket on a ligand at p, |p|^2 = r2: k p with
// k = (-(((a2 x) + a1) x + a0)) / r, x = r - knot, on the piece that holds
// r = sqrt(r2), in that order; +0.0 at the centre (r2 = 0), NaN for a NaN
// position.
inline Vec3<double> pocket_force(const Vec3<double>& p, double r2, const PocketProfile& t) {
  const double r = std::sqrt(r2);
  const PocketProfile::Piece& q = profile_piece<double>(t, r);
  const double x = r - q.knot;
  const double g = (-(((q.a2 * x) + q.a1) * x + q.a0)) / r;
  const bool centre = eq(r2, 0.0);
  return {clear_where(centre, g * p.x), clear_where(centre, g * p.y), clear_where(centre, g * p.z)};
}

// The same for the four lanes of V, each lane's piece looked up on its own.
template <class V>
inline Vec3<V> pocket_force(const Vec3<V>& p, V r2, const PocketProfile& t) {
  const V r = sqrt(r2);
  alignas(32) double radius[4];
  store(radius, r);
  const PocketProfile::Piece& q0 = profile_piece<V>(t, radius[0]);
  const PocketProfile::Piece& q1 = profile_piece<V>(t, radius[1]);
  const PocketProfile::Piece& q2 = profile_piece<V>(t, radius[2]);
  const PocketProfile::Piece& q3 = profile_piece<V>(t, radius[3]);
  // Each piece holds (knot, a2, a1, a0) in a row: two pairs per lane.
  V knot, a2, a1, a0;
  load_pairs(&q0.knot, &q1.knot, &q2.knot, &q3.knot, knot, a2);
  load_pairs(&q0.a1, &q1.a1, &q2.a1, &q3.a1, a1, a0);
  const V x = r - knot;
  const V g = (-(((a2 * x) + a1) * x + a0)) / r;
  const auto centre = eq(r2, V(0.0));
  return {clear_where(centre, g * p.x), clear_where(centre, g * p.y), clear_where(centre, g * p.z)};
}

}  // namespace tovrik::physics
