#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "forest/grower.hpp"
#include "forest/prepared.hpp"
#include "ml_reference.hpp"
#include "tovrik/error.hpp"
#include "tovrik/ml.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/rng.hpp"

namespace {
#include "vectors_ml.inc"
}

using namespace tovrik;

namespace {

double f64(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

Table table_of(const std::vector<std::vector<std::uint64_t>>& t) {
  Table out;
  for (const auto& row : t) {
    out.emplace_back();
    for (auto b : row) out.back().push_back(f64(b));
  }
  return out;
}

std::vector<double> column_of(const std::vector<std::uint64_t>& v) {
  std::vector<double> out;
  for (auto b : v) out.push_back(f64(b));
  return out;
}

// A stream that hands out fixed 32-bit words.
struct Words {
  std::vector<std::uint32_t> w;
  std::size_t i = 0;
  std::uint32_t draw32() { return w.at(i++); }
};

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// ---- reference vectors ---------------------------------------------------------------

TEST(BoundedDraw, MatchesReferenceDraws) {
  for (const auto& v : BOUNDED_VECTORS) {
    SCOPED_TRACE(::testing::Message() << "width " << v.width << " bound " << v.bound);
    auto s = RandomStream::from_seed(v.seed);
    for (auto want : v.draws) {
      const std::uint64_t got = v.width == 32 ? bounded32(s, static_cast<std::uint32_t>(v.bound))
                                              : bounded64(s, v.bound);
      ASSERT_EQ(got, want);
    }
  }
}

TEST(BoundedDraw, ZoneRejectsWordsAboveIt) {
  // Below 3: the zone is 0xBFFFFFFF; 0x80000000 * 3 has low half 0x80000000
  // (accepted, result 1) while 0xF0000000 * 3 has low half 0xD0000000.
  Words accept{{0x80000000u}};
  EXPECT_EQ(bounded32(accept, 3), 1u);
  Words reject{{0xF0000000u, 0x80000000u}};
  EXPECT_EQ(bounded32(reject, 3), 1u);
  EXPECT_EQ(reject.i, 2u);
}

TEST(FeatureShuffle, MatchesReferencePermutations) {
  for (const auto& v : SHUFFLE_VECTORS) {
    auto s = RandomStream::from_seed(v.seed);
    std::vector<std::size_t> perm;
    shuffle_features(s, perm, v.n);
    EXPECT_EQ(perm, v.perm) << v.n;
    EXPECT_EQ(s.draw32(), v.next_draw32) << v.n;
  }
}

TEST(Forest, MatchesReferenceForests) {
  for (const auto& v : FOREST_VECTORS) {
    const Table x = table_of(v.x);
    const std::vector<double> y = column_of(v.y);
    const FitParams p{v.n_trees, v.max_depth, v.min_split, v.mtry};
    const Forest forest = fit(x, y, p, v.seed);
    ASSERT_EQ(forest.trees.size(), v.n_trees);
    EXPECT_EQ(forest.n_features, x[0].size());
    EXPECT_EQ(forest.trees[0].nodes.size(), v.tree0_nodes);
    const Table xt = table_of(v.x_test);
    for (std::size_t i = 0; i < xt.size(); ++i) EXPECT_EQ(bits(predict(forest, xt[i])), v.pred_test[i]) << i;
    const std::vector<double> train = predict_many(forest, x);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(bits(train[i]), v.pred_train[i]) << i;
    EXPECT_EQ(bits(r2_score(y, train)), v.r2_train);
  }
}

// ---- the fast search against the direct one ------------------------------------------

namespace {

struct Case {
  Table x;
  std::vector<double> y;
  RowList rows;
  FitParams params;
  std::size_t k0;
};

// Random tables built to hit the search's hard spots: ties and repeated rows,
// a handful of distinct values, neighbouring doubles whose midpoint rounds onto
// the upper one, signed zeros, infinities and overflowing midpoints, targets
// that are constant, integral, nearly tied or offset far from zero.
Case random_case(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(g() % n); };
  auto unif = [&] { return std::uniform_real_distribution<double>(-1.0, 1.0)(g); };
  Case c;
  const std::size_t n = 1 + (pick(5) == 0 ? pick(200) : pick(60));
  const std::size_t f_count = 1 + pick(5);
  const std::size_t xkind = pick(7), ykind = pick(9);
  const double base = 1.0 + pick(1000);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row;
    for (std::size_t f = 0; f < f_count; ++f) {
      double v = 0;
      switch ((xkind + f) % 7) {
        case 0: v = unif(); break;
        case 1: v = static_cast<double>(pick(4)); break;
        case 2: {
          v = base;
          for (std::size_t s = pick(6); s > 0; --s) v = std::nextafter(v, INFINITY);
          break;
        }
        case 3: v = pick(3) == 0 ? (pick(2) ? -0.0 : 0.0) : static_cast<double>(pick(3)) - 1.0; break;
        case 4: {
          const double specials[] = {-INFINITY, INFINITY, 1.7e308, -1.7e308, 1e308, 0.5, -0.5};
          v = specials[pick(7)];
          break;
        }
        case 5: v = std::ldexp(static_cast<double>(pick(8)), -1074); break;
        default: v = std::round(unif() * 10.0) / 8.0; break;
      }
      row.push_back(v);
    }
    c.x.push_back(row);
  }
  const double cval = pick(2) ? 0.1 : 1.0 / 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    switch (ykind) {
      case 0: v = unif(); break;
      case 1: v = static_cast<double>(pick(5)); break;
      case 2: v = cval; break;
      case 3: v = 0.0; break;
      case 4: v = pick(2) ? 0.25 : 1.75; break;
      case 5: v = 1.0 + std::ldexp(static_cast<double>(pick(4)), -50); break;
      case 6: v = 1e8 + unif(); break;
      case 7: v = pick(4) == 0 ? cval + 1.0 : cval; break;
      default: v = std::ldexp(unif(), 300); break;
    }
    c.y.push_back(v);
  }
  if (pick(3) == 0) {
    for (std::size_t i = 0; i < n; ++i) c.rows.push_back(i);
  } else {
    for (std::size_t i = 0; i < n; ++i) c.rows.push_back(pick(n));
  }
  c.params = FitParams{1, pick(4) == 0 ? 1000 : pick(10), pick(6), 0};
  c.k0 = 1 + pick(f_count);
  return c;
}

// The same nodes bit for bit (NaN leaves alike whatever their payload).
void expect_same_nodes(const std::vector<Node>& fast, const std::vector<ref::RefNode>& slow) {
  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(fast[i].is_leaf(), slow[i].leaf);
    const double a = fast[i].value(), b = slow[i].value;
    ASSERT_TRUE(bits(a) == bits(b) || (std::isnan(a) && std::isnan(b))) << a << " vs " << b;
    if (!slow[i].leaf) {
      const Split s = fast[i].as_split(i);
      ASSERT_EQ(s.feature, slow[i].feature);
      ASSERT_EQ(s.left, slow[i].left);
      ASSERT_EQ(s.right, slow[i].right);
    }
  }
}

// Builds with both implementations and compares the node lists bit for bit and
// the state of the streams afterwards.
void expect_same_tree(const Case& c, std::uint64_t stream_seed_value) {
  auto s_fast = RandomStream::from_seed(stream_seed_value);
  auto s_ref = RandomStream::from_seed(stream_seed_value);
  std::vector<Node> fast;
  std::vector<ref::RefNode> slow;
  bool fast_failed = false, ref_failed = false;
  try {
    build_node(c.x, c.y, c.rows, 0, c.params, c.k0, s_fast, fast);
  } catch (const InternalFailure&) {
    fast_failed = true;
  }
  try {
    ref::build(c.x, c.y, c.rows, 0, ref::Params{c.params.max_depth, c.params.min_split}, c.k0, s_ref, slow);
  } catch (const ref::RefFailure&) {
    ref_failed = true;
  }
  ASSERT_EQ(fast_failed, ref_failed);
  if (fast_failed) return;
  expect_same_nodes(fast, slow);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s_fast.draw64(), s_ref.draw64());
}

}  // namespace

