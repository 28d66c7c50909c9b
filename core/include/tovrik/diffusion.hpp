// Free-tracer diffusion: replicas walking by pure Brownian motion from the
// origin, and the effective diffusion coefficient of their ensemble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrik/ensemble.hpp"
#include "tovrik/pool.hpp"

namespace tovrik {

// Squared displacement of free replica `index` after `steps` steps.  With
// `times` (ascending step counts, each at most `steps`) it also writes the
// squared displacement after each of those steps to record[k]; recording
// changes no draw and no value.  With `job` the walk ends with Interrupted
// once the job is stopping.
double free_walk_msd(double d0, double dt, std::size_t steps, std::uint64_t seed,
                     std::size_t index, const Job* job = nullptr,
                     std::span<const std::uint64_t> times = {}, double* record = nullptr);

// The replicas first .. first+count-1 of a free ensemble, added into `sums`
// (see run_replicas, which `budget_bytes` bounds while recording `times`);
// values are squared displacements, no replica is flagged.  Runs on the pool
// while the calling thread watches.
void free_ensemble(double d0, double dt, std::size_t steps, std::uint64_t seed,
                   std::uint64_t first, std::uint64_t count,
                   std::span<const std::uint64_t> times, std::size_t budget_bytes,
                   const ReplicaOutputs& out, EnsembleSums& sums);

// Effective diffusion coefficient MSD / (6 t) of `replicas` free walks of
// `steps` steps of length `dt`: (S / R) / ((T dt) 6), S the fixed-tree sum.
double free_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                           std::uint64_t seed);

}  // namespace tovrik
