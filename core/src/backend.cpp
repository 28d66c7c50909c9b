/*
 * Runs an ensemble of walkers on the worker pool, batch by batch within a memory budget, storing
 * each walker's mean squared displacement and instability flag and folding them into ensemble
 * sums. msd_tally and msd_sum call run with no per-walker outputs or sample times and read only
 * the folded total and the flagged count.
 */
#include "tovrik/backend.hpp"

#include <algorithm>
#include <cstdint>

namespace tovrik {

Result<bool> CpuBackend::run(const Scenario& scenario, std::uint64_t seed, std::uint64_t first,
                             std::uint64_t count, std::span<const std::uint64_t> times,
                             const MemoryBudget& budget, const ReplicaOutputs& out,
                             EnsembleSums& sums) {
  // A cap smaller than one walker cannot hold any batch, so the call fails before any work; a
  // TOVRIK_MAX_BYTES of 0 ends here.
  if (budget.cap_bytes < WALKER_BYTES)
    return MemoryBudgetExceeded{budget.what, WALKER_BYTES, budget.cap_bytes};
  if (count == 0) return true;
  // Walkers per batch, rounded down; at least 1 after the check above.
  const std::size_t per_batch = budget.cap_bytes / WALKER_BYTES;
  const CrowderIndex cells(scenario);
  // Pieces of about 2^16 pair visits per walker step; a walk among crowders
  // costs several free steps, so a few walkers per piece suffice.
  const std::uint64_t grain = std::clamp<std::uint64_t>((std::uint64_t{1} << 14) / (scenario.steps + 1), 1, 256);
  Job job(count);
  run_on_pool(job, [&](Job& j) {
    // The stop check in the loop condition ends the work between batches once the job is asked to
    // stop.
    for (BatchCursor c(count, per_batch); !c.done() && !j.stopping(); c.next()) {
      const BatchSpan span = c.span();
      run_replicas(j, first + span.start, span.len, grain, times.size(), out, sums,
                   [&](std::uint64_t a, std::uint64_t b, double* values, std::uint8_t* flags,
                       double* series) {
                     for (std::uint64_t i = a; i < b; ++i) {
                       const std::size_t k = static_cast<std::size_t>(i - a);
                       // The walk gets the absolute replica index i, not the batch-local k, and
                       // writes its series into row k of this batch's buffer only when series are
                       // asked for.
                       const WalkOutcome w =
                           cells.walk(seed, static_cast<std::size_t>(i), &j, times,
                                      series != nullptr ? series + k * times.size() : nullptr);
                       values[k] = w.msd;
                       flags[k] = w.unstable ? 1 : 0;
                     }
                   });
    }
  });
  return true;
}

Result<EnsembleTally> CpuBackend::msd_tally(const Scenario& scenario, std::size_t replicas,
                                            std::uint64_t seed, const MemoryBudget& budget) {
  EnsembleSums sums(0, 0);
  // Replicas 0 .. replicas-1, with no sample times and no per-replica outputs: only the ensemble
  // sums are kept.
  Result<bool> r = run(scenario, seed, 0, replicas, {}, budget, {}, sums);
  if (!r) return r.error();
  // The running total of the batches starts at +0.0, so no walkers give 0.0.
  return EnsembleTally{0.0 + sums.values.total(), static_cast<std::size_t>(sums.flagged)};
}

Result<double> CpuBackend::msd_sum(const Scenario& scenario, std::size_t replicas,
                                   std::uint64_t seed, const MemoryBudget& budget) {
  Result<EnsembleTally> r = msd_tally(scenario, replicas, seed, budget);
  if (!r) return r.error();
  return r.value().sum;
}

}  // namespace tovrik
