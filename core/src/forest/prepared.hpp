// The training table prepared once per fit and shared by every tree: per
// feature, the row numbers in search order (ascending values, then NaN, then
// rows too short to hold the feature), where the value changes along that
// order, and whether every midpoint of two of its values falls between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "forest/storage.hpp"
#include "tovrik/ml_table.hpp"

namespace tovrik {
class Job;
}

namespace tovrik::ml {

// The rows of `keys` (parallel to `rows`) in ascending key order, ties in the
// order they came.  Uses `k2` and `r2` (as long as keys) as scratch; the
// result ends in keys and rows.  A stop request is heard between passes.
void radix_sort(Buffer<std::uint64_t>& keys, Buffer<std::uint32_t>& rows, Buffer<std::uint64_t>& k2,
                Buffer<std::uint32_t>& r2, const Job* job);

// A double as an unsigned key in the same order (-0.0 taken as +0.0), and back.
std::uint64_t key_of(double v);
double value_of(std::uint64_t k);

class Prepared {
 public:
  Prepared(TableView x, std::size_t n_features) : x_(x), n_(x.rows()), f_(n_features) {}

  // Sorts every feature; in parallel on the pool when called there.  Polls
  // `job` (may be null) between features and between the passes of a sort.
  void build(const Job* job);
  bool ready() const { return ready_; }

  const std::uint32_t* order(std::size_t f) const { return &order_[f * n_]; }
  // Bit i of feature f: the value at position i of order(f) differs from the
  // one before it (always set at position 0 and past the last number).
  const std::uint64_t* changes(std::size_t f) const { return &changes_[f * words_]; }
  // True when, for any two distinct values a < c of feature f, the midpoint
  // (a + c) * 0.5 as rounded satisfies a <= midpoint < c: then a threshold
  // between two neighbouring values of a node splits its sorted list exactly
  // there.  False when the feature holds an infinity, a magnitude above
  // 2^1021 or two values that are neighbouring doubles.
  bool midpoints_between(std::size_t f) const { return between_[f] != 0; }
  // True when no two rows share a value of feature f: then every entry of
  // every sorted list of it starts a new value.
  bool all_distinct(std::size_t f) const { return distinct_[f] != 0; }

 private:
  void sort_feature(std::size_t f, const Job* job);

  TableView x_;
  std::size_t n_, f_, words_ = 0;
  bool ready_ = false;
  Buffer<std::uint32_t> order_;
  Buffer<std::uint64_t> changes_;
  std::vector<std::uint8_t> between_, distinct_;
};

}  // namespace tovrik::ml
