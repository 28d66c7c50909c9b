// The formulas that turn an ensemble's sums into its observables, and the
// texts that say when an observable cannot be trusted: written once, for the
// engine's own estimators, the host module and the companion package alike,
// so that every caller gets the same bits and the same words.
//
// Counts (replicas, steps) enter as doubles, converted by the caller; the
// order of the operations of each formula is part of its definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovrik {

// The effective diffusion coefficient MSD / (6 t) of free walks from the
// sum S of the squared displacements of R replicas after T steps of length
// dt: (S / R) / ((T dt) 6).
double free_deff(double sum, double replicas, double steps, double dt);

// The same among crowders, as the host forms it: S / ((dt T) (R 6)), with S
// a sum that starts at +0.0 (as the running total of the batches does).
double crowded_deff(double sum, double replicas, double steps, double dt);

// The same among crowders, as the device run forms it: S / ((R 6) (dt T)),
// the factors of crowded_deff's product in the other order (which gives the
// same bits, a product's two operands commuting exactly).
double device_deff(double sum, double replicas, double steps, double dt);

// The mean of n values whose sum is `sum`: sum / n.
double ensemble_mean(double sum, double n);

// The standard error of the mean of n values from the sum of the values and
// the sum of their squares: sqrt(max(squares - (sum sum) / n, 0) / (n - 1)) /
// sqrt(n), NaN below two values.  Formed from sums alone, it has the bits of
// those sums: taken along the fixed tree, the same however the replicas were
// cut into shards.
double standard_error(double sum, double squares, double n);

// The standard error of the effective diffusion coefficient of R replicas
// after T steps of length dt, from the sums of their squared displacements
// and of the squares of those: standard_error(sum, squares, R) / ((6 T) dt).
double deff_standard_error(double sum, double squares, double replicas, double steps, double dt);

// The fraction of a cube of edge box_l that n spheres of diameter sigma
// occupy: (n ((sigma sigma) sigma) pi/6) / ((box_l box_l) box_l), with pi/6
// the double nearest it.
double volume_fraction(std::size_t n, double sigma, double box_l);

// "{unstable} of {walkers} walkers were unstable (...): the time step is too
// large for this crowder core and the result is unreliable".
std::string unstable_walkers(std::uint64_t unstable, std::uint64_t walkers);

// "{censored} of {replicas} replicas did not escape within max_steps
// ({percent, one decimal}%): their times are cut at max_steps * dt, so the
// arithmetic mean is a lower bound; use result.mfpt, which treats them as
// censored, or raise max_steps".
std::string censored_replicas(std::uint64_t censored, std::uint64_t replicas);

}  // namespace tovrik
