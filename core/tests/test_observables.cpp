#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrik/observables.hpp"
#include "tovrik/sum.hpp"

using namespace tovrik;

namespace {

// The standard error of the mean written the textbook way: the variance about
// the mean taken in a second pass.
double two_pass(const std::vector<double>& v) {
  const double n = static_cast<double>(v.size());
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= n;
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / (n - 1.0)) / std::sqrt(n);
}

double from_sums(const std::vector<double>& v) {
  std::vector<double> squares;
  for (double x : v) squares.push_back(x * x);
  return standard_error(tree_sum(v.data(), v.size()), tree_sum(squares.data(), squares.size()),
                        static_cast<double>(v.size()));
}

}  // namespace

TEST(StandardError, FromSumsAgreesWithTheSpreadAboutTheMean) {
  // Values of the kinds the estimators hold: squared displacements, passage
  // times spread over decades, a pair, and negative values.
  const std::vector<std::vector<double>> cases = {
      {0.5, 1.5}, {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}, {1e-3, 0.2, 3.5, 40.0, 700.0},
      {-3.0, 1.0, -2.0, 8.5}, {6.1, 5.9, 6.05, 5.95, 6.0, 6.2, 5.8}};
  for (const auto& v : cases) {
    SCOPED_TRACE(v.size());
    EXPECT_NEAR(from_sums(v), two_pass(v), 1e-12 * two_pass(v));
  }
}

TEST(StandardError, EdgesOfTheSums) {
  // Values all alike can leave squares - sum^2 / n a rounding below zero: the
  // spread is then none, not the root of a negative number.
  const std::vector<double> alike(5, 0.7);  // squares - sum^2 / 5 = -4.4e-16
  EXPECT_EQ(from_sums(alike), 0.0);
  for (double n : {0.0, 1.0}) EXPECT_TRUE(std::isnan(standard_error(1.0, 1.0, n))) << n;
  EXPECT_TRUE(std::isnan(standard_error(NAN, 1.0, 3.0)));
  EXPECT_TRUE(std::isnan(standard_error(1.0, NAN, 3.0)));
}
