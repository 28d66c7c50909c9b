// The binned search: bins of a feature, codes that agree with the stored
// thresholds, trees against a plainly written histogram search, the exact
// search's splits when every value has a bin, and forests that do not depend
// on the threads or on how the trees are cut into ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "forest/binned.hpp"
#include "forest/prepared.hpp"
#include "tovrik/error.hpp"
#include "tovrik/ml.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/rng.hpp"
#include "tovrik/stop.hpp"

using namespace tovrik;
using ml::BinnedTable;

namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// n rows of `features` values: feature 0 uniform, feature 1 a few levels
// (many ties), feature 2 a copy of feature 0 (ties in gain between
// features), any further ones uniform; the target depends on the first two.
Table mixed_table(std::size_t n, std::size_t features, std::uint64_t seed, std::vector<double>& y) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Table x(n, std::vector<double>(features));
  y.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (double& v : x[i]) v = u(g);
    if (features > 1) x[i][1] = std::floor(x[i][1] * 6.0);
    if (features > 2) x[i][2] = x[i][0];
    y[i] = 10.0 * std::sin(3.0 * x[i][0]) + (features > 1 ? x[i][1] : 0.0) + 0.3 * u(g);
  }
  return x;
}

// ---- a plainly written binned search ----------------------------------------

using Hist = std::vector<std::vector<std::pair<double, double>>>;  // per feature and bin: (w, s)

// Grows the tree of row weights w as the binned search defines it: each
// histogram added up row by row or taken as its parent's minus its
// sibling's, every cut of every examined feature scored in turn.
struct ReferenceSearch {
  const BinnedTable& table;
  const std::vector<double>& y;
  const FitParams& p;
  std::size_t k0;
  RandomStream& s;
  std::vector<Node> nodes;

  Hist histogram(const std::vector<std::size_t>& rows, const std::vector<std::uint32_t>& w) const {
    Hist h(table.features());
    for (std::size_t f = 0; f < h.size(); ++f) h[f].assign(table.bins(f), {0.0, 0.0});
    for (const std::size_t r : rows)
      for (std::size_t f = 0; f < h.size(); ++f) {
        auto& cell = h[f][table.codes(r)[f]];
        cell.first += w[r];
        cell.second += w[r] * y[r];
      }
    return h;
  }

  bool searches(std::size_t depth, std::size_t entries) const {
    return depth < p.max_depth && entries >= p.min_split && (p.min_leaf <= 1 || entries / 2 >= p.min_leaf);
  }

  void grow(const std::vector<std::size_t>& rows, const std::vector<std::uint32_t>& w, std::size_t depth,
            std::size_t parent, Hist hist) {
    const std::size_t id = nodes.size();
    if (parent != SIZE_MAX) nodes[parent].set_right(id);
    double W = 0.0, S = -0.0;
    for (const std::size_t r : rows) {
      W += w[r];
      S += w[r] * y[r];
    }
    const auto entries = static_cast<std::size_t>(W);
    std::vector<std::size_t> features;
    const std::size_t f_count = table.features();
    if (!searches(depth, entries)) {
      nodes.push_back(Node::leaf(S / W));
      return;
    }
    shuffle_features(s, features, f_count);
    if (hist.empty()) hist = histogram(rows, w);
    bool found = false;
    std::size_t bf = 0, bb = 0, bnext = 0;
    double best = -1.0;
    const std::size_t k = std::min(std::max<std::size_t>(k0, 1), f_count);
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t f = features[j];
      const auto& h = hist[f];
      for (std::size_t b = 0; b + 1 < h.size(); ++b) {
        if (h[b].first == 0.0) continue;
        std::size_t next = b + 1;
        while (next < h.size() && h[next].first == 0.0) ++next;
        if (next == h.size()) break;
        double wl = 0.0, sl = 0.0;
        for (std::size_t c = 0; c <= b; ++c)
          if (h[c].first != 0.0) {
            wl += h[c].first;
            sl += h[c].second;
          }
        const auto left = static_cast<std::size_t>(wl);
        if (left < p.min_leaf || entries - left < p.min_leaf) continue;
        const double score = sl * sl / wl + (S - sl) * (S - sl) / (W - wl);
        if (score > best) {
          found = true;
          best = score;
          bf = f;
          bb = b;
          bnext = next;
        }
      }
    }
    if (!found) {
      nodes.push_back(Node::leaf(S / W));
      return;
    }
    nodes.push_back(Node::split(bf, ml::bin_threshold(table.high(bf, bb), table.low(bf, bnext)), 0));
    std::vector<std::size_t> left, right;
    for (const std::size_t r : rows) (table.codes(r)[bf] <= bb ? left : right).push_back(r);
    // The side of more rows (the right one on equal counts) with 1024 rows
    // or more takes its parent's histogram minus its sibling's; every other
    // node adds its own up.
    const bool left_small = left.size() <= right.size();
    Hist large;
    if ((left_small ? right : left).size() >= 1024) {
      const Hist small = histogram(left_small ? left : right, w);
      large = hist;
      for (std::size_t f = 0; f < large.size(); ++f)
        for (std::size_t b = 0; b < large[f].size(); ++b) {
          large[f][b].first -= small[f][b].first;
          large[f][b].second -= small[f][b].second;
        }
    }
    grow(left, w, depth + 1, SIZE_MAX, left_small ? Hist{} : large);
    grow(right, w, depth + 1, id, left_small ? large : Hist{});
  }
};

