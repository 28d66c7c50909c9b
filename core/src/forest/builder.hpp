// The tree builder: grows trees one after another from the prepared table,
// reusing its storage from tree to tree, on one thread or with the features
// of large nodes spread over the pool.
//
// Every node owns a segment of `rows_` (its row list, in row-list order, with
// repeats) and the same segment [lo, hi) of every feature's sorted list of its
// distinct rows.  An entry of a sorted list is a row number whose top bit
// marks the start of a new value, so the search streams through the lists and
// through the rows' targets and counts without ever reading the table; the
// values are read only to form the chosen threshold, and for the few features
// whose midpoints need care.  A split partitions the row list and the sorted
// lists stably, so the children's lists keep the parent's order.  Nodes are
// taken from an explicit stack: the right child is pushed before the left
// one, so the left subtree is complete before the right one starts, exactly
// as in preorder recursion.
#pragma once

#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "forest/prepared.hpp"
#include "forest/slots.hpp"
#include "forest/storage.hpp"
#include "forest/sweep.hpp"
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
  // Largest number of rows a fit can index: a row number and the flag of a
  // sorted-list entry share 32 bits.
  static constexpr std::size_t MAX_ROWS = 0x7FFFFFFF;

  // With `parallel`, the features of large nodes are searched and partitioned
  // on the pool; the trees are the same either way.
  Builder(TableView x, const double* y, std::size_t y_len, const FitParams& params, std::size_t k0,
          std::size_t n_features, Prepared& prep, const Job& job, bool parallel);

  // About the bytes one builder holds while it grows trees over n rows of f
  // features (a bootstrap sample holds about 0.64 n distinct rows).
  static std::size_t footprint(std::size_t n, std::size_t f);

  // Bootstrap sample of the n rows: n bounded 64-bit draws, in draw order.
  void bootstrap(RandomStream& s);
  // The same in two steps: the draws into `rows` (on any thread, while the
  // builder grows another tree), then their use, which swaps `rows` with the
  // builder's row list.
  static void draw_bootstrap(RandomStream& s, std::size_t n, Buffer<std::uint32_t>& rows);
  void take_bootstrap(Buffer<std::uint32_t>& rows);
  // Uses `rows` as the row list.  A row beyond x is read only through its
  // target until a search reads its features, which fails then.
  void set_rows(const RowList& rows);
  // Grows the subtree of the current row list; returns its root index.  With
  // `gains`, every split appends its decrease of squared error there.
  std::size_t grow(std::size_t depth, RandomStream& s, std::vector<Node>& nodes,
                   std::vector<SplitGain>* gains = nullptr);
  // When every feature is examined at every node, the shuffles decide only
  // between candidates of different features with equal scores.  Grows the
  // tree of the current sample without its stream, its subtrees as tasks on
  // the pool, then numbers its nodes in preorder and draws their shuffles
  // from `s` in that order.  Returns false, having appended nothing, when
  // some node's choice could depend on the order of its features (or a node
  // fails): `s` and the sample are then spent, and the tree must be grown by
  // `grow` from a new sample.  Needs k0 equal to the feature count.
  bool grow_unordered(RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains = nullptr);

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // What a node knows of its targets: their sum in row-list order from -0.0,
  // least and greatest value, whether one is NaN and, when importances are
  // asked for, the sum of squared deviations from their mean in row-list
  // order.  A child learns them from its parent's partition.
  struct Targets {
    bool known = false, has_sse = false;
    bool nan = false;
    double sum = -0.0, min = 0.0, max = 0.0, sse = 0.0;
    // With `centred`, what a fast search needs of them, also in row-list
    // order: the sums of z = y - c and z^2 with their running magnitudes,
    // and the sum of y^2, about a centre c near their mean (the parent's).
    bool centred = false;
    double c = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0, y2 = -0.0;
  };
  struct Task {
    std::size_t seg_b, seg_e;  // the row list, in rows_
    std::size_t lo, hi;        // the distinct rows, in every feature's sorted list
    std::size_t depth;
    std::size_t parent;        // for a right child: its parent's index, else NONE
    Targets y;
    std::size_t hint;          // the feature the parent split on, else NONE
  };
  struct Children {
    Task left, right;
    double score;  // the exact two-pass score of the split, when asked for
  };
  struct Best {
    bool found = false;
    std::size_t feature = 0, cut = 0;
    double thr = 0.0;
    double score = 0.0;
    // Whether the choice could depend on the order of the features: the best
    // score is also that of a candidate of another feature, or a score is NaN.
    bool tied = false, nan = false;
    // The choice rule, in candidate order: a candidate replaces the best when
    // there is no best yet or when the best's score is greater (false whenever
    // a NaN is involved, so an earlier candidate keeps its place on ties).
    void offer(std::size_t f, std::size_t c, double t, double s) {
      nan = nan || s != s;
      if (!found || score > s) {
        found = true;
        feature = f;
        cut = c;
        thr = t;
        score = s;
        tied = false;
      } else if (s == score && f != feature) {
        tied = true;
      }
    }
  };
  // What one thread needs to search a node: the examined features in order,
  // the candidates kept per feature, and the memo of scores by count.
  struct Worker {
    std::vector<std::size_t> perm;
    std::vector<Kept> kept;                      // per examined feature, in order
    std::vector<std::size_t> lane_j, value_j;  // examined features swept in lanes, by values
    std::vector<std::uint64_t> memo_stamp;
    std::vector<double> memo_val;
    std::uint64_t stamp = 1, memo_key = 0;
    bool memo_keyed = false;
    bool spread = false;  // whether its searches may spread features over the pool
  };
  // A node of a tree grown without its random stream (see grow_unordered).
  struct Grown {
    Node node = Node::leaf(0.0);
    Grown* left = nullptr;
    Grown* right = nullptr;
    bool shuffled = false;  // reached the search: its shuffle is drawn in preorder
    double gain = 0.0;
  };
  // Scratch of one thread: partition space, the value groups of a feature
  // searched by its values, and the candidates kept by a search.
  struct Scratch {
    Buffer<std::uint32_t> tmp;
    // The sides of the rows of the node this thread splits or scores: each
    // thread marks its own, as rows of nodes grown side by side share
    // cache lines.
    Buffer<std::uint8_t> side;
    Buffer<double> gval, gn, ga, gb, gta, gtb;
    Buffer<std::uint32_t> gk;
  };
  enum class Mode { Pure, Fast, Direct };

  void node(Task t, RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains);
  void grow_task(Task t, Grown* g, bool top, std::atomic<bool>& stop, bool gains,
                 oneapi::tbb::task_group& group);
  void fill_sample();
  [[noreturn]] void fail_beyond_x(const Task& t) const;
  void prepare_lists(Task& root_task);
  Scratch& scratch(std::size_t entries);
  template <class Fn>
  void for_features(std::size_t count, std::size_t work, bool spread, Fn&& fn);

  // split_search.cpp
  Best search(const Task& t, std::size_t r, std::size_t k, double mean, Worker& wk);
  Totals prepare_fast(const Task& t, std::size_t r, std::size_t k, double c, Sweep& sw, double& upper,
                      const Worker& wk) const;
  static Totals centred_totals(const Targets& y, std::size_t r, Sweep& sw);
  void sweep_values(const Task& t, std::size_t f, const Sweep& sw, Kept& kept, Scratch& s) const;
  std::size_t group(const Task& t, std::size_t f, const Sweep* sw, Scratch& s) const;
  double pure_term(std::size_t n, Worker& wk) const;
  void pure_search(const Task& t, std::size_t f, std::size_t r, Best& best, Worker& wk);
  double exact_score(const Task& t, std::size_t f, std::size_t cut);
  double threshold(const Task& t, std::size_t f, std::size_t cut) const;

  // tree.cpp
  void targets_of(Task& t) const;
  void deviations_of(Task& t) const;
  Best search_beside_sse(Task& t, std::size_t r, std::size_t k, double mean, Worker& wk, bool sse);
  std::uint8_t* sides();
  std::size_t mark(const Task& t, std::size_t f, std::size_t cut, std::uint8_t* side);
  Children partition(const Task& t, std::size_t f, std::size_t cut, bool score, bool spread);

  double value(std::uint32_t row, std::size_t f) const { return x_.row(row)[f]; }

  TableView x_;
  const double* y_;
  std::size_t y_len_;
  const FitParams& params_;
  const std::size_t k0_, n_, f_;
  Prepared& prep_;
  const Job& job_;
  const bool parallel_;

  Buffer<std::uint32_t> rows_, lists_;
  Buffer<Drawn> drawn_;        // per row of the sample: target and times drawn
  Buffer<std::uint8_t> side_;  // per row: whether it is in the sample
  Targets sample_y_;                // the root's targets, when fill_sample has described them
  std::size_t distinct_ = 0;        // distinct rows of the sample: the length of each sorted list
  std::size_t stride_ = 0;          // from one sorted list to the next
  bool lists_ready_ = false;
  bool beyond_x_ = false;  // the row list names a row that x does not hold
  // Per slot of the pool's arena (slots.hpp): as many as threads can run at
  // once, whichever threads take the slots over time.
  std::vector<Scratch> scratch_;
  Worker main_;  // the calling thread's
  std::vector<Worker> workers_;
  std::vector<std::deque<Grown>> grown_;
  std::vector<Task> stack_;
};

}  // namespace tovrik::ml

#include <oneapi/tbb/parallel_for.h>

namespace tovrik::ml {

// Below this many entries of sorted lists a node's features are handled on
// the calling thread: spreading them would cost more than it saves.
inline constexpr std::size_t PARALLEL_WORK = 8192;

// fn(i) for i in [0, count), spread over the pool when `spread` and the node
// is large enough.  fn(i) must touch only what item i
// owns and the calling thread's scratch.
template <class Fn>
void Builder::for_features(std::size_t count, std::size_t work, bool spread, Fn&& fn) {
  if (spread && count > 1 && work >= PARALLEL_WORK) {
    oneapi::tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { fn(i); });
  } else {
    for (std::size_t i = 0; i < count; ++i) fn(i);
  }
}

}  // namespace tovrik::ml
