// The split search of one node: the best split among the candidates of its
// examined features, by the choice rule.
//
// Every examined feature is tried at the midpoint of each pair of
// neighbouring distinct values of the node, each side scored by its two-pass
// variance in row-list order, and the first lowest score wins.  Three
// variants reach exactly that choice:
//   pure   - targets all equal: a candidate's score depends on its counts
//            alone, one per count;
//   direct - targets with NaN, infinities or magnitudes whose squares could
//            overflow or underflow: every candidate's exact score;
//   sweep  - anything else: every candidate of a feature scored in one pass
//            with running sums, with a bound on its distance from the exact
//            score; only the candidates whose bounds reach the least upper
//            bound get their exact score.
//
// With real weights each side is scored by its weighted two-pass sum of
// squares (Splitter::weighted_score fixes its order of operations), the
// counts of min_leaf stay counts of row-list entries, and a node whose
// targets are all equal never searches (the grower leaves it a leaf).  The
// sweep's sums then carry each row's weight in the sample, and its bounds
// also cover the rounding of the summed weights (sweep.cpp); with min_leaf
// above 1 every feature is swept by its values, where the entries are
// counted beside the weights.  Weights spread over more than 2^200 take the
// direct search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "forest/inputs.hpp"
#include "forest/sample.hpp"
#include "forest/scratch.hpp"
#include "forest/sweep.hpp"

namespace tovrik::ml {

// The best split of a node among the candidates offered so far.
struct SplitChoice {
  bool found = false;
  std::size_t feature = 0;
  std::size_t cut = 0;     // distinct rows of the node sent left, in the feature's sorted list
  double threshold = 0.0;  // NaN until formed (Splitter::threshold)
  double score = 0.0;
  // Whether the choice could depend on the order of the features: the best
  // score is also that of a candidate of another feature, or a score is NaN.
  bool tied = false, saw_nan = false;

  // The choice rule, in candidate order: a candidate replaces the best when
  // there is no best yet or when the best's score is greater (false whenever
  // a NaN is involved, so an earlier candidate keeps its place on ties).
  void offer(std::size_t f, std::size_t c, double t, double s) {
    saw_nan = saw_nan || s != s;
    if (!found || score > s) {
      found = true;
      feature = f;
      cut = c;
      threshold = t;
      score = s;
      tied = false;
    } else if (s == score && f != feature) {
      tied = true;
    }
  }
};

// var * n of one side of n rows whose targets all equal one value c, by n,
// remembered per value.
class PureScores {
 public:
  // Readies the scores of counts up to r of targets equal to c.
  void start(double c, std::size_t r);
  double of(std::size_t n);

 private:
  std::vector<std::uint64_t> stamp_of_;  // per count: the stamp its score was formed under
  std::vector<double> score_of_;
  std::uint64_t stamp_ = 1;  // renewed with c, and when the counts grow
  std::uint64_t c_bits_ = 0;
  bool started_ = false;
};

// What one thread keeps to search nodes.
struct SearchState {
  std::vector<std::size_t> features;  // the node's examined features first, in the order they are examined
  std::vector<Kept> kept;             // per examined feature, in that order: the candidates a sweep keeps
  // Positions in `features` of the examined features swept side by side in
  // lanes, and of those swept one at a time by their values.
  std::vector<std::size_t> in_lanes, by_values;
  PureScores pure;
  bool spread = false;  // whether its searches may spread features over the pool
};

// Calls fn(threshold, g) for each candidate between the m value groups of a
// feature, in threshold order: the midpoint of two neighbouring values, and
// g the last group whose value is <= it.  A midpoint that sends every group
// to one side is no candidate.
template <class Fn>
void for_each_midpoint(const ValueGroups& groups, std::size_t m, Fn&& fn) {
  const double* value = groups.value.data();
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double thr = (value[i] + value[i + 1]) * 0.5;
    // Groups whose value is <= thr: usually those through i.
    std::size_t left;
    if (thr >= value[i] && thr < value[i + 1]) {
      left = i + 1;
    } else if (thr == value[i + 1]) {
      left = i + 2;
    } else if (std::isnan(thr)) {
      left = 0;
    } else {
      left = static_cast<std::size_t>(std::upper_bound(value, value + m, thr) - value);
    }
    if (left == 0 || left == m) continue;
    fn(thr, left - 1);
  }
}

class Splitter {
 public:
  Splitter(const FitInputs& in, const TreeSample& sample, ThreadScratches& scratch)
      : in_(in), sample_(sample), scratch_(scratch) {}

  // The best split of `node` among the candidates of the first k of
  // state.features, `mean` being the mean of its targets.  A row too short
  // for an examined feature, or a NaN there at a node of two rows or more,
  // fails the fit.
  SplitChoice search(const OpenNode& node, std::size_t k, double mean, SearchState& state);
  // The choice's threshold, formed from the values either side of its cut
  // when the search left it NaN.
  double threshold(const OpenNode& node, const SplitChoice& choice) const;

 private:
  void check_examined(const OpenNode& node, std::size_t k, const SearchState& state) const;
  SplitChoice pure_search(const OpenNode& node, std::size_t k, SearchState& state);
  void pure_feature(const OpenNode& node, std::size_t f, SplitChoice& best, PureScores& pure);
  SplitChoice direct_search(const OpenNode& node, std::size_t k, const SearchState& state);
  double exact_score(const OpenNode& node, std::size_t f, std::size_t cut);
  double weighted_score(const std::uint32_t* rows, std::size_t r, const std::uint8_t* side) const;

  // split_sweep.cpp
  SplitChoice sweep_search(const OpenNode& node, std::size_t k, double mean, SearchState& state);
  Totals sweep_totals(const OpenNode& node, std::size_t k, double centre, const SearchState& state, Sweep& sw,
                      double& upper) const;
  void sweep_by_values(const OpenNode& node, std::size_t f, const Sweep& sw, Kept& kept) const;
  SplitChoice choose_among_kept(const OpenNode& node, std::size_t k, const std::vector<Kept>& kept);

  std::size_t group_values(const OpenNode& node, std::size_t f, const Sweep* sw, ValueGroups& groups) const;

  const FitInputs& in_;
  const TreeSample& sample_;
  ThreadScratches& scratch_;
};

}  // namespace tovrik::ml
