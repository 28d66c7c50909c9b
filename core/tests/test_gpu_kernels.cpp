// The device kernels compiled for the host: their generator, their launch
// arithmetic, their edges, and their agreement in distribution with the CPU
// walker.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gpu/host_kernels.hpp"
#include "reference_walks.hpp"
#include "tovrik/backend.hpp"

namespace {

struct Params {
  double d0 = 1.0;
  double dt = 0.01;
  int steps = 20;
  double box_l = 4.0;
  double sigma = 1.0;
  double eps = 1.0;
  unsigned long long seed = 12345;
};

// Per-walker values of walkers offset .. offset+n-1, launched as the backend
// does (blocks of 1024).
template <class Real>
std::vector<Real> run(const std::vector<Real>& crowders, const Params& p, int n,
                      unsigned offset = 0, unsigned block = 1024) {
  std::vector<Real> out(static_cast<std::size_t>(n), Real(-1));
  const unsigned grid = (static_cast<unsigned>(n) + block - 1) / block;
  const int nc = static_cast<int>(crowders.size() / 3);
  const Real* c = crowders.empty() ? nullptr : crowders.data();
  if constexpr (sizeof(Real) == 8) {
    host_launch(grid, block, bd_walk, out.data(), c, nc, n, p.steps, p.d0, p.dt, p.box_l, p.sigma,
                p.eps, p.seed, offset);
  } else {
    host_launch(grid, block, bd_walk_f32, out.data(), c, nc, n, p.steps, float(p.d0),
                float(p.dt), float(p.box_l), float(p.sigma), float(p.eps), p.seed, offset);
  }
  return out;
}

std::vector<double> lattice(double box_l, int n) {
  std::vector<double> out;
  const double a = box_l / n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        out.push_back((i + 0.5) * a);
        out.push_back((j + 0.5) * a);
        out.push_back((k + 0.5) * a);
      }
  return out;
}

