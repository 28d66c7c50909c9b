// Crowder geometry and the crowded-diffusion estimator on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovrik/backend.hpp"

namespace tovrik {

// The host budget of a crowded call when TOVRIK_MAX_BYTES does not override it.
inline constexpr std::size_t DEFAULT_HOST_BUDGET = 268435456;

// n^3 crowder centres at the centres of the cells of side box_l / n, z
// fastest.  An internal failure when the n^3 entries cannot be held.
std::vector<Crowder> cubic_lattice(double box_l, std::size_t n);

// n^3, after checking that n^3 points of `bytes_per_point` bytes each can be
// represented and fit the memory this machine has available; otherwise an
// internal failure that says so.
std::size_t lattice_points(std::size_t n, std::size_t bytes_per_point);

// An estimate, and the number of walkers whose integration was unstable
// (Scenario's WalkOutcome), out of `replicas`.
struct CrowdedRun {
  double deff;
  std::size_t unstable;
};

// Where walkers first .. first+count-1 of the ensemble seeded by `seed`
// start (Scenario::start), x, y, z each, into out[0 .. 3 count).
void walk_starts(const Scenario& scenario, std::uint64_t seed, std::uint64_t first,
                 std::uint64_t count, double* out);

// The failure of a crowded run whose host budget refuses it: the requirement
// such a run states, then the refusal's debug form.
std::string host_budget_failure(const TovrikError& refusal);

// Effective diffusion coefficient MSD / (6 t) among fixed WCA crowders.
double crowded_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                              std::uint64_t seed, const std::vector<Crowder>& crowders,
                              double box_l, double sigma, double eps);

// The same estimate with the count of unstable walkers.
CrowdedRun crowded_diffusion_run(double d0, double dt, std::size_t steps, std::size_t replicas,
                                 std::uint64_t seed, const std::vector<Crowder>& crowders,
                                 double box_l, double sigma, double eps);

}  // namespace tovrik
