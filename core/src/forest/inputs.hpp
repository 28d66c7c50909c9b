// What every tree of a fit reads and never changes: the table, its targets,
// the counts of the fit and the table's sorted orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "forest/prepared.hpp"
#include "forest/targets.hpp"
#include "tovrik/ml_table.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::ml {

// The real weights of a fit scaled by the power of two that brings the
// largest into [1, 2).  Scaling by a power of two changes no rounding (short
// of underflow), so the trees are those of the weights as given; it keeps
// every product and sum of the sweep clear of overflow.  `moderate` when the
// smallest positive weight is at least 2^-200 after scaling: the sweep's
// rounding bounds hold there, beyond it every node takes the direct search.
// Fails when a positive weight would be scaled to below the normal doubles.
// The scaled weights are kept beside the targets (NaN past the last one),
// which every weighted pass over rows reads together.
struct ScaledWeights {
  std::vector<Drawn> yw;
  bool moderate = true;

  ScaledWeights(const FitParams& params, const double* y, std::size_t y_len, std::size_t n);
  const Drawn* data() const { return yw.empty() ? nullptr : yw.data(); }
};

struct FitInputs {
  TableView x;
  const double* y;
  std::size_t y_len;
  const FitParams& params;
  std::size_t k0;          // features examined per node, at most n_features
  std::size_t n_features;  // the length of the first row
  Prepared& prepared;
  const Job& job;
  // With real weights: the targets beside the fit's weights scaled by one
  // power of two (see ScaledWeights), else null; and whether the weights lie
  // close enough together for the sweep.
  const Drawn* yw = nullptr;
  bool moderate_weights = true;

  bool weighted() const { return yw != nullptr; }

  std::size_t n_rows() const { return x.rows(); }
  double value(std::uint32_t row, std::size_t f) const { return x.row(row)[f]; }

  // The stop rule: whether a node of `rows` rows at `depth` goes on to look
  // for a split.  One that does not stays a leaf without drawing anything;
  // with leaves of at least min_leaf > 1 entries, so does a node too small to
  // hold two of them.
  bool searches(std::size_t depth, std::size_t rows) const {
    return depth < params.max_depth && rows >= params.min_split &&
           (params.min_leaf <= 1 || rows / 2 >= params.min_leaf);
  }
  // Whether a split that sends `left` of a node's `rows` entries left leaves
  // both sides at least min_leaf entries.
  bool leaves_allowed(std::size_t left, std::size_t rows) const {
    return left >= params.min_leaf && rows - left >= params.min_leaf;
  }
};

}  // namespace tovrik::ml
