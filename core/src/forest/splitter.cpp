// The split search: the checks of the examined features, the choice of a
// variant, the pure and direct variants and the exact two-pass score.  The
// sweep is in split_sweep.cpp.
#include "forest/splitter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "forest/failures.hpp"
#include "forest/partition.hpp"
#include "tovrik/ml_forest.hpp"

namespace tovrik::ml {

SplitChoice Splitter::search(const OpenNode& node, std::size_t k, double mean, SearchState& state) {
  const std::size_t r = node.rows();
  if (r == 0) return SplitChoice{};  // an empty row list has no values to examine
  check_examined(node, k, state);
  if (r < 2) return SplitChoice{};
  // Which variant: a node whose targets are all equal scores by count alone;
  // targets of moderate magnitude take the sweep; anything else (NaN,
  // infinities, magnitudes where squares could overflow or underflow) the
  // direct search.
  const TargetSummary& y = node.targets;
  const double first = in_.y[sample_.rows(node)[0]];
  const double largest = y.has_nan ? std::numeric_limits<double>::infinity()
                                   : std::max(std::fabs(y.min), std::fabs(y.max));
  // With real weights no node here has targets all equal (it stayed a
  // leaf), and weights spread too far apart leave the direct search.
  if (!y.has_nan && y.min == y.max && std::isfinite(first)) return pure_search(node, k, state);
  if (largest <= 0x1p400 && largest >= 0x1p-400 && in_.moderate_weights) return sweep_search(node, k, mean, state);
  return direct_search(node, k, state);
}

// The examined features in order: a row too short to hold one, or a NaN at a
// node with two rows or more, fails the fit.  The node's last entry in the
// feature's sorted list is its largest value, NaN or missing value.
void Splitter::check_examined(const OpenNode& node, std::size_t k, const SearchState& state) const {
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t f = state.features[j];
    const std::uint32_t last = sample_.list(f, node)[node.distinct() - 1] & ROW;
    const std::size_t len = in_.x.row_len(last);
    if (len <= f) fail_short_row(last, len, f);
    if (node.rows() >= 2 && std::isnan(in_.value(last, f))) fail_nan(last, f);
  }
}

void PureScores::start(double c, std::size_t r) {
  if (stamp_of_.size() < r + 1) {
    resize_checked(stamp_of_, r + 1, "score memo", std::uint64_t{0});
    resize_checked(score_of_, r + 1, "score memo", 0.0);
    ++stamp_;
  }
  if (std::bit_cast<std::uint64_t>(c) != c_bits_ || !started_) {
    c_bits_ = std::bit_cast<std::uint64_t>(c);
    started_ = true;
    ++stamp_;
  }
}

double PureScores::of(std::size_t n) {
  if (stamp_of_[n] == stamp_) return score_of_[n];
  const double c = std::bit_cast<double>(c_bits_);
  const double nd = static_cast<double>(n);
  const double m = detail::repeat_sum(c, n) / nd;
  const double e = c - m;
  const double var = detail::repeat_sum(e * e, n) / nd;
  const double v = var * nd;
  stamp_of_[n] = stamp_;
  score_of_[n] = v;
  return v;
}

SplitChoice Splitter::pure_search(const OpenNode& node, std::size_t k, SearchState& state) {
  state.pure.start(in_.y[sample_.rows(node)[0]], node.rows());
  SplitChoice best;
  for (std::size_t j = 0; j < k; ++j) {
    in_.job.check();
    pure_feature(node, state.features[j], best, state.pure);
  }
  return best;
}

// The candidates of feature f at a node whose targets are all equal, scored
// by their counts alone, offered in threshold order.
void Splitter::pure_feature(const OpenNode& node, std::size_t f, SplitChoice& best, PureScores& pure) {
  const std::size_t r = node.rows();
  if (in_.prepared.midpoints_between(f)) {
    const std::uint32_t* list = sample_.list(f, node);
    const std::size_t len = node.distinct();
    const double none = std::numeric_limits<double>::quiet_NaN();
    std::size_t left = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t e = list[i];
      if ((e & NEW_VALUE) != 0 && i > 0 && in_.leaves_allowed(left, r))
        best.offer(f, i, none, pure.of(r - left) + pure.of(left));
      left += static_cast<std::size_t>(sample_.times_drawn(e & ROW));
    }
    return;
  }
  ValueGroups& groups = scratch_.groups(node.distinct());
  const std::size_t m = group_values(node, f, nullptr, groups);
  for_each_midpoint(groups, m, [&](double thr, std::size_t g) {
    const std::size_t left = static_cast<std::size_t>(groups.sums[g].count);
    if (in_.leaves_allowed(left, r)) best.offer(f, groups.entries[g], thr, pure.of(r - left) + pure.of(left));
  });
}

SplitChoice Splitter::direct_search(const OpenNode& node, std::size_t k, const SearchState& state) {
  SplitChoice best;
  ValueGroups& groups = scratch_.groups(node.distinct());
  for (std::size_t j = 0; j < k; ++j) {
    in_.job.check();
    const std::size_t f = state.features[j];
    const std::size_t m = group_values(node, f, nullptr, groups);
    for_each_midpoint(groups, m, [&](double thr, std::size_t g) {
      in_.job.check();
      if (!in_.leaves_allowed(static_cast<std::size_t>(groups.sums[g].count), node.rows())) return;
      best.offer(f, groups.entries[g], thr, exact_score(node, f, groups.entries[g]));
    });
  }
  return best;
}