// The same shape, features and thresholds, and leaf values bit for bit, or
// within a few roundings when `close` (sums formed in other orders).
void expect_same_trees(const std::vector<Node>& a, const std::vector<Node>& b, bool close) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    ASSERT_EQ(a[i].is_leaf(), b[i].is_leaf());
    if (a[i].is_leaf()) {
      if (close) {
        EXPECT_NEAR(a[i].value(), b[i].value(), 1e-9 * (1.0 + std::fabs(b[i].value())));
      } else {
        EXPECT_EQ(bits(a[i].value()), bits(b[i].value()));
      }
    } else {
      ASSERT_EQ(a[i].feature(), b[i].feature());
      ASSERT_EQ(bits(a[i].threshold()), bits(b[i].threshold()));
      ASSERT_EQ(a[i].right(), b[i].right());
    }
  }
}

}  // namespace

TEST(Bins, EndsOfEachBin) {
  struct Case {
    std::vector<std::size_t> counts;
    std::size_t max_bins;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {{3, 3, 3}, 5, {0, 1, 2}},                                  // fewer values than bins: one each
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 5, {1, 3, 5, 7, 9}},       // equal shares
      {{1, 8, 1}, 2, {1, 2}},                                     // a heavy value closes its bin
      {{5, 1, 1, 1}, 3, {0, 2, 3}},                               // shares of the rows left
      {{1, 1, 1, 1, 1, 1}, 2, {2, 5}},
      {{1, 1, 1, 6, 1}, 4, {1, 2, 3, 4}},                         // the last values each need a bin
  };
  for (const Case& c : cases) {
    std::size_t n = 0;
    for (const std::size_t k : c.counts) n += k;
    EXPECT_EQ(ml::bin_ends(c.counts.data(), c.counts.size(), n, c.max_bins), c.ends);
  }
}

