// Tabulated pockets: the lookup of a radius's piece, what the table refuses,
// the force of a profile sampled from the smoothstep barrier, and the lane
// kernel's walks in a profile against the walk one step after another.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "physics/pocket.hpp"
#include "reference_walks.hpp"
#include "simd/isa.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/rng.hpp"
#include "walks/escape_lanes.hpp"

using namespace tovrik;

namespace {

// Exact bit patterns let the tests tell +0.0 from -0.0 and catch any rounding difference between
// two computations.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The smoothstep barrier's derivative on the pieces between `knots`:
// W'(r) = 6 B s (1 - s) / r_b with s = r / r_b, as (a2 x + a1) x + a0 in
// x = r - r_j.
std::vector<double> smoothstep_slopes(double barrier, const std::vector<double>& knots) {
  const double r_b = knots.back();
  // The quadratic coefficient -6B/r_b^3 is half of W'', which is the same on every piece, so it is
  // pushed unchanged for each j.
  const double a2 = -6.0 * barrier / (r_b * r_b * r_b);
  std::vector<double> slopes;
  for (std::size_t j = 0; j + 1 < knots.size(); ++j) {
    const double r = knots[j];
    slopes.push_back(a2);
    // a1 = W''(r_j) = 6B/r_b^2 - 12 B r_j / r_b^3 and a0 = W'(r_j); since W' is quadratic, these
    // three terms reproduce it exactly up to rounding. Example: B = 1, r_b = 1, r_j = 0.5 gives a2
    // = -6, a1 = 0, a0 = 1.5.
    slopes.push_back(6.0 * barrier / (r_b * r_b) - 12.0 * barrier * r / (r_b * r_b * r_b));
    slopes.push_back(6.0 * barrier * (r / r_b) * (1.0 - r / r_b) / r_b);
  }
  return slopes;
}

std::vector<double> even_knots(double r_b, std::size_t pieces) {
  std::vector<double> k(pieces + 1);
  for (std::size_t j = 0; j <= pieces; ++j) k[j] = r_b * static_cast<double>(j) / pieces;
  // Setting the last knot directly keeps it exactly r_b, which smoothstep_slopes reads back as the
  // barrier radius, even if r_b * pieces / pieces rounds.
  k.back() = r_b;
  return k;
}

// Knots closer and farther apart than any grid cell: a pair a 2^-19th of
// r_b apart, then wider gaps.
std::vector<double> uneven_knots() {
  return {0.0, 0.1, 0.1 + std::ldexp(1.2, -19), 0.25, 0.3, 0.7, 0.71, 0.9, 1.2};
}

// The coefficients change from piece to piece, so the profile jumps at the knots and any wrong
// choice of piece changes the force. The first piece's constant term is 0, as the smoothstep's is
// at r = 0.
std::vector<double> wavy_slopes(const std::vector<double>& knots) {
  std::vector<double> slopes;
  for (std::size_t j = 0; j + 1 < knots.size(); ++j) {
    slopes.push_back(-3.0 + static_cast<double>(j));
    slopes.push_back(2.0 * std::sin(3.0 * knots[j]));
    slopes.push_back(j == 0 ? 0.0 : 4.0 * std::cos(knots[j]));
  }
  return slopes;
}

std::size_t piece_index(const PocketProfile& t, double r) {
  // profile_piece returns a reference into t.pieces, so its distance from data() is the piece's
  // index.
  return static_cast<std::size_t>(&physics::profile_piece<double>(t, r) - t.pieces.data());
}

}  // namespace

TEST(PocketProfile, EveryRadiusFindsThePieceThatHoldsIt) {
  for (const std::vector<double>& knots : {even_knots(1.0, 64), even_knots(2.5, 3), uneven_knots()}) {
    const PocketProfile t = pocket_profile(knots, wavy_slopes(knots));
    const std::size_t pieces = knots.size() - 1;
    ASSERT_EQ(t.pieces.size(), pieces);
    // The radii are the centre, r_b, and each inner knot together with its neighbours one ulp
    // below and above.
    std::vector<double> radii = {0.0, knots.back()};
    for (std::size_t j = 1; j < pieces; ++j)
      radii.insert(radii.end(), {knots[j], std::nextafter(knots[j], 0.0),
                                 std::nextafter(knots[j], 10.0)});
    RandomStream s = RandomStream::from_seed(3);
    for (int i = 0; i < 2000; ++i) radii.push_back(knots.back() * s.uniform01());
    for (const double r : radii) {
      const std::size_t j = piece_index(t, r);
      ASSERT_LT(j, pieces) << r;
      // A radius equal to an inner knot belongs to the piece that starts there. The last piece
      // also holds r_b itself, which is why it gets no upper check.
      EXPECT_LE(knots[j], r) << r;
      if (j + 1 < pieces) {
        EXPECT_LT(r, knots[j + 1]) << r;
      }
    }
    // A NaN radius must still resolve to a piece inside the table.
    EXPECT_LT(piece_index(t, std::numeric_limits<double>::quiet_NaN()), pieces);
  }
}

