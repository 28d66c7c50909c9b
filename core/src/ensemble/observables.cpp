/*
 * Turns ensemble sums into reported quantities. Effective diffusion coefficients are the mean
 * squared displacement divided by 6·t. The mean and its standard error come from the sums of the
 * values and of their squares. The file also gives the volume fraction of n spheres in a cubic box
 * and warning texts for unstable walkers and censored replicas.
 */
#include "tovrik/observables.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tovrik {

double free_deff(double sum, double replicas, double steps, double dt) {
  return (sum / replicas) / ((steps * dt) * 6.0);
}

double crowded_deff(double sum, double replicas, double steps, double dt) {
  // The three deff forms give the same quantity but group their products differently, so their
  // rounding differs; 0.0 + sum turns a -0.0 sum into +0.0.
  return (0.0 + sum) / ((dt * steps) * (replicas * 6.0));
}

double device_deff(double sum, double replicas, double steps, double dt) {
  return sum / ((replicas * 6.0) * (dt * steps));
}

double ensemble_mean(double sum, double n) { return sum / n; }

double standard_error(double sum, double squares, double n) {
  // Written as !(n >= 2) so that a NaN n returns NaN, as n of 0 or 1 do.
  if (!(n >= 2.0)) return std::numeric_limits<double>::quiet_NaN();
  // Rounding may leave the difference a little below zero for values that
  // are (nearly) all alike; a NaN passes through.
  const double spread = squares - (sum * sum) / n;
  const double variance = (spread < 0.0 ? 0.0 : spread) / (n - 1.0);
  // Example: values 1, 2, 3 give sum 6 and squares 14, so spread is 14 - 12 = 2, variance is 1,
  // and the error is 1/sqrt(3).
  return std::sqrt(variance) / std::sqrt(n);
}

double deff_standard_error(double sum, double squares, double replicas, double steps, double dt) {
  return standard_error(sum, squares, replicas) / ((6.0 * steps) * dt);
}

double volume_fraction(std::size_t n, double sigma, double box_l) {
  const double N = static_cast<double>(n);
  // pi / 6, the volume of a sphere of unit diameter.
  return (N * (((sigma * sigma) * sigma) * 0.5235987755982988)) / ((box_l * box_l) * box_l);
}

std::string unstable_walkers(std::uint64_t unstable, std::uint64_t walkers) {
  return std::to_string(unstable) + " of " + std::to_string(walkers) +
         " walkers were unstable (a force-driven step longer than the contact distance of the "
         "crowders acting, or a non-finite "
         "displacement): the time step is too large for this crowder core and the result is "
         "unreliable";
}

std::string censored_replicas(std::uint64_t censored, std::uint64_t replicas) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%",
                100.0 * static_cast<double>(censored) / static_cast<double>(replicas));
  return std::to_string(censored) + " of " + std::to_string(replicas) +
         " replicas did not escape within max_steps (" + share +
         "): their times are cut at max_steps * dt, so the arithmetic mean is a lower bound; "
         "use result.mfpt, which treats them as censored, or raise max_steps";
}

}  // namespace tovrik
