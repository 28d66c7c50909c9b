// Growing one tree: the bootstrap sample, the node rules on the work stack,
// the sorted lists of a tree and the partition of a split; the feature
// shuffle and the evaluation of a finished tree.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_group.h>

#include "forest/builder.hpp"
#include "forest/failures.hpp"
#include "forest/storage.hpp"

namespace tovrik {
namespace ml {
namespace {

// Nodes of at least this many rows have their sums for a fast search formed
// by the pass that describes their targets; a smaller one makes a pass of
// its own, which also finds a bound for its sweep to start from: there that
// saves more than the pass costs.
constexpr std::size_t CENTRED_ROWS = 4096;

// The sums a fast search needs of a node's targets, added one row-list entry
// at a time about the centre c: of z = y - c and z^2 with their running
// magnitudes, and of y^2.
struct CentredSums {
  double c, za = -0.0, zb = -0.0, ta = 0.0, tb = 0.0, y2 = -0.0;

  void add(double v) {
    const double z = v - c;
    const double q = z * z;
    za = za + z;
    zb = zb + q;
    // Each addition and each product is off by at most u times its result.
    ta = ta + (std::fabs(za) + std::fabs(z));
    tb = tb + (zb + 2.0 * q);
    y2 = y2 + v * v;
  }
  template <class Targets>
  void store(Targets& y) const {
    y.centred = true;
    y.c = c;
    y.a = za;
    y.b = zb;
    y.ta = ta;
    y.tb = tb;
    y.y2 = y2;
  }
};

}  // namespace

Builder::Builder(TableView x, const double* y, std::size_t y_len, const FitParams& params, std::size_t k0,
                 std::size_t n_features, Prepared& prep, const Job& job, bool parallel)
    : x_(x), y_(y), y_len_(y_len), params_(params), k0_(k0), n_(x.rows()), f_(n_features), prep_(prep),
      job_(job), parallel_(parallel) {
  if (n_ > MAX_ROWS)
    throw InternalFailure("a descriptor table of " + std::to_string(n_) + " rows is beyond the " +
                          std::to_string(MAX_ROWS) + " rows a fit can index");
  main_.spread = parallel_;
}

std::size_t Builder::footprint(std::size_t n, std::size_t f) {
  // Sorted lists of the distinct rows, the per-row records and marks, the
  // row list and one thread's partition space.
  const std::size_t distinct = n / 3 * 2 + 1;
  return distinct * f * sizeof(std::uint32_t) + n * (sizeof(Drawn) + 1 + 2 * sizeof(std::uint32_t));
}

void Builder::bootstrap(RandomStream& s) {
  draw_bootstrap(s, n_, rows_);
  beyond_x_ = false;
  fill_sample();
}

void Builder::draw_bootstrap(RandomStream& s, std::size_t n, Buffer<std::uint32_t>& rows) {
  reserve_checked(rows, n, "a bootstrap sample");
  rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(bounded64(s, n));
}

void Builder::take_bootstrap(Buffer<std::uint32_t>& rows) {
  rows_.swap(rows);
  beyond_x_ = false;
  fill_sample();
}

void Builder::set_rows(const RowList& rows) {
  if (rows.size() > 0xFFFFFFFEu)
    throw InternalFailure("a row list of " + std::to_string(rows.size()) +
                          " entries is beyond the 4294967294 a tree can index");
  reserve_checked(rows_, rows.size(), "a row list");
  rows_.resize(rows.size());
  beyond_x_ = false;
  sample_y_ = Targets{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] > 0xFFFFFFFEu)
      throw InternalFailure("row " + std::to_string(rows[i]) + " is beyond the 4294967294 rows a tree can index");
    if (rows[i] >= n_) beyond_x_ = true;
    rows_[i] = static_cast<std::uint32_t>(rows[i]);
  }
  // A row that x does not hold has no record: such a list is only ever a
  // root, whose mean is read from the targets directly.
  if (!beyond_x_) fill_sample();
}