TEST(TreeSearch, AgreesWithDirectSearchOnRandomTables) {
  for (std::uint64_t seed = 0; seed < 4000; ++seed) {
    SCOPED_TRACE(seed);
    const Case c = random_case(seed);
    expect_same_tree(c, seed * 7919);
    if (HasFatalFailure()) return;
  }
}

TEST(TreeSearch, AgreesOnNearTiesOfManyCandidates) {
  // Mirror-symmetric targets over a symmetric feature: many candidates share a
  // real score and differ only by rounding; sums of 0.1 round differently by
  // row order.
  std::mt19937_64 g(5);
  for (int rep = 0; rep < 40; ++rep) {
    Case c;
    const std::size_t n = 20 + rep * 5;
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = static_cast<double>(i);
      c.x.push_back({xi, static_cast<double>(n - 1 - i), static_cast<double>(i % 7)});
      const double mirror = static_cast<double>(std::min(i, n - 1 - i));
      c.y.push_back(rep % 2 ? 0.1 * mirror : 0.1 + 1e-16 * static_cast<double>(g() % 3));
      c.rows.push_back(g() % n);
    }
    c.params = FitParams{1, 6, 2, 0};
    c.k0 = 3;
    expect_same_tree(c, static_cast<std::uint64_t>(rep));
    if (HasFatalFailure()) return;
  }
}

// A table of n rows, each made by row(g, u) as its features and its target,
// with a row list of n rows drawn with repeats.
template <class Row>
Case drawn_case(std::size_t n, std::uint64_t seed, FitParams params, std::size_t k0, Row row) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Case c;
  for (std::size_t i = 0; i < n; ++i) {
    auto [features, target] = row(g, u);
    c.x.push_back(std::move(features));
    c.y.push_back(target);
    c.rows.push_back(g() % n);
  }
  c.params = params;
  c.k0 = k0;
  return c;
}

using Draw = std::mt19937_64;
using Uniform = std::uniform_real_distribution<double>;
using Row = std::pair<std::vector<double>, double>;

TEST(TreeSearch, AgreesWithDirectSearchOnLargerTables) {
  // Hundreds of rows per node, where the rounding bounds are widest: smooth,
  // few-valued and almost constant targets over continuous and coarse features.
  for (int kind = 0; kind < 3; ++kind) {
    const Case c = drawn_case(1200, 100 + kind, FitParams{1, 9, 2, 0}, 3, [kind](Draw& g, Uniform& u) {
      const double a = u(g), b = std::floor(u(g) * 20.0), d = u(g);
      const double y = kind == 0 ? std::sin(6.0 * a) + 0.1 * b + 0.05 * d
                     : kind == 1 ? static_cast<double>(g() % 4)
                                 : (g() % 50 == 0 ? 0.2 : 0.1);
      return Row{{a, b, d}, y};
    });
    SCOPED_TRACE(kind);
    expect_same_tree(c, 17);
    if (HasFatalFailure()) return;
  }
}

TEST(TreeSearch, AgreesWhereLargeNodesTakeTheirSumsFromTheirParents) {
  // Nodes of thousands of rows take the sums of their fast search from the
  // pass that describes their targets, about the parent's mean rather than
  // their own: far from it when the targets sit on a large offset.  Coarse
  // features keep the direct search affordable at this size.
  for (int kind = 0; kind < 3; ++kind) {
    const Case c = drawn_case(24000, 300 + kind, FitParams{1, 4, 2, 0}, 3, [kind](Draw& g, Uniform& u) {
      const double a = std::floor(u(g) * 40.0), b = std::floor(u(g) * 12.0), d = std::floor(u(g) * 25.0) * 0.1;
      const double y = kind == 0 ? 1e6 + 1e-3 * (std::sin(0.3 * a) + 0.1 * b) + 1e-4 * u(g)
                     : kind == 1 ? static_cast<double>(g() % 3) + (a > 20.0 ? 5.0 : 0.0)
                                 : std::sin(0.2 * a) * 10.0 + d + u(g);
      return Row{{a, b, d}, y};
    });
    SCOPED_TRACE(kind);
    expect_same_tree(c, 23);
    if (HasFatalFailure()) return;
  }
}

TEST(TreeSearch, SweepKeepsTheSameCandidatesOnEveryInstructionSet) {
  // Three and four features swept side by side from no bound, over lists
  // with runs of equal values (entries that start none) and rows drawn up
  // to three times: every variant of the scan keeps the same candidates with
  // the same bounds and ends at the same least upper bound.
  constexpr std::size_t n = 3000;
  std::mt19937_64 g(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ml::Drawn> rec(n);
  std::vector<std::vector<double>> keys(4, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    keys[0][i] = u(g);
    keys[1][i] = std::floor(u(g) * 40.0);
    keys[2][i] = u(g);
    keys[3][i] = std::floor(u(g) * 7.0);
    rec[i] = ml::Drawn{std::sin(6.0 * keys[0][i]) + 0.2 * keys[1][i] + 0.3 * u(g), 1.0 + static_cast<double>(g() % 3)};
  }
  std::vector<std::vector<std::uint32_t>> lists(4);
  for (std::size_t f = 0; f < 4; ++f) {
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t p, std::uint32_t q) { return keys[f][p] < keys[f][q]; });
    for (std::size_t i = 0; i < n; ++i)
      lists[f].push_back(order[i] | (i == 0 || keys[f][order[i]] != keys[f][order[i - 1]] ? ml::NEW_VALUE : 0u));
  }
  double rows = 0.0, sum = 0.0;
  for (const ml::Drawn& d : rec) {
    rows += d.w;
    sum += d.w * d.y;
  }
  ml::Sweep sw{sum / rows, rows, 1e-12, 1e-12, 1e-300};
  double a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (const ml::Drawn& d : rec) {
    const double z = d.y - sw.c, p = d.w * z, q = d.w * (z * z);
    a = a + p;
    b = b + q;
    ta = ta + (std::fabs(a) + std::fabs(p));
    tb = tb + (b + 2.0 * q);
  }
  const ml::Totals tot = ml::totals_of(a, b, ta, tb, sw);
  for (const std::size_t lanes : {std::size_t{3}, std::size_t{4}}) {
    SCOPED_TRACE(lanes);
    std::vector<std::vector<ml::Kept>> kept;
    std::vector<double> uppers;
    for (const simd::Isa isa : simd::runnable_isas()) {
      kept.emplace_back(4);
      ml::LaneSet set{};
      set.lanes = lanes;
      for (std::size_t k = 0; k < lanes; ++k) {
        set.feature[k] = static_cast<std::uint32_t>(k);
        set.list[k] = lists[k].data();
        set.kept[k] = &kept.back()[k];
        set.kept[k]->upper = std::numeric_limits<double>::infinity();
      }
      double upper = std::numeric_limits<double>::infinity();
      ml::sweep_lanes_with(isa, set, n, ml::Sample{rec.data()}, sw, tot, upper);
      uppers.push_back(upper);
    }
    std::size_t kept_any = 0;
    for (const ml::Kept& k : kept[0]) kept_any += k.list.size();
    ASSERT_GT(kept_any, 0u);
    for (std::size_t v = 1; v < kept.size(); ++v) {
      EXPECT_EQ(bits(uppers[v]), bits(uppers[0]));
      for (std::size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(kept[v][k].list.size(), kept[0][k].list.size()) << k;
        for (std::size_t j = 0; j < kept[0][k].list.size(); ++j) {
          const ml::Candidate &x = kept[v][k].list[j], &y = kept[0][k].list[j];
          EXPECT_EQ(x.cut, y.cut);
          EXPECT_EQ(bits(x.lo), bits(y.lo));
          EXPECT_EQ(bits(x.hi), bits(y.hi));
        }
      }
    }
  }
}

TEST(TreeSearch, AgreesWhereAParentsMeanIsFarBeyondItsChildsTargets) {
  // A root whose targets reach 2^1000 is searched directly; its child whose
  // targets are all small searches fast, and must not square its distance
  // from the root's mean.
  const Case c = drawn_case(12000, 41, FitParams{1, 3, 2, 0}, 2, [](Draw& g, Uniform&) {
    const double a = static_cast<double>(g() % 8), b = static_cast<double>(g() % 10);
    return Row{{a, b}, a == 0.0 ? 0x1p1000 : std::sin(b) + 0.01 * static_cast<double>(g() % 100)};
  });
  expect_same_tree(c, 29);
}

