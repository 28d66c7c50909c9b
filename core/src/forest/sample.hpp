// The rows one tree grows from, as its nodes hold them.
//
// Every node owns a segment of the row list (its rows in row-list order, with
// repeats) and the same segment of every feature's sorted list of its
// distinct rows.  An entry of a sorted list is a row number whose top bit
// marks the start of a new value, so the search streams through the lists and
// through the rows' records (target and times drawn) without ever reading the
// table; the values are read only to form the chosen threshold, and for the
// few features whose midpoints need care.  A split partitions the row list
// and the sorted lists stably (partition.hpp), so the children's lists keep
// the parent's order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forest/inputs.hpp"
#include "forest/storage.hpp"
#include "forest/sweep.hpp"
#include "forest/targets.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::ml {

// Largest number of rows a fit can index: a row number and the flag of a
// sorted-list entry share 32 bits.
inline constexpr std::size_t MAX_ROWS = 0x7FFFFFFF;
// Fails when a table of n rows is beyond MAX_ROWS.
void check_row_count(std::size_t n);

inline constexpr std::size_t NO_FEATURE = static_cast<std::size_t>(-1);

// A node still to be grown: where it holds its rows, how deep it lies and
// what its parent learnt of it.
struct OpenNode {
  std::size_t row_begin, row_end;    // its row list: a segment of the sample's
  std::size_t list_begin, list_end;  // its distinct rows: a segment of every sorted list
  std::size_t depth;
  TargetSummary targets;
  std::size_t parent_feature;  // the feature its parent split on, else NO_FEATURE

  std::size_t rows() const { return row_end - row_begin; }
  std::size_t distinct() const { return list_end - list_begin; }
};

class TreeSample {
 public:
  explicit TreeSample(const FitInputs& in) : in_(in) {}

  // The bootstrap sample of tree `tree` of the fit of `seed` as the row
  // list; returns the tree's stream after the draws.
  RandomStream draw(std::uint64_t seed, std::uint64_t tree);
  // Takes `rows`, a sample drawn elsewhere, as the row list, and leaves the
  // previous row list in its place.
  void take(Buffer<std::uint32_t>& rows);
  // Uses `rows` as the row list.  A row beyond x is read only through its
  // target until a search reads its features, which fails then.
  void set_rows(const RowList& rows);

  // The node of every row of the row list, at `depth`.
  OpenNode root(std::size_t depth) const;
  // True when the row list names a row that x does not hold: then only the
  // root's target sum may be read.
  bool beyond_x() const { return beyond_x_; }
  // Fails on the first row of the node's list that x does not hold.
  [[noreturn]] void fail_beyond_x(const OpenNode& node) const;

  // Every feature's sorted list of the sample's distinct rows, made at the
  // first node that searches (the root), on the pool with `spread`.
  bool lists_sorted() const { return lists_sorted_; }
  void sort_lists(bool spread);

  // The node's segment of the row list and of feature f's sorted list.
  const std::uint32_t* rows(const OpenNode& node) const { return &rows_[node.row_begin]; }
  std::uint32_t* rows(const OpenNode& node) { return &rows_[node.row_begin]; }
  const std::uint32_t* list(std::size_t f, const OpenNode& node) const { return &lists_[f * stride_ + node.list_begin]; }
  std::uint32_t* list(std::size_t f, const OpenNode& node) { return &lists_[f * stride_ + node.list_begin]; }
  // Per row of x in the sample: its target and the times it was drawn, or
  // with real weights its weight in the sample (times drawn by its weight,
  // one product).
  const Drawn* records() const { return drawn_.data(); }
  // The times a row of the sample was drawn: its entries in the row list.
  double times_drawn(std::uint32_t row) const { return in_.weighted() ? times_[row] : drawn_[row].w; }
  // Per row, the times drawn when the records hold weights, else null.
  const double* times() const { return in_.weighted() ? times_.data() : nullptr; }

 private:
  void fill_records();
  void weigh_records(bool centred, double centre);

  const FitInputs& in_;
  Buffer<std::uint32_t> rows_;   // the row list: each node holds a segment
  Buffer<Drawn> drawn_;          // per row of x in the sample
  Buffer<double> times_;         // with real weights: per row of x, the times drawn
  Buffer<std::uint8_t> in_sample_;  // per row of x: whether the sample holds it
  Buffer<std::uint32_t> lists_;  // the sorted lists, `stride_` apart
  std::size_t distinct_ = 0;     // distinct rows of the sample: the length of each sorted list
  std::size_t stride_ = 0;
  bool lists_sorted_ = false;
  bool beyond_x_ = false;
  TargetSummary root_targets_;  // when fill_records has described them
};

}  // namespace tovrik::ml
