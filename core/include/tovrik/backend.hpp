// The ensemble backends that run a crowded-diffusion experiment's walkers,
// and the CPU backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrik/crowded_walk.hpp"
#include "tovrik/ensemble.hpp"
#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"
#include "tovrik/pool.hpp"

namespace tovrik {

// The budget charge per walker, the same for every backend.
inline constexpr std::size_t WALKER_BYTES = 64;

class EnsembleBackend {
 public:
  virtual ~EnsembleBackend() = default;
  // Sum over walkers 0 .. replicas-1 of their squared displacement.
  virtual Result<double> msd_sum(const Scenario& scenario, std::size_t replicas,
                                 std::uint64_t seed, const MemoryBudget& budget) = 0;
};

// The sum of an ensemble's squared displacements and the number of its
// walkers whose integration was unstable.
struct EnsembleTally {
  double sum;
  std::size_t unstable;
};

// The CPU backend streams the walkers in batches of at most cap / 64, one
// batch after another (produced one at a time), each batch's walkers on the
// pool; while recording, the sums of the walkers in flight fit the cap too
// (run_replicas).  The batches decide only which walkers are in flight together: every
// sum is formed along the fixed tree of the whole ensemble (sum.hpp), so the
// result is the same bit for bit for every budget and thread count.
class CpuBackend final : public EnsembleBackend {
 public:
  Result<double> msd_sum(const Scenario& scenario, std::size_t replicas, std::uint64_t seed,
                         const MemoryBudget& budget) override;
  // msd_sum together with the count of unstable walkers; the sum is the same
  // bit for bit.
  Result<EnsembleTally> msd_tally(const Scenario& scenario, std::size_t replicas,
                                  std::uint64_t seed, const MemoryBudget& budget);
  // The walkers first .. first+count-1 added into `sums` (see run_replicas):
  // values are squared displacements, flags mark unstable walkers, series
  // the squared displacement after each of `times`.
  Result<bool> run(const Scenario& scenario, std::uint64_t seed, std::uint64_t first,
                   std::uint64_t count, std::span<const std::uint64_t> times,
                   const MemoryBudget& budget, const ReplicaOutputs& out, EnsembleSums& sums);
};

}  // namespace tovrik
