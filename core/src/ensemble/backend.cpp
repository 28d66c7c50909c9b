/*
 * Runs an ensemble of crowded walks on the CPU pool and folds each walker's mean squared
 * displacement and instability flag into EnsembleSums. run() first splits the replicas into
 * batches sized by the memory budget. It then splits each batch into pieces of whole lane groups
 * for run_replicas, and passes each lane group to CrowderIndex::walk_lanes. msd_tally and msd_sum
 * wrap run() with no recorded times and no per-replica outputs.
 */
#include "tovrik/backend.hpp"

#include <algorithm>
#include <cstdint>

#include "ensemble/pieces.hpp"
#include "walks/cell_list.hpp"

namespace tovrik {

Result<bool> CpuBackend::run(const Scenario& scenario, std::uint64_t seed, std::uint64_t first,
                             std::uint64_t count, std::span<const std::uint64_t> times,
                             const MemoryBudget& budget, const ReplicaOutputs& out,
                             EnsembleSums& sums) {
  // A budget that cannot hold one walker fails before any work is done; a zero count then succeeds
  // without building the index.
  if (budget.cap_bytes < WALKER_BYTES)
    return MemoryBudgetExceeded{budget.what, WALKER_BYTES, budget.cap_bytes};
  if (count == 0) return true;
  const std::size_t per_batch = budget.cap_bytes / WALKER_BYTES;
  const CrowderIndex cells(scenario);
  // Pieces of about 2^14 walker steps, whole sets of lanes, and at least one
  // piece per thread.
  constexpr std::uint64_t lanes = CrowderIndex::LANES;
  std::uint64_t grain = replicas_per_piece(std::uint64_t{1} << 14, scenario.steps, 1, 256);
  // Rounded up to a multiple of the lane count so a piece fills whole lane groups: with 4 lanes, a
  // grain of 10 becomes 12.
  grain = (grain + lanes - 1) / lanes * lanes;
  const std::uint64_t share = (count + pool_threads() - 1) / pool_threads();
  // The cap at one thread's share of the replicas keeps every thread busy on small ensembles, and
  // the floor of 1 keeps pieces non-empty.
  grain = std::max<std::uint64_t>(1, std::min(grain, share));
  Job job(count);
  run_on_pool(job, [&](Job& j) {
    for (BatchCursor c(count, per_batch); !c.done() && !j.stopping(); c.next()) {
      const BatchSpan span = c.span();
      run_replicas(j, first + span.start, span.len, grain, times.size(), budget.cap_bytes, out, sums,
                   [&](std::uint64_t a, std::uint64_t b, double* values, std::uint8_t* flags,
                       double* series) {
                     for (std::uint64_t i = a; i < b; i += lanes) {
                       const std::size_t k = static_cast<std::size_t>(i - a);
                       // The last group of a piece may hold fewer than `lanes` walkers; walk_lanes
                       // is told that count and fills only w[0 .. n).
                       const std::size_t n = static_cast<std::size_t>(std::min(lanes, b - i));
                       WalkOutcome w[lanes];
                       cells.walk_lanes(seed, i, n, w, &j, times,
                                        series != nullptr ? series + k * times.size() : nullptr);
                       for (std::size_t l = 0; l < n; ++l) {
                         values[k + l] = w[l].msd;
                         flags[k + l] = w[l].unstable ? 1 : 0;
                       }
                     }
                   });
    }
  });
  return true;
}

Result<EnsembleTally> CpuBackend::msd_tally(const Scenario& scenario, std::size_t replicas,
                                            std::uint64_t seed, const MemoryBudget& budget) {
  EnsembleSums sums(0, 0);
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
