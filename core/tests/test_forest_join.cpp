// Forests grown in ranges of trees and joined: the forest of one fit, tree for
// tree, with its importances bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovrik/ml.hpp"
#include "tovrik/rng.hpp"

using namespace tovrik;

namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// n rows of `features` uniform values; the target depends on the first
// three (on as many as there are).
Table table(std::size_t n, std::size_t features, std::vector<double>& y) {
  RandomStream s = RandomStream::from_seed(17);
  Table x(n, std::vector<double>(features));
  const double weight[3] = {10.0, 5.0, -3.0};
  y.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (double& v : x[i]) v = s.uniform01();
    for (std::size_t f = 0; f < features && f < 3; ++f) y[i] += weight[f] * x[i][f];
  }
  return x;
}

}  // namespace

TEST(JoinForests, RangesOfTreesJoinIntoTheForestOfOneFitWithItsImportances) {
  std::vector<double> y;
  const Table x = table(600, 5, y);
  for (const std::size_t mtry : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(mtry);
    const FitParams p{11, 6, 3, mtry};
    std::vector<double> importances;
    const Forest whole = fit(TableView(x), y.data(), y.size(), p, 9, &importances);
    std::vector<Forest> parts;
    std::vector<double> shares;
    for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, 4}, {4, 0}, {4, 7}}) {
      std::vector<double> part_shares;
      parts.push_back(fit_trees(TableView(x), y.data(), y.size(), p, 9, first, count, &part_shares));
      shares.insert(shares.end(), part_shares.begin(), part_shares.end());
    }
    const std::vector<const Forest*> pointers{&parts[0], &parts[1], &parts[2]};
    const Forest joined = join_forests(pointers);
    EXPECT_EQ(save_forest(joined), save_forest(whole));
    const std::vector<double> a = predict_many(whole, TableView(x)), b = predict_many(joined, TableView(x));
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << i;
    const std::vector<double> joined_importances = importances_of_shares(shares.data(), 11, 5);
    ASSERT_EQ(joined_importances.size(), importances.size());
    for (std::size_t f = 0; f < importances.size(); ++f)
      EXPECT_EQ(bits(joined_importances[f]), bits(importances[f])) << f;
  }
}

TEST(JoinForests, EdgesAndRefusals) {
  // Nothing to join, and trees that never gained: an empty forest, zeros.
  EXPECT_TRUE(join_forests({}).trees.empty());
  const std::vector<double> no_gain(6, 0.0);
  EXPECT_EQ(importances_of_shares(no_gain.data(), 2, 3), std::vector<double>(3, 0.0));
  // Parts that read different numbers of features do not come from one fit.
  std::vector<double> y1, y2;
  const Table one = table(20, 1, y1), two = table(20, 2, y2);
  const Forest a = fit(one, y1, FitParams{1, 2, 2, 0}, 0), b = fit(two, y2, FitParams{1, 2, 2, 0}, 0);
  const std::vector<const Forest*> parts{&a, &b};
  try {
    join_forests(parts);
    FAIL() << "joined forests of different widths";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "forest 1 reads 2 features, forest 0 reads 1");
  }
}
