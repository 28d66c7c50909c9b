/*
 * Tests the crowded walk against stored reference bits, its pair force at the periodic image and
 * the cutoff, and its edge cases. The cell index and its neighbour lists are held bit for bit to
 * the plain loop over every crowder, and the side-by-side lane walks to the plain walk, on every
 * instruction set the processor runs. Further tests cover the CPU backend's memory budget,
 * tree-ordered sums, per-walker outputs and stop requests. The estimator's order of division and
 * the crowder lattice are also checked. Scenarios are built positionally as crowders, d0, dt,
 * steps, box, sigma, eps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "physics/host_rules.hpp"
#include "reference_walks.hpp"
#include "walks/crowded_lanes.hpp"
#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/diffusion.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/rng.hpp"
#include "tovrik/stop.hpp"
#include "tovrik/sum.hpp"

namespace {
#include "vectors_crowding.inc"
}

using namespace tovrik;

// Bit comparison tells -0.0 from +0.0 and catches any rounding difference that == would hide.
static std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
// The stored vectors hold doubles as bit patterns; this turns them back into values.
static double f64(std::uint64_t b) { return std::bit_cast<double>(b); }

// A lattice of lattice_n crowders per axis filling the vector's box, with the vector's remaining
// terms in Scenario's positional order.
static Scenario lattice_scenario(const CrowdedVector& v) {
  return Scenario{cubic_lattice(f64(v.box_l), v.lattice_n), f64(v.d0), f64(v.dt), v.steps,
                  f64(v.box_l), f64(v.sigma), f64(v.eps)};
}

// ---- reference values -------------------------------------------------------

TEST(CrowdedWalk, MatchesReferenceWalkers) {
  for (const auto& v : CROWDED_VECTORS) {
    SCOPED_TRACE(v.seed);
    const Scenario s = lattice_scenario(v);
    const CrowderIndex cells(s, 0);
    // Without active cells, cell_walk would take the plain loop, and the second check would only
    // repeat the first.
    ASSERT_TRUE(cells.active());
    for (std::size_t i = 0; i < v.walker_msd.size(); ++i) {
      EXPECT_EQ(bits(reference::plain_msd(s, v.seed, i)), v.walker_msd[i]) << "walker " << i;
      EXPECT_EQ(bits(reference::cell_walk(cells, v.seed, i).msd), v.walker_msd[i]) << "walker " << i;
    }
  }
}

TEST(CrowdedDiffusion, MatchesReferenceSingleWalkerEstimate) {
  // The byte cap comes from the environment. Clearing it lets the estimator run under its default
  // budget, whatever an earlier test left set.
  unsetenv("TOVRIK_MAX_BYTES");
  for (const auto& v : CROWDED_VECTORS) {
    const auto crowders = cubic_lattice(f64(v.box_l), v.lattice_n);
    // One replica, so the estimate rests on the first walker of the vector's seed alone.
    const double d = crowded_diffusion_deff(f64(v.d0), f64(v.dt), v.steps, 1, v.seed, crowders,
                                            f64(v.box_l), f64(v.sigma), f64(v.eps));
    EXPECT_EQ(bits(d), v.deff1);
  }
}

TEST(RoundHalfAway, AgreesWithTheLibraryBitForBit) {
  // Hand-picked cases: signed zeros, exact halves, the largest double below 0.5, 2^52 - 0.5 (where
  // the spacing is 1), values past 2^53, huge values, the infinities and the smallest subnormal.
  std::vector<double> qs = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                            -0.49999999999999994, 0.3, -0.3, 1e-300, -1e-300, 4503599627370495.5,
                            -4503599627370495.5, 0x1p52, -0x1p52, 0x1p53 + 2, 1e300, -1e300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min()};
  std::mt19937_64 gen(7);
  for (int i = 0; i < 100000; ++i) {
    const int e = static_cast<int>(gen() % 120) - 60;
    // The top 53 bits scaled by 2^-53 give a mantissa in [0, 1); the exponent then spreads values
    // from about 2^-60 to 2^59.
    const double m = std::ldexp(static_cast<double>(gen() >> 11), -53);
    qs.push_back((gen() & 1 ? -1.0 : 1.0) * std::ldexp(m, e));
    // One ulp towards zero from a half-integer, the value most likely to round the wrong way.
    qs.push_back(std::nextafter(std::round(qs.back()) + 0.5, 0.0));  // just below a half
    // qs[size - 2] is the random value pushed two lines up, so this adds an exact half-integer
    // just above or below its rounded value.
    qs.push_back(std::round(qs[qs.size() - 2]) + (gen() & 1 ? 0.5 : -0.5));
  }
  // std::round rounds halves away from zero; ASSERT stops at the first disagreement and prints the
  // input.
  for (double q : qs) ASSERT_EQ(bits(physics::round_half_away(q)), bits(std::round(q))) << q;
  // For NaN only the NaN-ness is checked, not the payload bits.
  EXPECT_TRUE(std::isnan(physics::round_half_away(std::nan(""))));
}

// ---- the pair force ---------------------------------------------------------

TEST(CrowdedForce, HalfABoxAwayUsesTheImageOnTheOtherSide) {
  // dx = -5 and dx / box = -0.5 rounds away from zero, so dx becomes +5.
  const Scenario s{{{5.0, 0.0, 0.0}}, 1.0, 1e-3, 1, 10.0, 6.0, 1.0};
  // plain_force_at adds into f, so f must start at zero.
  double f[3] = {0.0, 0.0, 0.0};
  reference::plain_force_at(s, 0.0, 0.0, 0.0, f);
  // Worked numbers: r2 = 25, sc = 1.44, s6 = 2.985984, so mag is about 14.2524 and f[0] about
  // 71.26. The expression's grouping is the one whose bits the force must reproduce. With sigma 6
  // the cutoff, about 6.73, lies beyond the separation of 5, so the image is in range.
  const double r2 = 25.0, sc = 36.0 / r2, s6 = (sc * sc) * sc;
  const double mag = ((((s6 + s6) * s6) - s6) * 24.0) / r2;
  EXPECT_EQ(bits(f[0]), bits(5.0 * mag));
  EXPECT_GT(f[0], 0.0);
  // 0.0 * mag is +0.0, so the y component must be a positive zero, not -0.0.
  EXPECT_EQ(bits(f[1]), bits(0.0 * mag));
}

TEST(CrowdedForce, NoForceOnTheCrowderItselfOrAtTheCutoff) {
  const double box = 10.0, sigma = 1.0;
  const double a = 1.122462048309373 * sigma;  // sqrt(rc2) exactly as computed
  // All three crowders sit at the walker or at whole-box images of it: a zero separation must give
  // zero force, not NaN.
  const Scenario on{{{0.0, 0.0, 0.0}, {box, 0.0, 0.0}, {0.0, -box, 2 * box}}, 1.0, 1e-3, 1, box,
                    sigma, 1.0};
  // f is not reset between the three scenarios. The first two add zero to x, so the sign checks on
  // the third see its force alone.
  double f[3] = {0.0, 0.0, 0.0};
  reference::plain_force_at(on, 0.0, 0.0, 0.0, f);
  EXPECT_EQ(f[0], 0.0);
  EXPECT_EQ(f[1], 0.0);
  EXPECT_EQ(f[2], 0.0);

  // A crowder exactly at the cutoff distance contributes nothing.
  const Scenario at{{{a, 0.0, 0.0}}, 1.0, 1e-3, 1, box, sigma, 1.0};
  reference::plain_force_at(at, 0.0, 0.0, 0.0, f);
  EXPECT_EQ(f[0], 0.0);

  // One ulp inside the cutoff the force is nonzero but tiny.
  const Scenario inside{{{std::nextafter(a, 0.0), 0.0, 0.0}}, 1.0, 1e-3, 1, box, sigma, 1.0};
  reference::plain_force_at(inside, 0.0, 0.0, 0.0, f);
  EXPECT_LT(f[0], 0.0);       // pushed away from the crowder at +x
  EXPECT_GT(f[0], -1e-10);    // and barely: the force vanishes at the cutoff
}

TEST(CrowdedForce, DegenerateBoxesGiveNaN) {
  // A box of 0 or infinity keeps the cells inactive. The plain walk then ends in NaN, and the NaN
  // is flagged unstable.
  for (double box : {0.0, std::numeric_limits<double>::infinity()}) {
    const Scenario s{{{1.0, 2.0, 3.0}}, 1.0, 1e-3, 5, box, 1.0, 1.0};
    const CrowderIndex cells(s, 0);
    EXPECT_FALSE(cells.active());
    const WalkOutcome w = reference::plain_walk(s, 1, 0);
    EXPECT_TRUE(std::isnan(w.msd));
    EXPECT_TRUE(w.unstable);
  }
}

// ---- the walk ---------------------------------------------------------------

TEST(CrowdedWalk, WithoutCrowdersIsTheFreeWalk) {
  // The bits equal those of the free walk for the same seed and index, so the crowded walk draws
  // its noise in the free walk's order. A d0 of 0 covers a zero noise amplitude.
  for (double d0 : {1.0, 0.25, 0.0}) {
    const Scenario s{{}, d0, 1e-3, 200, 10.0, 1.0, 1.0};
    for (std::size_t i = 0; i < 20; ++i) {
      const WalkOutcome w = reference::plain_walk(s, 42, i);
      EXPECT_EQ(bits(w.msd), bits(free_walk_msd(d0, 1e-3, 200, 42, i)));
      EXPECT_FALSE(w.unstable);
    }
  }
}

TEST(CrowdedWalk, ZeroSigmaIsTheFreeWalk) {
  // With sigma 0 a full lattice exerts no force, so the walk is the free walk bit for bit.
  const Scenario s{cubic_lattice(4.0, 4), 1.0, 1e-2, 300, 4.0, 0.0, 1.0};
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(bits(reference::plain_msd(s, 3, i)), bits(free_walk_msd(1.0, 1e-2, 300, 3, i)));
}

TEST(CrowdedWalk, ZeroStepsDrawNothingAndCheckNothing) {
  // The Gaussian is built only when there are steps, so a negative d0 with zero steps raises
  // nothing, and the squared displacement is +0.0.
  const Scenario s{cubic_lattice(4.0, 2), -1.0, 1e-3, 0, 4.0, 1.0, 1.0};
  EXPECT_EQ(bits(reference::plain_msd(s, 0, 0)), bits(0.0));
}

TEST(CrowdedWalk, BadNoiseFailsWithTheGaussianMessage) {
  // One step with d0 = -1 gives a negative variance, and its square root is NaN. rfind at position
  // 0 checks that the message begins with the Gaussian's prefix.
  const Scenario s{cubic_lattice(4.0, 2), -1.0, 1e-3, 1, 4.0, 1.0, 1.0};
  try {
    reference::plain_msd(s, 0, 0);
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(e.message().rfind("sigma is finite and non-negative: ", 0), 0u) << e.message();
  }
}

TEST(CrowdedWalk, FlagsStepsThatOvershootTheCore) {
  struct Case {
    const char* name;
    Scenario s;
    bool unstable;
  };
  const std::vector<Case> cases = {
      // The first step starts 0.3 sigma from a crowder: a drift of ~1e12.
      {"deep inside a crowder", {{{0.3, 0.0, 0.0}}, 1.0, 1e-3, 3, 10.0, 1.0, 1.0}, true},
      // Attractive core: the same overshoot towards the crowder.
      {"attractive core", {{{0.3, 0.0, 0.0}}, 1.0, 1e-3, 3, 10.0, 1.0, -1.0}, true},
      {"crowders out of reach", {{{5.0, 5.0, 5.0}}, 1.0, 1e-4, 50, 10.0, 1.0, 1.0}, false},
      {"gentle push near the cutoff", {{{1.1, 0.0, 0.0}}, 1.0, 1e-6, 1, 10.0, 1.0, 1.0}, false},
      {"no crowders", {{}, 1.0, 1e-3, 50, 10.0, 1.0, 1.0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Walker 0 of seed 9 in each case; only the instability flag is compared.
    EXPECT_EQ(reference::plain_walk(c.s, 9, 0).unstable, c.unstable);
  }
}

// ---- the cell list against the plain loop -----------------------------------

namespace {

// A local deterministic source of test inputs. uniform takes the top 53 bits of each 64-bit output
// as a fraction in [0, 1) and scales it to [lo, hi); below reduces an output modulo n.
struct Generator {
  std::mt19937_64 gen;
  explicit Generator(std::uint64_t seed) : gen(seed) {}
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(gen() >> 11) * 0x1p-53);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(gen() % n); }
};

// A scenario of a kind chosen by `kind`, with crowders inside and outside the
// box, on the origin and its images, and half a box away.
Scenario random_scenario(Generator& g, int kind) {
  // Box lengths from 0.1 to 100, so cells per axis and magnitudes vary widely.
  const double boxes[] = {1.0, 3.0, 10.0, 7.25, 0.1, 100.0};
  double box = boxes[g.below(6)];
  // Every seventh kind (kind % 7 == 3) gets a negative box. Distances in the tests below use its
  // absolute value.
  if (kind % 7 == 3) box = -box;
  double sigma = box * g.uniform(0.005, 0.2);
  if (kind % 11 == 5) sigma = 0.0;
  if (kind % 13 == 6) sigma = box * g.uniform(0.3, 1.5);  // large against the box
  // Applied after the other sigma choices, so a negative sigma can also be zero or large against
  // the box.
  if (kind % 9 == 4) sigma = -sigma;
  // A negative eps makes the core attractive.
  const double eps = kind % 5 == 2 ? -0.5 : g.uniform(0.1, 2.0);
  std::vector<Crowder> crowders;
  const std::size_t count = 20 + g.below(300);
  // With a spread of 3, coordinates run from -3 to 4 boxes, far outside the box itself.
  const double spread = kind % 4 == 1 ? 3.0 : 1.0;  // some far outside the box
  for (std::size_t i = 0; i < count; ++i)
    crowders.push_back({g.uniform(-spread, 1.0 + spread) * box,
                        g.uniform(-spread, 1.0 + spread) * box,
                        g.uniform(-spread, 1.0 + spread) * box});
  const double b = std::fabs(box);
  // Planted crowders: on the walkers' start at the origin, at images of it, and half a box away,
  // where minimum-image rounding meets its tie. A later plant can overwrite an earlier one if the
  // same index is drawn.
  crowders[g.below(count)] = {0.0, 0.0, 0.0};
  crowders[g.below(count)] = {b, 0.0, 0.0};
  crowders[g.below(count)] = {-b, 2 * b, b};
  crowders[g.below(count)] = {b / 2, 0.0, 0.0};
  crowders[g.below(count)] = {0.0, -b / 2, b / 2};
  // A mobility that lets walkers cross several cells, and time steps from
  // well resolved to explosive.
  const double d0 = g.uniform(0.5, 2.0);
  // dt scales with the box area, so the step's size relative to the box, from 10^-6 to 10^-2.5 of
  // b squared, does not depend on which box was drawn.
  const double dt = (b * b) * std::pow(10.0, g.uniform(-6.0, -2.5));
  // Between 150 and 399 steps.
  return Scenario{std::move(crowders), d0, dt, 150 + g.below(250), box, sigma, eps};
}

}  // namespace

TEST(CrowderIndex, WalksAreBitIdenticalToThePlainLoop) {
  Generator g(2024);
  int active = 0, total = 0, unstable = 0;
  for (int kind = 0; kind < 160; ++kind) {
    const Scenario s = random_scenario(g, kind);
    const CrowderIndex cells(s, 0);
    active += cells.active();
    for (std::size_t i = 0; i < 4; ++i) {
      // The scenario number doubles as the seed, and four walkers are walked per scenario.
      const WalkOutcome plain = reference::plain_walk(s, kind, i);
      const WalkOutcome fast = reference::cell_walk(cells, kind, i);
      ASSERT_EQ(bits(fast.msd), bits(plain.msd)) << "scenario " << kind << " walker " << i;
      ASSERT_EQ(fast.unstable, plain.unstable) << "scenario " << kind << " walker " << i;
      ++total;
      unstable += plain.unstable;
    }
  }
  // The comparison means something only if most scenarios used the cells,
  // and both stable and unstable walks occurred.
  EXPECT_GT(active, 100);
  // Both a stable and an unstable walk must occur, so the flag is compared in both states.
  EXPECT_GT(unstable, 0);
  EXPECT_LT(unstable, total);
}

namespace {

// A point at distance r from crowder c in a random direction, at a random
// periodic image up to `far` boxes away.
std::array<double, 3> near_crowder(Generator& g, const Crowder& c, double r, double box,
                                   double far) {
  double u[3] = {g.uniform(-1, 1), g.uniform(-1, 1), g.uniform(-1, 1)};
  const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  std::array<double, 3> p;
  // Each axis also moves by a whole number of boxes in [-far, far], which leaves the minimum image
  // unchanged but tests the cells far from the box.
  for (int a = 0; a < 3; ++a) p[a] = c[a] + u[a] / norm * r + box * std::round(g.uniform(-far, far));
  return p;
}

void expect_same_force(const double plain[3], const double fast[3], int kind,
                       const std::array<double, 3>& p) {
  // Each component must agree bit for bit; the message names the scenario and the point.
  for (int a = 0; a < 3; ++a)
    ASSERT_EQ(bits(fast[a]), bits(plain[a]))
        << "scenario " << kind << " at " << p[0] << ", " << p[1] << ", " << p[2];
}

}  // namespace

TEST(CrowderIndex, ForcesAreBitIdenticalAtTheCutoffAndAtCellBorders) {
  Generator g(99);
  std::size_t contributing = 0;
  for (int kind = 0; kind < 60; ++kind) {
    const Scenario s = random_scenario(g, kind);
    const CrowderIndex cells(s, 0);
    // Scenarios without cells are skipped: force_at would have nothing of its own to check.
    if (!cells.active()) continue;
    const double b = std::fabs(s.box_l);
    // The cutoff, 2^(1/6) times |sigma|, as the force computes it.
    const double rc = 1.122462048309373 * std::fabs(s.sigma);
    // The width of one cell.
    const double h = b / static_cast<double>(cells.cells_per_axis());
    for (int t = 0; t < 1500; ++t) {
      std::array<double, 3> p;
      if (t % 2 == 0) {
        // Just inside, on or just outside the cutoff sphere of a crowder, now
        // and then very far outside the box.
        const Crowder& c = s.crowders[g.below(s.crowders.size())];
        // Radii within about eight ulps either side of the cutoff. On every tenth such point (t %
        // 20 == 0) the image lies up to 1e5 boxes away.
        p = near_crowder(g, c, rc * (1.0 + std::ldexp(g.uniform(-8, 8), -52)), b,
                         t % 20 == 0 ? 1e5 : 4.0);
      } else {
        // On a cell border, or one ulp off it.
        for (int a = 0; a < 3; ++a) {
          // A multiple of the cell width from 0 to the full box inclusive, shifted by up to three
          // whole boxes.
          p[a] = h * static_cast<double>(g.below(cells.cells_per_axis() + 1)) +
                 b * std::round(g.uniform(-3, 3));
          // One ulp down, one ulp up, or no nudge, chosen evenly per axis.
          const std::size_t nudge = g.below(3);
          if (nudge == 1) p[a] = std::nextafter(p[a], -1e300);
          if (nudge == 2) p[a] = std::nextafter(p[a], 1e300);
        }
      }
      double plain[3] = {0.0, 0.0, 0.0}, fast[3] = {0.0, 0.0, 0.0};
      reference::plain_force_at(s, p[0], p[1], p[2], plain);
      // Where force_at answers false it gives no force, so only its answers are compared.
      if (!cells.force_at(p[0], p[1], p[2], fast)) continue;
      // Counts points where some crowder acts, so that agreement is not only agreement on zero.
      contributing += plain[0] != 0.0 || plain[1] != 0.0 || plain[2] != 0.0;
      expect_same_force(plain, fast, kind, p);
    }
  }
  EXPECT_GT(contributing, 1000u);
}

TEST(CrowderIndex, NeighbourListsFollowAMovingWalkerExactly) {
  Generator g(31);
  std::size_t contributing = 0, asked = 0;
  for (int kind = 0; kind < 60; ++kind) {
    const Scenario s = random_scenario(g, kind);
    const CrowderIndex cells(s, 0);
    if (!cells.active()) continue;
    const double b = std::fabs(s.box_l);
    const double rc = 1.122462048309373 * std::fabs(s.sigma);
    reference::Neighbours near(cells);
    // The walker starts exactly at the cutoff of the first crowder, two boxes out at most.
    std::array<double, 3> p = near_crowder(g, s.crowders[0], rc, b, 2.0);
    for (int t = 0; t < 2000; ++t) {
      // A jump every 200 steps forces the list to be collected anew. Every 400 steps the jump
      // lands 1e4 boxes away.
      if (t % 200 == 0) {
        // Jump next to another crowder, at another image.
        p = near_crowder(g, s.crowders[g.below(s.crowders.size())], rc * g.uniform(0.8, 1.2), b,
                         t % 400 == 0 ? 1e4 : 3.0);
      } else {
        // Steps from far below to beyond the skin of a list.
        const double len = (rc + 1e-3 * b) * std::pow(10.0, g.uniform(-4.0, 0.2));
        for (int a = 0; a < 3; ++a) p[a] += g.uniform(-len, len);
      }
      double plain[3] = {0.0, 0.0, 0.0}, fast[3] = {0.0, 0.0, 0.0};
      reference::plain_force_at(s, p[0], p[1], p[2], plain);
      // false means the walker is beyond the reach of the cells, and no force is given to compare.
      if (!near.force_at(p[0], p[1], p[2], fast)) continue;
      ++asked;
      contributing += plain[0] != 0.0 || plain[1] != 0.0 || plain[2] != 0.0;
      expect_same_force(plain, fast, kind, p);
    }
  }
  EXPECT_GT(asked, 50000u);
  EXPECT_GT(contributing, 5000u);
}

TEST(CrowderIndex, StaysOutOfTheWayWhereItCouldNotBeExact) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Scenario s;
  };
  const auto lattice = cubic_lattice(10.0, 6);
  // Adds one crowder to the 216 of the 6 x 6 x 6 lattice.
  auto with = [&](Crowder extra) {
    auto c = lattice;
    c.push_back(extra);
    return c;
  };
  const std::vector<Case> cases = {
      {"box 0", {lattice, 1.0, 1e-3, 10, 0.0, 0.5, 1.0}},
      {"box infinite", {lattice, 1.0, 1e-3, 10, inf, 0.5, 1.0}},
      {"box NaN", {lattice, 1.0, 1e-3, 10, std::nan(""), 0.5, 1.0}},
      {"infinite crowder", {with({inf, 0.0, 0.0}), 1.0, 1e-3, 10, 10.0, 0.5, 1.0}},
      {"NaN crowder", {with({0.0, std::nan(""), 0.0}), 1.0, 1e-3, 10, 10.0, 0.5, 1.0}},
      {"NaN sigma", {lattice, 1.0, 1e-3, 10, 10.0, std::nan(""), 1.0}},
      {"cutoff comparable with the box", {lattice, 1.0, 1e-3, 10, 10.0, 3.0, 1.0}},
      {"a crowder far beyond the box", {with({1e14, 0.0, 0.0}), 1.0, 1e-3, 10, 10.0, 0.5, 1.0}},
      {"few crowders", {cubic_lattice(10.0, 2), 1.0, 1e-3, 10, 10.0, 0.5, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built with the default threshold. The eight crowders of the 2 x 2 x 2 lattice leave it
    // inactive, while the bare 216 activate it, as the last check shows.
    const CrowderIndex cells(c.s);
    EXPECT_FALSE(cells.active());
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(bits(reference::cell_walk(cells, 5, i).msd), bits(reference::plain_msd(c.s, 5, i)));
  }
  // The lattice alone activates the cells, so each case above is inactive because of its own
  // change.
  EXPECT_TRUE(CrowderIndex(Scenario{lattice, 1.0, 1e-3, 10, 10.0, 0.5, 1.0}).active());
}

TEST(CrowderIndex, AWalkerFarOutsideTheBoxFallsBackToThePlainLoop) {
  const Scenario s{cubic_lattice(10.0, 4), 1.0, 1e-3, 1, 10.0, 0.5, 1.0};
  const CrowderIndex cells(s, 0);
  ASSERT_TRUE(cells.active());
  double f[3] = {0.0, 0.0, 0.0};
  // A point a box or so outside still gets an answer. Points 1e12 away, or with a NaN or infinite
  // coordinate, get false.
  EXPECT_TRUE(cells.force_at(3.0, -7.0, 12.0, f));
  EXPECT_FALSE(cells.force_at(1e12, 0.0, 0.0, f));
  EXPECT_FALSE(cells.force_at(0.0, std::nan(""), 0.0, f));
  EXPECT_FALSE(cells.force_at(0.0, 0.0, -std::numeric_limits<double>::infinity(), f));
}

TEST(CrowderIndex, ManyOverlappingCrowdersFallBackToThePlainLoop) {
  // Far more crowders act on the walker than the cells collect per step.
  std::vector<Crowder> crowders;
  Generator g(5);
  // Four hundred crowders in a unit cube around the origin, all within the cutoff of about 1.68 of
  // a walker there.
  for (int i = 0; i < 400; ++i)
    crowders.push_back({g.uniform(-0.5, 0.5), g.uniform(-0.5, 0.5), g.uniform(-0.5, 0.5)});
  // A dt of 1e-7 keeps the walker inside the heap for all 20 steps.
  const Scenario s{crowders, 1.0, 1e-7, 20, 20.0, 1.5, 1.0};
  const CrowderIndex cells(s);
  ASSERT_TRUE(cells.active());
  double f[3] = {0.0, 0.0, 0.0};
  // Too many crowders act for the cells to collect, so force_at declines rather than give a
  // partial force.
  EXPECT_FALSE(cells.force_at(0.05, 0.0, 0.0, f));
  for (std::size_t i = 0; i < 3; ++i) {
    const WalkOutcome a = reference::cell_walk(cells, 1, i), b = reference::plain_walk(s, 1, i);
    EXPECT_EQ(bits(a.msd), bits(b.msd));
    EXPECT_EQ(a.unstable, b.unstable);
  }
}

// ---- walkers stepped side by side ---------------------------------------------

namespace {

using simd::isa_name;
using simd::runnable_isas;

// Walkers first .. first+count-1 in lanes, each held to the plain walk: its
// squared displacement, its flag and its recorded series, bit for bit.
void expect_lanes_match_plain(const Scenario& s, std::uint64_t seed, std::uint64_t first,
                              std::size_t count, std::span<const std::uint64_t> times = {}) {
  const std::size_t T = times.size();
  std::vector<WalkOutcome> plain(count);
  // The expected rows start at -2 and the lane rows at -1, so any slot that neither side writes
  // still fails.
  std::vector<double> plain_rows(count * T, -2.0);
  for (std::size_t k = 0; k < count; ++k)
    plain[k] = reference::plain_walk(s, seed, first + k, nullptr, times, plain_rows.data() + k * T);
  const CrowderIndex cells(s, 0);
  for (const simd::Isa isa : runnable_isas()) {
    SCOPED_TRACE(isa_name(isa));
    // Outcomes start as -1 and unstable, so a lane that writes nothing fails.
    std::vector<WalkOutcome> out(count, WalkOutcome{-1.0, true});
    std::vector<double> rows(count * T, -1.0);
    // No job to stop, and no series buffer when no times are asked for.
    detail::crowded_walks_with(isa, cells, seed, first, count, out.data(), nullptr, times,
                               T > 0 ? rows.data() : nullptr);
    for (std::size_t k = 0; k < count; ++k) {
      ASSERT_EQ(bits(out[k].msd), bits(plain[k].msd)) << "walker " << first + k;
      ASSERT_EQ(out[k].unstable, plain[k].unstable) << "walker " << first + k;
      for (std::size_t t = 0; t < T; ++t)
        ASSERT_EQ(bits(rows[k * T + t]), bits(plain_rows[k * T + t]))
            << "walker " << first + k << " at " << times[t];
    }
  }
}

}  // namespace

TEST(CrowdedLanes, MatchReferenceWalkers) {
  for (const auto& v : CROWDED_VECTORS) {
    const Scenario s = lattice_scenario(v);
    const CrowderIndex cells(s, 0);
    ASSERT_TRUE(cells.active());
    for (const simd::Isa isa : runnable_isas()) {
      SCOPED_TRACE(testing::Message() << v.seed << ", " << isa_name(isa));
      std::vector<WalkOutcome> out(v.walker_msd.size());
      // All walkers of the vector in one call, starting at walker 0, recording nothing.
      detail::crowded_walks_with(isa, cells, v.seed, 0, out.size(), out.data(), nullptr, {},
                                 nullptr);
      for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(bits(out[i].msd), v.walker_msd[i]) << "walker " << i;
    }
  }
}

TEST(CrowdedLanes, AreBitIdenticalToThePlainLoop) {
  // Random scenarios (cells and plain loop, stable and exploding walks), in
  // groups of lanes that are full, partial, or both.
  Generator g(2025);
  // Group sizes that fill the lanes, leave some empty, or both.
  const std::size_t counts[] = {1, 3, 8, 13};
  for (int kind = 0; kind < 120; ++kind) {
    SCOPED_TRACE(testing::Message() << "scenario " << kind);
    Scenario s = random_scenario(g, kind);
    // Steps reset to between 100 and 249.
    s.steps = 100 + g.below(150);
    // The first walker is drawn below 1000, so walkers at nonzero offsets are checked too.
    expect_lanes_match_plain(s, kind, g.below(1000), counts[kind % 4]);
  }
}

TEST(CrowdedLanes, EdgeScenariosMatchThePlainLoop) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto lattice = cubic_lattice(10.0, 6);
  auto with = [&](Crowder extra) {
    auto c = lattice;
    c.push_back(extra);
    return c;
  };
  // Many crowders around the origin: more than a neighbour list holds.
  std::vector<Crowder> heap;
  Generator g(5);
  for (int i = 0; i < 400; ++i)
    heap.push_back({g.uniform(-0.5, 0.5), g.uniform(-0.5, 0.5), g.uniform(-0.5, 0.5)});
  struct Case {
    const char* name;
    Scenario s;
  };
  const std::vector<Case> cases = {
      {"box 0", {lattice, 1.0, 1e-3, 40, 0.0, 0.5, 1.0}},
      {"box infinite", {lattice, 1.0, 1e-3, 40, inf, 0.5, 1.0}},
      {"box NaN", {lattice, 1.0, 1e-3, 40, std::nan(""), 0.5, 1.0}},
      {"negative box", {lattice, 1.0, 1e-3, 200, -10.0, 1.2, 1.0}},
      {"infinite crowder", {with({inf, 0.0, 0.0}), 1.0, 1e-3, 40, 10.0, 0.5, 1.0}},
      {"NaN crowder", {with({0.0, std::nan(""), 0.0}), 1.0, 1e-3, 40, 10.0, 0.5, 1.0}},
      {"NaN sigma", {lattice, 1.0, 1e-3, 40, 10.0, std::nan(""), 1.0}},
      {"zero sigma", {lattice, 1.0, 1e-3, 100, 10.0, 0.0, 1.0}},
      {"NaN eps", {lattice, 1.0, 1e-3, 100, 10.0, 1.2, std::nan("")}},
      {"attractive core", {lattice, 1.0, 1e-3, 200, 10.0, 1.2, -1.0}},
      {"crowder on the origin", {with({0.0, 0.0, 0.0}), 1.0, 1e-3, 100, 10.0, 1.0, 1.0}},
      {"crowder at an image of the origin", {with({10.0, -10.0, 0.0}), 1.0, 1e-3, 100, 10.0, 1.0, 1.0}},
      {"crowder deep inside the start", {with({0.1, 0.0, 0.0}), 1.0, 1e-3, 50, 10.0, 1.0, 1.0}},
      {"cutoff comparable with the box", {lattice, 1.0, 1e-3, 40, 10.0, 3.0, 1.0}},
      {"a crowder far beyond the box", {with({1e14, 0.0, 0.0}), 1.0, 1e-3, 40, 10.0, 0.5, 1.0}},
      {"few crowders", {cubic_lattice(10.0, 2), 1.0, 1e-2, 100, 10.0, 3.0, 1.0}},
      {"no crowders", {{}, 1.0, 1e-3, 100, 10.0, 0.5, 1.0}},
      {"more neighbours than a list holds", {heap, 1.0, 1e-7, 30, 20.0, 1.5, 1.0}},
      {"walkers flung beyond the cells", {with({0.02, 0.0, 0.0}), 1.0, 1e-3, 60, 10.0, 1.0, 1.0}},
      {"exploding time step", {lattice, 1.0, 0.5, 60, 10.0, 1.5, 1.0}},
      {"zero steps", {lattice, 1.0, 1e-3, 0, 10.0, 0.5, 1.0}},
      {"zero steps, bad noise", {lattice, -1.0, 1e-3, 0, 10.0, 0.5, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Walkers 3 to 13 of seed 17 in every case.
    expect_lanes_match_plain(c.s, 17, 3, 11);
  }
}

TEST(CrowdedLanes, RecordSeriesAsThePlainWalkDoes) {
  // Through the cells and the plain loop (a box of 0 has no cells): a few
  // times, repeated ones and block ends among them, and every step.
  std::vector<std::uint64_t> every(150);
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k + 1;
  // Time 0 asks for the start, 10 appears twice, and 64, 65 and 128 sit on either side of the
  // 64-step blocks of the reference walk. The second list records every step.
  const std::vector<std::vector<std::uint64_t>> timings = {{0, 1, 10, 10, 64, 65, 128, 150}, every};
  // A box of 0 leaves the cells inactive, so the lanes take their plain-loop path.
  for (const double box : {5.0, 0.0}) {
    const Scenario s{cubic_lattice(5.0, 4), 1.0, 1e-3, 150, box, 0.6, 1.0};
    for (const auto& times : timings) {
      SCOPED_TRACE(testing::Message() << "box " << box << ", " << times.size() << " times");
      expect_lanes_match_plain(s, 11, 5, 9, times);
    }
  }
  const Scenario none{cubic_lattice(5.0, 4), 1.0, 1e-3, 0, 5.0, 0.6, 1.0};
  const std::vector<std::uint64_t> start = {0, 0};
  // With no steps, time 0 twice records the start twice.
  expect_lanes_match_plain(none, 11, 5, 3, start);
}

TEST(CrowdedLanes, BadNoiseFailsAndAStoppedJobStops) {
  const Scenario bad{cubic_lattice(10.0, 6), -1.0, 1e-3, 10, 10.0, 0.5, 1.0};
  const CrowderIndex cells(bad);
  std::vector<WalkOutcome> out(8);
  try {
    // The public lane entry reports the same Gaussian failure as the single walk.
    cells.walk_lanes(0, 0, 8, out.data());
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(e.message().rfind("sigma is finite and non-negative: ", 0), 0u) << e.message();
  }
  // About 2^40 steps: only a stop request can end these walks in the test's time.
  const Scenario endless{cubic_lattice(10.0, 10), 1.0, 1e-4, std::size_t{1} << 40, 10.0, 0.5, 1.0};
  const CrowderIndex big(endless);
  Job stopped;
  stopped.stop();
  // Every instruction set must honour a job stopped before the walks begin.
  for (const simd::Isa isa : runnable_isas())
    EXPECT_THROW(detail::crowded_walks_with(isa, big, 1, 0, 8, out.data(), &stopped, {}, nullptr),
                 Interrupted);
}

// ---- the CPU backend --------------------------------------------------------

TEST(CpuBackend, RefusesABudgetBelowOneWalkerBeforeAnyWork) {
  const Scenario s{cubic_lattice(5.0, 2), 1.0, 1e-3, 10, 5.0, 1.0, 1.0};
  CpuBackend cpu;
  for (std::size_t replicas : {0u, 1u, 100u}) {
    for (std::size_t cap : {0u, 10u, 63u}) {
      // Asks for at least one 64-byte walker, so each cap below 64 is refused, even for zero
      // replicas. The refusal reports what was asked, the request and the cap.
      const auto r = cpu.msd_sum(s, replicas, 0, MemoryBudget{"host ensemble", cap});
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(r.error().is_budget());
      EXPECT_STREQ(r.error().as_budget().what, "host ensemble");
      EXPECT_EQ(r.error().as_budget().requested_bytes, 64u);
      EXPECT_EQ(r.error().as_budget().cap_bytes, cap);
    }
  }
  // A cap of exactly one walker admits zero replicas, and their sum is +0.0.
  const auto zero = cpu.msd_sum(s, 0, 0, MemoryBudget{"host ensemble", 64});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(bits(zero.value()), bits(0.0));
}

TEST(CpuBackend, SumsAlongTheFixedTreeWhateverTheBudget) {
  const Scenario s{cubic_lattice(5.0, 4), 1.0, 1e-3, 100, 5.0, 0.6, 1.0};
  const std::size_t replicas = 37;
  std::vector<double> w;
  // Expected value: the fixed-tree sum of the plain walks, independent of batching.
  for (std::size_t i = 0; i < replicas; ++i) w.push_back(reference::plain_msd(s, 11, i));
  const double tree = tree_sum(w.data(), w.size());
  CpuBackend cpu;
  // One walker per batch, a few per batch, all in one batch: the batches
  // only decide which walkers run together.
  for (std::size_t cap : {64u, 127u, 3 * 64 + 5u, 1u << 20})
    EXPECT_EQ(bits(cpu.msd_sum(s, replicas, 11, MemoryBudget{"x", cap}).value()), bits(tree)) << cap;
  // And so do the threads.
  for (std::size_t n : {1u, 2u}) {
    // ThreadLimit caps the worker threads for its scope.
    ThreadLimit limit(n);
    EXPECT_EQ(bits(cpu.msd_sum(s, replicas, 11, MemoryBudget{"x", 200}).value()), bits(tree)) << n;
  }
}

TEST(CpuBackend, RecordsPerWalkerValuesAndSeriesOfAnyRange) {
  const Scenario s{cubic_lattice(5.0, 4), 1.0, 1e-3, 100, 5.0, 0.6, 1.0};
  const std::vector<std::uint64_t> times = {1, 10, 64, 65, 100};
  const std::uint64_t first = 5, count = 9;
  std::vector<double> values(count), series(count * times.size());
  // Flags start at 7, so any walker whose flag is not written fails.
  std::vector<std::uint8_t> flags(count, 7);
  // The sums are offset to the run's first walker, 5.
  EnsembleSums sums(times.size(), first);
  const ReplicaOutputs out{first, values.data(), flags.data(), series.data()};
  // A cap of 3 * 64 runs the nine walkers in batches of three.
  ASSERT_TRUE(CpuBackend().run(s, 11, first, count, times, MemoryBudget{"x", 3 * 64}, out, sums).ok());
  for (std::uint64_t i = 0; i < count; ++i) {
    std::vector<double> rec(times.size());
    const WalkOutcome w = reference::plain_walk(s, 11, first + i, nullptr, times, rec.data());
    EXPECT_EQ(bits(values[i]), bits(w.msd)) << i;
    EXPECT_EQ(flags[i], w.unstable ? 1 : 0);
    // The last time, 100, is the last step, so its record is the final squared displacement.
    EXPECT_EQ(bits(rec.back()), bits(w.msd));  // the last time is the last step
    for (std::size_t k = 0; k < times.size(); ++k)
      EXPECT_EQ(bits(series[i * times.size() + k]), bits(rec[k])) << i << " at " << times[k];
  }
  // tree_sum given the first index builds the tree the backend uses for walkers 5 to 13.
  EXPECT_EQ(bits(sums.values.total()), bits(tree_sum(values.data(), count, first)));
  // Recording changes no walker.
  EXPECT_EQ(bits(values[3]), bits(reference::plain_msd(s, 11, first + 3)));
}

TEST(CpuBackend, CountsUnstableWalkersWithoutChangingTheSum) {
  // Walkers start 0.45 box from a crowder: some wander into cores.
  const Scenario s{cubic_lattice(5.0, 5), 1.0, 1e-3, 400, 5.0, 0.5, 1.0};
  const std::size_t replicas = 40;
  std::size_t expected = 0;
  for (std::size_t i = 0; i < replicas; ++i) expected += reference::plain_walk(s, 7, i).unstable;
  CpuBackend cpu;
  const MemoryBudget budget{"host ensemble", DEFAULT_HOST_BUDGET};
  // The tally's unstable count must equal the count from the reference walks, and its sum must
  // equal msd_sum's.
  const auto tally = cpu.msd_tally(s, replicas, 7, budget);
  ASSERT_TRUE(tally.ok());
  EXPECT_EQ(tally.value().unstable, expected);
  EXPECT_EQ(bits(tally.value().sum), bits(cpu.msd_sum(s, replicas, 7, budget).value()));
}

TEST(CpuBackend, WithoutCrowdersSumsTheFreeWalks) {
  const Scenario s{{}, 1.0, 1e-3, 50, 5.0, 1.0, 1.0};
  std::vector<double> free;
  // With no crowders each walker is the free walk of seed 2.
  for (std::size_t i = 0; i < 6; ++i) free.push_back(free_walk_msd(1.0, 1e-3, 50, 2, i));
  EXPECT_EQ(bits(CpuBackend().msd_sum(s, 6, 2, MemoryBudget{"x", 64}).value()),
            bits(tree_sum(free.data(), free.size())));
}

// ---- stopping long walks ------------------------------------------------------

namespace {
// A stop hook that asks to stop every time it is polled.
bool always_stop(void*) { return true; }
}  // namespace

TEST(CrowdedWalk, LongWalksStopWhenTheirEnsembleStops) {
  // Walks that would take days: each must stop within a block of steps.
  const Scenario s{cubic_lattice(10.0, 10), 1.0, 1e-4, std::size_t{1} << 40, 10.0, 0.5, 1.0};
  const CrowderIndex cells(s);
  ASSERT_TRUE(cells.active());
  Job stopped;
  stopped.stop();
  // A job already stopped makes the cell walk and the plain walk throw Interrupted.
  EXPECT_THROW(reference::cell_walk(cells, 1, 0, &stopped), Interrupted);
  EXPECT_THROW(reference::plain_walk(s, 1, 0, &stopped), Interrupted);
  // The calling thread watches while the walkers run: a stop request it
  // hears reaches every walker, whichever thread runs it.
  {
    // The hook is installed only for this block. Both one large batch (1 MiB) and one walker per
    // batch (64 bytes) must stop.
    StopHook::Scope hook(&always_stop, nullptr);
    EXPECT_THROW(CpuBackend().msd_tally(s, 16, 1, MemoryBudget{"host ensemble", 1 << 20}),
                 Interrupted);
    EXPECT_THROW(CpuBackend().msd_tally(s, 16, 1, MemoryBudget{"host ensemble", 64}), Interrupted);
  }
  // Without a request a short walk is unaffected by the checks.
  Job running;
  const Scenario short_walk{cubic_lattice(10.0, 10), 1.0, 1e-4, 300, 10.0, 0.5, 1.0};
  // A running job's checks leave a 300-step walk bit for bit the plain walk.
  EXPECT_EQ(bits(reference::cell_walk(CrowderIndex(short_walk), 2, 3, &running).msd), bits(reference::plain_msd(short_walk, 2, 3)));
}

// ---- the estimator and the lattice ------------------------------------------

TEST(CrowdedDiffusion, BudgetRefusalIsAnInternalFailureWithTheDebugForm) {
  // A 10-byte cap is below one walker's 64 bytes. The estimator reports the refusal as an internal
  // failure carrying the budget error's debug form.
  setenv("TOVRIK_MAX_BYTES", "10", 1);
  try {
    crowded_diffusion_deff(1.0, 1e-3, 10, 0, 0, cubic_lattice(5.0, 2), 5.0, 1.0, 1.0);
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(e.message(),
              "a streamed ensemble fits the default 256 MiB budget: "
              "MemoryBudgetExceeded { what: \"host ensemble\", requested_bytes: 64, cap_bytes: 10 }");
  }
  // Cleared so the later tests run under the default budget.
  unsetenv("TOVRIK_MAX_BYTES");
}

TEST(CrowdedDiffusion, DividesInTheDefinedOrder) {
  unsetenv("TOVRIK_MAX_BYTES");
  const auto crowders = cubic_lattice(5.0, 3);
  const double dt = 0.0013, d0 = 0.7;
  const std::size_t steps = 77, replicas = 3;
  const Scenario s{crowders, d0, dt, steps, 5.0, 0.4, 1.0};
  const double S = CpuBackend().msd_sum(s, replicas, 4, MemoryBudget{"x", 1 << 20}).value();
  const double D = crowded_diffusion_deff(d0, dt, steps, replicas, 4, crowders, 5.0, 0.4, 1.0);
  // For these values, dt * 77 = 0.1001 and 3 * 6 = 18, and the sum is divided by their product in
  // that grouping.
  EXPECT_EQ(bits(D), bits(S / ((dt * 77.0) * (3.0 * 6.0))));
  // Zero replicas or zero steps divide a zero sum by zero and give NaN.
  EXPECT_TRUE(std::isnan(crowded_diffusion_deff(d0, dt, steps, 0, 4, crowders, 5.0, 0.4, 1.0)));
  EXPECT_TRUE(std::isnan(crowded_diffusion_deff(d0, dt, 0, 3, 4, crowders, 5.0, 0.4, 1.0)));
}

TEST(CubicLattice, PlacesCellCentresWithZFastest) {
  const auto p = cubic_lattice(10.0, 2);
  // Index (i * n + j) * n + k, so z varies fastest. Each coordinate is (i + 0.5) * (10 / 2), which
  // gives 2.5 or 7.5.
  const std::vector<Crowder> expected = {{2.5, 2.5, 2.5}, {2.5, 2.5, 7.5}, {2.5, 7.5, 2.5},
                                         {2.5, 7.5, 7.5}, {7.5, 2.5, 2.5}, {7.5, 2.5, 7.5},
                                         {7.5, 7.5, 2.5}, {7.5, 7.5, 7.5}};
  EXPECT_EQ(p, expected);
  // n = 0 gives no crowders.
  EXPECT_TRUE(cubic_lattice(3.0, 0).empty());
  EXPECT_EQ(cubic_lattice(1.0, 1), (std::vector<Crowder>{{0.5, 0.5, 0.5}}));
  // Each coordinate is (i + 0.5) * (box / n), with the spacing computed once.
  const auto q = cubic_lattice(1.0, 7);
  const double a = 1.0 / 7.0;
  // Index (3 * 7 + 5) * 7 + 6 = 188 is i = 3, j = 5, k = 6, whose coordinates are 3.5, 5.5 and 6.5
  // times the spacing.
  EXPECT_EQ(bits(q[(3 * 7 + 5) * 7 + 6][0]), bits(3.5 * a));
  EXPECT_EQ(bits(q[(3 * 7 + 5) * 7 + 6][1]), bits(5.5 * a));
  EXPECT_EQ(bits(q[(3 * 7 + 5) * 7 + 6][2]), bits(6.5 * a));
}

TEST(CubicLattice, RefusesSizesThatCannotBeHeld) {
  struct Case {
    std::size_t n;
    const char* says;
  };
  // 2^22 cubed is 2^66 crowders. 2^21 cubed is 2^63, which fits, but 24 bytes each does not. 10^15
  // crowders fit in a size_t, but their 2.4e16 bytes exceed the memory available.
  const std::vector<Case> cases = {
      {std::size_t{1} << 22, "more than can be represented"},  // n^3 overflows
      {std::size_t{1} << 21, "more than can be represented"},  // n^3 * 24 bytes overflows
      {std::numeric_limits<std::size_t>::max(), "more than can be represented"},
      {100000, "bytes of memory available"},
  };
  for (const auto& c : cases) {
    try {
      cubic_lattice(1.0, c.n);
      ADD_FAILURE() << "no failure for n = " << c.n;
    } catch (const InternalFailure& e) {
      // Each message names the function and the n it refused.
      EXPECT_NE(e.message().find("cubic_lattice: n = " + std::to_string(c.n)), std::string::npos);
      EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    }
  }
}
