// The training table prepared once per fit and shared by every tree: per
// feature, the row numbers in search order (ascending values, then NaN, then
// rows too short to hold the feature) and the values in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrik/ml_table.hpp"

namespace tovrik {
class Job;
}

namespace tovrik::ml {

class Prepared {
 public:
  Prepared(TableView x, std::size_t n_features) : x_(x), n_(x.rows()), f_(n_features) {}

  // Sorts every feature; in parallel on the pool when called there.  Polls
  // `job` (may be null) between features.
  void build(const Job* job);
  bool ready() const { return ready_; }

  const std::uint32_t* order(std::size_t f) const { return &order_[f * n_]; }
  // The value of each row of order(f); NaN for a row too short to hold f.
  const double* values(std::size_t f) const { return &values_[f * n_]; }

 private:
  void sort_feature(std::size_t f);

  TableView x_;
  std::size_t n_, f_;
  bool ready_ = false;
  std::vector<std::uint32_t> order_;
  std::vector<double> values_;
};

}  // namespace tovrik::ml