// Every row's code sends it to the same side of each stored threshold, on
// values with ties, infinities, huge magnitudes and neighbouring doubles
// (whose midpoint rounds onto the upper one).
TEST(Bins, CodesAgreeWithTheThresholdsBetweenBins) {
  const double inf = std::numeric_limits<double>::infinity();
  const double special[] = {1.0, std::nextafter(1.0, 2.0), inf, -inf, 1.7e308, -1.7e308, 0.0, -0.0, 2.0, 2.0};
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  Table x;
  for (std::size_t i = 0; i < 400; ++i) {
    const double a = i < std::size(special) ? special[i] : std::floor(u(g) * 4.0) / 4.0;
    x.push_back({a, u(g)});
  }
  Job job;
  for (const std::size_t max_bins : {2, 7, 64, 255}) {
    SCOPED_TRACE(max_bins);
    const BinnedTable table(TableView(x), 2, max_bins, job);
    for (std::size_t f = 0; f < 2; ++f) {
      const std::size_t bins = table.bins(f);
      ASSERT_LE(bins, max_bins);
      for (std::size_t b = 0; b < bins; ++b) {
        EXPECT_LE(table.low(f, b), table.high(f, b));
        if (b + 1 < bins) {
          EXPECT_LT(table.high(f, b), table.low(f, b + 1));
        }
      }
      for (std::size_t b = 0; b + 1 < bins; ++b)
        for (std::size_t c = b + 1; c < bins; ++c) {
          const double t = ml::bin_threshold(table.high(f, b), table.low(f, c));
          for (std::size_t r = 0; r < x.size(); ++r) {
            const std::size_t code = table.codes(r)[f];
            if (code > b && code < c) continue;  // between the two bins: never at a node cut there
            ASSERT_EQ(x[r][f] <= t, code <= b) << "row " << r << " bins " << b << ", " << c;
          }
        }
    }
  }
  // Fewer distinct values than bins: one bin each.
  std::set<double> values;
  for (const auto& row : x) values.insert(row[0]);
  const BinnedTable table(TableView(x), 2, 255, job);
  EXPECT_EQ(table.bins(0), values.size());
}

TEST(Bins, RefusesNaNShortRowsAndBinCountsOutOfRange) {
  Job job;
  const Table nan_table{{1.0, 2.0}, {std::nan(""), 3.0}};
  const Table short_table{{1.0, 2.0}, {1.0}};
  const Table fine{{1.0, 2.0}, {2.0, 3.0}};
  EXPECT_THROW(BinnedTable(TableView(nan_table), 2, 8, job), InternalFailure);
  EXPECT_THROW(BinnedTable(TableView(short_table), 2, 8, job), InternalFailure);
  EXPECT_THROW(BinnedTable(TableView(fine), 2, 1, job), InternalFailure);
  EXPECT_THROW(BinnedTable(TableView(fine), 2, 256, job), InternalFailure);
}

// The grower's trees against the reference, with weights, leaf sizes, depth
// limits, a few features per node and a few bins.
TEST(BinnedSearch, GrowsTheTreesOfThePlainHistogramSearch) {
  struct Case {
    std::size_t n, features, max_bins, max_depth, min_split, min_leaf, mtry;
    bool weighted;
  };
  const Case cases[] = {
      {300, 4, 255, 30, 2, 1, 0, false}, {300, 4, 16, 6, 4, 1, 0, true},  {500, 5, 9, 8, 2, 7, 2, true},
      {200, 3, 4, 3, 10, 3, 1, false},   {400, 4, 255, 12, 2, 20, 3, true}, {64, 1, 2, 30, 2, 1, 0, false},
      {5000, 3, 64, 5, 2, 1, 0, false},  {4000, 4, 255, 6, 2, 5, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " bins " + std::to_string(c.max_bins) + " depth " +
                 std::to_string(c.max_depth) + " min_leaf " + std::to_string(c.min_leaf));
    std::vector<double> y;
    const Table x = mixed_table(c.n, c.features, c.n + c.max_bins, y);
    FitParams p;
    p.max_depth = c.max_depth;
    p.min_split = c.min_split;
    p.min_leaf = c.min_leaf;
    p.max_bins = c.max_bins;
    std::mt19937_64 g(c.n);
    std::vector<std::uint32_t> w(c.n);
    for (std::uint32_t& v : w) v = static_cast<std::uint32_t>(c.weighted ? g() % 4 : 1 + g() % 2);
    Job job;
    const BinnedTable table(TableView(x), c.features, c.max_bins, job);
    ml::Prepared prep(TableView(x), c.features);
    const std::size_t k0 = c.mtry == 0 ? c.features : c.mtry;
    const ml::FitInputs in{TableView(x), y.data(), y.size(), p, k0, c.features, prep, job};
    ml::BinnedGrower grower(table, in);
    for (std::uint64_t tree = 0; tree < 3; ++tree) {
      RandomStream s1 = RandomStream::from_seed(stream_seed(5, tree));
      RandomStream s2 = RandomStream::from_seed(stream_seed(5, tree));
      std::vector<Node> nodes;
      grower.grow_weighted(w.data(), s1, nodes, nullptr);
      ReferenceSearch ref{table, y, p, k0, s2, {}};
      std::vector<std::size_t> rows;
      for (std::size_t r = 0; r < c.n; ++r)
        if (w[r] != 0) rows.push_back(r);
      ref.grow(rows, w, 0, SIZE_MAX, {});
      expect_same_trees(nodes, ref.nodes, false);
      EXPECT_GT(nodes.size(), 1u);
      EXPECT_EQ(s1.draw64(), s2.draw64());  // the same draws consumed
      std::shuffle(w.begin(), w.end(), g);
    }
  }
}

