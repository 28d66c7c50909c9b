#include "tovrik/diffusion.hpp"

#include <cmath>

#include "tovrik/rng.hpp"

namespace tovrik {

double free_walk_msd(double d0, double dt, std::size_t steps, std::uint64_t seed,
                     std::size_t index) {
  RandomStream stream = RandomStream::from_seed(stream_seed(seed, index));
  if (steps == 0) return 0.0;
  // sigma is the same every step; building it once keeps the check in the
  // first step and changes no value.
  const Gaussian g = gaussian(std::sqrt((d0 + d0) * dt));
  double x = 0.0, y = 0.0, z = 0.0;
  for (std::size_t s = 0; s < steps; ++s) {
    x = x + sample(g, stream);
    y = y + sample(g, stream);
    z = z + sample(g, stream);
  }
  return (x * x + y * y) + z * z;
}

double free_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                           std::uint64_t seed) {
  const double S = parallel_sum(
      replicas, [&](std::size_t i) { return free_walk_msd(d0, dt, steps, seed, i); }, 8);
  const double R = static_cast<double>(replicas);
  const double T = static_cast<double>(steps);
  return (S / R) / ((T * dt) * 6.0);
}

}  // namespace tovrik