// ---- node rules ------------------------------------------------------------------------

TEST(TreeSearch, TwoRowExampleSplitsAtTheMidpoint) {
  const Table x = {{1.0}, {3.0}};
  const std::vector<double> y = {0.0, 1.0};
  auto s = RandomStream::from_seed(3);
  auto untouched = RandomStream::from_seed(3);
  std::vector<Node> nodes;
  EXPECT_EQ(build_node(x, y, {0, 1}, 0, FitParams{1, 1, 2, 0}, 1, s, nodes), 0u);
  ASSERT_EQ(nodes.size(), 3u);
  const Split sp = nodes[0].as_split(0);
  EXPECT_EQ(sp.feature, 0u);
  EXPECT_EQ(sp.threshold, 2.0);
  EXPECT_EQ(sp.left, 1u);
  EXPECT_EQ(sp.right, 2u);
  EXPECT_EQ(bits(nodes[1].value()), bits(0.0));
  EXPECT_EQ(nodes[2].value(), 1.0);
  EXPECT_EQ(s.draw64(), untouched.draw64());  // one feature: the shuffle draws nothing
}

TEST(TreeSearch, ARowBeyondXFailsOnlyWhenItsFeaturesAreRead) {
  // Row 3 has a target but no descriptors: its node is a leaf unless it
  // searches; a search reads x[3] and fails.
  const Table x = {{1.0}, {3.0}};
  const std::vector<double> y = {0.0, 1.0, 5.0, 2.0};
  struct Case {
    FitParams p;
    bool fails;
  };
  for (const Case& c : {Case{{1, 0, 2, 0}, false}, Case{{1, 1, 4, 0}, false}, Case{{1, 1, 2, 0}, true}}) {
    auto s = RandomStream::from_seed(1);
    std::vector<Node> nodes;
    const std::string msg = failure_of([&] { (void)build_node(x, y, {0, 3, 1}, 0, c.p, 1, s, nodes); });
    if (c.fails) {
      EXPECT_NE(msg.find("row 3 is not a row of x"), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, "");
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0].value(), 1.0);
    }
  }
}

TEST(TreeSearch, ChainOfThousandsOfNodesNeedsNoCallStack) {
  // Equal targets split at the first candidate every time: a chain as deep as
  // the table is long.  Grown on a thread with a 128 KiB stack.
  struct Job {
    Table x;
    std::vector<double> y;
    RowList rows;
    std::vector<Node> nodes;
    std::string failure;
  } job;
  const std::size_t n = 6000;
  for (std::size_t i = 0; i < n; ++i) {
    job.x.push_back({static_cast<double>(n - i)});
    job.y.push_back(1.0);
    job.rows.push_back(i);
  }
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      auto s = RandomStream::from_seed(1);
      build_node(j->x, j->y, j->rows, 0, FitParams{1, static_cast<std::size_t>(-1), 2, 0}, 1, s, j->nodes);
    } catch (const std::exception& e) {
      j->failure = e.what();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, run, &job), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(job.failure, "");
  ASSERT_EQ(job.nodes.size(), 2 * n - 1);
  // Preorder: each split's left child is the single smallest row, its right
  // child the next split.
  for (std::size_t d = 0; d + 1 < n; ++d) {
    const Node& nd = job.nodes[2 * d];
    ASSERT_FALSE(nd.is_leaf()) << d;
    EXPECT_EQ(nd.threshold(), 1.5 + static_cast<double>(d));
    EXPECT_EQ(nd.right(), 2 * d + 2);
    EXPECT_TRUE(job.nodes[2 * d + 1].is_leaf());
  }
}

TEST(TreeSearch, StopsAndSingleRowNodes) {
  const Table x = {{1.0, 5.0}, {2.0, 6.0}, {3.0, 7.0}};
  const std::vector<double> y = {1.0, 2.0, 4.0};
  struct Row {
    FitParams p;
    RowList rows;
    std::size_t nodes;
    bool draws;  // whether the stream moved
  };
  const Row table[] = {
      {{1, 0, 0, 0}, {0, 1, 2}, 1, false},  // max_depth 0: the mean alone
      {{1, 5, 4, 0}, {0, 1, 2}, 1, false},  // fewer rows than min_split
      {{1, 5, 1, 0}, {1}, 1, true},         // one row still shuffles, then stays a leaf
      {{1, 5, 2, 0}, {1, 1, 1}, 1, true},   // one distinct value: no candidate
      {{1, 5, 0, 0}, {}, 1, true},          // no rows: shuffled, nothing to examine
      {{1, 5, 2, 0}, {0, 1, 2}, 5, true},
  };
  for (const Row& r : table) {
    auto s = RandomStream::from_seed(9);
    auto fresh = RandomStream::from_seed(9);
    std::vector<Node> nodes;
    build_node(x, y, r.rows, 0, r.p, 2, s, nodes);
    EXPECT_EQ(nodes.size(), r.nodes);
    EXPECT_EQ(s.draw64() != fresh.draw64(), r.draws);
  }
}

TEST(TreeSearch, FailuresOfTheFit) {
  const std::vector<double> y3 = {1.0, 2.0, 3.0};
  struct Row {
    Table x;
    std::vector<double> y;
    FitParams p;
    const char* contains;
  };
  const Row table[] = {
      {{{1.0}, {2.0}, {3.0}}, {1.0, 2.0}, {3, 8, 2, 0}, "has no target"},
      {{{1.0}, {NAN}, {3.0}}, y3, {3, 8, 2, 0}, "is NaN"},
      {{{1.0, 2.0}, {2.0}, {3.0, 1.0}}, y3, {3, 8, 2, 0}, "row 1 has 1 features, but feature 1 is examined"},
      {{}, {}, {1, 1, 0, 0}, "x has no rows"},
  };
  for (const Row& r : table) {
    const std::string msg = failure_of([&] { (void)fit(r.x, r.y, r.p, 0); });
    EXPECT_NE(msg.find(r.contains), std::string::npos) << msg;
  }
  // A NaN in a row never examined with another row does not fail.
  EXPECT_EQ(failure_of([&] { (void)fit({{1.0, NAN}, {2.0, 1.0}}, {1.0, 2.0}, {2, 0, 4, 0}, 0); }), "");
  // A row without a target or a short row fails only where it is read, tree
  // by tree as in the whole fit.
  auto s = RandomStream::from_seed(1);
  std::vector<Node> nodes;
  EXPECT_EQ(failure_of([&] { (void)build_node(Table{{1.0, 2.0}, {2.0}}, {1.0, 2.0}, {0, 1}, 0, {1, 8, 3, 0}, 2, s, nodes); }), "");
}