// The records of the rows of the sample (target and times drawn), the
// sample's distinct rows marked in side_, and on the way the targets of the
// root as targets_of describes them.  Fails on the first entry of the row
// list without a target.
void Builder::fill_sample() {
  resize_checked(side_, n_, "the sample marks", std::uint8_t{0});
  if (drawn_.size() < n_) {
    reserve_checked(drawn_, n_, "the sample records");
    drawn_.resize(n_);
  }
  sample_y_ = Targets{};
  double sum = -0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool nan = false;
  // A large root's sums for a fast search, about its first target: any
  // centre near the mean serves.
  const bool centred = rows_.size() >= CENTRED_ROWS && rows_[0] < y_len_;
  CentredSums cs{centred ? y_[rows_[0]] : 0.0};
  std::size_t distinct = 0;
  const std::uint32_t* rows = rows_.data();
  const std::size_t count = rows_.size();
  const double* target = y_;
  std::uint8_t* in = side_.data();
  Drawn* drawn = drawn_.data();
  constexpr std::size_t AHEAD = 32;  // rows whose target and record are fetched ahead
  for (std::size_t i = 0; i < count; ++i) {
    if (i + AHEAD < count && rows[i + AHEAD] < n_) {
      __builtin_prefetch(&target[rows[i + AHEAD]]);
      __builtin_prefetch(&drawn[rows[i + AHEAD]], 1);
    }
    const std::uint32_t row = rows[i];
    if (row >= y_len_) [[unlikely]] fail_no_target(row, y_len_);
    const double v = target[row];
    // Without a jump: whether the row was drawn before is a coin toss.
    const std::uint8_t seen = in[row];
    in[row] = 1;
    distinct += 1u - seen;
    // A record not yet of this sample holds a count of an earlier one (or
    // zero), which a factor of zero clears.
    drawn[row] = Drawn{v, drawn[row].w * static_cast<double>(seen) + 1.0};
    sum = sum + v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    nan = nan || v != v;
    if (centred) cs.add(v);
  }
  distinct_ = distinct;
  stride_ = distinct + 1;
  sample_y_.known = true;
  sample_y_.sum = sum;
  sample_y_.min = lo;
  sample_y_.max = hi;
  sample_y_.nan = nan;
  if (centred) cs.store(sample_y_);
}

std::size_t Builder::grow(std::size_t depth, RandomStream& s, std::vector<Node>& nodes,
                          std::vector<SplitGain>* gains) {
  const std::size_t root = nodes.size();
  if (scratch_.size() < slot_count()) scratch_.resize(slot_count());
  lists_ready_ = false;
  stack_.clear();
  stack_.push_back(Task{0, rows_.size(), 0, 0, depth, NONE, sample_y_, NONE});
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
  if (!t.y.known) targets_of(t);
  // Mean of the targets, summed in row-list order from -0.0.
  const double mean = t.y.sum / static_cast<double>(r);
  nodes.push_back(Node::leaf(mean));
  if (t.depth >= params_.max_depth) return;
  if (r < params_.min_split) return;

  if (n_ == 0) throw InternalFailure("x has no rows, so the feature count of its first row is undefined");
  shuffle_features(s, main_.perm, f_);
  std::size_t k = std::max<std::size_t>(k0_, 1);
  if (k > f_) {
    if (f_ == 0) return;
    k = f_;
  }
  if (beyond_x_) fail_beyond_x(t);
  if (!lists_ready_) prepare_lists(t);
  const Best best = search_beside_sse(t, r, k, mean, main_, gains != nullptr && !t.y.has_sse);
  if (!best.found) return;
  if (best.feature > Node::MAX_FEATURE)
    throw InternalFailure("feature " + std::to_string(best.feature) + " is beyond the features a tree can index");

  const double thr = std::isnan(best.thr) ? threshold(t, best.feature, best.cut) : best.thr;
  Children c = partition(t, best.feature, best.cut, gains != nullptr, parallel_);
  if (gains != nullptr) {
    const double gain = t.y.sse - c.score;
    gains->push_back(SplitGain{static_cast<std::uint32_t>(best.feature), gain > 0.0 ? gain : 0.0});
  }
  nodes[id] = Node::split(best.feature, thr, 0);
  c.right.parent = id;
  stack_.push_back(c.right);
  stack_.push_back(c.left);
}

