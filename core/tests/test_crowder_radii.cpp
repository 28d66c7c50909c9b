// Crowders of their own contact distances, and walkers that start at random
// points of the free space: the lanes and the cells held to the plain walk,
// the equal-radii walk to the sigma walk, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "draws.hpp"
#include "lanes_check.hpp"
#include "reference_walks.hpp"
#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/sum.hpp"

using namespace tovrik;
using tovrik::testing_lanes::expect_lanes_match;

namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Crowders scattered over (and beyond) a box of 10, each with a contact
// distance of its own (now and then none for some); time steps from
// resolved to explosive; half the walkers from random starts.
Scenario mixed_scenario(Generator& g, int kind) {
  const double box = 10.0;
  const std::size_t count = kind % 5 == 0 ? 10 : 40 + g.below(300);
  Scenario s{{}, g.uniform(0.5, 2.0), std::pow(10.0, g.uniform(-5.0, -2.5)), 80 + g.below(120),
             box, 0.0, g.uniform(0.2, 3.0)};
  for (std::size_t i = 0; i < count; ++i) {
    s.crowders.push_back({g.uniform(-5.0, 15.0), g.uniform(-5.0, 15.0), g.uniform(-5.0, 15.0)});
    s.contact.push_back(kind % 7 == 3 && i % 3 == 0 ? 0.0 : g.uniform(0.05, 1.2));
  }
  if (kind % 2 == 1) s.start = Start::Random;
  return s;
}

}  // namespace

TEST(CrowderRadii, EqualRadiiAreTheSigmaWalkBitForBit) {
  Generator g(31);
  const std::uint64_t times[] = {1, 17, 60};
  int unstable = 0;
  for (int kind = 0; kind < 24; ++kind) {
    SCOPED_TRACE(testing::Message() << "scenario " << kind);
    Scenario sigma_walk = mixed_scenario(g, kind);
    sigma_walk.contact.clear();
    sigma_walk.sigma = g.uniform(0.1, 1.0);
    sigma_walk.steps = 60;
    Scenario radii_walk = sigma_walk;
    radii_walk.contact.assign(sigma_walk.crowders.size(), sigma_walk.sigma);
    expect_lanes_match(radii_walk, kind, 3, 11, times, [&](std::uint64_t i, auto t, double* rows) {
      const WalkOutcome w = reference::plain_walk(sigma_walk, kind, i, nullptr, t, rows);
      unstable += w.unstable;
      return w;
    });
  }
  EXPECT_GT(unstable, 0);  // the stability check was put to the test
}

TEST(CrowderRadii, LanesAndCellsAreThePlainWalkBitForBit) {
  Generator g(77);
  const std::uint64_t times[] = {5, 40, 80};
  int unstable = 0, total = 0, active = 0;
  for (int kind = 0; kind < 60; ++kind) {
    SCOPED_TRACE(testing::Message() << "scenario " << kind);
    const Scenario s = mixed_scenario(g, kind);
    const std::size_t min_crowders = kind % 5 == 0 ? 1000 : 0;  // now and then no cells
    const CrowderIndex cells(s, min_crowders);
    active += cells.active();
    expect_lanes_match(s, kind, g.below(500), 1 + g.below(12), times,
                       [&](std::uint64_t i, auto t, double* rows) {
                         const WalkOutcome plain = reference::plain_walk(s, kind, i, nullptr, t, rows);
                         const WalkOutcome listed = reference::cell_walk(cells, kind, i);
                         EXPECT_EQ(bits(listed.msd), bits(plain.msd));
                         EXPECT_EQ(listed.unstable, plain.unstable);
                         unstable += plain.unstable;
                         ++total;
                         return plain;
                       },
                       min_crowders);
  }
  EXPECT_GT(active, 30);
  EXPECT_GT(unstable, 0);
  EXPECT_LT(unstable, total);
}

TEST(CrowderRadii, EachCrowderPushesWithItsOwnContactDistance) {
  // Two crowders of contact distances 0.5 and 1.5; the force of both is the
  // force of each alone as a sigma walk of its own distance, in list order,
  // and a step is held to the smaller distance of those acting.
  const Crowder a{2.0, 0.0, 0.0}, b{-2.0, 0.0, 0.0};
  const Scenario both{{a, b}, 1.0, 1e-4, 1, 20.0, 0.0, 1.0, {0.5, 1.5}};
  const Scenario only_a{{a}, 1.0, 1e-4, 1, 20.0, 0.5, 1.0};
  const Scenario only_b{{b}, 1.0, 1e-4, 1, 20.0, 1.5, 1.0};
  const std::vector<physics::Wca<double>> terms = detail::crowder_terms(both);
  for (const double x : {-0.4, 0.0, 1.45, 1.6, 2.3}) {
    SCOPED_TRACE(x);
    const physics::Vec3<double> p{x, 0.1, 0.0};
    double nearest = INFINITY;
    const physics::Vec3<double> f = detail::plain_force(both, terms.data(), p, nearest);
    const physics::Vec3<double> fa = detail::plain_force(only_a, detail::wca_terms(only_a), p);
    const physics::Vec3<double> fb = detail::plain_force(only_b, detail::wca_terms(only_b), p);
    EXPECT_EQ(bits(f.x), bits((0.0 + fa.x) + fb.x));
    EXPECT_EQ(bits(f.y), bits((0.0 + fa.y) + fb.y));
    const bool a_acts = fa.x != 0.0, b_acts = fb.x != 0.0;
    EXPECT_EQ(nearest, a_acts ? 0.25 : b_acts ? 2.25 : INFINITY);
  }
}