namespace {

// The forest of the direct search: tree t grown by ref::build from the stream
// of stream_seed(seed, t) after its bootstrap sample of sample_size(n)
// bounded 64-bit draws below n (without bootstrap: rows 0 .. n-1, no draw),
// each entry repeated by its row's whole-number weight or, with real
// weights, left out for a weight of 0 (a sample left empty by the weights
// is every row instead).  False when a reference access
// fails.
bool reference_forest(const Table& x, const std::vector<double>& y, const FitParams& p, std::uint64_t seed,
                      std::vector<std::vector<ref::RefNode>>& trees) {
  const std::size_t n = x.size(), f = n == 0 ? 0 : x[0].size();
  const std::size_t k0 = p.mtry == 0 ? f : std::min(p.mtry, f);
  // Real weights count as scaled by the power of two that brings the
  // largest into [1, 2).
  std::vector<double> scaled;
  if (p.real_weights != nullptr) {
    const double largest = *std::max_element(p.real_weights, p.real_weights + n);
    int e = 0;
    (void)std::frexp(largest, &e);
    for (std::size_t i = 0; i < n; ++i) scaled.push_back(std::ldexp(p.real_weights[i], 1 - e));
  }
  try {
    for (std::size_t t = 0; t < p.n_trees; ++t) {
      auto s = RandomStream::from_seed(stream_seed(seed, t));
      std::vector<std::size_t> rows(p.sample_size(n));
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = p.bootstrap ? ref::bounded(s, n, 64) : i;
      auto weigh = [&] {
        std::vector<std::size_t> weighted;
        for (std::size_t r : rows) {
          if (p.weights != nullptr) weighted.insert(weighted.end(), p.weights[r], r);
          if (p.real_weights != nullptr && p.real_weights[r] > 0.0) weighted.push_back(r);
        }
        rows = weighted;
      };
      if (p.weights != nullptr || p.real_weights != nullptr) {
        weigh();
        if (rows.empty() && n > 0) {
          // Only rows of weight 0 drawn: every row instead, drawing nothing.
          rows.resize(n);
          for (std::size_t i = 0; i < n; ++i) rows[i] = i;
          weigh();
        }
      }
      trees.emplace_back();
      ref::build(x, y, rows, 0, ref::Params{p.max_depth, p.min_split, p.min_leaf, scaled.empty() ? nullptr : scaled.data()}, k0, s,
                 trees.back());
    }
  } catch (const ref::RefFailure&) {
    return false;
  }
  return true;
}

// Fits x and y with p and seed, and expects the forest of the direct search
// node for node, or a failure where the direct search fails; `grown` tells
// which.
void expect_forest_of_direct_search(const Table& x, const std::vector<double>& y, const FitParams& p,
                                    std::uint64_t seed, bool& grown) {
  std::vector<std::vector<ref::RefNode>> slow;
  grown = reference_forest(x, y, p, seed, slow);
  Forest fast;
  const std::string msg = failure_of([&] { fast = fit(x, y, p, seed); });
  ASSERT_EQ(msg.empty(), grown) << msg;
  if (!grown) return;
  ASSERT_EQ(fast.trees.size(), slow.size());
  EXPECT_EQ(fast.n_features, x.empty() ? 0 : x[0].size());
  for (std::size_t t = 0; t < slow.size(); ++t) {
    SCOPED_TRACE(t);
    expect_same_nodes(fast.trees[t].nodes, slow[t]);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

TEST(Forest, AMissingTargetOrFeatureFailsOnlyWhereTheDirectSearchReadsIt) {
  // Random tables with fewer targets than rows, rows shorter than the first
  // (the first row itself shortened at times, which lowers the feature count)
  // or both: the fit fails exactly when the direct search meets the gap (a
  // bootstrap sample that draws a row without a target, a searched node that
  // holds a row without an examined feature), and otherwise grows its trees.
  std::size_t failed = 0, grown = 0;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    SCOPED_TRACE(seed);
    Case c = random_case(seed);
    std::mt19937_64 g(seed ^ 0x5eed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(g() % n); };
    const std::size_t n = c.x.size();
    const int damage = static_cast<int>(pick(3));  // targets, rows, both
    if (damage != 1) c.y.resize(n - std::min(n, 1 + pick(3)));
    if (damage != 0) {
      for (std::size_t k = 1 + pick(2); k > 0; --k) {
        std::vector<double>& row = c.x[pick(4) == 0 ? 0 : pick(n)];
        row.resize(pick(row.size() + 1));
      }
    }
    const std::size_t f = c.x[0].size();
    const FitParams p{1 + pick(4), c.params.max_depth, c.params.min_split, pick(f + 2)};
    bool ok = false;
    expect_forest_of_direct_search(c.x, c.y, p, seed, ok);
    if (HasFatalFailure()) return;
    ++(ok ? grown : failed);
  }
  EXPECT_GT(failed, 200u);
  EXPECT_GT(grown, 200u);
  // Longer rows and longer targets are read where they are, and no further.
  Table x = {{0.5, 1.0}, {1.5, 2.0, 99.0}, {2.5, 0.0}, {3.5, 4.0}};
  const std::vector<double> y = {1.0, 2.0, 3.0, 4.0, 5.0};
  std::vector<std::vector<ref::RefNode>> slow;
  ASSERT_TRUE(reference_forest(x, y, FitParams{4, 8, 2, 0}, 3, slow));
  const Forest fast = fit(x, y, FitParams{4, 8, 2, 0}, 3);
  for (std::size_t t = 0; t < slow.size(); ++t) expect_same_nodes(fast.trees[t].nodes, slow[t]);
}

namespace {

// The parameters of a random fit of case c: up to 3 trees, its depth and
// split size, any number of examined features, leaves of at least 1 to 4
// entries, bootstrap samples of every size and none.
FitParams sampled_params(const Case& c, std::mt19937_64& g) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(g() % n); };
  const std::size_t n = c.x.size(), f = c.x[0].size();
  FitParams p{1 + pick(3), c.params.max_depth, c.params.min_split, pick(f + 2)};
  p.min_leaf = 1 + pick(4);
  p.bootstrap = pick(3) != 0;
  p.sample_rows = pick(2) == 0 ? 0 : 1 + pick(2 * n);
  return p;
}

}  // namespace

TEST(Forest, LeafSizesAndSamplingGrowTheTreesOfTheDirectSearch) {
  // Random tables (targets of every kind, repeated values, all-equal
  // targets), with leaves of at least 1 to 4 rows, bootstrap samples of
  // every size and none, whole-number weights from 0 up or none: the trees
  // are those of the direct search.
  std::size_t grown = 0, limited = 0, weighted = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    const Case c = random_case(seed);
    std::mt19937_64 g(seed ^ 0x1eaf);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(g() % n); };
    const std::size_t n = c.x.size();
    FitParams p = sampled_params(c, g);
    std::vector<std::uint32_t> weights(n);
    for (std::uint32_t& w : weights) w = static_cast<std::uint32_t>(pick(4));
    if (pick(2) == 0) p.weights = weights.data();
    bool ok = false;
    expect_forest_of_direct_search(c.x, c.y, p, seed, ok);
    if (HasFatalFailure()) return;
    if (!ok) continue;
    ++grown;
    limited += p.min_leaf > 1;
    weighted += p.weights != nullptr;
  }
  EXPECT_GT(grown, 300u);
  EXPECT_GT(limited, 200u);
  EXPECT_GT(weighted, 150u);
}

namespace {

// Real weights of the kinds a fit meets, one per row: fractional, with zeros
// among them, all tiny, all huge, spread over many orders of magnitude
// (beyond 2^200 apart the direct search takes every node), mostly zero.
std::vector<double> real_weights_of(std::mt19937_64& g, std::size_t n, int kind) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> w(n);
  for (double& v : w) {
    const double f = 0.01 + u(g);
    switch (kind) {
      case 0: v = f; break;
      case 1: v = g() % 3 == 0 ? 0.0 : f; break;
      case 2: v = std::ldexp(f, -700); break;
      case 3: v = std::ldexp(f, 700); break;
      case 4: v = std::ldexp(f, static_cast<int>(g() % 161) - 80); break;
      case 5: v = std::ldexp(f, static_cast<int>(g() % 601) - 300); break;
      default: v = g() % 8 == 0 ? f : 0.0; break;
    }
  }
  if (kind == 6 && n > 0) w[g() % n] = 0.5;  // at least one positive weight
  return w;
}

}  // namespace

TEST(Forest, RealWeightsGrowTheTreesOfTheDirectSearch) {
  // Random tables (targets of every kind: the pure, direct and sweep
  // variants), with every kind of real weights, leaves of 1 to 4 entries,
  // bootstrap samples of every size and none: the trees are those of the
  // weighted direct search, its score formed in the order the fit defines.
  std::size_t grown = 0, limited = 0;
  for (std::uint64_t seed = 0; seed < 1400; ++seed) {
    SCOPED_TRACE(seed);
    const Case c = random_case(seed);
    std::mt19937_64 g(seed ^ 0x3e16);
    const std::size_t n = c.x.size();
    FitParams p = sampled_params(c, g);
    const int kind = static_cast<int>(seed % 7);
    SCOPED_TRACE(kind);
    const std::vector<double> w = real_weights_of(g, n, kind);
    p.real_weights = w.data();
    bool ok = false;
    expect_forest_of_direct_search(c.x, c.y, p, seed, ok);
    if (HasFatalFailure()) return;
    grown += ok;
    limited += ok && p.min_leaf > 1;
  }
  EXPECT_GT(grown, 1000u);
  EXPECT_GT(limited, 300u);
}

