// The tree builder of one thread: grows trees one after another from the
// prepared table, reusing its scratch storage from tree to tree.
//
// Every node owns a segment of `rows_` (its row list, in row-list order, with
// repeats) and the same segment [lo, hi) of every feature's sorted list of its
// distinct rows, held as row numbers with their values beside them.  A split
// partitions both stably, so the children's lists keep the parent's order.
// Nodes are taken from an explicit stack: the right child is pushed before
// the left one, so the left subtree is complete before the right one starts,
// exactly as in preorder recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ml/prepared.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::ml {

// The decrease of squared error of one split, for feature importances.
struct SplitGain {
  std::uint32_t feature;
  double gain;
};

class Builder {
 public:
  Builder(TableView x, const double* y, std::size_t y_len, const FitParams& params, std::size_t k0,
          std::size_t n_features, Prepared& prep, const Job& job);

  // Bootstrap sample of the n rows: n bounded 64-bit draws, in draw order.
  void bootstrap(RandomStream& s);
  // Uses `rows` as the row list.  A row beyond x is read only through its
  // target until a search reads its features, which fails then.
  void set_rows(const RowList& rows);
  // Grows the subtree of the current row list; returns its root index.  With
  // `gains`, every split appends its decrease of squared error there.
  std::size_t grow(std::size_t depth, RandomStream& s, std::vector<Node>& nodes,
                   std::vector<SplitGain>* gains = nullptr);

  // The rows of the current bootstrap sample, marked by multiplicity.
  const std::vector<std::uint32_t>& counts() const { return count_; }

 private:
  struct Task {
    std::size_t seg_b, seg_e;  // the row list, in rows_
    std::size_t lo, hi;        // the distinct rows, in every feature's sorted list
    std::size_t depth;
    std::size_t parent;        // for a right child: its parent's index, else NONE
  };
  struct Weighted {  // per distinct row of a node: count and centred target
    double w, p, q;  // multiplicity, w * z, w * z * z
  };
  struct Candidate {
    std::size_t feature;
    double threshold;
    double lo, hi;  // bounds of its exact score
  };
  struct Best {
    bool found = false;
    std::size_t feature = 0;
    double threshold = 0.0;
    double score = 0.0;
    // The choice rule, in candidate order: a candidate replaces the best when
    // there is no best yet or when the best's score is greater (false whenever
    // a NaN is involved, so an earlier candidate keeps its place on ties).
    void offer(std::size_t f, double t, double s) {
      if (!found || score > s) {
        found = true;
        feature = f;
        threshold = t;
        score = s;
      }
    }
  };
  enum class Mode { Pure, Fast, Direct };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  void node(Task t, RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains);
  [[noreturn]] void fail_beyond_x(const Task& t) const;
  void prepare_sorted(Task& root_task);

  // split_search.cpp
  Best search(const Task& t, std::size_t r, std::size_t k, double mean);
  std::size_t group(const Task& t, std::size_t f, bool sums);
  std::size_t left_groups(std::size_t i, std::size_t m, double t) const;
  double prepare_fast(const Task& t, std::size_t r, double c);
  void sweep_fast(std::size_t f, std::size_t m, double r);
  double pure_term(std::size_t n);
  void mark(const Task& t, std::size_t f, double thr);
  double exact_score(const Task& t, std::size_t f, double thr);
  double node_sse(std::size_t r, double mean) const;

  std::pair<std::size_t, std::size_t> partition(const Task& t, std::size_t f, double thr);

  TableView x_;
  const double* y_;
  std::size_t y_len_;
  const FitParams& params_;
  const std::size_t k0_, n_, f_;
  Prepared& prep_;
  const Job& job_;

  std::vector<std::uint32_t> rows_, tmp_, count_, srow_;
  std::vector<double> sval_, tmpv_;
  std::size_t stride_ = 0;
  bool sorted_ready_ = false;
  bool beyond_x_ = false;  // the row list names a row that x does not hold
  std::vector<std::uint8_t> side_;
  std::vector<Weighted> weighted_;
  // Per group of equal values of the feature being swept: its value, and
  // through it the count, the sums of w z and w z^2, and the running
  // magnitudes that bound the rounding of those sums.
  std::vector<double> yv_, gval_, gn_, ga_, gb_, gta_, gtb_;
  std::vector<std::size_t> perm_;
  std::vector<Candidate> candidates_;
  std::vector<Task> stack_;
  std::vector<std::uint64_t> memo_stamp_;
  std::vector<double> memo_val_;
  std::uint64_t stamp_ = 1, memo_key_ = 0;
  bool memo_keyed_ = false;
  // Bounds of the fast sweep, set by prepare_fast for the node.
  double node_y2_ = 0.0, node_xi_ = 0.0, upper_ = 0.0;
};

}  // namespace tovrik::ml
