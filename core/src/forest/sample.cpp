#include "forest/sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "forest/bootstrap.hpp"
#include "forest/failures.hpp"
#include "forest/pieces.hpp"

namespace tovrik::ml {

void check_row_count(std::size_t n) {
  if (n > MAX_ROWS)
    throw InternalFailure("a descriptor table of " + std::to_string(n) + " rows is beyond the " +
                          std::to_string(MAX_ROWS) + " rows a fit can index");
}

ScaledWeights::ScaledWeights(const FitParams& params, const double* y, std::size_t y_len, std::size_t n) {
  if (!params.weighted()) return;
  const double* given = params.real_weights;
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    largest = std::max(largest, given[i]);
    if (given[i] > 0.0) smallest = std::min(smallest, given[i]);
  }
  int e = 0;
  (void)std::frexp(largest, &e);  // largest = m 2^e, m in [0.5, 1)
  resize_checked(yw, std::max<std::size_t>(n, 1), "the scaled weights", Drawn{0.0, 0.0});
  for (std::size_t i = 0; i < n; ++i)
    yw[i] = Drawn{i < y_len ? y[i] : std::numeric_limits<double>::quiet_NaN(), std::ldexp(given[i], 1 - e)};
  if (largest > 0.0 && std::ldexp(smallest, 1 - e) < std::numeric_limits<double>::min())
    throw InternalFailure("the positive weights span more than 2^1021 (from " + std::to_string(smallest) + " to " +
                          std::to_string(largest) + "): a fit cannot weigh them against each other");
  moderate = largest == 0.0 || std::ldexp(smallest, 1 - e) >= 0x1p-200;
}

RandomStream TreeSample::draw(std::uint64_t seed, std::uint64_t tree) {
  RandomStream s = draw_bootstrap(seed, tree, in_.n_rows(), in_.params, rows_);
  fill_records();
  return s;
}

void TreeSample::take(Buffer<std::uint32_t>& rows) {
  rows_.swap(rows);
  fill_records();
}

void TreeSample::set_rows(const RowList& rows) {
  if (rows.size() > 0xFFFFFFFEu)
    throw InternalFailure("a row list of " + std::to_string(rows.size()) +
                          " entries is beyond the 4294967294 a tree can index");
  reserve_checked(rows_, rows.size(), "a row list");
  rows_.resize(rows.size());
  beyond_x_ = false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] > 0xFFFFFFFEu)
      throw InternalFailure("row " + std::to_string(rows[i]) + " is beyond the 4294967294 rows a tree can index");
    if (rows[i] >= in_.n_rows()) {
      if (in_.weighted())  // a row without a weight
        throw InternalFailure("row " + std::to_string(rows[i]) + " is not a row of x, which has " +
                              std::to_string(in_.n_rows()) + " rows");
      beyond_x_ = true;
    }
    rows_[at] = static_cast<std::uint32_t>(rows[i]);
    at += !in_.weighted() || in_.yw[rows[i]].w > 0.0;  // real weights leave out the rows of weight 0
  }
  rows_.resize(at);
  if (!beyond_x_) {
    fill_records();
    return;
  }
  // A row that x does not hold has no record: such a list is only ever a
  // root, whose targets are read directly, each checked.
  lists_sorted_ = false;
  distinct_ = 0;
  for (const std::uint32_t row : rows_)
    if (row >= in_.y_len) [[unlikely]] fail_no_target(row, in_.y_len);
  describe(rows_.data(), rows_.size(), in_.y, false, 0.0, root_targets_);
}