TEST(Forest, RealWeightsAgreeOnNearTiesOfManyCandidates) {
  // Mirror-symmetric targets and weights over a symmetric feature: many
  // candidates share a real weighted score and differ only by rounding,
  // which the sweep's bounds must leave to the exact scores.
  for (int rep = 0; rep < 40; ++rep) {
    SCOPED_TRACE(rep);
    const std::size_t n = 20 + static_cast<std::size_t>(rep) * 23;
    Table x;
    std::vector<double> y, w;
    for (std::size_t i = 0; i < n; ++i) {
      const double mirror = static_cast<double>(std::min(i, n - 1 - i));
      x.push_back({static_cast<double>(i), static_cast<double>(n - 1 - i), static_cast<double>(i % 7)});
      y.push_back(rep % 2 ? 0.1 * mirror : 0.1 + 0.3 * static_cast<double>(static_cast<int>(mirror) % 3));
      w.push_back(0.1 * (1.0 + static_cast<double>(static_cast<int>(mirror) % 5)));
    }
    FitParams p{2, 6, 2, 0};
    p.bootstrap = rep % 4 != 0;
    p.real_weights = w.data();
    bool ok = false;
    expect_forest_of_direct_search(x, y, p, static_cast<std::uint64_t>(rep), ok);
    ASSERT_TRUE(ok);
    if (HasFatalFailure()) return;
  }
}

TEST(Forest, RealWeightsOnLargeNodesOfEverySweep) {
  // Thousands of rows: large nodes take their sweep's weighted sums from the
  // parent's pass about its mean (far from theirs on a large offset), four
  // features sweep side by side in lanes, and with larger leaves every
  // feature sweeps by its values; weights fractional, inverse variances and
  // a third of them 0.  Coarse features keep the direct search affordable.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    const Case c = drawn_case(16000, 700 + kind, FitParams{1, 4, 2, 0}, 4, [kind](Draw& g, Uniform& u) {
      const double a = std::floor(u(g) * 40.0), b = std::floor(u(g) * 12.0), d = std::floor(u(g) * 25.0) * 0.1;
      const double e = std::floor(u(g) * 30.0);
      const double y = kind == 0 ? 1e6 + 1e-3 * (std::sin(0.3 * a) + 0.1 * b) + 1e-4 * u(g)
                     : kind == 1 ? static_cast<double>(g() % 3) + (a > 20.0 ? 5.0 : 0.0) + 0.01 * e
                                 : std::sin(0.2 * a) * 10.0 + d + u(g);
      return Row{{a, b, d, e}, y};
    });
    std::mt19937_64 g(kind);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> w(c.x.size());
    for (double& v : w) {
      const double sigma = 0.05 + u(g);
      v = kind == 0 ? 0.25 + u(g) : kind == 1 ? 1.0 / (sigma * sigma) : (g() % 3 == 0 ? 0.0 : sigma);
    }
    for (const std::size_t min_leaf : {std::size_t{1}, std::size_t{9}}) {
      SCOPED_TRACE(min_leaf);
      FitParams p{1, 4, 2, 0};
      p.min_leaf = min_leaf;
      p.real_weights = w.data();
      bool ok = false;
      expect_forest_of_direct_search(c.x, c.y, p, 23 + kind, ok);
      ASSERT_TRUE(ok);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Forest, ATreeThatDrawsOnlyRowsOfWeightZeroGrowsFromEveryRow) {
  // Two rows of positive weight among sixty, one draw per tree: most trees
  // draw only rows of weight 0.  Such a tree is the tree of every row (as
  // without bootstrap, its stream after its draw), never a leaf of 0/0; the
  // others are untouched; walks, sample counts and the out-of-bag
  // predictions see the same samples.
  Table x;
  std::vector<double> y;
  for (std::size_t i = 0; i < 60; ++i) {
    x.push_back({static_cast<double>(i), static_cast<double>(i % 2)});
    y.push_back(std::sin(static_cast<double>(i)) + 0.01 * static_cast<double>(i));
  }
  std::vector<std::uint32_t> whole(60, 0);
  std::vector<double> real(60, 0.0);
  whole[5] = 2;
  whole[41] = 1;
  real[5] = 2.5;
  real[41] = 0.75;
  for (const bool is_real : {false, true}) {
    SCOPED_TRACE(is_real);
    FitParams p{40, 6, 2, 0};
    p.sample_rows = 1;
    if (is_real) {
      p.real_weights = real.data();
    } else {
      p.weights = whole.data();
    }
    const Forest f = fit(x, y, p, 5);
    FitParams every = p;
    every.bootstrap = false;
    every.sample_rows = 0;
    every.n_trees = 1;
    const Forest all = fit(x, y, every, 5);
    std::vector<std::uint32_t> counts(40 * 60);
    sample_counts(5, p, 0, 40, 60, counts.data());
    std::size_t fell_back = 0;
    for (std::size_t t = 0; t < 40; ++t) {
      for (const Node& nd : f.trees[t].nodes) ASSERT_FALSE(std::isnan(nd.value())) << t;
      // A tree that drew a row of positive weight holds only that row.
      const bool drew_positive = counts[t * 60 + 5] == 0 || counts[t * 60 + 41] == 0;
      std::size_t held = 0;
      for (std::size_t r = 0; r < 60; ++r) held += counts[t * 60 + r];
      if (drew_positive) {
        EXPECT_EQ(f.trees[t].nodes.size(), 1u) << t;  // one row drawn: a leaf of its target
        continue;
      }
      ++fell_back;
      EXPECT_EQ(held, is_real ? 2u : 3u) << t;  // the rows of positive weight, as often as the sample holds them
      ASSERT_EQ(f.trees[t].nodes.size(), all.trees[0].nodes.size()) << t;
      for (std::size_t i = 0; i < all.trees[0].nodes.size(); ++i)
        EXPECT_EQ(bits(f.trees[t].nodes[i].value()), bits(all.trees[0].nodes[i].value())) << t << " " << i;
    }
    EXPECT_GT(fell_back, 20u);
    const std::vector<double> oob = oob_predictions(f, TableView(x), 5, p);
    for (std::size_t r = 0; r < 60; ++r) {
      if (r == 5 || r == 41) continue;
      EXPECT_FALSE(std::isnan(oob[r])) << r;  // out of the bag of every tree
    }
  }
}

TEST(Forest, LeafSizesHoldOnLargeNodesOfEveryVariantOfTheSearch) {
  // Tables large enough for the sweep's sums from the parent's pass and its
  // lanes: every leaf of every tree holds at least min_leaf entries of its
  // sample, and the trees of min_leaf 1 are the default trees bit for bit.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    const Case c = drawn_case(6000, 500 + kind, FitParams{1, 12, 2, 0}, 3, [kind](Draw& g, Uniform& u) {
      std::vector<double> row = {u(g), std::floor(u(g) * 50.0), u(g) * 1e-3};
      const double y = kind == 2 ? std::floor(row[1] / 10.0) : row[0] * 3.0 + row[1] * 0.01 + u(g);
      return std::make_pair(row, y);
    });
    const std::size_t n = c.x.size();
    for (std::size_t min_leaf : {std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
      SCOPED_TRACE(min_leaf);
      FitParams p{4, 12, 2, 0};
      p.min_leaf = min_leaf;
      const Forest f = fit(c.x, c.y, p, 17);
      if (min_leaf == 1) {
        // Weights of 1 are no weights.
        const std::vector<std::uint32_t> ones(n, 1u);
        FitParams unit = p;
        unit.weights = ones.data();
        const Forest plain = fit(c.x, c.y, FitParams{4, 12, 2, 0}, 17);
        ASSERT_EQ(save_forest(f), save_forest(plain));
        ASSERT_EQ(save_forest(fit(c.x, c.y, unit, 17)), save_forest(plain));
      }
      std::vector<std::uint32_t> counts(4 * n), leaves(n * 4);
      sample_counts(17, p, 0, 4, n, counts.data());
      walk_trees(f, TableView(c.x), leaves.data(), nullptr);
      for (std::size_t t = 0; t < 4; ++t) {
        std::map<std::uint32_t, std::size_t> held;
        std::size_t drawn = 0;
        for (std::size_t r = 0; r < n; ++r) {
          held[leaves[r * 4 + t]] += counts[t * n + r];
          drawn += counts[t * n + r];
        }
        EXPECT_EQ(drawn, n);
        std::size_t n_leaves = 0;
        for (const Node& nd : f.trees[t].nodes) n_leaves += nd.is_leaf();
        EXPECT_EQ(held.size(), n_leaves);  // every leaf holds some row of the sample
        for (const auto& [leaf, entries] : held) ASSERT_GE(entries, min_leaf) << "leaf " << leaf;
      }
    }
  }
}