bool Builder::grow_unordered(RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains) {
  if (rows_.size() > 0xFFFFFFFEu || beyond_x_) return false;
  for (std::deque<Grown>& pool : grown_) pool.clear();
  if (grown_.size() < slot_count()) grown_.resize(slot_count());
  if (workers_.size() < slot_count()) workers_.resize(slot_count());
  if (scratch_.size() < slot_count()) scratch_.resize(slot_count());
  lists_ready_ = false;
  std::atomic<bool> stop{false};
  Grown root;
  {
    oneapi::tbb::task_group group;
    try {
      grow_task(Task{0, rows_.size(), 0, 0, 0, NONE, sample_y_, NONE}, &root, true, stop, gains != nullptr, group);
    } catch (...) {
      group.wait();
      throw;
    }
    group.wait();
  }
  if (stop.load()) return false;
  // Preorder numbering, each shuffle drawn where the node's own would come.
  const std::size_t base = nodes.size();
  struct Emit {
    const Grown* g;
    std::size_t parent;
  };
  std::vector<Emit> todo{Emit{&root, NONE}};
  while (!todo.empty()) {
    const Emit e = todo.back();
    todo.pop_back();
    const std::size_t id = nodes.size();
    if (id - base >= Node::MAX_NODES) throw InternalFailure("a tree of more than 4294967295 nodes cannot be indexed");
    if (e.parent != NONE) nodes[e.parent].set_right(id - base);
    if (e.g->shuffled) shuffle_features(s, main_.perm, f_);
    nodes.push_back(e.g->node);
    if (e.g->left == nullptr) continue;
    if (gains != nullptr) gains->push_back(SplitGain{e.g->node.raw_feature(), e.g->gain});
    todo.push_back(Emit{e.g->right, id});
    todo.push_back(Emit{e.g->left, NONE});
  }
  return true;
}

// One node of grow_unordered: its right subtree becomes a task of `group`,
// its left one goes on here.  No task ever waits for another, so a thread
// is never handed a second node while its own is half done (they would share
// the thread's storage); only the root, grown before any task exists,
// spreads its features over the pool.
void Builder::grow_task(Task t, Grown* g, bool top, std::atomic<bool>& stop, bool gains,
                        oneapi::tbb::task_group& group) {
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return;
    job_.check();
    const std::size_t r = t.seg_e - t.seg_b;
    if (!t.y.known) targets_of(t);
    const double mean = t.y.sum / static_cast<double>(r);
    g->node = Node::leaf(mean);
    if (t.depth >= params_.max_depth || r < params_.min_split) return;
    g->shuffled = true;
    if (n_ == 0 || f_ == 0 || k0_ < f_) {  // left to grow(), which knows what these mean
      stop.store(true);
      return;
    }
    Worker& wk = top ? main_ : workers_[slot()];
    if (wk.perm.size() != f_) {
      wk.perm.resize(f_);
      for (std::size_t i = 0; i < f_; ++i) wk.perm[i] = i;
    }
    Best best;
    Children c;
    double thr = 0.0;
    try {
      if (!lists_ready_) prepare_lists(t);
      best = search_beside_sse(t, r, f_, mean, wk, gains && !t.y.has_sse);
      if (best.tied || best.nan || (best.found && best.feature > Node::MAX_FEATURE)) {
        stop.store(true);
        return;
      }
      if (!best.found) return;
      thr = std::isnan(best.thr) ? threshold(t, best.feature, best.cut) : best.thr;
      c = partition(t, best.feature, best.cut, gains, top && parallel_);
    } catch (const InternalFailure&) {
      stop.store(true);  // grow() meets the same failure in its own order
      return;
    }
    if (gains) {
      const double gain = t.y.sse - c.score;
      g->gain = gain > 0.0 ? gain : 0.0;
    }
    g->node = Node::split(best.feature, thr, 0);
    std::deque<Grown>& pool = grown_[slot()];
    g->left = &pool.emplace_back();
    g->right = &pool.emplace_back();
    Grown* right = g->right;
    const Task rt = c.right;
    group.run([this, rt, right, &stop, gains, &group] { grow_task(rt, right, false, stop, gains, group); });
    t = c.left;
    g = g->left;
    top = false;
  }
}

