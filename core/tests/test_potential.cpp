/*
 * Checks binding_free_energy bit for bit against stored vectors, then its rule that resolutions
 * below two intervals act as two, its flat-basin limit and trends in well depth and standard
 * volume, the NaN or -inf it returns for degenerate inputs, and that a stop hook interrupts a very
 * fine quadrature.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "tovrik/potential.hpp"
#include "tovrik/stop.hpp"

namespace {
#include "vectors_kinetics.inc"
}

using namespace tovrik;

namespace {
// Turns the stored bit patterns back into doubles, so each input is exactly the value the vector
// was made from.
double f64(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
}  // namespace

TEST(BindingFreeEnergy, MatchesReferenceValues) {
  for (const auto& v : BINDING_VECTORS) {
    SCOPED_TRACE(v.n);
    EXPECT_EQ(bits(binding_free_energy(f64(v.r_b), f64(v.well_depth), f64(v.kt), f64(v.v0), v.n)),
              v.dg);
  }
}

TEST(BindingFreeEnergy, CoarseResolutionsUseTwoIntervals) {
  // Nodes 0, 0.5, 1 of a flat unit basin: Z = 4 pi (0.25 + 0.5) / 2 = 1.5 pi.
  const double expected = -std::log(1.5 * std::numbers::pi);
  // For n of 0, 1 and 2, the flat basin gives the two-interval value, and a deep, non-unit basin
  // matches n = 2 bit for bit; the check after the loop shows that 3 already differs, so 2 is the
  // floor.
  for (std::size_t n : {0, 1, 2}) {
    SCOPED_TRACE(n);
    EXPECT_NEAR(binding_free_energy(1.0, 0.0, 1.0, 1.0, n), expected, 1e-15);
    EXPECT_EQ(bits(binding_free_energy(1.3, 2.0, 0.9, 1.1, n)),
              bits(binding_free_energy(1.3, 2.0, 0.9, 1.1, 2)));
  }
  EXPECT_NE(bits(binding_free_energy(1.3, 2.0, 0.9, 1.1, 3)),
            bits(binding_free_energy(1.3, 2.0, 0.9, 1.1, 2)));
}

TEST(BindingFreeEnergy, Thermodynamics) {
  // Flat basin of unit radius: -ln(4 pi / 3).
  EXPECT_NEAR(binding_free_energy(1.0, 0.0, 1.0, 1.0, 4000), -std::log(4.0 * std::numbers::pi / 3.0),
              1e-7);
  const double deep = binding_free_energy(1.0, 5.0, 1.0, 1.0, 4000);
  EXPECT_LT(deep, -3.0);
  // Three intervals miss a depth-5 well by more than 0.01, so the resolution matters once the
  // Boltzmann factor varies sharply.
  EXPECT_GT(std::fabs(binding_free_energy(1.0, 5.0, 1.0, 1.0, 3) - deep), 0.01);

  double previous = std::numeric_limits<double>::infinity();
  // The result must fall strictly as the well deepens, negative depth included.
  for (double depth : {-2.0, 0.0, 0.5, 1.0, 3.0, 8.0}) {
    const double dg = binding_free_energy(0.8, depth, 0.6, 1.0, 500);
    EXPECT_LT(dg, previous) << depth;
    previous = dg;
  }
  const double kt = 0.6;
  // Doubling v0 raises the result by kt ln 2, about 0.416 at kt = 0.6.
  EXPECT_NEAR(binding_free_energy(0.8, 3.0, kt, 2.0, 500) - binding_free_energy(0.8, 3.0, kt, 1.0, 500),
              kt * std::log(2.0), 1e-13);
}

TEST(BindingFreeEnergy, DegenerateInputsGiveNonFiniteValues) {
  struct Case {
    const char* name;
    double r_b, well_depth, kt, v0;
    bool nan;  // else -inf
  };
  // Zero or negative radius, zero kt (flat or not) and a Boltzmann factor that overflows at the
  // centre give NaN; only a zero standard volume gives -inf.
  const Case cases[] = {
      {"zero radius", 0.0, 1.0, 1.0, 1.0, true},
      {"negative radius", -1.0, 1.0, 1.0, 1.0, true},
      {"zero kt", 1.0, 1.0, 0.0, 1.0, true},
      {"zero kt, flat", 1.0, 0.0, 0.0, 1.0, true},
      {"Boltzmann factor overflows at the centre", 1.0, 800.0, 1.0, 1.0, true},
      {"zero standard volume", 1.0, 1.0, 1.0, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double dg = binding_free_energy(c.r_b, c.well_depth, c.kt, c.v0, 100);
    if (c.nan) {
      EXPECT_TRUE(std::isnan(dg)) << dg;
    } else {
      EXPECT_EQ(dg, -std::numeric_limits<double>::infinity());
    }
  }
}

namespace {
// Answers every poll with a request to stop.
bool always_stop(void*) { return true; }
}  // namespace

TEST(BindingFreeEnergy, VeryFineQuadratureStopsOnRequest) {
  StopHook::Scope stop(&always_stop, nullptr);
  // With 2^40 intervals the quadrature has to poll the hook and throw Interrupted rather than run
  // to the end.
  EXPECT_THROW(binding_free_energy(1.0, 1.0, 1.0, 1.0, std::size_t{1} << 40), Interrupted);
}