TEST(Forest, WalksAndSampleCountsAgreeWithPredictionAndOutOfBag) {
  Table x;
  std::vector<double> y;
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 300; ++i) {
    x.push_back({u(g), u(g)});
    y.push_back(x.back()[0] * 2.0 + u(g));
  }
  FitParams p{6, 5, 2, 1};
  p.sample_rows = 120;
  const Forest f = fit(x, y, p, 8);
  std::vector<double> values(300 * 6);
  walk_trees(f, TableView(x), nullptr, values.data());
  std::vector<std::uint32_t> counts(6 * 300);
  sample_counts(8, p, 0, 6, 300, counts.data());
  const std::vector<double> oob = oob_predictions(f, x, 8, p);
  for (std::size_t r = 0; r < 300; ++r) {
    double all = -0.0, out = -0.0;
    std::size_t n_out = 0;
    for (std::size_t t = 0; t < 6; ++t) {
      ASSERT_EQ(bits(values[r * 6 + t]), bits(f.trees[t].evaluate(x[r])));
      all = all + values[r * 6 + t];
      if (counts[t * 300 + r] == 0) {
        out = out + values[r * 6 + t];
        ++n_out;
      }
    }
    ASSERT_EQ(bits(all / 6.0), bits(predict(f, x[r])));
    if (n_out == 0) {
      ASSERT_TRUE(std::isnan(oob[r]));
    } else {
      ASSERT_EQ(bits(oob[r]), bits(out / static_cast<double>(n_out)));
    }
  }
  // Without bootstrap every tree holds every row once, and none is out of bag.
  FitParams every = p;
  every.bootstrap = false;
  sample_counts(8, every, 0, 6, 300, counts.data());
  EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](std::uint32_t c) { return c == 1; }));
  const std::vector<double> none = oob_predictions(fit(x, y, every, 8), x, 8, every);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double v) { return std::isnan(v); }));
  // A short row fails the walk as it fails prediction.
  EXPECT_NE(failure_of([&] { walk_trees(f, TableView(Table{{0.5}}), nullptr, values.data()); }).find("features"),
            std::string::npos);
}

TEST(TreeSearch, RepeatSumMatchesRoundingEveryAddition) {
  std::mt19937_64 g(11);
  std::vector<double> qs = {0.1, 1.0 / 3.0, 1.0, 3.0, 0x1.0000000000001p0, 0x1.8p-52, 1e-320,
                            std::ldexp(1.0, -1074), 1e300, 1.7e308, 7e-310, 2.5};
  for (int i = 0; i < 40; ++i) qs.push_back(std::ldexp(std::uniform_real_distribution<double>(1, 2)(g), static_cast<int>(g() % 200) - 100));
  for (double q : qs) {
    for (double sign : {1.0, -1.0}) {
      const double qq = sign * q;
      double naive = -0.0;
      for (std::size_t n = 1; n <= 5000; ++n) {
        naive = naive + qq;
        ASSERT_EQ(bits(detail::repeat_sum(qq, n)), bits(naive)) << qq << " n=" << n;
      }
      for (std::size_t n = 5001; n <= 300000; ++n) {
        naive = naive + qq;
        if (n % 9973 == 0) {
          ASSERT_EQ(bits(detail::repeat_sum(qq, n)), bits(naive)) << qq << " n=" << n;
        }
      }
    }
  }
  EXPECT_EQ(bits(detail::repeat_sum(5.0, 0)), bits(-0.0));
  EXPECT_EQ(bits(detail::repeat_sum(-0.0, 3)), bits(-0.0));
  EXPECT_EQ(bits(detail::repeat_sum(0.0, 3)), bits(0.0));
}

// ---- forest, prediction, scoring --------------------------------------------------------

TEST(Forest, EdgesOfFitAndPredict) {
  const Table x = {{1.0, 4.0}, {2.0, 3.0}, {3.0, 2.0}, {4.0, 1.0}, {5.0, 0.5}};
  const std::vector<double> y = {1.0, 3.0, 2.0, 5.0, 4.0};
  const FitParams p{7, 8, 2, 0};

  const Forest none = fit(x, y, FitParams{0, 8, 2, 0}, 1);
  EXPECT_EQ(bits(predict(none, {})), bits(0.0));
  EXPECT_EQ(predict_many(none, {{}, {1.0}}), (std::vector<double>{0.0, 0.0}));

  const Forest empty = fit({}, {}, FitParams{3, 8, 4, 0}, 1);
  EXPECT_EQ(empty.n_features, 0u);
  EXPECT_TRUE(std::isnan(predict(empty, {1.0})));

  const Forest a = fit(x, y, p, 42), b = fit(x, y, p, 42);
  std::vector<double> longer = y;
  longer.push_back(100.0);
  const Forest c = fit(x, longer, p, 42);
  const Forest all = fit(x, y, FitParams{7, 8, 2, 2}, 42), beyond = fit(x, y, FitParams{7, 8, 2, 9}, 42);
  for (const auto& row : x) {
    EXPECT_EQ(bits(predict(a, row)), bits(predict(b, row)));
    EXPECT_EQ(bits(predict(a, row)), bits(predict(c, row)));
    EXPECT_EQ(bits(predict(a, row)), bits(predict(all, row)));
    EXPECT_EQ(bits(predict(a, row)), bits(predict(beyond, row)));
  }
  EXPECT_NE(predict(a, x[0]), predict(fit(x, y, p, 43), x[0]));

  // predict_many is predict row by row (more rows than one block).
  Table many;
  for (int i = 0; i < 700; ++i) many.push_back({0.01 * i, 5.0 - 0.007 * i});
  const auto pm = predict_many(a, many);
  for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ(bits(pm[i]), bits(predict(a, many[i])));

  // A short row fails the whole call; NaN goes right.
  many[650] = {};
  EXPECT_NE(failure_of([&] { (void)predict_many(a, many); }).find("the row has 0 features"), std::string::npos);
  Tree stump;
  stump.nodes = {Node::split(0, 1.0, 2), Node::leaf(-1.0), Node::leaf(1.0)};
  EXPECT_EQ(stump.evaluate({NAN}), 1.0);
  EXPECT_EQ(stump.evaluate({1.0}), -1.0);
}

TEST(Forest, EnormousRequestsFailInOrder) {
  const std::string msg = failure_of([] {
    (void)fit({{1.0}}, {1.0}, FitParams{std::numeric_limits<std::size_t>::max() / 2, 8, 4, 0}, 0);
  });
  EXPECT_NE(msg.find("cannot hold the trees"), std::string::npos) << msg;
}

TEST(R2Score, Cases) {
  struct Row {
    std::vector<double> t, p;
    double want;
  };
  const Row table[] = {
      {{1, 2, 3}, {1, 2, 4}, 0.5},
      {{}, {}, 1.0},
      {{2.5, 2.5}, {2.5, 2.5}, 1.0},
      {{2.5, 2.5}, {2.5, 3.0}, 0.0},
      {{1, 2, 3}, {}, 1.0},
      {{1, 2, 3}, {1, 2, 3, 99}, 1.0},
      {{2.5, 2.5}, {NAN, 2.5}, 0.0},
  };
  for (const Row& r : table) EXPECT_EQ(r2_score(r.t, r.p), r.want);
  EXPECT_TRUE(std::isnan(r2_score({1.0, NAN}, {1.0, 1.0})));
  // Three times 0.1 leaves a tiny non-zero ss_tot.
  const double tiny = r2_score({0.1, 0.1, 0.1}, {0.2, 0.1, 0.1});
  EXPECT_LT(tiny, -1e20);
}

// ---- threads, scale and the fit's by-products ------------------------------------------

