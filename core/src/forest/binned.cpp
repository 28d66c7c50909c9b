#include "forest/binned.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "forest/bootstrap.hpp"
#include "forest/failures.hpp"
#include "forest/pieces.hpp"
#include "forest/prepared.hpp"
#include "forest/sample.hpp"
#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::ml {

std::vector<std::size_t> bin_ends(const std::size_t* counts, std::size_t m, std::size_t n, std::size_t max_bins) {
  std::vector<std::size_t> ends;
  ends.reserve(std::min(m, max_bins));
  std::size_t start = 0, cum = 0;  // rows before the open bin, rows through value i
  for (std::size_t i = 0; i < m; ++i) {
    cum += counts[i];
    const std::size_t bins_left = max_bins - ends.size();  // the open one included
    const bool close = i + 1 == m || (bins_left > 1 && ((cum - start) * bins_left >= n - start ||
                                                        m - 1 - i <= bins_left - 1));
    if (!close) continue;
    ends.push_back(i);
    start = cum;
  }
  return ends;
}

BinnedTable::BinnedTable(TableView x, std::size_t n_features, std::size_t max_bins, Job& job)
    : n_(x.rows()), f_(n_features) {
  if (max_bins < MIN_BINS || max_bins > MAX_BINS)
    throw InternalFailure("max_bins must lie in [2, 255], got " + std::to_string(max_bins));
  reserve_checked(codes_, checked_product(n_, f_, "the bin codes"), "the bin codes");
  codes_.resize(n_ * f_);
  // Each feature's bins go to its own stretch of max_bins, packed afterwards.
  std::vector<double> low(f_ * max_bins), high(f_ * max_bins);
  std::vector<std::size_t> count(f_, 0);
  FirstFailure failed;
  for_each_piece(job, f_, 1, failed, [&](std::size_t f) {
    // The rows in ascending order of their values (-0.0 as +0.0).
    Buffer<std::uint64_t> keys, k2;
    Buffer<std::uint32_t> rows, r2;
    for (Buffer<std::uint64_t>* k : {&keys, &k2}) {
      reserve_checked(*k, n_, "the binned features");
      k->resize(n_);
    }
    for (Buffer<std::uint32_t>* r : {&rows, &r2}) {
      reserve_checked(*r, n_, "the binned features");
      r->resize(n_);
    }
    for (std::size_t r = 0; r < n_; ++r) {
      if (x.row_len(r) <= f) fail_short_row(r, x.row_len(r), f);
      const double value = x.row(r)[f];
      if (std::isnan(value)) fail_nan(r, f);
      keys[r] = key_of(value);
      rows[r] = static_cast<std::uint32_t>(r);
    }
    radix_sort(keys, rows, k2, r2, &job);
    // The distinct values' counts, their bins, and each row's code.
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < n_;) {
      std::size_t j = i + 1;
      while (j < n_ && keys[j] == keys[i]) ++j;
      counts.push_back(j - i);
      i = j;
    }
    const std::vector<std::size_t> ends = bin_ends(counts.data(), counts.size(), n_, max_bins);
    double* lo = &low[f * max_bins];
    double* hi = &high[f * max_bins];
    std::size_t i = 0, value = 0;
    for (std::size_t b = 0; b < ends.size(); ++b) {
      lo[b] = value_of(keys[i]);
      for (; value <= ends[b]; ++value)
        for (const std::size_t stop = i + counts[value]; i < stop; ++i)
          codes_[rows[i] * f_ + f] = static_cast<std::uint8_t>(b);
      hi[b] = value_of(keys[i - 1]);
    }
    count[f] = ends.size();
  });
  failed.rethrow();
  offset_.assign(f_ + 1, 0);
  for (std::size_t f = 0; f < f_; ++f) offset_[f + 1] = offset_[f] + count[f];
  low_.resize(offset_[f_]);
  high_.resize(offset_[f_]);
  for (std::size_t f = 0; f < f_; ++f) {
    std::copy_n(&low[f * max_bins], count[f], &low_[offset_[f]]);
    std::copy_n(&high[f * max_bins], count[f], &high_[offset_[f]]);
  }
}

