// Three coordinates of one number type (a double, the four lanes of an
// F64x4, or the device's float or double), the form in which the physics
// evaluators take positions, separations and forces.  Shared with the device
// kernels (simd/scalar.hpp).
#pragma once

#include "simd/scalar.hpp"

namespace tovrik::physics {

// The one-lane forms of the vector operations, for evaluators on scalars.
using namespace tovrik::simd;

template <class Real>
struct Vec3 {
  Real x, y, z;
};

template <class Real>
TOVRIK_HD inline Vec3<Real> operator+(const Vec3<Real>& a, const Vec3<Real>& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}

// (x x + y y) + z z.
template <class Real>
TOVRIK_HD inline Real norm2(const Vec3<Real>& v) {
  return (v.x * v.x + v.y * v.y) + v.z * v.z;
}

}  // namespace tovrik::physics