namespace {

Table friedman_like(std::size_t n, std::vector<double>& y, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Table x;
  y.clear();
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row = {u(g), u(g), std::floor(u(g) * 8.0), u(g)};
    y.push_back(10.0 * std::sin(3.0 * row[0] * row[1]) + row[2] + 0.5 * u(g));
    x.push_back(row);
  }
  return x;
}

bool same_forest(const Forest& a, const Forest& b) {
  if (a.trees.size() != b.trees.size()) return false;
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    const auto &na = a.trees[t].nodes, &nb = b.trees[t].nodes;
    if (na.size() != nb.size()) return false;
    for (std::size_t i = 0; i < na.size(); ++i)
      if (na[i].raw_feature() != nb[i].raw_feature() || bits(na[i].value()) != bits(nb[i].value()) ||
          (!na[i].is_leaf() && na[i].right() != nb[i].right()))
        return false;
  }
  return true;
}

}  // namespace

TEST(Forest, SameTreesAndPredictionsOnOneThreadAndOnAll) {
  std::vector<double> y;
  const Table x = friedman_like(3000, y, 4);
  const FitParams p{12, 7, 3, 2};
  std::vector<double> imp_one, imp_all;
  Forest one, all;
  {
    ThreadLimit limit(1);
    ASSERT_EQ(pool_threads(), 1u);
    one = fit(TableView(x), y.data(), y.size(), p, 77, &imp_one);
  }
  all = fit(TableView(x), y.data(), y.size(), p, 77, &imp_all);
  EXPECT_TRUE(same_forest(one, all));
  EXPECT_EQ(imp_one, imp_all);
  std::vector<double> p_one;
  {
    ThreadLimit limit(1);
    p_one = predict_many(one, x);
  }
  const std::vector<double> p_all = predict_many(all, x);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(p_one[i]), bits(p_all[i])) << i;
}

// Ranges of trees grown apart and joined in order are the forest of one fit,
// and their shares, added in tree order and normalised, its importances, with
// every feature examined at each node and with a few.
TEST(Forest, RangesOfTreesJoinIntoTheForestOfOneFit) {
  std::vector<double> y;
  const Table x = friedman_like(1500, y, 5);
  for (const std::size_t mtry : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(mtry);
    const FitParams p{11, 6, 3, mtry};
    std::vector<double> imp;
    const Forest whole = fit(TableView(x), y.data(), y.size(), p, 9, &imp);
    Forest joined;
    std::vector<double> total(imp.size(), 0.0);
    for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, 4}, {4, 0}, {4, 7}}) {
      std::vector<double> shares;
      Forest part = fit_trees(TableView(x), y.data(), y.size(), p, 9, first, count, &shares);
      ASSERT_EQ(part.trees.size(), count);
      ASSERT_EQ(shares.size(), count * imp.size());
      for (Tree& t : part.trees) joined.trees.push_back(std::move(t));
      for (std::size_t k = 0; k < count; ++k)
        for (std::size_t f = 0; f < imp.size(); ++f) total[f] += shares[k * imp.size() + f];
    }
    EXPECT_TRUE(same_forest(whole, joined));
    double sum = 0.0;
    for (double v : total) sum += v;
    for (std::size_t f = 0; f < imp.size(); ++f) EXPECT_EQ(bits(total[f] / sum), bits(imp[f])) << f;
  }
}

TEST(Forest, TreesGrownOneAfterAnotherFailWhereTheyReadAGap) {
  // A table large enough that the trees grow one after another, each with its
  // features spread over the pool and its bootstrap drawn while the tree
  // before it grows.  A fit reads the last row exactly when a tree draws it:
  // then its target reaches a leaf, and the forest changes with the target.
  // Without that target, or with the row too short for the features every
  // root examines, the fit fails exactly then, and otherwise it is the fit of
  // the whole table.
  std::vector<double> y;
  Table x = friedman_like(300000, y, 6);
  const std::size_t n = x.size(), last = n - 1;
  ASSERT_GT(ml::Grower::footprint(n, x[0].size()), std::size_t{8} << 20);
  const FitParams p{1, 2, 2, 0};
  const std::vector<double> short_y(y.begin(), y.end() - 1);
  Table ragged = x;
  ragged[last].resize(1);
  std::size_t drawn_count = 0;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<double> ya = y, yb = y;
    ya[last] = 1e6;
    yb[last] = -1e6;
    const Forest whole = fit(x, ya, p, seed);
    const bool drawn = !same_forest(whole, fit(x, yb, p, seed));
    drawn_count += drawn ? 1 : 0;
    Forest short_targets, short_row;
    EXPECT_EQ(failure_of([&] { short_targets = fit(x, short_y, p, seed); }).empty(), !drawn);
    EXPECT_EQ(failure_of([&] { short_row = fit(ragged, ya, p, seed); }).empty(), !drawn);
    if (!drawn) {
      EXPECT_TRUE(same_forest(short_targets, whole));
      EXPECT_TRUE(same_forest(short_row, whole));
    }
  }
  EXPECT_GT(drawn_count, 0u);
  EXPECT_LT(drawn_count, 6u);
}

TEST(Forest, ImportancesAndOutOfBagPredictions) {
  std::vector<double> y;
  const Table x = friedman_like(800, y, 5);
  std::vector<double> imp;
  const Forest f = fit(TableView(x), y.data(), y.size(), FitParams{30, 6, 2, 0}, 3, &imp);
  ASSERT_EQ(imp.size(), 4u);
  double sum = 0.0;
  for (double v : imp) {
    EXPECT_GE(v, 0.0);
    sum += v;
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_LT(imp[3], 0.05);  // the noise feature
  const std::vector<double> oob = oob_predictions(f, x, 3);
  ASSERT_EQ(oob.size(), x.size());
  // Each row's out-of-bag prediction is the mean over exactly the trees whose
  // bootstrap sample left it out, in tree order.
  for (std::size_t row : {0u, 17u, 799u}) {
    double s = -0.0;
    std::size_t k = 0;
    for (std::size_t t = 0; t < f.trees.size(); ++t) {
      auto stream = RandomStream::from_seed(stream_seed(3, t));
      bool drawn = false;
      for (std::size_t i = 0; i < x.size(); ++i) drawn |= bounded64(stream, x.size()) == row;
      if (drawn) continue;
      s = s + f.trees[t].evaluate(x[row]);
      ++k;
    }
    ASSERT_GT(k, 0u);
    EXPECT_EQ(bits(oob[row]), bits(s / static_cast<double>(k))) << row;
  }
  // Trees that never split give all-zero importances; one tree draws every
  // row of a one-row table, so its row has no out-of-bag prediction.
  std::vector<double> none;
  (void)fit(TableView(x), y.data(), y.size(), FitParams{3, 0, 2, 0}, 3, &none);
  EXPECT_EQ(none, std::vector<double>(4, 0.0));
  const Table one_row = {{1.0}};
  const Forest single = fit(one_row, {2.0}, FitParams{1, 8, 2, 0}, 0);
  EXPECT_TRUE(std::isnan(oob_predictions(single, one_row, 0)[0]));
}

TEST(TreeSearch, RandomTargetsAtMillionsOfRowsStayNearLinear) {
  // Pure noise over one continuous feature puts thousands of candidates within
  // a node-wide rounding bound of the best; with bounds per candidate only a
  // handful need their exact score.  A quadratic search would take minutes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::mt19937_64 g(1);
    std::normal_distribution<double> noise;
    std::uniform_real_distribution<double> u;
    const std::size_t n = 1600000;
    std::vector<double> col(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      col[i] = u(g);
      y[i] = noise(g);
    }
    const Forest f = fit(TableView::strided(col.data(), n, 1, 1), y.data(), n, FitParams{1, 1, 2, 0}, 1);
    _exit(f.trees[0].nodes.size() == 3 ? 0 : 1);
  }
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the fit took more than 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the grower spread over the pool, and the prediction layout -----------------------

namespace {

// Columns of every kind the search treats apart: continuous, few-valued,
// integral, and one whose values include neighbouring doubles (searched by
// its values rather than by its changes of value).
Table mixed_table(std::size_t n, std::vector<double>& y, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Table x;
  y.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const double a = u(g), b = std::floor(u(g) * 5.0), c = u(g), d = std::floor(u(g) * 300.0);
    double e = 1.0;
    for (std::size_t s = g() % 4; s > 0; --s) e = std::nextafter(e, INFINITY);
    x.push_back({a, b, c, d, e, u(g)});
    y.push_back(std::sin(5.0 * a * c) + 0.3 * b + 0.001 * d + (e > 1.0 ? 0.2 : 0.0) + 0.1 * u(g));
  }
  return x;
}

}  // namespace