BinnedGrower::BinnedGrower(const BinnedTable& table, const FitInputs& in) : table_(table), in_(in) {}

void BinnedGrower::grow(std::uint64_t seed, std::uint64_t tree, std::vector<Node>& nodes,
                        std::vector<SplitGain>* gains) {
  // The draws without the weights, which multiply the times drawn below.
  FitParams unweighted = in_.params;
  unweighted.weights = nullptr;
  const std::size_t n = in_.n_rows();
  RandomStream s = draw_bootstrap(seed, tree, n, unweighted, draws_);
  resize_checked(times_, n, "the sample weights", std::uint32_t{0});
  for (const std::uint32_t row : draws_) ++times_[row];
  if (in_.params.weights != nullptr) {
    // As the row list of the exact search counts them: at most MAX_ROWS.
    std::size_t total = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t times = std::size_t{times_[r]} * in_.params.weights[r];  // below 2^63
      total += times;
      check_row_count(total);
      times_[r] = static_cast<std::uint32_t>(times);
    }
  }
  grow_weighted(times_.data(), s, nodes, gains);
}

std::size_t BinnedGrower::take_hist() {
  if (!free_.empty()) {
    const std::size_t h = free_.back();
    free_.pop_back();
    return h;
  }
  const std::size_t h = hists_.size();
  Hist& hist = hists_.emplace_back();
  resize_checked(hist.cells, table_.total_bins(), "a histogram", Cell{0.0, 0.0});
  resize_checked(hist.mask, table_.features() * MASK_WORDS, "a histogram", std::uint64_t{0});
  return h;
}

// Clears the histogram's non-empty cells and gives it back.
void BinnedGrower::give_hist(std::size_t h) {
  if (h == NONE) return;
  Hist& hist = hists_[h];
  for (std::size_t f = 0; f < table_.features(); ++f) {
    std::uint64_t* mask = &hist.mask[f * MASK_WORDS];
    Cell* cells = &hist.cells[table_.offset(f)];
    for_each_bin(mask, [&](std::size_t b) { cells[b] = Cell{0.0, 0.0}; });
    std::fill_n(mask, MASK_WORDS, 0);
  }
  free_.push_back(h);
}

template <class Fn>
void BinnedGrower::for_each_bin(const std::uint64_t* mask, Fn&& fn) {
  for (std::size_t w = 0; w < MASK_WORDS; ++w)
    for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1)
      fn(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
}

void BinnedGrower::build_hist(std::size_t h, std::size_t begin, std::size_t end) {
  Cell* hist = hists_[h].cells.data();
  std::uint64_t* mask = hists_[h].mask.data();
  const std::size_t f_count = table_.features();
  const std::uint32_t* rows = rows_.data();
  const Cell* cells = cells_.data();
  // A large node's mask is read off its cells afterwards; a small one's is
  // set row by row.
  const bool small = (end - begin) * 4 < table_.total_bins();
  constexpr std::size_t AHEAD = 16;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + AHEAD < end) {
      __builtin_prefetch(table_.codes(rows[i + AHEAD]));
      __builtin_prefetch(&cells[rows[i + AHEAD]]);
    }
    const std::uint8_t* code = table_.codes(rows[i]);
    const Cell c = cells[rows[i]];
    for (std::size_t f = 0; f < f_count; ++f) {
      Cell& cell = hist[table_.offset(f) + code[f]];
      cell.w += c.w;
      cell.s += c.s;
      if (small) mask[f * MASK_WORDS + code[f] / 64] |= std::uint64_t{1} << (code[f] % 64);
    }
  }
  if (small) return;
  for (std::size_t f = 0; f < f_count; ++f) {
    const Cell* cell = hist + table_.offset(f);
    for (std::size_t b = 0, bins = table_.bins(f); b < bins; ++b)
      mask[f * MASK_WORDS + b / 64] |= static_cast<std::uint64_t>(cell[b].w != 0.0) << (b % 64);
  }
}