// The targets of a node that no parent has described (a root whose sample
// was not filled here): one pass over its row list.
void Builder::targets_of(Task& t) const {
  Targets& y = t.y;
  y = Targets{};
  y.known = true;
  y.min = std::numeric_limits<double>::infinity();
  y.max = -std::numeric_limits<double>::infinity();
  for (std::size_t i = t.seg_b; i < t.seg_e; ++i) {
    const std::uint32_t row = rows_[i];
    double v;
    if (beyond_x_) {
      if (row >= y_len_) [[unlikely]] fail_no_target(row, y_len_);
      v = y_[row];
    } else {
      v = y_[row];
    }
    y.sum = y.sum + v;
    y.min = std::min(y.min, v);
    y.max = std::max(y.max, v);
    y.nan = y.nan || std::isnan(v);
  }
}

// The node's search and, with `sse`, the squared deviations of its targets
// from their mean beside it: on the pool when the search may spread there.
Builder::Best Builder::search_beside_sse(Task& t, std::size_t r, std::size_t k, double mean, Worker& wk,
                                         bool sse) {
  Best best;
  if (sse && wk.spread) {
    oneapi::tbb::parallel_invoke([&] { best = search(t, r, k, mean, wk); }, [&] { deviations_of(t); });
    return best;
  }
  best = search(t, r, k, mean, wk);
  if (sse) deviations_of(t);
  return best;
}

