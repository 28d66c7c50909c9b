// The bootstrap forest: fitting n trees, each on its own bootstrap sample with
// its own random stream, averaging their predictions, and the
// coefficient of determination.
//
// Each tree depends only on the data, the counts, the seed and its own index,
// so trees grow in parallel on the process-wide pool (pool.hpp) and are the
// same bit for bit on any number of threads; predictions of many rows are cut
// into blocks of rows that run in parallel, each row adding its trees' values
// in tree order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrik/ml_table.hpp"
#include "tovrik/ml_tree.hpp"

namespace tovrik {

// The trees laid out for predicting many rows: every tree's nodes one after
// another in preorder, a split as its threshold, feature and the index of its
// right child within the tree (the left child is the next node), a leaf as a
// split on feature 0 at NaN whose right child is itself, so that every value
// goes right and a walk that has reached it stays there.  The leaves' values
// are held apart.  Walking `depth` levels from the root of a tree therefore
// ends at the leaf the row reaches, with no test for leaves on the way.
struct LaidOutNode {
  double threshold;
  std::uint32_t feature;
  std::uint32_t right;
};

struct Layout {
  std::vector<LaidOutNode> nodes;
  std::vector<double> values;        // by node; a split's entry is unused
  std::vector<std::size_t> start;    // the root of tree t is nodes[start[t]]; start[trees] = nodes
  std::vector<std::uint32_t> depth;  // edges from the root to the deepest leaf, per tree
  std::size_t width = 0;             // 1 + the largest feature a split reads; 0 without splits

  // Whether this is the layout of exactly these trees' node counts.
  bool fits(const std::vector<Tree>& trees) const;
};

Layout lay_out(const std::vector<Tree>& trees);

struct Forest {
  std::vector<Tree> trees;
  std::size_t n_features = 0;
  Layout layout;  // of `trees`, set by fit and load_forest
};

// Fits `params.n_trees` trees, tree t from the stream of stream_seed(seed, t)
// and its bootstrap sample.  The table is not checked as a whole: a row
// without a target (y_len below the row count) fails the fit only when a
// bootstrap sample draws it, and a row shorter than the first only when a
// node that holds it examines a feature it lacks.  Before any tree is grown
// the forest must fit in the memory available to the process.  When
// `importances` is given it receives, per feature, the mean over the trees
// that split of each tree's share of the decrease of squared error,
// normalised to sum 1 (all zeros when no tree splits).
Forest fit(TableView x, const double* y, std::size_t y_len, const FitParams& params,
           std::uint64_t seed, std::vector<double>* importances = nullptr);
inline Forest fit(const Table& x, const std::vector<double>& y, const FitParams& params,
                  std::uint64_t seed) {
  return fit(TableView(x), y.data(), y.size(), params, seed);
}

// Trees first .. first+count-1 of the forest that fit(x, y, y_len, params,
// seed) grows (params.n_trees is not used), failing where it fails: forests of
// consecutive ranges, their trees joined in order, are that forest.  When
// `shares` is given it receives count rows of n_features values: each tree's
// share per feature of its decrease of squared error (zeros for a feature it
// does not split on, a whole row of zeros for a tree without gain).  The
// forest's importances are these rows added in tree order from +0.0 and then
// divided by their sum (added in feature order), bit for bit.
Forest fit_trees(TableView x, const double* y, std::size_t y_len, const FitParams& params,
                 std::uint64_t seed, std::uint64_t first, std::size_t count,
                 std::vector<double>* shares = nullptr);

// The forest whose trees are those of `parts`, in order: forests of
// consecutive tree ranges of one fit (fit_trees) joined into the forest of
// that fit, laid out.  Every part must read as many features as the first
// (std::invalid_argument, which names the first that does not, otherwise).
Forest join_forests(std::span<const Forest* const> parts);

// A forest's importances from its trees' shares (`trees` rows of
// `n_features`, as fit_trees gives them, in tree order): the rows added in
// tree order from +0.0, then divided by their sum taken in feature order
// when that is positive, exactly as fit forms them.
std::vector<double> importances_of_shares(const double* shares, std::size_t trees,
                                          std::size_t n_features);

// Per row of the training table x, the mean over the trees whose bootstrap
// sample (regrown from `seed`) left the row out of their values on it, added
// in tree order; NaN for a row that every tree drew.
std::vector<double> oob_predictions(const Forest& forest, TableView x, std::uint64_t seed);

double predict(const Forest& forest, const double* row, std::size_t len);
inline double predict(const Forest& forest, const std::vector<double>& row) {
  return predict(forest, row.data(), row.size());
}
// Writes one prediction per row of `rows` to out[0 .. rows.rows()-1].
void predict_many(const Forest& forest, TableView rows, double* out);
std::vector<double> predict_many(const Forest& forest, TableView rows);
inline std::vector<double> predict_many(const Forest& forest, const Table& rows) {
  return predict_many(forest, TableView(rows));
}

// Coefficient of determination; never fails.
double r2_score(const std::vector<double>& y_true, const std::vector<double>& y_pred);

namespace detail {
// The sum -0.0 + q + q + ... with n terms, rounded after every addition, in
// logarithmic time: within one binade the rounded increment is constant.
double repeat_sum(double q, std::size_t n);
}  // namespace detail

}  // namespace tovrik
