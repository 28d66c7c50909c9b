// One crowded-diffusion experiment and the ensemble backends that run it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"

namespace tovrik {

using Crowder = std::array<double, 3>;  // x, y, z

// A tracer starting at the origin among fixed WCA crowders in a periodic cubic
// box.  Read-only while walkers run; shared by reference.
struct Scenario {
  std::vector<Crowder> crowders;
  double d0;
  double dt;
  std::size_t steps;
  double box_l;
  double sigma;
  double eps;

  // Squared displacement of walker `index` of the ensemble seeded by `seed`.
  double walk(std::uint64_t seed, std::size_t index) const;
};

// The budget charge per walker, the same for every backend.
inline constexpr std::size_t WALKER_BYTES = 64;

class EnsembleBackend {
 public:
  virtual ~EnsembleBackend() = default;
  // Sum over walkers 0 .. replicas-1 of their squared displacement.
  virtual Result<double> msd_sum(const Scenario& scenario, std::size_t replicas,
                                 std::uint64_t seed, const MemoryBudget& budget) = 0;
};

class CpuBackend final : public EnsembleBackend {
 public:
  Result<double> msd_sum(const Scenario& scenario, std::size_t replicas, std::uint64_t seed,
                         const MemoryBudget& budget) override;
};

}  // namespace tovrik
