#include "tovrik/diffusion.hpp"

#include <algorithm>
#include <cmath>

#include "tovrik/rng.hpp"

namespace tovrik {

double free_walk_msd(double d0, double dt, std::size_t steps, std::uint64_t seed,
                     std::size_t index, const Job* job, std::span<const std::uint64_t> times,
                     double* record) {
  RandomStream stream = RandomStream::from_seed(stream_seed(seed, index));
  std::size_t next = 0;  // the next recorded time
  while (next < times.size() && times[next] == 0) record[next++] = 0.0;
  if (steps == 0) return 0.0;
  // sigma is the same every step; building it once keeps the check in the
  // first step and changes no value.
  const Gaussian g = gaussian(std::sqrt((d0 + d0) * dt));
  double x = 0.0, y = 0.0, z = 0.0;
  // Variates are drawn a block of steps at a time, in the order x, y, z of
  // each step; sample() is standard_normal() * std_dev + mean.  In a block
  // with recorded times every step keeps its squared displacement, and those
  // at the recorded times are copied out after it.
  constexpr std::size_t kBlock = 64;
  double xi[3 * kBlock], r2[kBlock];
  for (std::size_t done = 0; done < steps; done += kBlock) {
    const std::size_t n = std::min(kBlock, steps - done);
    stream.fill_standard_normal(xi, 3 * n);
    const bool records = next < times.size() && times[next] - done <= n;
    for (std::size_t k = 0; k < n; ++k) {
      x = x + (xi[3 * k] * g.std_dev + g.mean);
      y = y + (xi[3 * k + 1] * g.std_dev + g.mean);
      z = z + (xi[3 * k + 2] * g.std_dev + g.mean);
      if (records) r2[k] = (x * x + y * y) + z * z;
    }
    for (; records && next < times.size() && times[next] - done <= n; ++next)
      record[next] = r2[times[next] - done - 1];
    if (job != nullptr) job->check();
  }
  return (x * x + y * y) + z * z;
}

void free_ensemble(double d0, double dt, std::size_t steps, std::uint64_t seed,
                   std::uint64_t first, std::uint64_t count,
                   std::span<const std::uint64_t> times, std::size_t budget_bytes,
                   const ReplicaOutputs& out, EnsembleSums& sums) {
  Job job(count);
  // Pieces of about 2^18 variates: long enough to hide the scheduling, short
  // enough to balance two threads on small ensembles.
  const std::uint64_t grain = std::clamp<std::uint64_t>((std::uint64_t{1} << 16) / (steps + 1), 1, 4096);
  run_on_pool(job, [&](Job& j) {
    run_replicas(j, first, count, grain, times.size(), budget_bytes, out, sums,
                 [&](std::uint64_t a, std::uint64_t b, double* values, std::uint8_t* flags,
                     double* series) {
                   for (std::uint64_t i = a; i < b; ++i) {
                     const std::size_t k = static_cast<std::size_t>(i - a);
                     values[k] = free_walk_msd(d0, dt, steps, seed, static_cast<std::size_t>(i), &j,
                                               times, series != nullptr ? series + k * times.size() : nullptr);
                     flags[k] = 0;
                   }
                 });
  });
}

double free_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                           std::uint64_t seed) {
  EnsembleSums sums(0, 0);
  free_ensemble(d0, dt, steps, seed, 0, replicas, {}, 0, {}, sums);
  const double S = sums.values.total();
  const double R = static_cast<double>(replicas);
  const double T = static_cast<double>(steps);
  return (S / R) / ((T * dt) * 6.0);
}

}  // namespace tovrik
