#include "tovrik/potential.hpp"

#include <cmath>
#include <numbers>

#include "tovrik/stop.hpp"

namespace tovrik {

double binding_free_energy(double r_b, double well_depth, double kt, double v0, std::size_t n) {
  const std::size_t m = n >= 3 ? n : 2;
  const double h = r_b / static_cast<double>(m);
  double sum = 0.0;
  for (std::size_t i = 0;; ++i) {
    const double r = static_cast<double>(i) * h;  // never i * r_b / m
    const double s = r / r_b;
    const double poly = (3.0 * s) * s - ((s + s) * s) * s;
    const double q = std::exp((-(poly + -1.0) * well_depth) / kt);
    const double f = (((q * 4.0) * std::numbers::pi) * r) * r;
    const double w = (i == 0 || i == m) ? f * 0.5 : f;
    sum = sum + w;
    if (i == m) break;
    // A very fine quadrature can be stopped; the check changes no value.
    if ((i & 0xFFFF) == 0xFFFF && StopHook::poll()) throw Interrupted();
  }
  const double Z = h * sum;
  return std::log(Z / v0) * (-kt);
}

}  // namespace tovrik
