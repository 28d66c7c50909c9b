// Ligand escape from a spherical binding pocket: one Brownian (Euler-Maruyama)
// walk from the pocket centre against a smoothstep barrier, optionally pushed
// by a randomly oriented constant force (tauRAMD), until the ligand reaches the
// bottleneck sphere; the recorded path of one such walk; and the residence- and
// egress-time estimators that average the escape time over replicas.
//
// Energies are in kT, so a force is in kT per length unit and the mobility is
// `d0`.  Times are a number of steps times `dt`.
//
// Every walk of a call runs on the pool (pool.hpp) and looks at its job's stop
// flag every 4096 steps; a stop request ends the call with Interrupted and no
// value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrik/ensemble.hpp"
#include "tovrik/pool.hpp"

namespace tovrik {

// The inputs of one escape walk.
struct WalkParams {
  double barrier;              // barrier height at the bottleneck, in kT
  double r_b;                  // bottleneck radius: the walk ends when |p| reaches it
  double d0;                   // diffusion coefficient
  double dt;                   // time step
  double accel;                // random-acceleration magnitude; off unless > 0 (NaN is off)
  std::size_t reorient_steps;  // period of redrawing the force direction; 0 = never
  std::size_t max_steps;       // largest number of steps of one walk
};

// How one walk ended: its time, and whether it crossed the bottleneck (false
// when it was stopped at max_steps, its time then being max_steps * dt).
struct EscapeOutcome {
  double time;
  bool escaped;
};

// The walks of replicas first .. first+count-1, replica i on a stream of its
// own, from_seed(stream_seed(seed, i)), stepped several at a time side by side
// so that their steps overlap: times[k] and censored[k] (1 when the walk did
// not escape) are those of the walk one step after another
// (walks/escape_walk.hpp) of replica first + k, bit for bit.  The streams are
// drawn ahead of their walks and dropped with them.  Fails (InternalFailure,
// "sigma is finite and non-negative: ...") when some walk takes a step with
// a non-finite sqrt(2 d0 dt).
void escape_walks(const WalkParams& walk, std::uint64_t seed, std::uint64_t first,
                  std::uint64_t count, double* times, std::uint8_t* censored,
                  const Job* job = nullptr);

using Position = std::array<double, 3>;

// A recorded walk: the centre, the position after moves 1, stride + 1,
// 2 stride + 1, ..., and the escaping position (also when it repeats the last
// stride sample); `escaped` is false when the walk stopped at max_steps.
struct EscapeRecord {
  std::vector<Position> path;
  bool escaped;
};

// Upper bound on the number of recorded positions that escape_path accepts:
// what the path and its host list (a tuple of three floats per entry) can
// occupy in half of this machine's physical memory.
std::size_t path_entry_limit();

// Records the walk seeded with `seed` itself (replica 0 of the estimators).
// A path that would exceed `max_entries` positions, or that cannot be
// allocated, ends in an InternalFailure saying so.
EscapeRecord record_escape_path(const WalkParams& walk, std::size_t stride, std::uint64_t seed,
                                std::size_t max_entries);
std::vector<Position> escape_path(const WalkParams& walk, std::size_t stride, std::uint64_t seed);

// An estimator's mean with the number of replicas that did not escape within
// max_steps (each of which contributed max_steps * dt, making the mean a lower
// bound).  The count never changes the mean.
struct EscapeEstimate {
  double mean;
  std::size_t censored;
};

// The replicas first .. first+count-1 of an escape ensemble, replica i
// walking on the stream of stream_seed(seed, i), added into `sums` (see
// run_replicas): values are escape times, a replica that did not escape
// within max_steps is flagged.  Runs on the pool while the caller watches.
void escape_ensemble(const WalkParams& walk, std::uint64_t seed, std::uint64_t first,
                     std::uint64_t count, const ReplicaOutputs& out, EnsembleSums& sums);

// Mean over `replicas` walks: the fixed-tree sum of their escape times
// divided by the replica count.  NaN for no replicas.
EscapeEstimate estimate_escape_time(const WalkParams& walk, std::size_t replicas,
                                    std::uint64_t seed);

// Plain Brownian escape (accel 0, reorient_steps 0): the residence time 1/k_off.
EscapeEstimate residence_time_estimate(double barrier, double r_b, double d0, double dt,
                                       std::size_t max_steps, std::size_t replicas,
                                       std::uint64_t seed);
double mean_residence_time(double barrier, double r_b, double d0, double dt,
                           std::size_t max_steps, std::size_t replicas, std::uint64_t seed);

// Escape under the reoriented random-acceleration force (tauRAMD).
EscapeEstimate egress_time_estimate(double barrier, double r_b, double d0, double dt,
                                    double accel, std::size_t reorient_steps,
                                    std::size_t max_steps, std::size_t replicas,
                                    std::uint64_t seed);
double tauramd_egress_time(double barrier, double r_b, double d0, double dt, double accel,
                           std::size_t reorient_steps, std::size_t max_steps,
                           std::size_t replicas, std::uint64_t seed);

}  // namespace tovrik