TEST(PocketProfile, RefusesWhatItCannotTabulate) {
  const std::vector<double> knots = {0.0, 0.5, 1.0};
  // Six slopes are three per piece for the two pieces these knots make.
  const std::vector<double> slopes(6, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> knots, slopes;
  };
  // Each case breaks a single rule. In "knots too close", four knots give three pieces and nine
  // slopes, so only the 2^-22 gap is at fault, while the 2^-19-of-r_b gap in uneven_knots is
  // accepted.
  const Case cases[] = {
      {"one knot", {0.0}, {}},
      {"slopes of another length", knots, std::vector<double>(5, 1.0)},
      {"not from the centre", {0.1, 0.5, 1.0}, slopes},
      {"not increasing", {0.0, 0.5, 0.5}, slopes},
      {"decreasing", {0.0, 0.6, 0.5}, slopes},
      {"infinite", {0.0, 0.5, inf}, slopes},
      {"NaN knot", {0.0, std::nan(""), 1.0}, slopes},
      {"NaN slope", knots, {1.0, 1.0, 1.0, std::nan(""), 1.0, 1.0}},
      {"knots too close", {0.0, 0.5, 0.5 + std::ldexp(1.0, -22), 1.0}, std::vector<double>(9, 1.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(pocket_profile(c.knots, c.slopes), std::invalid_argument);
  }
}

TEST(PocketProfile, SampledFromTheSmoothstepItPushesAsTheBarrier) {
  for (const double barrier : {3.0, -2.0, 7.5}) {
    const std::vector<double> knots = even_knots(0.8, 40);
    const PocketProfile t = pocket_profile(knots, smoothstep_slopes(barrier, knots));
    // This is the closed-form smoothstep pocket that the table must reproduce.
    const physics::Pocket<double> smooth = physics::pocket_terms(barrier, 0.8);
    RandomStream s = RandomStream::from_seed(9);
    for (int i = 0; i < 2000; ++i) {
      // The points lie in a cube of side 0.46 around the centre, so |p| is at most about 0.398,
      // well inside r_b = 0.8.
      const physics::Vec3<double> p{0.46 * (s.uniform01() - 0.5), 0.46 * (s.uniform01() - 0.5),
                                    0.46 * (s.uniform01() - 0.5)};
      const double r2 = physics::norm2(p);
      const physics::Vec3<double> a = physics::pocket_force(p, r2, t);
      const physics::Vec3<double> b = physics::pocket_force(p, r2, smooth);
      // The tolerance grows with |B| and with r, so it tightens near the centre, where the force
      // vanishes. For example, B = 3 at r = 0.3 allows 9e-12.
      const double scale = 1e-12 * std::abs(barrier) * std::sqrt(r2) * 10.0;
      EXPECT_NEAR(a.x, b.x, scale);
      EXPECT_NEAR(a.y, b.y, scale);
      EXPECT_NEAR(a.z, b.z, scale);
    }
    const physics::Vec3<double> centre = physics::pocket_force({0.0, 0.0, 0.0}, 0.0, t);
    // The OR of the three bit patterns is zero only when every component is exactly +0.0.
    EXPECT_EQ(bits(centre.x) | bits(centre.y) | bits(centre.z), 0u);
  }
}

TEST(EscapeLanes, WalksInAProfileAreEveryReplicasOwnWalkBitForBit) {
  const std::vector<double> even = even_knots(1.0, 64), uneven = uneven_knots();
  const PocketProfile smooth = pocket_profile(even, smoothstep_slopes(3.0, even));
  const PocketProfile wavy = pocket_profile(uneven, wavy_slopes(uneven));
  struct Case {
    const char* name;
    WalkParams walk;
  };
  const Case cases[] = {
      {"smoothstep profile", {0.0, 1.0, 1.0, 1e-3, 0.0, 0, 100000, &smooth}},
      {"smoothstep profile, pushed", {0.0, 1.0, 1.0, 1e-3, 6.0, 9, 100000, &smooth}},
      {"uneven profile", {0.0, 1.2, 1.0, 1e-3, 0.0, 0, 100000, &wavy}},
      {"uneven profile, pushed, capped", {0.0, 1.2, 1.0, 1e-3, 2.0, 5, 400, &wavy}},
  };
  for (const auto& c : cases) {
    for (const simd::Isa isa : simd::runnable_isas()) {
      // Every ISA this processor can run is tried, with replica counts of 1, 9 and 37.
      for (const std::uint64_t count : {1u, 9u, 37u}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << simd::isa_name(isa) << ", " << count);
        // The seed changes with the count, and replicas start at index 5 rather than 0.
        const std::uint64_t seed = 0xF00D + count, first = 5;
        std::vector<double> times(count, -1.0);
        // Sentinel values that neither output can legitimately hold, so any slot the kernel leaves
        // unwritten fails the checks below.
        std::vector<std::uint8_t> censored(count, 7);
        detail::escape_walks_with(isa, c.walk, seed, first, count, times.data(), censored.data(),
                                  nullptr);
        for (std::uint64_t k = 0; k < count; ++k) {
          // Each replica's own stream is seeded from stream_seed(seed, first + k), so a lane has
          // to reproduce exactly the walk the reference takes on its own.
          RandomStream s = RandomStream::from_seed(stream_seed(seed, first + k));
          const EscapeOutcome one = reference::escape_walk(c.walk, s);
          ASSERT_EQ(bits(times[k]), bits(one.time)) << "replica " << first + k;
          // The censored flag must be 0 exactly when the reference walk escaped, and 1 otherwise.
          ASSERT_EQ(censored[k], one.escaped ? 0 : 1) << "replica " << first + k;
        }
      }
    }
  }
}
