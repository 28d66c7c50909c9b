#include "tovrik/diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ensemble/pieces.hpp"
#include "physics/euler.hpp"
#include "tovrik/observables.hpp"
#include "tovrik/rng.hpp"
#include "walks/step_blocks.hpp"

namespace tovrik {

namespace {

// A free walk stepped on a stretch at a time: the same draws and values as
// stepping it at once.
class FreeWalk {
 public:
  FreeWalk(double d0, double dt, std::uint64_t seed, std::size_t index)
      : stream_(RandomStream::from_seed(stream_seed(seed, index))),
        sigma_(std::sqrt((d0 + d0) * dt)) {}

  double msd() const { return physics::norm2(p_); }

  // Steps on to step `to`.  The squared displacement after step times[k],
  // for each k from `next` on with times[k] <= to, goes to record[k - next];
  // returns the first k left.
  std::size_t walk_to(std::size_t to, std::span<const std::uint64_t> times, std::size_t next,
                      double* record, const Job* job);

 private:
  RandomStream stream_;
  double sigma_;
  Gaussian g_{};
  std::uint64_t done_ = 0;  // steps taken
  physics::Vec3<double> p_{0.0, 0.0, 0.0};
};

std::size_t FreeWalk::walk_to(std::size_t to, std::span<const std::uint64_t> times,
                              std::size_t next, double* record, const Job* job) {
  // sigma is the same every step; building the Gaussian once keeps the check
  // in the first step and changes no value.
  if (done_ == 0 && to > 0) g_ = gaussian(sigma_);
  const Gaussian g = g_;
  physics::Vec3<double> p = p_;
  // Variates are drawn a block of steps at a time, in the order x, y, z of
  // each step.
  constexpr std::size_t BLOCK = 64;
  double xi[3 * BLOCK];
  const std::size_t first = next;
  next = detail::step_blocks(
      BLOCK, done_, to, times, next, job, [&](std::size_t n) { stream_.fill_standard_normal(xi, 3 * n); },
      [&](std::size_t k0, std::size_t k1) __attribute__((always_inline)) {
        for (std::size_t k = k0; k < k1; ++k) p = p + physics::step_noise(physics::variates(xi + 3 * k), g.std_dev, g.mean);
      },
      [&](std::size_t t) { record[t - first] = physics::norm2(p); });
  p_ = p;  // an interrupted walk is not resumed
  return next;
}

}  // namespace

double free_walk_msd(double d0, double dt, std::size_t steps, std::uint64_t seed,
                     std::size_t index, const Job* job, std::span<const std::uint64_t> times,
                     double* record) {
  FreeWalk walk(d0, dt, seed, index);
  walk.walk_to(steps, times, 0, record, job);
  return walk.msd();
}

void free_ensemble(double d0, double dt, std::size_t steps, std::uint64_t seed,
                   std::uint64_t first, std::uint64_t count,
                   std::span<const std::uint64_t> times, std::size_t budget_bytes,
                   const ReplicaOutputs& out, EnsembleSums& sums) {
  Job job(count);
  // Pieces of about 2^18 variates: long enough to hide the scheduling, short
  // enough to balance two threads on small ensembles.
  const std::uint64_t grain = replicas_per_piece(std::uint64_t{1} << 16, steps, 1, 4096);
  run_on_pool(job, [&](Job& j) {
    run_replicas(j, first, count, grain, times.size(), budget_bytes, out, sums,
                 [&](std::uint64_t a, std::uint64_t b, double* values, std::uint8_t* flags,
                     PieceRecorder* recorder) {
                   const std::size_t n = static_cast<std::size_t>(b - a);
                   std::fill(flags, flags + n, std::uint8_t{0});
                   if (recorder == nullptr) {
                     for (std::size_t k = 0; k < n; ++k)
                       values[k] = free_walk_msd(d0, dt, steps, seed, static_cast<std::size_t>(a + k), &j);
                     return;
                   }
                   // The piece's walks go side by side, a stretch of recorded
                   // times at a time, and what they record is summed while it
                   // is in cache.
                   std::vector<FreeWalk> walks;
                   walks.reserve(n);
                   for (std::size_t k = 0; k < n; ++k)
                     walks.emplace_back(d0, dt, seed, static_cast<std::size_t>(a + k));
                   const std::size_t stretch = std::min<std::size_t>(256, times.size());
                   const std::unique_ptr<double[]> rows = std::make_unique_for_overwrite<double[]>(n * stretch);
                   for (std::size_t t = 0; t < times.size(); t += stretch) {
                     const std::size_t m = std::min(stretch, times.size() - t);
                     const std::size_t to = std::min<std::uint64_t>(times[t + m - 1], steps);
                     for (std::size_t k = 0; k < n; ++k)
                       walks[k].walk_to(to, times.first(t + m), t, rows.get() + k * stretch, &j);
                     recorder->record(t, m, rows.get(), stretch);
                   }
                   for (std::size_t k = 0; k < n; ++k) {
                     walks[k].walk_to(steps, {}, 0, nullptr, &j);
                     values[k] = walks[k].msd();
                   }
                 });
  });
}

double free_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                           std::uint64_t seed) {
  EnsembleSums sums(0, 0);
  free_ensemble(d0, dt, steps, seed, 0, replicas, {}, 0, {}, sums);
  return free_deff(sums.values.total(), static_cast<double>(replicas), static_cast<double>(steps), dt);
}

}  // namespace tovrik