// The sum of squared deviations of the node's targets from their mean, in
// row-list order from -0.0.  The targets are known.
void Builder::deviations_of(Task& t) const {
  const double mean = t.y.sum / static_cast<double>(t.seg_e - t.seg_b);
  double q = -0.0;
  for (std::size_t i = t.seg_b; i < t.seg_e; ++i) {
    const double d = y_[rows_[i]] - mean;
    q = q + d * d;
  }
  t.y.sse = q;
  t.y.has_sse = true;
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

// The calling thread's scratch, with partition space for `entries`: each
// thread holds as much as the largest node it has partitioned.
Builder::Scratch& Builder::scratch(std::size_t entries) {
  Scratch& s = scratch_[slot()];
  if (s.tmp.size() < entries) {
    s.tmp = Buffer<std::uint32_t>();  // give the old pages back first
    resize_checked(s.tmp, entries, "partition scratch", std::uint32_t{0});
  }
  return s;
}

// Every feature's sorted list of the sample's distinct rows, taken from the
// table's search order: the rows of the sample in that order, each flagged
// when its value differs from the one of the entry before it (a change
// anywhere since that entry).  Done at the first node that searches, the root.
void Builder::prepare_lists(Task& root_task) {
  if (!prep_.ready()) prep_.build(&job_);
  const std::size_t u = distinct_;
  // Each list has one spare entry after it: the compaction below writes one
  // past the list.
  const std::size_t cells = checked_product(f_, stride_, "the sorted feature lists");
  if (lists_.capacity() < cells) {
    // Nothing to keep: the old lists go before the new ones are taken, with
    // room for the sample sizes of the trees to come.
    lists_ = Buffer<std::uint32_t>();
    reserve_checked(lists_, cells + cells / 64, "the sorted feature lists");
  }
  lists_.resize(cells);
  for_features(f_, n_ * f_, parallel_, [&](std::size_t f) {
    job_.check();
    const std::uint32_t* ord = prep_.order(f);
    const std::uint64_t* chg = prep_.changes(f);
    std::uint32_t* out = &lists_[f * stride_];
    const std::uint8_t* in = side_.data();
    std::size_t j = 0;
    std::uint32_t flag = NEW_VALUE;
    for (std::size_t i = 0; i < n_; ++i) {
      flag |= static_cast<std::uint32_t>((chg[i / 64] >> (i % 64)) & 1u) << 31;
      const std::uint32_t row = ord[i];
      const std::uint32_t keep = in[row];
      out[j] = row | flag;
      j += keep;
      flag &= keep - 1u;  // cleared once written
    }
  });
  root_task.lo = 0;
  root_task.hi = u;
  lists_ready_ = true;
}

// The calling thread's marks of sides, one per row of x.
std::uint8_t* Builder::sides() {
  Scratch& s = scratch_[slot()];
  if (s.side.size() < n_) resize_checked(s.side, n_, "the marks of sides", std::uint8_t{0});
  return s.side.data();
}

// Marks every distinct row of the node in `side` by its side: the first `cut`
// entries of feature f's sorted list go left.  Returns the number of left
// entries of the row list.
std::size_t Builder::mark(const Task& t, std::size_t f, std::size_t cut, std::uint8_t* side) {
  const std::uint32_t* list = &lists_[f * stride_ + t.lo];
  const std::size_t len = t.hi - t.lo;
  std::size_t left = 0;
  constexpr std::size_t AHEAD = 32;  // records fetched ahead
  for (std::size_t i = 0; i < cut; ++i) {
    if (i + AHEAD < cut) __builtin_prefetch(&drawn_[list[i + AHEAD] & ROW]);
    const std::uint32_t row = list[i] & ROW;
    side[row] = 1;
    left += static_cast<std::size_t>(drawn_[row].w);
  }
  for (std::size_t i = cut; i < len; ++i) side[list[i] & ROW] = 0;
  return left;
}

namespace {

// Stable partition of a[0 .. len) by side[e & row_mask] of each entry e: the
// left entries first, then the right ones, each as it was.  Every entry is
// written to both places and only one cursor moves, so the loop has no jump
// that depends on the data.  Returns the number of left entries.
std::size_t partition_rows(std::uint32_t* a, std::size_t len, const std::uint8_t* side, std::uint32_t* tmp,
                           std::uint32_t row_mask = ~std::uint32_t{0}) {
  std::size_t l = 0, rr = 0;
  constexpr std::size_t AHEAD = 16;  // sides fetched ahead
  for (std::size_t i = 0; i < len; ++i) {
    if (i + AHEAD < len) __builtin_prefetch(&side[a[i + AHEAD] & row_mask]);
    const std::uint32_t row = a[i];
    const std::size_t left = side[row & row_mask];
    a[l] = row;
    tmp[rr] = row;
    l += left;
    rr += 1 - left;
  }
  std::memcpy(a + l, tmp, rr * sizeof(std::uint32_t));
  return l;
}

// The targets of the rows a[0 .. len): their sum in list order from -0.0 (the
// sum a parent forms when it adds -0.0 for each row of the other side), their
// extremes and whether one is NaN.  With `centred`, also the sums a fast
// search needs about the centre c.
template <bool centred, class Targets>
void describe(const std::uint32_t* a, std::size_t len, const double* target, double c, Targets& y) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  double sum = -0.0, lo = INF, hi = -INF;
  CentredSums cs{c};
  bool nan = false;
  constexpr std::size_t AHEAD = 32;  // targets fetched ahead
  for (std::size_t i = 0; i < len; ++i) {
    if (i + AHEAD < len) __builtin_prefetch(&target[a[i + AHEAD]]);
    const double v = target[a[i]];
    sum = sum + v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    nan = nan || v != v;
    if constexpr (centred) cs.add(v);
  }
  y.known = true;
  y.sum = sum;
  y.min = lo;
  y.max = hi;
  y.nan = nan;
  if constexpr (centred) cs.store(y);
}

template <class Targets>
void describe(const std::uint32_t* a, std::size_t len, const double* target, bool centred, double c, Targets& y) {
  if (centred) {
    describe<true>(a, len, target, c, y);
  } else {
    describe<false>(a, len, target, c, y);
  }
}

// Sum of squared deviations of the targets of a[0 .. len) from `mean`, in
// list order from -0.0.
double squared_deviations(const std::uint32_t* a, std::size_t len, const double* target, double mean) {
  double q = -0.0;
  constexpr std::size_t AHEAD = 32;  // targets fetched ahead
  for (std::size_t i = 0; i < len; ++i) {
    if (i + AHEAD < len) __builtin_prefetch(&target[a[i + AHEAD]]);
    const double d = target[a[i]] - mean;
    q = q + d * d;
  }
  return q;
}

// The same for a sorted list, whose flags are renewed for each side: an entry
// starts a new value on its side when any entry since the one written before
// it there (itself included) started one in the parent's list.
std::size_t partition_list(std::uint32_t* a, std::size_t len, const std::uint8_t* side, std::uint32_t* tmp,
                           std::uint32_t row_mask) {
  const std::uint32_t top = ~row_mask;
  std::size_t l = 0, rr = 0;
  std::uint32_t fl = top, fr = top;
  constexpr std::size_t AHEAD = 16;  // sides fetched ahead
  for (std::size_t i = 0; i < len; ++i) {
    if (i + AHEAD < len) __builtin_prefetch(&side[a[i + AHEAD] & row_mask]);
    const std::uint32_t e = a[i];
    const std::uint32_t row = e & row_mask;
    const std::uint32_t left = side[row];
    const std::uint32_t keep = 0u - left;  // all ones when left
    fl |= e & top;
    fr |= e & top;
    a[l] = row | fl;
    tmp[rr] = row | fr;
    l += left;
    rr += 1 - left;
    fl &= ~keep;
    fr &= keep;
  }
  std::memcpy(a + l, tmp, rr * sizeof(std::uint32_t));
  return l;
}

}  // namespace

