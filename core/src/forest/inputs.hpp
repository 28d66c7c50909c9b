// What every tree of a fit reads and never changes: the table, its targets,
// the counts of the fit and the table's sorted orders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forest/prepared.hpp"
#include "tovrik/ml_table.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::ml {

struct FitInputs {
  TableView x;
  const double* y;
  std::size_t y_len;
  const FitParams& params;
  std::size_t k0;          // features examined per node, at most n_features
  std::size_t n_features;  // the length of the first row
  Prepared& prepared;
  const Job& job;

  std::size_t n_rows() const { return x.rows(); }
  double value(std::uint32_t row, std::size_t f) const { return x.row(row)[f]; }

  // The stop rule: whether a node of `rows` rows at `depth` goes on to look
  // for a split.  One that does not stays a leaf without drawing anything.
  bool searches(std::size_t depth, std::size_t rows) const {
    return depth < params.max_depth && rows >= params.min_split;
  }
};

}  // namespace tovrik::ml
