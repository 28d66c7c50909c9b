// The random direction of the accelerating force of an escape walk.
#pragma once

#include <cmath>

#include "tovrik/rng.hpp"

namespace tovrik::detail {

// A unit direction uniform on the sphere: three unit normals (each
// normal() * 1.0 + 0.0, a sample of the unit Gaussian), redrawn while their
// squared norm is not above 1e-12 (NaN included).  `normal()` gives the
// stream's next standard normal variate.
template <class Normal>
void draw_direction(Normal&& normal, double u[3]) {
  const Gaussian unit{0.0, 1.0};
  for (;;) {
    const double a = normal() * unit.std_dev + unit.mean;
    const double b = normal() * unit.std_dev + unit.mean;
    const double c = normal() * unit.std_dev + unit.mean;
    const double n2 = (a * a + b * b) + c * c;
    if (n2 > 1e-12) {
      const double inv = 1.0 / std::sqrt(n2);
      u[0] = a * inv;
      u[1] = b * inv;
      u[2] = c * inv;
      return;
    }
  }
}

}  // namespace tovrik::detail