// Stable partition of the node's row list and of every feature's sorted list
// by the split on feature f at `cut`, and the children's targets.  With
// `score`, the split's exact two-pass score from the children's squared
// deviations (exactly as the search forms it).  The sorted lists are left
// alone when neither child will search (a leaf level, or children too small
// to split): nothing below reads them.
Builder::Children Builder::partition(const Task& t, std::size_t f, std::size_t cut, bool score, bool spread) {
  std::uint8_t* side = sides();
  const std::size_t rl = mark(t, f, cut, side);
  const std::size_t r = t.seg_e - t.seg_b;
  auto searches = [&](std::size_t rows) { return t.depth + 1 < params_.max_depth && rows >= params_.min_split; };
  const bool lists = searches(rl) || searches(r - rl);
  const std::size_t len = t.hi - t.lo;
  Children c;
  c.left = Task{t.seg_b, t.seg_b + rl, t.lo, t.lo + (lists ? cut : 0), t.depth + 1, NONE, Targets{}, f};
  c.right = Task{t.seg_b + rl, t.seg_e, t.lo + (lists ? cut : 0), t.hi, t.depth + 1, NONE, Targets{}, f};
  c.score = 0.0;
  const std::size_t items = lists ? f_ + 1 : 1;
  for_features(items, lists ? len * f_ + r : 0, spread, [&](std::size_t i) {
    Scratch& s = scratch(i == 0 ? r : len);
    if (i == 0) {
      std::uint32_t* rows = &rows_[t.seg_b];
      partition_rows(rows, r, side, s.tmp.data());
      // The large children that will search are described about the
      // parent's mean, near theirs.
      const double centre = t.y.sum / static_cast<double>(r);
      const bool finite = std::isfinite(centre);
      auto centred = [&](std::size_t rows) { return finite && rows >= CENTRED_ROWS && searches(rows); };
      describe(rows, rl, y_, centred(rl), centre, c.left.y);
      describe(rows + rl, r - rl, y_, centred(r - rl), centre, c.right.y);
      if (score) {
        const std::size_t rr = r - rl;
        const double ml = c.left.y.sum / static_cast<double>(rl);
        const double mr = c.right.y.sum / static_cast<double>(rr);
        c.left.y.sse = squared_deviations(rows, rl, y_, ml);
        c.right.y.sse = squared_deviations(rows + rl, rr, y_, mr);
        c.left.y.has_sse = c.right.y.has_sse = true;
        const double var_l = c.left.y.sse / static_cast<double>(rl);
        const double var_r = c.right.y.sse / static_cast<double>(rr);
        c.score = var_r * static_cast<double>(rr) + var_l * static_cast<double>(rl);
      }
    } else if (i - 1 != f) {
      // The split feature's own list is already split: its first `cut`
      // entries go left, in order, and the first one of the right side
      // starts a new value.
      std::uint32_t* list = &lists_[(i - 1) * stride_ + t.lo];
      // A feature without repeated values starts a new value at every entry,
      // on either side: its flags stay as they are.
      if (prep_.all_distinct(i - 1)) {
        partition_rows(list, len, side, s.tmp.data(), ROW);
      } else {
        partition_list(list, len, side, s.tmp.data(), ROW);
      }
    }
  });
  return c;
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
  ml::Builder b(x, y.data(), y.size(), params, k0, f, prep, job, false);
  b.set_rows(rows);
  return b.grow(depth, stream, nodes);
}

}  // namespace tovrik
