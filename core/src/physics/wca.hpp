// The Weeks-Chandler-Andersen force of a crowder on the tracer: the
// Lennard-Jones force cut off at its minimum 2^(1/6) sigma, purely
// repulsive for eps > 0.  Written once for every number type the walks run
// on (a double, four lanes, the device's float and double) and shared with
// the device kernels through the kernel source (simd/scalar.hpp).
//
// Where the walks of the host and of the device define their arithmetic
// differently, the evaluator takes the difference from a policy, `Rules`:
//   Rules::round(q)      the integer nearest q for the periodic image (the
//                        host rounds halves away from zero, the device to
//                        even: physics/host_rules.hpp, gpu/kernels.cu);
//   Rules::acts(r2, rc2) whether a crowder at squared distance r2 acts:
//                        inside the cutoff and off the centre, and on the
//                        host also at a distance that is not a number.
#pragma once

#include "physics/vec3.hpp"

namespace tovrik::physics {

// What the force of a crowder depends on.
template <class Real>
struct Wca {
  Real rc2;  // the squared cutoff, (2^(1/6) sigma)^2
  Real s2;   // sigma^2
  Real e24;  // 24 eps
};

// The terms of crowders of diameter `sigma` and energy `eps` (in kT).
template <class Real>
TOVRIK_HD inline Wca<Real> wca_terms(Real sigma, Real eps) {
  // The double nearest 2^(1/6), or the float nearest it.
  const Real rc = Real(1.122462048309373) * sigma;
  return {rc * rc, sigma * sigma, eps * Real(24.0)};
}

// The separation of a walker at p from a crowder at c, each axis at its
// nearest periodic image in a box of edge `box`: d - round(d / box) * box.
// The walker itself is never wrapped into the box.
template <class Rules, class Real>
TOVRIK_HD inline Vec3<Real> separation(const Vec3<Real>& p, const Vec3<Real>& c, Real box) {
  const Real dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
  return {dx - Rules::round(dx / box) * box, dy - Rules::round(dy / box) * box,
          dz - Rules::round(dz / box) * box};
}

// The same separation where the image is known: (p - c) - shift, shift being
// round(d / box) * box of that image (which the cell lists find).
template <class Real>
TOVRIK_HD inline Vec3<Real> shifted_separation(const Vec3<Real>& p, const Vec3<Real>& c,
                                               const Vec3<Real>& shift) {
  return {(p.x - c.x) - shift.x, (p.y - c.y) - shift.y, (p.z - c.z) - shift.z};
}

// The factor g of the force g * d of a crowder at squared distance r2:
// 24 eps (2 (sigma/r)^12 - (sigma/r)^6) / r^2.
template <class Real>
TOVRIK_HD inline Real wca_factor(Real r2, const Wca<Real>& k) {
  const Real s = k.s2 / r2;
  const Real s6 = (s * s) * s;
  return ((((s6 + s6) * s6) - s6) * k.e24) / r2;
}

// The force g * d of a crowder at separation d (walker minus crowder),
// r2 = |d|^2, where it acts.
template <class Real>
TOVRIK_HD inline Vec3<Real> wca_force(const Vec3<Real>& d, Real r2, const Wca<Real>& k) {
  const Real g = wca_factor(r2, k);
  return {d.x * g, d.y * g, d.z * g};
}

// Adds the force of a crowder at separation d to f, where it acts; lanes
// where it does not act keep f as it is.
template <class Rules, class Real>
TOVRIK_HD inline void add_wca_force(const Vec3<Real>& d, const Wca<Real>& k, Vec3<Real>& f) {
  const Real r2 = norm2(d);
  const auto acts = Rules::acts(r2, k.rc2);
  if (none(acts)) return;
  const Vec3<Real> t = wca_force(d, r2, k);
  f.x = add_where(acts, f.x, t.x);
  f.y = add_where(acts, f.y, t.y);
  f.z = add_where(acts, f.z, t.z);
}

// The force of crowders 0 .. n-1 (crowder(i) gives the centre of crowder i)
// on a walker at p, summed in that order from +0.0.
template <class Rules, class Real, class Index, class Crowder>
TOVRIK_HD inline Vec3<Real> crowder_force(const Vec3<Real>& p, Index n, Crowder&& crowder, Real box,
                                          const Wca<Real>& k) {
  Vec3<Real> f{Real(0.0), Real(0.0), Real(0.0)};
  for (Index i = 0; i < n; ++i) add_wca_force<Rules>(separation<Rules>(p, crowder(i), box), k, f);
  return f;
}

}  // namespace tovrik::physics