std::vector<float> to_f32(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// ---- generator -----------------------------------------------------------------

TEST(GpuKernelGenerator, SplitmixAndXoshiroMatchTheirPublishedOutputs) {
  // splitmix64 from state 0, and xoshiro256++ from the state {1, 2, 3, 4}.
  unsigned long long ss = 0;
  EXPECT_EQ(sm64(&ss), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(ss, 0x9E3779B97F4A7C15ull);

  unsigned long long s[4] = {1, 2, 3, 4};
  const unsigned long long expected[] = {41943041ull, 58720359ull, 3588806011781223ull,
                                         3591011842654386ull, 9228616714210784205ull};
  for (unsigned long long e : expected) EXPECT_EQ(xnext(s), e);
}

// A state whose next xoshiro256++ output is `x` (with s0 = 0 the output is
// rotl(s3, 23)).
void state_for(unsigned long long x, unsigned long long s[4]) {
  s[0] = s[1] = s[2] = 0;
  s[3] = std::rotr(x, 23);
}

TEST(GpuKernelGenerator, UniformsAreNeverZeroAndCanRoundToOne) {
  struct Case {
    unsigned long long x;
    double u;
    float uf;
  } cases[] = {
      {0, 0x1p-54, 0x1p-25f},                  // the smallest draws
      {~0ull, 1.0, 1.0f},                      // top bits all set: + 0.5 rounds up to 1
      {1ull << 63, 0.5 + 0x1p-54, 0.5f + 0x1p-25f},
  };
  for (const auto& c : cases) {
    unsigned long long s[4];
    state_for(c.x, s);
    EXPECT_EQ(u01(s), c.u) << c.x;
    state_for(c.x, s);
    EXPECT_EQ(u01f(s), c.uf) << c.x;
  }
}

// ---- launches ------------------------------------------------------------------

TEST(GpuKernelLaunch, WalkerValuesDoNotDependOnHowTheEnsembleIsCut) {
  const auto crowders = lattice(4.0, 2);
  const Params p;
  const auto whole = run(crowders, p, 2500);

  // Two launches with offsets, and launches of one-thread blocks.
  const auto head = run(crowders, p, 1000, 0);
  const auto tail = run(crowders, p, 1500, 1000);
  const auto small_blocks = run(crowders, p, 2500, 0, 1);
  for (int w = 0; w < 2500; ++w) {
    const double cut = w < 1000 ? head[w] : tail[w - 1000];
    ASSERT_EQ(std::bit_cast<std::uint64_t>(whole[w]), std::bit_cast<std::uint64_t>(cut)) << w;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(whole[w]),
              std::bit_cast<std::uint64_t>(small_blocks[w]))
        << w;
  }
  EXPECT_EQ(std::count(whole.begin(), whole.end(), -1.0), 0);
}

TEST(GpuKernelLaunch, SurplusThreadsOfTheLastBlockWriteNothing) {
  // 5 walkers in a block of 1024: the buffer beyond them keeps its contents.
  std::vector<double> out(1024, -7.0);
  const Params p;
  host_launch(1, 1024, bd_walk, out.data(), static_cast<const double*>(nullptr), 0, 5, p.steps,
              p.d0, p.dt, p.box_l, p.sigma, p.eps, p.seed, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_GE(out[i], 0.0);
  for (int i = 5; i < 1024; ++i) ASSERT_EQ(out[i], -7.0) << i;
}

TEST(GpuKernelLaunch, GlobalIndicesWrapModulo2To32) {
  // Walker offset 2^32 - 1: the second walker of the launch is global walker
  // 2^32, whose stream is that of walker 0.
  const Params p;
  const auto wrapped = run<double>({}, p, 2, 0xFFFFFFFFu);
  const auto first = run<double>({}, p, 2, 0);
  const auto last = run<double>({}, p, 1, 0xFFFFFFFFu);
  EXPECT_EQ(wrapped[1], first[0]);
  EXPECT_EQ(wrapped[0], last[0]);
  EXPECT_NE(wrapped[0], wrapped[1]);
}

// ---- the two precisions ----------------------------------------------------------

TEST(GpuKernelPrecision, BothKernelsConsumeTheSameStream) {
  // With the same integer stream the single-precision walk follows the double
  // one to float accuracy; with another stream it would be unrelated.
  struct Case {
    const char* name;
    std::vector<double> crowders;
    int steps;
  } cases[] = {{"free", {}, 10}, {"crowded", lattice(4.0, 2), 20}};
  for (const auto& c : cases) {
    Params p;
    p.steps = c.steps;
    p.dt = 0.001;
    p.sigma = 1.5;
    const auto f64 = run(c.crowders, p, 500);
    const auto f32 = run(to_f32(c.crowders), p, 500);
    const double scale = 6.0 * p.d0 * p.dt * p.steps;
    for (int w = 0; w < 500; ++w) {
      ASSERT_NEAR(f32[w], f64[w], 1e-4 * std::max(scale, f64[w])) << c.name << " walker " << w;
    }
    // And a different seed is far away for most walkers.
    Params other = p;
    other.seed = p.seed + 1;
    const auto moved = run(to_f32(c.crowders), other, 500);
    int far = 0;
    for (int w = 0; w < 500; ++w) far += std::fabs(moved[w] - f64[w]) > 1e-2 * scale;
    EXPECT_GT(far, 450) << c.name;
  }
}

// ---- edges of the walk ---------------------------------------------------------

TEST(GpuKernelEdges, DegenerateInputs) {
  const auto crowders = lattice(4.0, 2);
  Params base;
  base.sigma = 1.5;
  const auto free_walk = run<double>({}, base, 64);
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    const char* name;
    std::vector<double> crowders;
    Params p;
    enum { Zero, Free, NaN } expect;
  };
  auto with = [&](auto edit) {
    Params p = base;
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"no steps", crowders, with([](Params& p) { p.steps = 0; }), Case::Zero},
      {"negative steps", crowders, with([](Params& p) { p.steps = -3; }), Case::Zero},
      {"no steps, negative d0", crowders,
       with([](Params& p) { p.steps = 0, p.d0 = -1.0; }), Case::Zero},
      // Separations are NaN: no crowder acts.
      {"box 0", crowders, with([](Params& p) { p.box_l = 0.0; }), Case::Free},
      {"box infinite", crowders, with([&](Params& p) { p.box_l = inf; }), Case::Free},
      {"sigma 0", crowders, with([](Params& p) { p.sigma = 0.0; }), Case::Free},
      // A crowder on the start point, or on a periodic image of it, exerts
      // nothing in the first step.
      {"crowder at origin", {0.0, 0.0, 0.0}, with([](Params& p) { p.steps = 1; }), Case::Free},
      {"crowder at image", {4.0, 0.0, -8.0}, with([](Params& p) { p.steps = 1; }), Case::Free},
      {"negative variance", crowders, with([](Params& p) { p.d0 = -1.0; }), Case::NaN},
  };
  for (const auto& c : cases) {
    const auto out = run(c.crowders, c.p, 64);
    for (int w = 0; w < 64; ++w) {
      switch (c.expect) {
        case Case::Zero: ASSERT_EQ(out[w], 0.0) << c.name; break;
        case Case::NaN: ASSERT_TRUE(std::isnan(out[w])) << c.name; break;
        case Case::Free: {
          if (c.p.steps == base.steps) {
            ASSERT_EQ(out[w], free_walk[w]) << c.name << " walker " << w;
          } else {
            const auto one = run<double>({}, c.p, 64);
            ASSERT_EQ(out[w], one[w]) << c.name << " walker " << w;
          }
        }
      }
    }
  }
}

