// Binding free energy of the spherical pocket: the configurational Boltzmann
// integral of the bound well, by the composite trapezoid rule.
#pragma once

#include <cstddef>

namespace tovrik {

// dG = -kt ln(Z / v0), Z = integral over [0, r_b] of 4 pi r^2 exp(-U(r) / kt),
// U(r) = -well_depth (1 - g(r / r_b)), g(s) = 3 s^2 - 2 s^3, on n equal
// intervals (two when n < 3).  Never fails; degenerate inputs give
// non-finite values.
double binding_free_energy(double r_b, double well_depth, double kt, double v0, std::size_t n);

}  // namespace tovrik
