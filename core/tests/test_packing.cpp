/*
 * Tests the periodic-box sphere routines against brute force. overlapping_pairs and cover_counts
 * run on random clouds whose centres lie partly outside the box, and each pair or sphere is
 * checked with a nearest-image distance computed here independently. random_packing is checked for
 * centres inside [0, box), no overlaps, the clearance around the origin, the reported volume
 * fraction, repeatability under one seed, and giving up when the spheres cannot fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tovrik/packing.hpp"

using namespace tovrik;

namespace {

// The nearest-image distance, found by trying the images along each axis:
// nothing shared with the code under test.
double brute_distance(const Crowder& a, const Crowder& b, double box) {
  double d2 = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    double best = INFINITY;
    // Centres lie in [-box, 2 box), so a coordinate difference is smaller than 3 box; shifts of up
    // to 4 boxes either way therefore always include the nearest image.
    for (int i = -4; i <= 4; ++i) best = std::fmin(best, std::fabs(a[axis] - b[axis] + i * box));
    d2 += best * best;
  }
  return std::sqrt(d2);
}

struct Cloud {
  std::vector<Crowder> centres;
  std::vector<double> radii;
};

// Centres scattered over [-box, 2 box) (images outside the box too), radii
// uniform in [0, r_max].
Cloud cloud(std::size_t n, double box, double r_max, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> pos(-box, 2.0 * box), rad(0.0, r_max);
  Cloud c;
  for (std::size_t i = 0; i < n; ++i) {
    c.centres.push_back({pos(g), pos(g), pos(g)});
    c.radii.push_back(rad(g));
  }
  return c;
}

struct GridCase {
  std::size_t n;
  // With r_max 4.9 in a box of 10 two radii can sum to 9.8, nearly the whole box; with r_max 0 no
  // pair can overlap, since no distance is below 0.
  double box, r_max;
};

// From a single cell (few cells fit) to a fine grid, and radii up to half the box.
const GridCase GRID_CASES[] = {
    {40, 10.0, 4.9}, {300, 10.0, 0.8}, {2000, 25.0, 0.6}, {500, 3.0, 1.5}, {200, 10.0, 0.0},
};

}  // namespace

TEST(SphereGeometry, OverlappingPairsMatchEveryPair) {
  for (const GridCase& gc : GRID_CASES) {
    SCOPED_TRACE(gc.n);
    const Cloud c = cloud(gc.n, gc.box, gc.r_max, 7);
    std::uint64_t expected = 0;
    std::uint64_t first_i = 0;
    for (std::size_t i = 0; i < gc.n; ++i)
      for (std::size_t j = i + 1; j < gc.n; ++j)
        if (brute_distance(c.centres[i], c.centres[j], gc.box) < c.radii[i] + c.radii[j]) {
          // Pairs are scanned with i outer and j inner, so first_i is the smallest i of any
          // overlapping pair; only that i is compared, and the reported partner is merely checked
          // to overlap.
          if (expected == 0) first_i = i;
          ++expected;
        }
    std::uint64_t first[2] = {0, 0};
    // Overlap is strict, so touching spheres are not counted. With the fourth argument all ones,
    // every pair is counted; the check below expects a count of exactly 1 when it is 1.
    EXPECT_EQ(overlapping_pairs(c.centres, c.radii, gc.box, ~0ull, first), expected);
    if (expected > 0) {
      EXPECT_EQ(first[0], first_i);  // the first i with an overlap
      EXPECT_LT(brute_distance(c.centres[first[0]], c.centres[first[1]], gc.box),
                c.radii[first[0]] + c.radii[first[1]]);
      EXPECT_EQ(overlapping_pairs(c.centres, c.radii, gc.box, 1, first), 1u);
    }
  }
}

TEST(SphereGeometry, CoverCountsMatchEverySphere) {
  for (const GridCase& gc : GRID_CASES) {
    SCOPED_TRACE(gc.n);
    const Cloud c = cloud(gc.n, gc.box, gc.r_max, 11);
    const Cloud probes = cloud(500, gc.box, 0.0, 13);
    std::vector<std::uint64_t> counts(probes.centres.size());
    cover_counts(c.centres, c.radii, gc.box, probes.centres, counts.data());
    for (std::size_t p = 0; p < probes.centres.size(); ++p) {
      std::uint64_t expected = 0;
      for (std::size_t i = 0; i < gc.n; ++i)
        if (brute_distance(probes.centres[p], c.centres[i], gc.box) < c.radii[i]) ++expected;
      // A probe counts a sphere only when it lies strictly inside it by nearest-image distance.
      ASSERT_EQ(counts[p], expected) << "point " << p;
    }
  }
}

TEST(RandomPacking, PlacesSpheresWithoutOverlapInTheBoxKeepingTheClearance) {
  const double box = 12.0, clearance = 1.5;
  std::vector<double> radii;
  // (i * 37) % 11 runs over 0..10, so the radii take eleven values from 0.3 to 0.7; for example, i
  // = 1 gives 4 and a radius of 0.46.
  for (int i = 0; i < 400; ++i) radii.push_back(0.3 + 0.4 * ((i * 37) % 11) / 10.0);
  const Packing p = random_packing(box, radii, 5, clearance, 100000);
  ASSERT_TRUE(p.complete);
  ASSERT_EQ(p.placed, radii.size());
  double volume = 0.0;
  for (std::size_t i = 0; i < radii.size(); ++i) {
    for (double v : p.centres[i]) {
      EXPECT_GE(v, 0.0);
      EXPECT_LT(v, box);
    }
    // The clearance must hold around the origin's nearest image too, so spheres near the far faces
    // of the box are held off it as well.
    EXPECT_GE(brute_distance(p.centres[i], {0.0, 0.0, 0.0}, box), radii[i] + clearance);
    for (std::size_t j = i + 1; j < radii.size(); ++j)
      ASSERT_GE(brute_distance(p.centres[i], p.centres[j], box), radii[i] + radii[j])
          << i << " and " << j;
    volume += 4.0 / 3.0 * M_PI * radii[i] * radii[i] * radii[i];
  }
  EXPECT_NEAR(p.placed_fraction, volume / (box * box * box), 1e-12);
}

TEST(RandomPacking, IsFixedByItsSeed) {
  const std::vector<double> radii(300, 0.5);
  const Packing a = random_packing(10.0, radii, 3, -1.0, 100000);
  const Packing b = random_packing(10.0, radii, 3, -1.0, 100000);
  const Packing c = random_packing(10.0, radii, 4, -1.0, 100000);
  ASSERT_TRUE(a.complete && c.complete);
  EXPECT_EQ(a.centres, b.centres);
  EXPECT_NE(a.centres, c.centres);
}

TEST(RandomPacking, GivesUpWhereTheSpheresCannotFit) {
  // Twenty spheres of radius a quarter box hold more than the box.
  const std::vector<double> radii(20, 0.25);
  const Packing p = random_packing(1.0, radii, 1, -1.0, 2000);
  EXPECT_FALSE(p.complete);
  EXPECT_LT(p.placed, radii.size());
  EXPECT_GT(p.placed, 0u);
  // Each sphere fills 4/3 π / 64 ≈ 0.0654 of the unit box, so twenty would need about 1.31 boxes;
  // the fraction is that share times the number placed.
  EXPECT_NEAR(p.placed_fraction, p.placed * (4.0 / 3.0 * M_PI / 64.0), 1e-12);
  // A clearance larger than the box leaves no room at all.
  const Packing none = random_packing(1.0, std::vector<double>(1, 0.1), 1, 1.0, 50);
  EXPECT_FALSE(none.complete);
  EXPECT_EQ(none.placed, 0u);
}