TEST(GpuKernelEdges, CutoffIsExclusive) {
  // A crowder at exactly 2^(1/6) sigma from the start exerts nothing in the
  // first step; one inside the cutoff pushes the walker.
  Params p;
  p.steps = 1;
  p.box_l = 100.0;
  p.sigma = 1.0;
  const double rc = p.sigma * 1.1224620483093730;
  const auto free_walk = run<double>({}, p, 16);
  const auto at_cutoff = run<double>({rc, 0.0, 0.0}, p, 16);
  const auto inside = run<double>({0.95 * rc, 0.0, 0.0}, p, 16);
  int pushed = 0;
  for (int w = 0; w < 16; ++w) {
    EXPECT_EQ(at_cutoff[w], free_walk[w]);
    pushed += inside[w] != free_walk[w];
  }
  EXPECT_EQ(pushed, 16);
}

// ---- one walker, step by step ----------------------------------------------------

// One walker written out from the model: splitmix64 seeding from seed XOR
// (g * golden), xoshiro256++ draws, four uniforms a step (radius from u1 and
// u3, angles from u2 and u4), the force of every crowder before the update.
template <class Real>
Real reference_walker(const std::vector<Real>& crowders, const Params& p, std::uint32_t g) {
  const std::uint64_t golden = 0x9E3779B97F4A7C15ull;
  std::uint64_t seeding = p.seed ^ (std::uint64_t(g) * golden);
  std::uint64_t s[4];
  for (auto& word : s) {
    seeding += golden;
    std::uint64_t z = seeding;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    word = z ^ (z >> 31);
  }
  const auto next = [&s] {
    const std::uint64_t out = std::rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return out;
  };
  constexpr bool f64 = sizeof(Real) == 8;
  const auto uniform = [&]() -> Real {
    if constexpr (f64) return (double(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    else return (float(next() >> 40) + 0.5f) * (1.0f / 16777216.0f);
  };
  const Real d0 = Real(p.d0), dt = Real(p.dt), box = Real(p.box_l), sigma = Real(p.sigma),
             eps = Real(p.eps);
  const Real rc = sigma * (f64 ? Real(1.1224620483093730) : 1.1224620f);
  const Real rc2 = rc * rc, sigma2 = sigma * sigma;
  const Real sdev = std::sqrt(Real(2) * d0 * dt);
  const Real two_pi = f64 ? Real(6.283185307179586) : 6.2831853f;
  Real r[3] = {0, 0, 0};
  for (int step = 0; step < p.steps; ++step) {
    Real f[3] = {0, 0, 0};
    for (std::size_t c = 0; c < crowders.size() / 3; ++c) {
      Real d[3];
      for (int k = 0; k < 3; ++k) {
        d[k] = r[k] - crowders[3 * c + k];
        d[k] = d[k] - box * std::rint(d[k] / box);
      }
      const Real r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (!(r2 < rc2 && r2 > Real(0))) continue;
      const Real sr2 = sigma2 / r2;
      const Real sr6 = sr2 * sr2 * sr2;
      const Real coeff = Real(24) * eps * (Real(2) * sr6 * sr6 - sr6) / r2;
      for (int k = 0; k < 3; ++k) f[k] += coeff * d[k];
    }
    const Real u1 = uniform(), u2 = uniform(), u3 = uniform(), u4 = uniform();
    const Real rr = std::sqrt(Real(-2) * std::log(u1));
    const Real noise[3] = {sdev * rr * std::cos(two_pi * u2), sdev * rr * std::sin(two_pi * u2),
                           sdev * std::sqrt(Real(-2) * std::log(u3)) * std::cos(two_pi * u4)};
    for (int k = 0; k < 3; ++k) r[k] += d0 * f[k] * dt + noise[k];
  }
  return r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
}

TEST(GpuKernelWalk, EachWalkerFollowsItsSeededStreamStepByStep) {
  // Bit for bit: both sides are compiled for the host from the same order of
  // operations with the same math library.
  Params p;
  p.steps = 40;
  p.dt = 0.002;
  p.sigma = 1.5;
  p.d0 = 0.7;
  p.d0 = 0.7;
  p.seed = 0x0123456789ABCDEFull;
  const auto crowders = lattice(p.box_l, 2);
  const unsigned offset = 0xFFFFFF00u;  // global indices near and across 2^32
  const int n = 300;
  for (const bool crowded : {false, true}) {
    const std::vector<double> c64 = crowded ? crowders : std::vector<double>{};
    const auto f64 = run(c64, p, n, offset);
    const auto f32 = run(to_f32(c64), p, n, offset);
    for (int w = 0; w < n; ++w) {
      const std::uint32_t g = offset + static_cast<std::uint32_t>(w);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(f64[w]),
                std::bit_cast<std::uint64_t>(reference_walker(c64, p, g)))
          << "f64, crowded " << crowded << ", walker " << g;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(f32[w]),
                std::bit_cast<std::uint32_t>(reference_walker(to_f32(c64), p, g)))
          << "f32, crowded " << crowded << ", walker " << g;
    }
  }
}