// parent minus child, bin by bin, in place; a bin left empty is cleared.
void BinnedGrower::subtract(Hist& parent, const Hist& child) const {
  for (std::size_t f = 0; f < table_.features(); ++f) {
    std::uint64_t* mask = &parent.mask[f * MASK_WORDS];
    Cell* p = &parent.cells[table_.offset(f)];
    const Cell* q = &child.cells[table_.offset(f)];
    for_each_bin(mask, [&](std::size_t b) {
      p[b].w = p[b].w - q[b].w;
      p[b].s = p[b].s - q[b].s;
      if (p[b].w == 0.0) {
        p[b] = Cell{0.0, 0.0};
        mask[b / 64] &= ~(std::uint64_t{1} << (b % 64));
      }
    });
  }
}

BinnedGrower::Best BinnedGrower::search(const Open& node, std::size_t k) const {
  Best best;
  const Hist& hist = hists_[node.hist];
  const auto total = static_cast<std::size_t>(node.w);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t f = features_[j];
    const Cell* h = &hist.cells[table_.offset(f)];
    double wl = 0.0, sl = 0.0;
    std::size_t last = NONE;  // the last non-empty bin so far
    bool done = false;
    for_each_bin(&hist.mask[f * MASK_WORDS], [&](std::size_t b) {
      if (done) return;
      if (last != NONE) {
        // The cut after `last`, with bin b the first on the right.
        const auto left = static_cast<std::size_t>(wl);
        if (in_.leaves_allowed(left, total)) {
          const double wr = node.w - wl, sr = node.s - sl;
          const double score = sl * sl / wl + sr * sr / wr;
          if (score > best.score) best = Best{true, f, last, b, score};
        } else if (total - left < in_.params.min_leaf) {
          done = true;  // the right side only shrinks from here
          return;
        }
      }
      wl += h[b].w;
      sl += h[b].s;
      last = b;
    });
  }
  return best;
}

// Sends the node's entries with a code through b.bin left, keeping their
// order on each side, and sums each side's totals.  Returns the first entry
// of the right side.
std::size_t BinnedGrower::partition(const Open& node, const Best& b, Open& left, Open& right) {
  const std::size_t f = b.feature;
  const auto cut = static_cast<std::uint8_t>(b.bin);
  std::uint32_t* rows = rows_.data();
  const Cell* cells = cells_.data();
  std::uint32_t* spare = spare_rows_.data();
  std::size_t l = node.begin, r = 0;
  double wl = 0.0, sl = -0.0, wr = 0.0, sr = -0.0;
  const std::uint8_t* codes = table_.codes(0) + f;
  const std::size_t stride = table_.features();
  constexpr std::size_t AHEAD = 16;
  for (std::size_t i = node.begin; i < node.end; ++i) {
    if (i + AHEAD < node.end) {
      __builtin_prefetch(codes + rows[i + AHEAD] * stride);
      __builtin_prefetch(&cells[rows[i + AHEAD]]);
    }
    const std::uint32_t row = rows[i];
    const Cell c = cells[row];
    // Without a jump: which side a row goes to is a coin toss.  Each row is
    // written to both sides and kept on one; each side's sums take the row
    // only on its own side (selected, so no +0.0 enters a sum).
    const bool go_left = codes[row * stride] <= cut;
    rows[l] = row;
    spare[r] = row;
    l += go_left;
    r += !go_left;
    const double wl1 = wl + c.w, sl1 = sl + c.s, wr1 = wr + c.w, sr1 = sr + c.s;
    wl = go_left ? wl1 : wl;
    sl = go_left ? sl1 : sl;
    wr = go_left ? wr : wr1;
    sr = go_left ? sr : sr1;
  }
  std::copy_n(spare, r, rows + l);
  left = Open{node.begin, l, node.depth + 1, wl, sl, NONE, NONE};
  right = Open{l, node.end, node.depth + 1, wr, sr, NONE, NONE};
  return l;
}