// Groups the node's distinct rows of feature f by value, with cumulative
// entry counts and weights through each group (and with `sw` the running
// sums of a sweep about its centre).  Returns the number of groups.
std::size_t Splitter::group_values(const OpenNode& node, std::size_t f, const Sweep* sw,
                                   ValueGroups& groups) const {
  const std::uint32_t* list = sample_.list(f, node);
  const std::size_t len = node.distinct();
  std::size_t g = 0;
  double prev = 0.0;
  RunningSums sums;
  if (sw != nullptr && in_.weighted()) {
    // The sweep's sums carry the rows' weights in the sample; the entries of
    // the row list are counted beside them.
    const Drawn* rec = sample_.records();
    if (groups.drawn.size() < len) resize_checked(groups.drawn, len, "value groups", 0.0);
    double drawn = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t row = list[i] & ROW;
      const double v = in_.value(row, f);
      if (g == 0 || v != prev) {
        groups.value[g++] = v;
        prev = v;
      }
      sums.add(rec[row].w, rec[row].y - sw->c);
      drawn = drawn + sample_.times_drawn(row);
      groups.sums[g - 1] = sums;
      groups.drawn[g - 1] = drawn;
      groups.entries[g - 1] = static_cast<std::uint32_t>(i + 1);
    }
    return g;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t row = list[i] & ROW;
    const double v = in_.value(row, f);
    const double w = sample_.times_drawn(row);
    if (g == 0 || v != prev) {
      groups.value[g++] = v;
      prev = v;
    }
    if (sw != nullptr) {
      sums.add(w, in_.y[row] - sw->c);
    } else {
      sums.count = sums.count + w;
    }
    groups.sums[g - 1] = sums;
    groups.entries[g - 1] = static_cast<std::uint32_t>(i + 1);
  }
  return g;
}

// The two-pass score of the split of feature f at `cut`, exactly as the
// direct search forms it: both sides summed in row-list order from -0.0.
// Adding -0.0 leaves every value unchanged, so each side's sums see exactly
// their own rows.
double Splitter::exact_score(const OpenNode& node, std::size_t f, std::size_t cut) {
  std::uint8_t* side = scratch_.sides(in_.n_rows());
  mark_sides(sample_.list(f, node), node.distinct(), cut, sample_.records(), side, sample_.times());
  const std::uint32_t* rows = sample_.rows(node);
  const std::size_t r = node.rows();
  const double* y = in_.y;
  if (in_.weighted()) return weighted_score(rows, r, side);
  double sum_left = -0.0, sum_right = -0.0;
  std::size_t n_left = 0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double v = y[rows[i]];
    sum_left = sum_left + (left ? v : -0.0);
    sum_right = sum_right + (left ? -0.0 : v);
    n_left += left;
  }
  const std::size_t n_right = r - n_left;
  const double mean_left = sum_left / static_cast<double>(n_left);
  const double mean_right = sum_right / static_cast<double>(n_right);
  double sq_left = -0.0, sq_right = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double v = y[rows[i]];
    const double d_left = v - mean_left, d_right = v - mean_right;
    sq_left = sq_left + (left ? d_left * d_left : -0.0);
    sq_right = sq_right + (left ? -0.0 : d_right * d_right);
  }
  const double var_left = sq_left / static_cast<double>(n_left);
  const double var_right = sq_right / static_cast<double>(n_right);
  return var_right * static_cast<double>(n_right) + var_left * static_cast<double>(n_left);
}

// The exact score of a split with real weights w, the order of operations
// that defines this mode's trees: per side, in row-list order from -0.0,
// the weight W = sum of w and the sum S = sum of w * y; the side's mean
// m = S / W; then the sum Q = sum of w * ((y - m) * (y - m)); the score is
// Q_right + Q_left.  As in the two-pass score above, every entry adds -0.0
// to the side it is not on, which leaves that side's sums as its own.
double Splitter::weighted_score(const std::uint32_t* rows, std::size_t r, const std::uint8_t* side) const {
  const Drawn* yw = in_.yw;
  double w_left = -0.0, w_right = -0.0, s_left = -0.0, s_right = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double wi = yw[rows[i]].w;
    const double p = wi * yw[rows[i]].y;
    w_left = w_left + (left ? wi : -0.0);
    w_right = w_right + (left ? -0.0 : wi);
    s_left = s_left + (left ? p : -0.0);
    s_right = s_right + (left ? -0.0 : p);
  }
  const double mean_left = s_left / w_left;
  const double mean_right = s_right / w_right;
  double q_left = -0.0, q_right = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double v = yw[rows[i]].y, wi = yw[rows[i]].w;
    const double d_left = v - mean_left, d_right = v - mean_right;
    q_left = q_left + (left ? wi * (d_left * d_left) : -0.0);
    q_right = q_right + (left ? -0.0 : wi * (d_right * d_right));
  }
  return q_right + q_left;
}

double Splitter::threshold(const OpenNode& node, const SplitChoice& choice) const {
  if (!std::isnan(choice.threshold)) return choice.threshold;
  const std::size_t f = choice.feature;
  const std::uint32_t* list = sample_.list(f, node);
  return (in_.value(list[choice.cut - 1] & ROW, f) + in_.value(list[choice.cut] & ROW, f)) * 0.5;
}

}  // namespace tovrik::ml