// The records of the rows of the sample (target and times drawn), the
// sample's distinct rows marked in in_sample_, and on the way the root's
// targets described.  Fails on the first entry of the row list without a
// target.
void TreeSample::fill_records() {
  const std::size_t n = in_.n_rows();
  beyond_x_ = false;
  lists_sorted_ = false;
  resize_checked(in_sample_, n, "the sample marks", std::uint8_t{0});
  if (drawn_.size() < n) {
    reserve_checked(drawn_, n, "the sample records");
    drawn_.resize(n);
  }
  const std::uint32_t* rows = rows_.data();
  const std::size_t count = rows_.size();
  const double* target = in_.y;
  const std::size_t y_len = in_.y_len;
  // A large root's sums for a sweep, about its first target: any centre near
  // the mean serves.
  const bool centred = count >= CENTRED_ROWS && rows[0] < y_len;
  const double centre = centred ? target[rows[0]] : 0.0;
  TargetTally tally(centred && !in_.weighted(), centre);
  std::size_t distinct = 0;
  std::uint8_t* in = in_sample_.data();
  Drawn* drawn = drawn_.data();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + TARGETS_AHEAD < count && rows[i + TARGETS_AHEAD] < n) {
      __builtin_prefetch(&target[rows[i + TARGETS_AHEAD]]);
      __builtin_prefetch(&drawn[rows[i + TARGETS_AHEAD]], 1);
    }
    const std::uint32_t row = rows[i];
    if (row >= y_len) [[unlikely]] fail_no_target(row, y_len);
    const double v = target[row];
    // Without a jump: whether the row was drawn before is a coin toss.
    const std::uint8_t seen = in[row];
    in[row] = 1;
    distinct += 1u - seen;
    // A record not yet of this sample holds a count of an earlier one (or
    // zero), which a factor of zero clears.
    drawn[row] = Drawn{v, drawn[row].w * static_cast<double>(seen) + 1.0};
    tally.add(v);
  }
  distinct_ = distinct;
  stride_ = distinct + 1;
  root_targets_ = TargetSummary{};
  if (in_.weighted()) {
    weigh_records(centred, centre);
  } else {
    tally.store(root_targets_);
  }
}

// With real weights: the times drawn moved aside, each record's count
// replaced by its weight in the sample, and the root's targets described
// again with the weights of their entries.
void TreeSample::weigh_records(bool centred, double centre) {
  const std::size_t n = in_.n_rows();
  if (times_.size() < n) {
    reserve_checked(times_, n, "the sample records");
    times_.resize(n);
  }
  const std::uint32_t* rows = rows_.data();
  const std::size_t count = rows_.size();
  Drawn* drawn = drawn_.data();
  double* times = times_.data();
  const Drawn* yw = in_.yw;
  for (std::size_t i = 0; i < count; ++i) times[rows[i]] = drawn[rows[i]].w;
  TargetTally weighted(centred, centre);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t row = rows[i];
    drawn[row].w = times[row] * yw[row].w;
    weighted.add(drawn[row].y, yw[row].w);
  }
  weighted.store(root_targets_);
}

OpenNode TreeSample::root(std::size_t depth) const {
  return OpenNode{0, rows_.size(), 0, distinct_, depth, root_targets_, NO_FEATURE};
}

void TreeSample::fail_beyond_x(const OpenNode& node) const {
  std::size_t row = 0;
  for (std::size_t i = node.row_begin; i < node.row_end; ++i)
    if (rows_[i] >= in_.n_rows()) {
      row = rows_[i];
      break;
    }
  throw InternalFailure("row " + std::to_string(row) + " is not a row of x, which has " +
                        std::to_string(in_.n_rows()) + " rows");
}

// Every feature's sorted list of the sample's distinct rows, taken from the
// table's search order: the rows of the sample in that order, each flagged
// when its value differs from the one of the entry before it (a change
// anywhere since that entry).
void TreeSample::sort_lists(bool spread) {
  if (!in_.prepared.ready()) in_.prepared.build(&in_.job);
  const std::size_t n = in_.n_rows(), f_count = in_.n_features;
  // Each list has one spare entry after it: the compaction below writes one
  // past the list.
  const std::size_t cells = checked_product(f_count, stride_, "the sorted feature lists");
  if (lists_.capacity() < cells) {
    // Nothing to keep: the old lists go before the new ones are taken, with
    // room for the sample sizes of the trees to come.
    lists_ = Buffer<std::uint32_t>();
    reserve_checked(lists_, cells + cells / 64, "the sorted feature lists");
  }
  lists_.resize(cells);
  for_features(f_count, n * f_count, spread, [&](std::size_t f) {
    in_.job.check();
    const std::uint32_t* ord = in_.prepared.order(f);
    const std::uint64_t* chg = in_.prepared.changes(f);
    std::uint32_t* out = &lists_[f * stride_];
    const std::uint8_t* in = in_sample_.data();
    std::size_t j = 0;
    std::uint32_t flag = NEW_VALUE;
    for (std::size_t i = 0; i < n; ++i) {
      flag |= static_cast<std::uint32_t>((chg[i / 64] >> (i % 64)) & 1u) << 31;
      const std::uint32_t row = ord[i];
      const std::uint32_t keep = in[row];
      out[j] = row | flag;
      j += keep;
      flag &= keep - 1u;  // cleared once written
    }
  });
  lists_sorted_ = true;
}

}  // namespace tovrik::ml