// With a bin per distinct value, the binned trees split where the exact
// search does, on nodes large enough that no two features offer the same
// partition (their scores then tie exactly in the exact search, and only
// nearly in the binned one).
TEST(BinnedSearch, SplitsWhereTheExactSearchDoesWhenEveryValueHasABin) {
  std::vector<double> y;
  const Table x = mixed_table(240, 4, 11, y);  // feature 1 holds ties, feature 2 repeats feature 0
  Table distinct(x.size());  // without ties
  for (std::size_t i = 0; i < x.size(); ++i) distinct[i] = {x[i][0], x[i][3]};
  std::vector<std::uint32_t> weights(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) weights[i] = static_cast<std::uint32_t>(i % 3);
  for (const Table* t : {&x, static_cast<const Table*>(&distinct)})
    for (const bool weighted : {false, true})
      for (const std::size_t mtry : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(std::to_string(t->front().size()) + " features, weighted " + std::to_string(weighted) +
                     ", mtry " + std::to_string(mtry));
        FitParams p{6, 7, 2, mtry};
        p.min_leaf = 16;
        if (weighted) p.weights = weights.data();
        const Forest exact = fit(TableView(*t), y.data(), y.size(), p, 21);
        p.max_bins = 255;
        const Forest binned = fit(TableView(*t), y.data(), y.size(), p, 21);
        ASSERT_EQ(exact.trees.size(), binned.trees.size());
        for (std::size_t k = 0; k < exact.trees.size(); ++k) {
          SCOPED_TRACE("tree " + std::to_string(k));
          EXPECT_GT(exact.trees[k].nodes.size(), 4u);
          expect_same_trees(binned.trees[k].nodes, exact.trees[k].nodes, true);
        }
      }
}

TEST(BinnedSearch, SameForestOnAnyThreadsAndInRangesOfTrees) {
  std::vector<double> y;
  const Table x = mixed_table(5000, 6, 8, y);
  FitParams p{10, 8, 3, 3};
  p.max_bins = 32;
  std::vector<double> imp_one, imp_all;
  Forest one;
  {
    ThreadLimit limit(1);
    one = fit(TableView(x), y.data(), y.size(), p, 77, &imp_one);
  }
  const Forest all = fit(TableView(x), y.data(), y.size(), p, 77, &imp_all);
  EXPECT_EQ(save_forest(one), save_forest(all));
  EXPECT_EQ(imp_one, imp_all);
  std::vector<double> shares, part_shares;
  const Forest a = fit_trees(TableView(x), y.data(), y.size(), p, 77, 0, 4, &shares);
  const Forest b = fit_trees(TableView(x), y.data(), y.size(), p, 77, 4, 6, &part_shares);
  shares.insert(shares.end(), part_shares.begin(), part_shares.end());
  const std::vector<const Forest*> parts{&a, &b};
  EXPECT_EQ(save_forest(join_forests(parts)), save_forest(all));
  const std::vector<double> joined = importances_of_shares(shares.data(), 10, 6);
  for (std::size_t f = 0; f < 6; ++f) EXPECT_EQ(bits(joined[f]), bits(imp_all[f])) << f;
  // The binned trees are not the exact ones here: 32 bins for 5000 values.
  p.max_bins = 0;
  EXPECT_NE(save_forest(fit(TableView(x), y.data(), y.size(), p, 77)), save_forest(all));
}
