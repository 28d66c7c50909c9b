// The random direction of the accelerating force of an escape walk.
#pragma once

#include <cmath>

#include "physics/vec3.hpp"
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
    const double a = gaussian_sample(normal(), unit.std_dev, unit.mean);
    const double b = gaussian_sample(normal(), unit.std_dev, unit.mean);
    const double c = gaussian_sample(normal(), unit.std_dev, unit.mean);
    const double n2 = physics::norm2(physics::Vec3<double>{a, b, c});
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