TEST(RandomStarts, LieInTheFreeSpaceAndDependOnTheWalkerAlone) {
  Generator g(5);
  Scenario s{{}, 1.0, 1e-4, 10, 8.0, 0.0, 1.0};
  for (int i = 0; i < 200; ++i) {
    s.crowders.push_back({g.uniform(0.0, 8.0), g.uniform(0.0, 8.0), g.uniform(0.0, 8.0)});
    s.contact.push_back(g.uniform(0.1, 0.6));
  }
  s.start = Start::Random;
  const std::size_t n = 300;
  std::vector<double> starts(3 * n), later(3 * 100);
  walk_starts(s, 12, 0, n, starts.data());
  walk_starts(s, 12, 200, 100, later.data());
  for (std::size_t k = 0; k < n; ++k) {
    const Crowder p{starts[3 * k], starts[3 * k + 1], starts[3 * k + 2]};
    for (double v : p) {
      EXPECT_GE(v, 0.0);
      EXPECT_LT(v, 8.0);
    }
    for (std::size_t i = 0; i < s.crowders.size(); ++i)
      ASSERT_GE(std::sqrt(min_image_d2(p, s.crowders[i], 8.0, 1.0 / 8.0)), s.contact[i]) << k;
  }
  // Walker 200's start is the same whatever range it was drawn in.
  EXPECT_EQ(std::vector<double>(starts.begin() + 600, starts.end()), later);
  // Another seed, other starts.
  std::vector<double> other(3 * n);
  walk_starts(s, 13, 0, n, other.data());
  EXPECT_NE(other, starts);
}

TEST(RandomStarts, AreUniformOverTheFreeSpace) {
  // One crowder of contact distance 2 in a box of 8: starts never within 2
  // of it, and as many between 2 and 3 from it as the shell's share of the
  // free volume (four standard errors).
  Scenario s{{{4.0, 4.0, 4.0}}, 1.0, 1e-4, 10, 8.0, 2.0, 1.0};
  s.start = Start::Random;
  const std::size_t n = 20000;
  std::vector<double> starts(3 * n);
  walk_starts(s, 1, 0, n, starts.data());
  std::size_t shell = 0;
  double mean_x = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double dx = starts[3 * k] - 4.0, dy = starts[3 * k + 1] - 4.0, dz = starts[3 * k + 2] - 4.0;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    ASSERT_GE(r, 2.0);
    shell += r < 3.0;
    mean_x += starts[3 * k] / n;
  }
  const double free = 512.0 - 4.0 / 3.0 * M_PI * 8.0;
  const double p = 4.0 / 3.0 * M_PI * (27.0 - 8.0) / free;
  EXPECT_NEAR(static_cast<double>(shell) / n, p, 4.0 * std::sqrt(p * (1 - p) / n));
  EXPECT_NEAR(mean_x, 4.0, 4.0 * 8.0 / std::sqrt(12.0 * n));
}

TEST(RandomStarts, WalksKeepTheirIncrementsAndShardsCombine) {
  // Without crowders a walker's displacement is that of its increments
  // alone: from a random start as from the origin, to rounding.
  Scenario free_walk{{}, 1.0, 1e-3, 300, 10.0, 0.5, 1.0};
  Scenario moved = free_walk;
  moved.start = Start::Random;
  for (std::uint64_t i = 0; i < 16; ++i) {
    const double a = reference::plain_msd(free_walk, 3, i), b = reference::plain_msd(moved, 3, i);
    EXPECT_NEAR(b, a, 1e-10 * (1.0 + a)) << i;
  }
  // Among crowders, walkers 0 .. 20 in one run or in two give the same bits.
  Generator g(8);
  Scenario s{cubic_lattice(10.0, 6), 1.0, 1e-4, 120, 10.0, 0.0, 1.0};
  for (std::size_t i = 0; i < s.crowders.size(); ++i) s.contact.push_back(g.uniform(0.2, 0.6));
  s.start = Start::Random;
  const MemoryBudget budget{"host ensemble", 1 << 20};
  std::vector<double> whole(21), parts(21);
  std::vector<std::uint8_t> flags(21);
  EnsembleSums one(0, 0), a(0, 0), b(0, 9);
  ASSERT_TRUE(CpuBackend().run(s, 4, 0, 21, {}, budget, ReplicaOutputs{0, whole.data(), flags.data(), nullptr}, one));
  ASSERT_TRUE(CpuBackend().run(s, 4, 0, 9, {}, budget, ReplicaOutputs{0, parts.data(), flags.data(), nullptr}, a));
  ASSERT_TRUE(CpuBackend().run(s, 4, 9, 12, {}, budget, ReplicaOutputs{9, parts.data() + 9, flags.data(), nullptr}, b));
  for (std::size_t k = 0; k < 21; ++k) EXPECT_EQ(bits(parts[k]), bits(whole[k])) << k;
  for (std::size_t k = 0; k < 21; ++k) EXPECT_EQ(bits(whole[k]), bits(reference::plain_msd(s, 4, k))) << k;
}

TEST(RandomStarts, NoFreeSpaceIsAnInternalFailure) {
  Scenario s{{{4.0, 4.0, 4.0}}, 1.0, 1e-4, 10, 8.0, 7.0, 1.0};  // covers the whole box
  s.start = Start::Random;
  double out[3];
  EXPECT_THROW(walk_starts(s, 1, 0, 1, out), InternalFailure);
}
