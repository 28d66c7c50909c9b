// The binned search of the companion's approximate mode (FitParams::max_bins):
// every feature is binned once per fit, and each node is searched on
// histograms of its bins instead of its sorted values.
//
// Bins.  A feature's distinct values each get a bin when there are at most
// max_bins of them; otherwise neighbouring values are grouped, walking up the
// sorted values, into bins of about an equal share of the rows still to bin
// (a bin closes once it holds at least the rows left over the bins left, or
// when every value left needs a bin of its own).  A row's code is its bin
// (uint8), held row by row.
//
// Trees.  Tree t draws the same bootstrap sample from the same stream as the
// exact search, and each row enters it with the weight times drawn (times its
// whole-number weight): the distinct rows of the sample in ascending row
// order, each with w and w * y.  Nodes are grown in preorder, each searching
// node shuffling its features from the tree's stream as the exact search
// does, with its stop rule and leaf sizes counted in row-list entries (the
// weights).  The order of every sum is fixed, so a tree depends only on the
// data, the parameters, the seed and its index:
//   a node's totals W and S - over its rows in ascending row order, S from
//     -0.0 (the root in one pass, children as their parent partitions);
//     its leaf value is S / W;
//   a node's histogram, per feature and bin (w, s) - added over its rows in
//     ascending row order from +0.0, except for the child with more distinct
//     rows (the right one on equal counts) when it holds at least 1024 of
//     them: its parent's minus its sibling's, bin by bin;
//   a candidate cut after bin b of feature f - offered only when bin b and a
//     later bin hold rows of the node: W_L and S_L the node's non-empty bins
//     through b added in bin order from +0.0, W_R = W - W_L, S_R = S - S_L,
//     scored S_L^2 / W_L + S_R^2 / W_R; the first greatest score in the order
//     of the examined features and then of the bins wins;
//   the split - at the midpoint of the largest value of bin b and the least
//     of the node's next non-empty bin (the lower value itself when that
//     midpoint does not fall between them), so the stored threshold sends
//     every training row where its code does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "forest/grower.hpp"
#include "forest/inputs.hpp"
#include "forest/storage.hpp"
#include "tovrik/ml_table.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/rng.hpp"

namespace tovrik {
class Job;
}

namespace tovrik::ml {

inline constexpr std::size_t MIN_BINS = 2, MAX_BINS = 255;

// The last index of each bin of m distinct values, sorted ascending, that
// hold counts[i] rows each (n together), in at most max_bins bins.
std::vector<std::size_t> bin_ends(const std::size_t* counts, std::size_t m, std::size_t n, std::size_t max_bins);

// The threshold between a bin whose largest value is a and a later one whose
// least is c: (a + c) * 0.5, or a when that does not satisfy a <= t < c.
inline double bin_threshold(double a, double c) {
  const double t = (a + c) * 0.5;
  return a <= t && t < c ? t : a;
}

// Every feature of a table binned.
class BinnedTable {
 public:
  // Bins the first n_features values of every row of x into at most max_bins
  // bins each, the features spread over the pool.  A row shorter than
  // n_features, or a NaN, fails.
  BinnedTable(TableView x, std::size_t n_features, std::size_t max_bins, Job& job);

  std::size_t features() const { return f_; }
  std::size_t total_bins() const { return offset_[f_]; }
  std::size_t bins(std::size_t f) const { return offset_[f + 1] - offset_[f]; }
  // Where feature f's bins start in a histogram of every feature.
  std::size_t offset(std::size_t f) const { return offset_[f]; }
  // The codes of row r, one per feature.
  const std::uint8_t* codes(std::size_t r) const { return &codes_[r * f_]; }
  double low(std::size_t f, std::size_t b) const { return low_[offset_[f] + b]; }
  double high(std::size_t f, std::size_t b) const { return high_[offset_[f] + b]; }

 private:
  std::size_t n_, f_;
  Buffer<std::uint8_t> codes_;
  std::vector<std::size_t> offset_;
  std::vector<double> low_, high_;
};

// Grows binned trees one after another, reusing its storage.
class BinnedGrower {
 public:
  BinnedGrower(const BinnedTable& table, const FitInputs& in);
  BinnedGrower(const BinnedGrower&) = delete;
  BinnedGrower& operator=(const BinnedGrower&) = delete;

  // Tree `tree` of the fit of `seed`, appended to `nodes` (empty), with its
  // split gains in `gains` when given.
  void grow(std::uint64_t seed, std::uint64_t tree, std::vector<Node>& nodes, std::vector<SplitGain>* gains);
  // The tree of the row weights w (n of them; 0 leaves a row out), its
  // shuffles drawn from s.
  void grow_weighted(const std::uint32_t* w, RandomStream& s, std::vector<Node>& nodes,
                     std::vector<SplitGain>* gains);

 private:
  struct Cell {
    double w, s;
  };
  struct Open {
    std::size_t begin, end, depth;
    double w, s;
    std::size_t hist;    // its histogram, or NONE
    std::size_t parent;  // the split whose right child it is, or NONE
  };
  struct Best {
    bool found = false;
    std::size_t feature = 0, bin = 0, next = 0;
    double score = -1.0;
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  std::size_t take_hist();
  void give_hist(std::size_t h);
  void build_hist(std::size_t h, std::size_t begin, std::size_t end);
  Best search(const Open& node, std::size_t k) const;
  std::size_t partition(const Open& node, const Best& b, Open& left, Open& right);

  const BinnedTable& table_;
  const FitInputs& in_;
  Buffer<std::uint32_t> draws_;  // the bootstrap draws of a tree
  Buffer<std::uint32_t> times_;  // per row: its weight in the tree
  Buffer<std::uint32_t> rows_, spare_rows_;
  Buffer<Cell> cells_;  // per row of x in the sample: (w, w * y)
  // A histogram: its cells, per feature and bin, and per feature a mask of
  // its non-empty bins (MASK_WORDS words); every other cell is zero, so a
  // small node costs its rows, not the bins.
  struct Hist {
    Buffer<Cell> cells;
    std::vector<std::uint64_t> mask;
  };
  static constexpr std::size_t MASK_WORDS = 4;
  // Fewest distinct rows of a child whose histogram is taken from its parent.
  static constexpr std::size_t SUBTRACTED_ROWS = 1024;
  // Calls fn(b) for each non-empty bin b of feature f, in ascending order.
  template <class Fn>
  static void for_each_bin(const std::uint64_t* mask, Fn&& fn);
  void subtract(Hist& parent, const Hist& child) const;
  std::vector<Hist> hists_;
  std::vector<std::size_t> free_;
  std::vector<Open> stack_;
  std::vector<std::size_t> features_;
};

}  // namespace tovrik::ml
