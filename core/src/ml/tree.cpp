// Growing one tree: the bootstrap sample, the node rules on the work stack,
// the sorted lists of a tree and the partition of a split; the feature
// shuffle and the evaluation of a finished tree.
#include <algorithm>
#include <cstring>
#include <string>

#include "ml/builder.hpp"
#include "ml/failures.hpp"
#include "ml/storage.hpp"

namespace tovrik {
namespace ml {

constexpr std::size_t MAX_ROWS = 0xFFFFFFFEu;

Builder::Builder(TableView x, const double* y, std::size_t y_len, const FitParams& params, std::size_t k0,
                 std::size_t n_features, Prepared& prep, const Job& job)
    : x_(x), y_(y), y_len_(y_len), params_(params), k0_(k0), n_(x.rows()), f_(n_features), prep_(prep),
      job_(job) {
  if (n_ > MAX_ROWS)
    throw InternalFailure("a descriptor table of " + std::to_string(n_) +
                          " rows is beyond the 4294967294 rows a fit can index");
}

void Builder::bootstrap(RandomStream& s) {
  beyond_x_ = false;
  reserve_checked(rows_, n_, "a bootstrap sample");
  rows_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) rows_[i] = static_cast<std::uint32_t>(bounded64(s, n_));
}

void Builder::set_rows(const RowList& rows) {
  reserve_checked(rows_, rows.size(), "a row list");
  rows_.resize(rows.size());
  beyond_x_ = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] > MAX_ROWS)
      throw InternalFailure("row " + std::to_string(rows[i]) + " is beyond the 4294967294 rows a tree can index");
    if (rows[i] >= n_) beyond_x_ = true;
    rows_[i] = static_cast<std::uint32_t>(rows[i]);
  }
}

std::size_t Builder::grow(std::size_t depth, RandomStream& s, std::vector<Node>& nodes,
                          std::vector<SplitGain>* gains) {
  if (rows_.size() > MAX_ROWS)
    throw InternalFailure("a row list of " + std::to_string(rows_.size()) +
                          " entries is beyond the 4294967294 a tree can index");
  const std::size_t root = nodes.size();
  sorted_ready_ = false;
  stack_.clear();
  stack_.push_back(Task{0, rows_.size(), 0, 0, depth, NONE});
  while (!stack_.empty()) {
    const Task t = stack_.back();
    stack_.pop_back();
    job_.check();
    node(t, s, nodes, gains);
  }
  return root;
}

void Builder::node(Task t, RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains) {
  const std::size_t id = nodes.size();
  if (id >= Node::MAX_NODES) throw InternalFailure("a tree of more than 4294967295 nodes cannot be indexed");
  if (t.parent != NONE) nodes[t.parent].set_right(id);
  const std::size_t r = t.seg_e - t.seg_b;
  // Mean of the targets, summed in row-list order from -0.0.
  reserve_checked(yv_, r, "the targets of a node");
  yv_.resize(r);
  double sum = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const std::uint32_t row = rows_[t.seg_b + i];
    if (row >= y_len_) [[unlikely]] fail_no_target(row, y_len_);
    const double v = y_[row];
    yv_[i] = v;
    sum = sum + v;
  }
  const double mean = sum / static_cast<double>(r);
  nodes.push_back(Node::leaf(mean));
  if (t.depth >= params_.max_depth) return;
  if (r < params_.min_split) return;

  if (n_ == 0) throw InternalFailure("x has no rows, so the feature count of its first row is undefined");
  shuffle_features(s, perm_, f_);
  std::size_t k = std::max<std::size_t>(k0_, 1);
  if (k > f_) {
    if (f_ == 0) return;
    k = f_;
  }
  if (beyond_x_) fail_beyond_x(t);
  if (!sorted_ready_) prepare_sorted(t);
  const Best best = search(t, r, k, mean);
  if (!best.found) return;
  if (best.feature > Node::MAX_FEATURE)
    throw InternalFailure("feature " + std::to_string(best.feature) + " is beyond the features a tree can index");

  if (gains != nullptr) {
    const double gain = node_sse(r, mean) - best.score;
    gains->push_back(SplitGain{static_cast<std::uint32_t>(best.feature), gain > 0.0 ? gain : 0.0});
  }
  const auto [rl, ul] = partition(t, best.feature, best.threshold);
  nodes[id] = Node::split(best.feature, best.threshold, 0);
  stack_.push_back(Task{t.seg_b + rl, t.seg_e, t.lo + ul, t.hi, t.depth + 1, id});
  stack_.push_back(Task{t.seg_b, t.seg_b + rl, t.lo, t.lo + ul, t.depth + 1, NONE});
}

// The first row of the node's list that x does not hold.  Only the root can
// hold one: a node with such a row that searches fails, so it has no children.
void Builder::fail_beyond_x(const Task& t) const {
  std::size_t row = 0;
  for (std::size_t i = t.seg_b; i < t.seg_e; ++i)
    if (rows_[i] >= n_) {
      row = rows_[i];
      break;
    }
  throw InternalFailure("row " + std::to_string(row) + " is not a row of x, which has " + std::to_string(n_) +
                        " rows");
}