void BinnedGrower::grow_weighted(const std::uint32_t* w, RandomStream& s, std::vector<Node>& nodes,
                                 std::vector<SplitGain>* gains) {
  const std::size_t n = in_.n_rows(), f_count = in_.n_features;
  // The sample: its distinct rows in ascending order, with their weights.
  std::size_t m = 0;
  for (std::size_t r = 0; r < n; ++r) m += w[r] != 0;
  reserve_checked(rows_, m, "the sample rows");
  reserve_checked(cells_, n, "the sample weights");
  reserve_checked(spare_rows_, m, "the partition space");
  rows_.resize(m);
  cells_.resize(n);
  spare_rows_.resize(m);
  double total_w = 0.0, total_s = -0.0;
  std::size_t at = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (w[r] == 0) continue;
    if (r >= in_.y_len) [[unlikely]] fail_no_target(r, in_.y_len);
    const double weight = static_cast<double>(w[r]);
    const double wy = weight * in_.y[r];
    rows_[at] = static_cast<std::uint32_t>(r);
    cells_[r] = Cell{weight, wy};
    ++at;
    total_w += weight;
    total_s += wy;
  }

  const std::size_t base = nodes.size();
  // Every histogram is free and clear between trees.
  stack_.clear();
  stack_.push_back(Open{0, m, 0, total_w, total_s, NONE, NONE});
  while (!stack_.empty()) {
    Open node = stack_.back();
    stack_.pop_back();
    in_.job.check();
    const std::size_t id = nodes.size();
    if (node.parent != NONE) nodes[node.parent].set_right(id - base);
    const double mean = node.s / node.w;
    const auto entries = static_cast<std::size_t>(node.w);
    const std::size_t k = std::min(std::max<std::size_t>(in_.k0, 1), f_count);
    const bool searches = in_.searches(node.depth, entries);
    if (searches) shuffle_features(s, features_, f_count);
    if (!searches || f_count == 0) {
      nodes.push_back(Node::leaf(mean));
      give_hist(node.hist);
      continue;
    }
    if (node.hist == NONE) {  // added up
      node.hist = take_hist();
      build_hist(node.hist, node.begin, node.end);
    }
    const Best best = search(node, k);
    if (!best.found) {
      nodes.push_back(Node::leaf(mean));
      give_hist(node.hist);
      continue;
    }
    if (best.feature > Node::MAX_FEATURE)
      throw InternalFailure("feature " + std::to_string(best.feature) + " is beyond the features a tree can index");
    const double thr = bin_threshold(table_.high(best.feature, best.bin), table_.low(best.feature, best.next));
    nodes.push_back(Node::split(best.feature, thr, 0));
    if (gains != nullptr) {
      const double gain = best.score - node.s * node.s / node.w;
      gains->push_back(SplitGain{static_cast<std::uint32_t>(best.feature), gain > 0.0 ? gain : 0.0});
    }
    Open left{}, right{};
    partition(node, best, left, right);
    left.parent = NONE;
    right.parent = id;
    const bool need_left = in_.searches(left.depth, static_cast<std::size_t>(left.w));
    const bool need_right = in_.searches(right.depth, static_cast<std::size_t>(right.w));
    // The child of fewer distinct rows (the left one on equal counts) is
    // added up; the other is its parent's histogram minus its sibling's when
    // it holds at least SUBTRACTED_ROWS distinct rows, else added up too.
    // Children are added up as they are reached, so a pending node holds a
    // histogram only when it is large.
    const bool left_small = left.end - left.begin <= right.end - right.begin;
    Open& small = left_small ? left : right;
    Open& large = left_small ? right : left;
    const bool need_small = left_small ? need_left : need_right;
    const bool need_large = left_small ? need_right : need_left;
    if (need_large && large.end - large.begin >= SUBTRACTED_ROWS) {
      const std::size_t h = take_hist();
      build_hist(h, small.begin, small.end);
      subtract(hists_[node.hist], hists_[h]);
      large.hist = node.hist;
      if (need_small) {
        small.hist = h;
      } else {
        give_hist(h);
      }
    } else {
      give_hist(node.hist);
    }
    stack_.push_back(right);
    stack_.push_back(left);
  }
}

}  // namespace tovrik::ml
