/*
 * Builds cubic lattices of crowder centres, checking size and memory before allocating, and turns
 * a CPU ensemble of crowded walks into an effective diffusion coefficient. crowded_diffusion_run
 * builds the scenario and asks the backend for a tally under a budget read from the environment or
 * the default; crowded_diffusion_deff keeps only its deff.
 */
#include "tovrik/crowding.hpp"

#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"
#include "tovrik/observables.hpp"

namespace tovrik {

std::string host_budget_failure(const TovrikError& refusal) {
  return "a streamed ensemble fits the default 256 MiB budget: " + refusal.debug();
}

// Returns n^3, throwing when n^3 or its byte count overflows size_t, passes the vector's max_size,
// or exceeds available memory; e.g. n = 10 at 24 bytes per point gives 1000 points needing 24000
// bytes.
std::size_t lattice_points(std::size_t n, std::size_t bytes_per_point) {
  std::size_t points = 0, bytes = 0;
  if (__builtin_mul_overflow(n, n, &points) || __builtin_mul_overflow(points, n, &points) ||
      __builtin_mul_overflow(points, bytes_per_point, &bytes) ||
      points > std::vector<Crowder>().max_size())
    throw InternalFailure("cubic_lattice: n = " + std::to_string(n) +
                          " gives n^3 crowder centres, more than can be represented");
  const std::size_t available = available_memory_bytes();
  if (bytes > available)
    throw InternalFailure("cubic_lattice: n = " + std::to_string(n) + " gives " +
                          std::to_string(points) + " crowder centres needing " +
                          std::to_string(bytes) + " bytes, more than the " +
                          std::to_string(available) + " bytes of memory available");
  return points;
}

std::vector<Crowder> cubic_lattice(double box_l, std::size_t n) {
  std::vector<Crowder> points;
  // n = 0 returns an empty lattice before any check.
  if (n == 0) return points;
  const std::size_t count = lattice_points(n, sizeof(Crowder));
  // The reserve is guarded so that an allocation failure surfaces as an InternalFailure naming the
  // count, and the pushes below then never reallocate.
  try {
    points.reserve(count);
  } catch (const std::bad_alloc&) {
    throw InternalFailure("cubic_lattice: the " + std::to_string(count) +
                          " crowder centres could not be allocated");
  }
  // Spacing a = box_l / n with centres at (i + 0.5) a; box_l = 3, n = 3 gives coordinates 0.5, 1.5
  // and 2.5, with k varying fastest.
  const double a = box_l / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k)
        points.push_back({(static_cast<double>(i) + 0.5) * a, (static_cast<double>(j) + 0.5) * a,
                          (static_cast<double>(k) + 0.5) * a});
  return points;
}

CrowdedRun crowded_diffusion_run(double d0, double dt, std::size_t steps, std::size_t replicas,
                                 std::uint64_t seed, const std::vector<Crowder>& crowders,
                                 double box_l, double sigma, double eps) {
  const Scenario scenario{crowders, d0, dt, steps, box_l, sigma, eps};
  const MemoryBudget budget = MemoryBudget::from_env_or(DEFAULT_HOST_BUDGET, "host ensemble");
  CpuBackend backend;
  Result<EnsembleTally> r = backend.msd_tally(scenario, replicas, seed, budget);
  // A failed tally is rethrown as an InternalFailure carrying the refusal's debug text.
  if (!r) throw InternalFailure(host_budget_failure(r.error()));
  // deff is derived from the tally's sum over the replicas, the steps and dt; the unstable count
  // is passed through.
  return {crowded_deff(r.value().sum, static_cast<double>(replicas), static_cast<double>(steps), dt),
          r.value().unstable};
}

double crowded_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                              std::uint64_t seed, const std::vector<Crowder>& crowders,
                              double box_l, double sigma, double eps) {
  return crowded_diffusion_run(d0, dt, steps, replicas, seed, crowders, box_l, sigma, eps).deff;
}

}  // namespace tovrik
