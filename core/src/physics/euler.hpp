// The Euler-Maruyama step of overdamped Langevin dynamics on the host,
// dr = D F dt + xi with energies in kT (so the mobility is D), written once for
// a double and for four lanes.  The device groups its step differently
// (gpu/kernels.cu).
#pragma once

#include "physics/vec3.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::physics {

// The three variates of a step at v, in the order x, y, z.
inline Vec3<double> variates(const double* v) { return {v[0], v[1], v[2]}; }

// The same for four lanes of the vector type V, lane l's at v[l] + j.
template <class V>
inline Vec3<V> lane_variates(const double* const* v, unsigned j) {
  return {V::set(v[0][j], v[1][j], v[2][j], v[3][j]),
          V::set(v[0][j + 1], v[1][j + 1], v[2][j + 1], v[3][j + 1]),
          V::set(v[0][j + 2], v[1][j + 2], v[2][j + 2], v[3][j + 2])};
}

// The noise xi of a step from three standard normal variates z (one walker's,
// or lanes of them): each a sample of the step's Gaussian.
template <class Real>
inline Vec3<Real> step_noise(const Vec3<Real>& z, Real std_dev, Real mean) {
  return {gaussian_sample(z.x, std_dev, mean), gaussian_sample(z.y, std_dev, mean),
          gaussian_sample(z.z, std_dev, mean)};
}

// Moves r by the drift F (D dt) and the noise xi, axis by axis
// r = (r + F d0_dt) + xi, and returns the drift.
template <class Real>
inline Vec3<Real> euler_step(Vec3<Real>& r, const Vec3<Real>& f, const Vec3<Real>& noise,
                             Real d0_dt) {
  const Vec3<Real> drift{f.x * d0_dt, f.y * d0_dt, f.z * d0_dt};
  r = {(r.x + drift.x) + noise.x, (r.y + drift.y) + noise.y, (r.z + drift.z) + noise.z};
  return drift;
}

}  // namespace tovrik::physics
