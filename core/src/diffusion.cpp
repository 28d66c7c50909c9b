#include "tovrik/diffusion.hpp"

#include <algorithm>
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
  // Variates are drawn a block of steps at a time, in the order x, y, z of
  // each step; sample() is standard_normal() * std_dev + mean.
  constexpr std::size_t kBlock = 64;
  double xi[3 * kBlock];
  for (std::size_t done = 0; done < steps;) {
    const std::size_t n = std::min(kBlock, steps - done);
    stream.fill_standard_normal(xi, 3 * n);
    for (std::size_t k = 0; k < n; ++k) {
      x = x + (xi[3 * k] * g.std_dev + g.mean);
      y = y + (xi[3 * k + 1] * g.std_dev + g.mean);
      z = z + (xi[3 * k + 2] * g.std_dev + g.mean);
    }
    done += n;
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