TEST(Prepared, KnowsTheFeaturesWithoutRepeatedValues) {
  // Columns: distinct values; one value twice; -0.0 and 0.0, which compare
  // equal; distinct values and a NaN, which sorts last on its own.
  const Table x = {{0.5, 1.0, -0.0, 1.0}, {-1.0, 2.0, 0.0, NAN}, {2.0, 1.0, 1.0, 2.0}, {3.0, 3.0, 2.0, 3.0}};
  ml::Prepared prep(TableView(x), 4);
  prep.build(nullptr);
  const bool expected[] = {true, false, false, true};
  for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(prep.all_distinct(f), expected[f]) << f;
}

TEST(TreeSearch, FeaturesSpreadOverThePoolGiveTheSameTrees) {
  std::vector<double> y;
  const Table x = mixed_table(30000, y, 8);
  const std::size_t f = x[0].size();
  // Unweighted, and with real weights (a tenth of them 0).
  std::vector<double> real(x.size());
  std::mt19937_64 g(8);
  for (double& w : real) w = g() % 10 == 0 ? 0.0 : 0.05 + static_cast<double>(g() % 1000) / 97.0;
  for (const std::size_t k0 : {f, std::size_t{3}, f + 1, std::size_t{4}}) {
    const bool weighted = k0 == f + 1 || k0 == 4;
    SCOPED_TRACE(k0);
    SCOPED_TRACE(weighted);
    FitParams params{1, 9, 2, 0};
    if (weighted) params.real_weights = real.data();
    const ml::ScaledWeights scaled(params, y.data(), y.size(), x.size());
    ml::Prepared prep(TableView(x), f);
    std::vector<Node> one, spread;
    std::vector<ml::SplitGain> gains_one, gains_spread;
    auto s_one = RandomStream::from_seed(21), s_spread = RandomStream::from_seed(21);
    Job job;
    run_on_pool(job, [&](Job& j) {
      const ml::FitInputs in{TableView(x), y.data(), y.size(), params, std::min(k0, f), f, prep, j, scaled.data(),
                             scaled.moderate};
      ml::Grower a(in, false);
      s_one = a.draw_sample(21, 0);
      a.grow(0, s_one, one, &gains_one);
      ml::Grower b(in, true);
      s_spread = b.draw_sample(21, 0);
      b.grow(0, s_spread, spread, &gains_spread);
    });
    ASSERT_GT(one.size(), 500u);
    ASSERT_EQ(one.size(), spread.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(one[i].raw_feature(), spread[i].raw_feature()) << i;
      ASSERT_EQ(bits(one[i].value()), bits(spread[i].value())) << i;
      if (!one[i].is_leaf()) {
        ASSERT_EQ(one[i].right(), spread[i].right()) << i;
      }
    }
    ASSERT_EQ(gains_one.size(), gains_spread.size());
    for (std::size_t i = 0; i < gains_one.size(); ++i) {
      EXPECT_EQ(gains_one[i].feature, gains_spread[i].feature);
      EXPECT_EQ(bits(gains_one[i].gain), bits(gains_spread[i].gain));
    }
    EXPECT_EQ(s_one.draw64(), s_spread.draw64());
  }
}

TEST(Forest, LaidOutWalkMatchesTheTreesOnDeepTreesAndRaggedRows) {
  // Unlimited depth grows trees far deeper than the walk's shallow case; rows
  // of several lengths (each long enough for every split) and NaN values go
  // the walk's way too.
  std::vector<double> y;
  const Table x = mixed_table(3000, y, 9);
  const Forest f = fit(x, y, FitParams{9, static_cast<std::size_t>(-1), 2, 0}, 5);
  std::uint32_t deepest = 0;
  for (const std::uint32_t d : f.layout.depth) deepest = std::max(deepest, d);
  ASSERT_GT(deepest, 12u);
  Table rows(x.begin(), x.begin() + 900);
  for (std::size_t i = 0; i < rows.size(); i += 7) rows[i].push_back(42.0);
  rows[5].push_back(NAN);
  rows[6][2] = NAN;
  const std::vector<double> many = predict_many(f, rows);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(bits(many[i]), bits(predict(f, rows[i]))) << i;
  // The same trees assembled by hand, without their layout.
  Forest bare;
  bare.trees = f.trees;
  const std::vector<double> again = predict_many(bare, rows);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(bits(again[i]), bits(many[i])) << i;
  // A stump read only at feature 0 predicts rows of length one; a row too
  // short for a split it reaches fails the whole call.
  Forest stump;
  stump.trees.resize(1);
  stump.trees[0].nodes = {Node::split(0, 0.5, 2), Node::leaf(-1.0), Node::leaf(1.0)};
  Table short_rows(300, std::vector<double>{0.25});
  short_rows[299] = {0.75};
  const std::vector<double> p = predict_many(stump, short_rows);
  EXPECT_EQ(p[0], -1.0);
  EXPECT_EQ(p[299], 1.0);
  short_rows[150].clear();
  EXPECT_NE(failure_of([&] { (void)predict_many(stump, short_rows); }).find("the row has 0 features"),
            std::string::npos);
}

TEST(TreeSearch, TreesGrownWithoutTheirStreamAreTheSameOrRefused) {
  // With every feature examined, a tree grown as tasks and numbered (and its
  // shuffles drawn) afterwards is the tree grown in order, or it is refused
  // because a tie between features made the order matter.  The random tables
  // are full of ties (few values, equal targets); the smooth ones have none.
  std::size_t grown = 0, refused = 0;
  auto compare = [&](const Table& x, const std::vector<double>& y, const RowList& rows, const FitParams& p,
                     std::uint64_t seed) {
    const std::size_t f = x.empty() ? 0 : x[0].size();
    ml::Prepared prep(TableView(x), f);
    std::vector<Node> in_order, unordered;
    auto s_order = RandomStream::from_seed(seed), s_free = RandomStream::from_seed(seed);
    bool ok = false, failed = false;
    Job job;
    run_on_pool(job, [&](Job& j) {
      const ml::FitInputs in{TableView(x), y.data(), y.size(), p, f, f, prep, j};
      ml::Grower a(in, false);
      a.set_rows(rows);
      try {
        a.grow(0, s_order, in_order);
      } catch (const InternalFailure&) {
        failed = true;
      }
      ml::Grower b(in, true);
      b.set_rows(rows);
      ok = b.grow_unordered(s_free, unordered);
    });
    if (!ok) {
      ++refused;
      EXPECT_TRUE(unordered.empty());
      return;
    }
    ASSERT_FALSE(failed);
    ++grown;
    ASSERT_EQ(in_order.size(), unordered.size());
    for (std::size_t i = 0; i < in_order.size(); ++i) {
      ASSERT_EQ(in_order[i].raw_feature(), unordered[i].raw_feature()) << i;
      ASSERT_EQ(bits(in_order[i].value()), bits(unordered[i].value())) << i;
      if (!in_order[i].is_leaf()) {
        ASSERT_EQ(in_order[i].right(), unordered[i].right()) << i;
      }
    }
    ASSERT_EQ(s_order.draw64(), s_free.draw64());
  };
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    SCOPED_TRACE(seed);
    const Case c = random_case(seed);
    compare(c.x, c.y, c.rows, c.params, seed * 31);
    if (HasFatalFailure()) return;
  }
  std::vector<double> y;
  const Table x = mixed_table(20000, y, 10);
  RowList rows;
  std::mt19937_64 g(4);
  for (std::size_t i = 0; i < x.size(); ++i) rows.push_back(g() % x.size());
  for (std::uint64_t seed = 0; seed < 4; ++seed) compare(x, y, rows, FitParams{1, 12, 2, 0}, seed);
  EXPECT_GT(grown, 300u);
  EXPECT_GT(refused, 50u);
}