// The distinct rows of the tree's row list, per feature in search order with
// their values, and their multiplicities.  Done at the first node that
// searches, the root.
void Builder::prepare_sorted(Task& root_task) {
  if (!prep_.ready()) prep_.build(&job_);
  resize_checked(count_, n_, "the bootstrap counts", std::uint32_t{0});
  for (std::size_t i = root_task.seg_b; i < root_task.seg_e; ++i) ++count_[rows_[i]];
  std::size_t u = 0;
  for (std::size_t row = 0; row < n_; ++row) u += count_[row] != 0;
  stride_ = u;
  const std::size_t cells = checked_product(f_, u, "the sorted feature lists");
  // One spare entry: the compaction below writes one past each list.
  reserve_checked(srow_, cells + 1, "the sorted feature lists");
  reserve_checked(sval_, cells + 1, "the sorted feature values");
  srow_.resize(cells + 1);
  sval_.resize(cells + 1);
  for (std::size_t f = 0; f < f_; ++f) {
    const std::uint32_t* ord = prep_.order(f);
    const double* val = prep_.values(f);
    std::uint32_t* out = &srow_[f * stride_];
    double* outv = &sval_[f * stride_];
    std::size_t j = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::uint32_t row = ord[i];
      out[j] = row;
      outv[j] = val[i];
      j += count_[row] != 0;
    }
  }
  const std::size_t scratch = std::max(u, rows_.size());
  if (tmp_.size() < scratch) resize_checked(tmp_, scratch, "partition scratch", std::uint32_t{0});
  if (tmpv_.size() < u) resize_checked(tmpv_, u, "partition scratch", 0.0);
  if (side_.size() < n_) resize_checked(side_, n_, "partition marks", std::uint8_t{0});
  if (weighted_.size() < n_) resize_checked(weighted_, n_, "node weights", Weighted{0, 0, 0});
  for (std::vector<double>* g : {&gval_, &gn_, &ga_, &gb_, &gta_, &gtb_})
    if (g->size() < u + 1) resize_checked(*g, u + 1, "value groups", 0.0);
  if (memo_stamp_.size() < rows_.size() + 1) {
    resize_checked(memo_stamp_, rows_.size() + 1, "score memo", std::uint64_t{0});
    resize_checked(memo_val_, rows_.size() + 1, "score memo", 0.0);
    ++stamp_;
  }
  root_task.lo = 0;
  root_task.hi = u;
  sorted_ready_ = true;
}

// Stable partition of the node's row list and of every feature's sorted list
// by x[row][f] <= thr.  Returns the left sizes of both.  The sorted lists are
// left alone when neither child will search (a leaf level, or children too
// small to split): nothing below reads them.
std::pair<std::size_t, std::size_t> Builder::partition(const Task& t, std::size_t f, double thr) {
  mark(t, f, thr);
  const std::size_t r = t.seg_e - t.seg_b;
  // Every row is written to both places and only one cursor moves, so the
  // loops have no jump that depends on the data.
  std::size_t rl = 0;
  {
    std::uint32_t* a = &rows_[t.seg_b];
    std::uint32_t* tmp = tmp_.data();
    std::size_t rr = 0;
    for (std::size_t i = 0; i < r; ++i) {
      const std::uint32_t row = a[i];
      const std::size_t left = side_[row];
      a[rl] = row;
      tmp[rr] = row;
      rl += left;
      rr += 1 - left;
    }
    std::memcpy(a + rl, tmp, rr * sizeof(std::uint32_t));
  }
  auto searches = [&](std::size_t rows) { return t.depth + 1 < params_.max_depth && rows >= params_.min_split; };
  if (!searches(rl) && !searches(r - rl)) return {rl, 0};
  const std::size_t len = t.hi - t.lo;
  std::size_t ul = 0;
  for (std::size_t g = 0; g < f_; ++g) {
    std::uint32_t* a = &srow_[g * stride_ + t.lo];
    double* v = &sval_[g * stride_ + t.lo];
    std::uint32_t* tmp = tmp_.data();
    double* tmpv = tmpv_.data();
    std::size_t l = 0, rr = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t row = a[i];
      const double val = v[i];
      const std::size_t left = side_[row];
      a[l] = row;
      v[l] = val;
      tmp[rr] = row;
      tmpv[rr] = val;
      l += left;
      rr += 1 - left;
    }
    std::memcpy(a + l, tmp, rr * sizeof(std::uint32_t));
    std::memcpy(v + l, tmpv, rr * sizeof(double));
    ul = l;
  }
  return {rl, ul};
}

}  // namespace ml

void shuffle_features(RandomStream& s, std::vector<std::size_t>& perm, std::size_t n_features) {
  ml::reserve_checked(perm, n_features, "the feature permutation");
  perm.resize(n_features);
  for (std::size_t i = 0; i < n_features; ++i) perm[i] = i;
  for (std::size_t i = n_features; i >= 2; --i) {
    const std::size_t j = i < (std::size_t{1} << 32) ? bounded32(s, static_cast<std::uint32_t>(i))
                                                     : static_cast<std::size_t>(bounded64(s, i));
    std::swap(perm[i - 1], perm[j]);
  }
}

double Tree::evaluate(const double* row, std::size_t len) const {
  const Node* nd = nodes.data();
  std::size_t i = 0;
  for (;;) {
    const Node& n = nd[i];
    if (n.is_leaf()) return n.value();
    const std::size_t f = n.feature();
    if (f >= len) [[unlikely]] ml::fail_predict_short(len, f);
    const std::size_t go_right = static_cast<std::size_t>(!(row[f] <= n.threshold()));
    i = (i + 1) ^ (((i + 1) ^ n.right()) & (0 - go_right));  // no jump to mispredict
  }
}

std::size_t build_node(TableView x, const std::vector<double>& y, const RowList& rows, std::size_t depth,
                       const FitParams& params, std::size_t k0, RandomStream& stream, std::vector<Node>& nodes) {
  const std::size_t f = x.empty() ? 0 : x.row_len(0);
  Job job;
  ml::Prepared prep(x, f);
  ml::Builder b(x, y.data(), y.size(), params, k0, f, prep, job);
  b.set_rows(rows);
  return b.grow(depth, stream, nodes);
}

}  // namespace tovrik
