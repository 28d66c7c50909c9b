// CART regression trees: the counts of a fit, the node and tree records, the
// bounded draws and feature shuffle that consume a tree's random stream, the
// entry point that grows one subtree and the evaluation of a tree on a row.
//
// The trees are exactly those of the direct exhaustive search: every examined
// feature is tried at the midpoint of each pair of neighbouring distinct
// values, each side is scored by its two-pass variance in row-list order, and
// the first lowest score wins.  The grower gets there without a partition
// pass per candidate: it scores all candidates of a feature in one sweep with
// running sums, bounds the rounding error of each fast score with running
// magnitudes of those sums, and recomputes the exact two-pass score only for
// the candidates that can still reach the best.  Nodes are grown from an
// explicit work stack, so a tree that degenerates into a chain cannot overflow
// the call stack.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tovrik/ml_table.hpp"
#include "tovrik/rng.hpp"

namespace tovrik {

// The four counts of a fit, in this order, then how small a leaf may be,
// how the trees sample and weight rows and how they search.  These last ones are the companion package's;
// their defaults grow the trees of the four counts alone.
struct FitParams {
  std::size_t n_trees = 200;
  std::size_t max_depth = 8;
  std::size_t min_split = 4;
  std::size_t mtry = 0;  // 0: every feature at every node
  // Fewest row-list entries on either side of a split.  Above 1, a node of
  // fewer than twice as many entries stays a leaf without drawing anything.
  std::size_t min_leaf = 1;
  // False: every tree grows from the row list 0, 1, ..., n-1 and draws
  // nothing for it.
  bool bootstrap = true;
  // Bootstrap draws per tree; 0 draws as many as the table has rows.
  std::size_t sample_rows = 0;
  // Whole-number weights, one per row of the table, borrowed for the fit
  // (null: every weight 1).  A row the sample holds c times enters the
  // tree's row list c times its weight, in place: every count, mean and
  // squared error is then weighted, and a weight of 0 leaves the row out.
  const std::uint32_t* weights = nullptr;
  // Real weights, one per row of the table (finite, at least 0), borrowed
  // for the fit; set only when `weights` is null.  A row the sample holds c
  // times enters the row list c times, each entry carrying the row's weight:
  // counts of entries (min_split, min_leaf) stay counts, while means, squared
  // errors and scores are weighted (see the splitter), and a weight of 0
  // leaves the row out.  The fit uses them scaled by the power of two that
  // brings the largest into [1, 2), which changes no rounding short of
  // underflow; positive weights more than 2^1021 apart fail the fit.
  const double* real_weights = nullptr;
  // 0: the exact search.  2 .. 255: the approximate search on every feature
  // binned into at most that many bins once per fit (forest/binned.hpp),
  // splits only between bins; it takes whole-number weights only.
  std::size_t max_bins = 0;

  bool weighted() const { return real_weights != nullptr; }

  // The length of a tree's row list over a table of n rows.
  std::size_t sample_size(std::size_t n) const {
    if (n == 0 || !bootstrap || sample_rows == 0) return n;
    return sample_rows;
  }
};

struct Leaf {
  double value;
};

struct Split {
  std::size_t feature;
  double threshold;
  std::size_t left;
  std::size_t right;
};

// One tree node, 16 bytes: a leaf (its value) or a split (feature, threshold
// and the index of its right child).  Nodes are stored in preorder, so the
// left child of a split at index i is always node i + 1.  Feature and node
// indices are held in 32 bits; a tree that would need more is refused.
class Node {
 public:
  static constexpr std::uint32_t LEAF = std::numeric_limits<std::uint32_t>::max();
  // Largest feature index and node count a tree can hold.
  static constexpr std::size_t MAX_FEATURE = LEAF - 1;
  static constexpr std::size_t MAX_NODES = LEAF;

  static Node leaf(double value) { return Node(value, LEAF, 0); }
  static Node split(std::size_t feature, double threshold, std::size_t right) {
    return Node(threshold, static_cast<std::uint32_t>(feature), static_cast<std::uint32_t>(right));
  }

  bool is_leaf() const { return feature_ == LEAF; }
  double value() const { return v_; }  // leaf value, or threshold of a split
  double threshold() const { return v_; }
  std::size_t feature() const { return feature_; }
  std::size_t right() const { return right_; }
  std::uint32_t raw_feature() const { return feature_; }
  // The split seen as its record, given the node's own index.
  Split as_split(std::size_t id) const { return Split{feature_, v_, id + 1, right_}; }
  Leaf as_leaf() const { return Leaf{v_}; }

  void set_right(std::size_t right) { right_ = static_cast<std::uint32_t>(right); }

 private:
  Node(double v, std::uint32_t feature, std::uint32_t right) : v_(v), feature_(feature), right_(right) {}
  double v_;
  std::uint32_t feature_;
  std::uint32_t right_;
};
static_assert(sizeof(Node) == 16);

struct Tree {
  std::vector<Node> nodes;

  // The value of the leaf that `row` (of length `len`) reaches.  A split on a
  // feature at or beyond `len` is an internal failure; NaN goes right.
  double evaluate(const double* row, std::size_t len) const;
  double evaluate(const std::vector<double>& row) const { return evaluate(row.data(), row.size()); }
};

using RowList = std::vector<std::size_t>;

// ---- bounded draws and the feature shuffle -----------------------------------

// Uniform draw below b (b >= 1) from 32-bit words: the product of a word and b
// is accepted when its low half lies within the zone (b << lz(b)) - 1.
template <class Stream>
std::uint32_t bounded32(Stream& s, std::uint32_t b) {
  const std::uint32_t zone = (b << std::countl_zero(b)) - 1u;
  for (;;) {
    const std::uint64_t p = static_cast<std::uint64_t>(s.draw32()) * b;
    if (static_cast<std::uint32_t>(p) <= zone) return static_cast<std::uint32_t>(p >> 32);
  }
}

// The same rule with 64-bit draws and a 128-bit product.
template <class Stream>
std::uint64_t bounded64(Stream& s, std::uint64_t b) {
  const std::uint64_t zone = (b << std::countl_zero(b)) - 1u;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(s.draw64()) * b;
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::uint64_t>(p >> 64);
  }
}

// Fisher-Yates from the end over `perm`, which is first reset to 0 .. F-1.
// Each draw uses width 32 when its bound is below 2^32 and width 64 otherwise.
void shuffle_features(RandomStream& s, std::vector<std::size_t>& perm, std::size_t n_features);

// Appends to `nodes` the subtree grown from the row list `rows` at `depth` and
// returns the index of its root (the length of `nodes` on entry).  `k0` is the
// number of features examined per node, already limited to the feature count.
// Runs on the calling thread.
std::size_t build_node(TableView x, const std::vector<double>& y, const RowList& rows,
                       std::size_t depth, const FitParams& params, std::size_t k0,
                       RandomStream& stream, std::vector<Node>& nodes);
inline std::size_t build_node(const Table& x, const std::vector<double>& y, const RowList& rows,
                              std::size_t depth, const FitParams& params, std::size_t k0,
                              RandomStream& stream, std::vector<Node>& nodes) {
  return build_node(TableView(x), y, rows, depth, params, k0, stream, nodes);
}

}  // namespace tovrik