// ---- agreement with the CPU walker ---------------------------------------------

// The two-sample Kolmogorov-Smirnov statistic.
double ks_statistic(std::vector<double> a, std::vector<double> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::size_t i = 0, j = 0;
  double d = 0.0;
  while (i < a.size() && j < b.size()) {
    const double x = std::min(a[i], b[j]);
    while (i < a.size() && a[i] <= x) ++i;
    while (j < b.size() && b[j] <= x) ++j;
    d = std::max(d, std::fabs(double(i) / a.size() - double(j) / b.size()));
  }
  return d;
}

TEST(GpuKernelDistribution, BothKernelsAgreeWithTheCpuWalker) {
  // Crowders close enough to the start that most walkers feel them.
  const int n = 3000;
  Params p;
  p.steps = 200;
  p.dt = 0.001;
  p.box_l = 4.0;
  p.sigma = 1.5;
  p.eps = 1.0;
  const auto flat = lattice(p.box_l, 2);

  tovrik::Scenario sc;
  for (std::size_t i = 0; i < flat.size(); i += 3) sc.crowders.push_back({flat[i], flat[i + 1], flat[i + 2]});
  sc.d0 = p.d0, sc.dt = p.dt, sc.steps = static_cast<std::size_t>(p.steps);
  sc.box_l = p.box_l, sc.sigma = p.sigma, sc.eps = p.eps;
  std::vector<double> cpu(n);
  for (int i = 0; i < n; ++i) cpu[i] = tovrik::reference::plain_msd(sc, 99, static_cast<std::size_t>(i));

  // Without crowders the mean is 6 d0 dt steps; the crowders must shift it
  // (otherwise this would not test the force at all).
  Params free_p = p;
  const auto free_walk = run<double>({}, free_p, n);
  double free_mean = 0, cpu_mean = 0;
  for (int i = 0; i < n; ++i) free_mean += free_walk[i] / n, cpu_mean += cpu[i] / n;
  EXPECT_GT(std::fabs(cpu_mean - free_mean), 0.05 * free_mean);

  // Critical value of the two-sample test at a level of about 1e-4.
  const double critical = 2.23 * std::sqrt(2.0 / n);
  const auto f64 = run(flat, p, n);
  const auto f32w = run(to_f32(flat), p, n);
  const std::vector<double> f32(f32w.begin(), f32w.end());
  EXPECT_LT(ks_statistic(f64, cpu), critical);
  EXPECT_LT(ks_statistic(f32, cpu), critical);
  // The test can tell a wrong force: the free walk is refused.
  EXPECT_GT(ks_statistic(free_walk, cpu), critical);
}

}  // namespace
