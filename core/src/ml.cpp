#include "tovrik/ml.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {
namespace {

using std::size_t;
using std::uint32_t;
using std::uint64_t;

constexpr double UNIT = 0x1p-53;  // unit roundoff of binary64
constexpr size_t NONE = static_cast<size_t>(-1);

// gamma_k = k u / (1 - k u), the classic bound on k successive roundings.
double gamma(double k) { return k * UNIT / (1.0 - k * UNIT); }

// ---- storage that fails in order -----------------------------------------------

size_t physical_memory_bytes() {
  static const size_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return static_cast<size_t>(-1);
    return static_cast<size_t>(pages) * static_cast<size_t>(page);
  }();
  return bytes;
}

[[noreturn]] void storage_failure(const char* what, size_t count, size_t elem) {
  throw InternalFailure("cannot hold " + std::string(what) + ": " + std::to_string(count) +
                        " entries of " + std::to_string(elem) +
                        " bytes do not fit in the memory of this machine");
}

// Makes room for `count` elements, refusing sizes beyond the machine's memory
// before asking the allocator, and turning an allocation failure into an
// internal failure that names what was being stored.
template <class T>
void reserve_checked(std::vector<T>& v, size_t count, const char* what) {
  if (count <= v.capacity()) return;
  if (count > v.max_size() || count > physical_memory_bytes() / sizeof(T))
    storage_failure(what, count, sizeof(T));
  try {
    v.reserve(count);
  } catch (const std::bad_alloc&) {
    storage_failure(what, count, sizeof(T));
  } catch (const std::length_error&) {
    storage_failure(what, count, sizeof(T));
  }
}

template <class T>
void resize_checked(std::vector<T>& v, size_t count, const char* what, T fill = T()) {
  reserve_checked(v, count, what);
  v.assign(count, fill);
}

// count * size without wrapping, or a storage failure.
size_t checked_product(size_t a, size_t b, const char* what) {
  size_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) storage_failure(what, static_cast<size_t>(-1), 1);
  return p;
}

// ---- failures of the fit ---------------------------------------------------------

[[noreturn]] void fail_no_target(size_t row, size_t y_len) {
  throw InternalFailure("row " + std::to_string(row) + " has no target: y holds " +
                        std::to_string(y_len) + " values");
}

[[noreturn]] void fail_short_row(size_t row, size_t len, size_t feature) {
  throw InternalFailure("row " + std::to_string(row) + " has " + std::to_string(len) +
                        " features, but feature " + std::to_string(feature) +
                        " is examined at a node that holds it");
}

[[noreturn]] void fail_nan(size_t row, size_t feature) {
  throw InternalFailure("feature " + std::to_string(feature) + " of row " + std::to_string(row) +
                        " is NaN at a node that is searched for a split");
}

[[noreturn]] __attribute__((noinline, cold)) void fail_predict_short(size_t len, size_t feature) {
  throw InternalFailure("the row has " + std::to_string(len) + " features, but a tree splits on feature " +
                        std::to_string(feature));
}

// The choice rule, in candidate order: a candidate replaces the best when there is no
// best yet or when the best's score is greater (false whenever a NaN is
// involved, so an earlier candidate keeps its place on ties).
struct Best {
  bool found = false;
  size_t feature = 0;
  double threshold = 0.0;
  double score = 0.0;
  void offer(size_t f, double t, double s) {
    if (!found || score > s) {
      found = true;
      feature = f;
      threshold = t;
      score = s;
    }
  }
};

// ---- the training table, prepared once per fit -----------------------------------

// Column-major copy of the feature values (a missing entry of a short row holds
// NaN and is never read without the row-length check) and, per feature, the
// row numbers in search order: ascending values, then NaN, then rows too short
// to hold the feature.  Built on first use, so fits whose trees never search
// (max_depth 0, tiny tables) never pay for it.
class Prepared {
 public:
  Prepared(const Table& x, size_t n_features) : x_(x), n_(x.size()), f_(n_features) {}

  void ensure() {
    if (ready_) return;
    const size_t cells = checked_product(n_, f_, "the descriptor table");
    resize_checked(values_, cells, "the descriptor table", 0.0);
    resize_checked(order_, cells, "the sorted feature orders", uint32_t{0});
    struct Key {
      double v;
      uint32_t row;
      uint32_t cls;  // 0 value, 1 NaN, 2 missing
    };
    std::vector<Key> keys;
    reserve_checked(keys, n_, "the sorted feature orders");
    keys.resize(n_);
    for (size_t f = 0; f < f_; ++f) {
      double* col = &values_[f * n_];
      for (size_t i = 0; i < n_; ++i) {
        const auto& row = x_[i];
        const bool has = f < row.size();
        const double v = has ? row[f] : std::numeric_limits<double>::quiet_NaN();
        col[i] = v;
        keys[i] = Key{v, static_cast<uint32_t>(i), has ? (std::isnan(v) ? 1u : 0u) : 2u};
      }
      std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.cls != b.cls) return a.cls < b.cls;
        if (a.cls == 0 && a.v != b.v) return a.v < b.v;
        return a.row < b.row;
      });
      uint32_t* ord = &order_[f * n_];
      for (size_t i = 0; i < n_; ++i) ord[i] = keys[i].row;
    }
    ready_ = true;
  }

  const double* column(size_t f) const { return &values_[f * n_]; }
  const uint32_t* order(size_t f) const { return &order_[f * n_]; }

 private:
  const Table& x_;
  size_t n_, f_;
  bool ready_ = false;
  std::vector<double> values_;
  std::vector<uint32_t> order_;
};

// ---- the tree builder ------------------------------------------------------------

// Grows trees for one fit, reusing its scratch storage from tree to tree.
//
// Every node owns a segment of `rows_` (its row list, in row-list order, with
// repeats) and the same segment [lo, hi) of every feature's sorted list of its
// distinct rows.  A split partitions both stably, so the children's lists keep
// the parent's order.  Nodes are taken from an explicit stack: the right child
// is pushed before the left one, so the left subtree is complete before the
// right one starts, exactly as in preorder recursion.
class Builder {
 public:
  Builder(const Table& x, const std::vector<double>& y, const FitParams& params, size_t k0,
          size_t n_features, Prepared& prep)
      : x_(x), y_(y), params_(params), k0_(k0), n_(x.size()), f_(n_features), prep_(prep) {
    if (n_ > 0xFFFFFFFEu)
      throw InternalFailure("a descriptor table of " + std::to_string(n_) +
                            " rows is beyond the 4294967294 rows a fit can index");
  }

  // Bootstrap sample of the n rows: n bounded 64-bit draws, in draw order.
  void bootstrap(RandomStream& s) {
    beyond_x_ = false;
    reserve_checked(rows_, n_, "a bootstrap sample");
    rows_.resize(n_);
    for (size_t i = 0; i < n_; ++i) rows_[i] = static_cast<uint32_t>(bounded64(s, n_));
  }

  // A row beyond x is read only through its target until a search reads its
  // features, which fails then.
  void set_rows(const RowList& rows) {
    reserve_checked(rows_, rows.size(), "a row list");
    rows_.resize(rows.size());
    beyond_x_ = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] > 0xFFFFFFFEu)
        throw InternalFailure("row " + std::to_string(rows[i]) +
                              " is beyond the 4294967294 rows a tree can index");
      if (rows[i] >= n_) beyond_x_ = true;
      rows_[i] = static_cast<uint32_t>(rows[i]);
    }
  }

  // Grows the subtree of the current row list; returns its root index.
  size_t grow(size_t depth, RandomStream& s, std::vector<Node>& nodes) {
    if (rows_.size() > 0xFFFFFFFEu)
      throw InternalFailure("a row list of " + std::to_string(rows_.size()) +
                            " entries is beyond the 4294967294 a tree can index");
    const size_t root = nodes.size();
    sorted_ready_ = false;
    stack_.clear();
    stack_.push_back(Task{0, rows_.size(), 0, 0, depth, NONE});
    size_t visited = 0;
    while (!stack_.empty()) {
      const Task t = stack_.back();
      stack_.pop_back();
      if ((++visited & 255u) == 0 && StopHook::poll()) throw Interrupted();
      node(t, s, nodes);
    }
    return root;
  }

 private:
  struct Task {
    size_t seg_b, seg_e;  // the row list, in rows_
    size_t lo, hi;        // the distinct rows, in every feature's sorted list
    size_t depth;
    size_t parent;        // for a right child: its parent's index, else NONE
  };
  struct Weighted {  // per distinct row of a node: count and centred target
    double w, a, b;  // multiplicity, w * z, w * z * z
  };
  struct Candidate {
    size_t feature;
    double threshold;
    double fast;
  };
  enum class Mode { Pure, Fast, Direct };

  void node(Task t, RandomStream& s, std::vector<Node>& nodes) {
    const size_t id = nodes.size();
    if (t.parent != NONE) nodes[t.parent].set_right(id);
    const size_t r = t.seg_e - t.seg_b;

    // Mean of the targets, summed in row-list order from -0.0.
    reserve_checked(yv_, r, "the targets of a node");
    yv_.resize(r);
    double sum = -0.0;
    const size_t y_len = y_.size();
    for (size_t i = 0; i < r; ++i) {
      const uint32_t row = rows_[t.seg_b + i];
      if (row >= y_len) [[unlikely]] fail_no_target(row, y_len);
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
    size_t k = std::max<size_t>(k0_, 1);
    if (k > f_) {
      if (f_ == 0) return;
      k = f_;
    }
    if (beyond_x_) fail_beyond_x(t);
    if (!sorted_ready_) prepare_sorted(t);
    const Best best = search(t, r, k, mean);
    if (!best.found) return;

    const auto [rl, ul] = partition(t, best.feature, best.threshold);
    nodes[id] = Node::split(best.feature, best.threshold, 0);
    stack_.push_back(Task{t.seg_b + rl, t.seg_e, t.lo + ul, t.hi, t.depth + 1, id});
    stack_.push_back(Task{t.seg_b, t.seg_b + rl, t.lo, t.lo + ul, t.depth + 1, NONE});
  }

  // The first row of the node's list that x does not hold.  Only the root can
  // hold one: a node with such a row that searches fails, so it has no children.
  [[noreturn]] void fail_beyond_x(const Task& t) const {
    size_t row = 0;
    for (size_t i = t.seg_b; i < t.seg_e; ++i)
      if (rows_[i] >= n_) {
        row = rows_[i];
        break;
      }
    throw InternalFailure("row " + std::to_string(row) + " is not a row of x, which has " +
                          std::to_string(n_) + " rows");
  }

  // The distinct rows of the tree's row list, per feature in search order, and
  // their multiplicities.  Done at the first node that searches, the root.
  void prepare_sorted(Task& root_task) {
    prep_.ensure();
    resize_checked(count_, n_, "the bootstrap counts", uint32_t{0});
    for (size_t i = root_task.seg_b; i < root_task.seg_e; ++i) ++count_[rows_[i]];
    size_t u = 0;
    for (size_t row = 0; row < n_; ++row) u += count_[row] != 0;
    stride_ = u;
    resize_checked(sorted_, checked_product(f_, u, "the sorted feature lists"),
                   "the sorted feature lists", uint32_t{0});
    for (size_t f = 0; f < f_; ++f) {
      const uint32_t* ord = prep_.order(f);
      uint32_t* out = &sorted_[f * stride_];
      size_t j = 0;
      for (size_t i = 0; i < n_; ++i)
        if (count_[ord[i]] != 0) out[j++] = ord[i];
    }
    resize_checked(tmp_, std::max(u, rows_.size()), "partition scratch", uint32_t{0});
    resize_checked(side_, n_, "partition marks", uint8_t{0});
    resize_checked(weighted_, n_, "node weights", Weighted{0, 0, 0});
    resize_checked(gval_, u + 1, "value groups", 0.0);
    resize_checked(gn_, u + 1, "value groups", 0.0);
    resize_checked(ga_, u + 1, "value groups", 0.0);
    resize_checked(gb_, u + 1, "value groups", 0.0);
    if (memo_stamp_.size() < rows_.size() + 1) {
      resize_checked(memo_stamp_, rows_.size() + 1, "score memo", uint64_t{0});
      resize_checked(memo_val_, rows_.size() + 1, "score memo", 0.0);
      ++stamp_;
    }
    root_task.lo = 0;
    root_task.hi = u;
    sorted_ready_ = true;
  }

  // Groups the node's distinct rows of feature f by value, with cumulative
  // counts (and in the fast mode cumulative sums of w z and w z^2) through
  // each group.  Returns the number of distinct values.
  size_t group(const Task& t, size_t f, bool sums) {
    const uint32_t* list = &sorted_[f * stride_];
    const double* col = prep_.column(f);
    size_t g = 0;
    double n = 0.0, a = -0.0, b = -0.0, prev = 0.0;
    for (size_t i = t.lo; i < t.hi; ++i) {
      const uint32_t row = list[i];
      const double v = col[row];
      if (g == 0 || v != prev) {
        gval_[g++] = v;
        prev = v;
      }
      if (sums) {
        const Weighted& wz = weighted_[row];
        n = n + wz.w;
        a = a + wz.a;
        b = b + wz.b;
        ga_[g - 1] = a;
        gb_[g - 1] = b;
      } else {
        n = n + static_cast<double>(count_[row]);
      }
      gn_[g - 1] = n;
    }
    return g;
  }

  // Number of groups whose value is <= t: the left side of candidate i.
  size_t left_groups(size_t i, size_t m, double t) const {
    if (t >= gval_[i] && t < gval_[i + 1]) return i + 1;
    if (t == gval_[i + 1]) return i + 2;
    if (std::isnan(t)) return 0;
    return static_cast<size_t>(std::upper_bound(gval_.data(), gval_.data() + m, t) - gval_.data());
  }

  Best search(const Task& t, size_t r, size_t k, double mean) {
    if (r == 0) return Best{};  // an empty row list has no values to examine
    // Which search: a node whose targets are all equal scores by count alone;
    // targets of moderate magnitude take the fast sweep; anything else (NaN,
    // infinities, magnitudes where squares could overflow or underflow) the
    // direct search.
    const double c0 = yv_[0];
    bool pure = true;
    double maxabs = 0.0;
    for (size_t i = 0; i < r; ++i) {
      const double v = yv_[i];
      pure = pure && v == c0;
      maxabs = std::max(maxabs, std::fabs(v));
      if (std::isnan(v)) maxabs = std::numeric_limits<double>::infinity();
    }
    Mode mode = Mode::Direct;
    if (pure && std::isfinite(c0)) mode = Mode::Pure;
    else if (maxabs <= 0x1p400 && maxabs >= 0x1p-400) mode = Mode::Fast;

    double err = 0.0;
    if (mode == Mode::Pure) {
      if (std::bit_cast<uint64_t>(c0) != memo_key_ || !memo_keyed_) {
        memo_key_ = std::bit_cast<uint64_t>(c0);
        memo_keyed_ = true;
        ++stamp_;
      }
    } else if (mode == Mode::Fast) {
      err = prepare_fast(t, r, mean);
    }

    Best best;
    candidates_.clear();
    double fmin = std::numeric_limits<double>::infinity();
    const double rd = static_cast<double>(r);
    for (size_t j = 0; j < k; ++j) {
      const size_t f = perm_[j];
      const uint32_t last = sorted_[f * stride_ + t.hi - 1];
      if (x_[last].size() <= f) fail_short_row(last, x_[last].size(), f);
      if (r < 2) continue;
      if (std::isnan(prep_.column(f)[last])) fail_nan(last, f);
      const size_t m = group(t, f, mode == Mode::Fast);
      if (m < 2) continue;
      const double a_tot = ga_[m - 1], b_tot = gb_[m - 1];
      for (size_t i = 0; i + 1 < m; ++i) {
        const double thr = (gval_[i] + gval_[i + 1]) * 0.5;
        const size_t gl = left_groups(i, m, thr);
        if (gl == 0 || gl == m) continue;
        switch (mode) {
          case Mode::Pure: {
            const double nl = gn_[gl - 1];
            const size_t cl = static_cast<size_t>(nl);
            best.offer(f, thr, pure_term(r - cl) + pure_term(cl));
            break;
          }
          case Mode::Fast: {
            const double nl = gn_[gl - 1], nr = rd - nl;
            const double al = ga_[gl - 1], bl = gb_[gl - 1];
            const double ar = a_tot - al, br = b_tot - bl;
            const double sse_l = bl - (al * al) / nl;
            const double sse_r = br - (ar * ar) / nr;
            const double fast = sse_r + sse_l;
            if (fast <= fmin + 2.0 * err) {
              candidates_.push_back(Candidate{f, thr, fast});
              fmin = std::min(fmin, fast);
            }
            break;
          }
          case Mode::Direct:
            best.offer(f, thr, exact_score(t, f, thr));
            break;
        }
      }
    }
    if (mode == Mode::Fast) {
      // Every candidate left out scores above some kept candidate's bound, so
      // it is neither the lowest score nor tied with it.
      for (const Candidate& c : candidates_)
        if (c.fast <= fmin + 2.0 * err) best.offer(c.feature, c.threshold, exact_score(t, c.feature, c.threshold));
    }
    return best;
  }

  // Centres the node's targets on its mean, stores per distinct row the
  // weighted terms of the sweep, and returns a bound on |fast - exact| that
  // holds for every candidate of the node.
  //
  // With z the centred targets, w the multiplicities, Z1 = sum w|z|,
  // Xi >= sum w z^2 and Y2 >= sum w y^2:
  //  * the sweep's running sums of w z and w z^2 for either side (the right
  //    side as total minus prefix) are within e1 = g(2r+6) Z1 and
  //    e2 = g(2r+6) Xi of their real values, so each side's
  //    b - a^2/n is within e2 + 2 e1 sqrt(Xi) + 2 e1^2 + 8u Xi of the real
  //    sum of squares of the rounded z, and the final sum adds 3u Xi;
  //  * rounding z moves a side's real sum of squares by at most 2.1u Xi;
  //  * the two-pass score is the real sum of squares about each side's
  //    computed mean (the true one plus n D^2, with n D^2 <= g(r)^2 Y2),
  //    times a factor within g(r+5) of 1.
  double prepare_fast(const Task& t, size_t r, double c) {
    const uint32_t* list = &sorted_[perm_[0] * stride_];
    double z1 = 0.0, z2 = 0.0, y2 = 0.0;
    for (size_t i = t.lo; i < t.hi; ++i) {
      const uint32_t row = list[i];
      const double w = static_cast<double>(count_[row]);
      const double y = y_[row];
      const double z = y - c;
      const double zz = z * z;
      weighted_[row] = Weighted{w, w * z, w * zz};
      z1 += w * std::fabs(z);
      z2 += w * zz;
      y2 += w * (y * y);
    }
    const double rd = static_cast<double>(r);
    const double inflate = 1.0 + 2.0 * gamma(2.0 * rd + 16.0);
    const double xi = z2 * inflate;
    const double z1i = z1 * inflate;
    const double y2i = y2 * inflate;
    const double e1 = gamma(2.0 * rd + 6.0) * z1i;
    const double e2 = gamma(2.0 * rd + 6.0) * xi;
    const double gr = gamma(rd + 1.0);
    const double per_side = e2 + 2.0 * e1 * std::sqrt(xi) + 2.0 * e1 * e1 + 8.0 * UNIT * xi;
    const double fast_err = 2.0 * per_side + 3.0 * UNIT * xi + 2.1 * UNIT * xi;
    const double exact_err = gamma(rd + 5.0) * (xi + gr * gr * y2i) + gr * gr * y2i;
    // Twice the sum covers the rounding of this very evaluation; the absolute
    // term covers gradual underflow, far below any score of these magnitudes.
    return 2.0 * (fast_err + exact_err) + std::ldexp(rd + 64.0, -1000);
  }

  // var * n of one side of a node whose targets all equal c, by its count.
  double pure_term(size_t n) {
    if (memo_stamp_[n] == stamp_) return memo_val_[n];
    const double c = std::bit_cast<double>(memo_key_);
    const double nd = static_cast<double>(n);
    const double m = detail::repeat_sum(c, n) / nd;
    const double e = c - m;
    const double var = detail::repeat_sum(e * e, n) / nd;
    const double v = var * nd;
    memo_stamp_[n] = stamp_;
    memo_val_[n] = v;
    return v;
  }

  // The two-pass score of threshold thr on feature f, exactly as the direct
  // search forms it: both sides summed in row-list order from -0.0.  Adding
  // -0.0 leaves every value unchanged, so each side's sums see exactly their
  // own rows.
  double exact_score(const Task& t, size_t f, double thr) const {
    const double* col = prep_.column(f);
    const uint32_t* rows = &rows_[t.seg_b];
    const size_t r = t.seg_e - t.seg_b;
    double sl = -0.0, sr = -0.0;
    size_t nl = 0;
    for (size_t i = 0; i < r; ++i) {
      const bool left = col[rows[i]] <= thr;
      const double v = yv_[i];
      sl = sl + (left ? v : -0.0);
      sr = sr + (left ? -0.0 : v);
      nl += left;
    }
    const size_t nr = r - nl;
    const double ml = sl / static_cast<double>(nl);
    const double mr = sr / static_cast<double>(nr);
    double ql = -0.0, qr = -0.0;
    for (size_t i = 0; i < r; ++i) {
      const bool left = col[rows[i]] <= thr;
      const double v = yv_[i];
      const double dl = v - ml, dr = v - mr;
      ql = ql + (left ? dl * dl : -0.0);
      qr = qr + (left ? -0.0 : dr * dr);
    }
    const double var_l = ql / static_cast<double>(nl);
    const double var_r = qr / static_cast<double>(nr);
    return var_r * static_cast<double>(nr) + var_l * static_cast<double>(nl);
  }

  // Stable partition of the node's row list and of every feature's sorted
  // list by x[row][f] <= thr.  Returns the left sizes of both.  The sorted
  // lists are left alone when neither child will search (a leaf level, or
  // children too small to split): nothing below reads them.
  std::pair<size_t, size_t> partition(const Task& t, size_t f, double thr) {
    const double* col = prep_.column(f);
    const uint32_t* list = &sorted_[f * stride_];
    for (size_t i = t.lo; i < t.hi; ++i) side_[list[i]] = col[list[i]] <= thr;
    // Every row is written to both places and only one cursor moves, so the
    // loop has no jump that depends on the data.
    auto split = [&](uint32_t* a, size_t len) {
      size_t l = 0, rr = 0;
      uint32_t* tmp = tmp_.data();
      for (size_t i = 0; i < len; ++i) {
        const uint32_t row = a[i];
        const size_t left = side_[row];
        a[l] = row;
        tmp[rr] = row;
        l += left;
        rr += 1 - left;
      }
      std::memcpy(a + l, tmp, rr * sizeof(uint32_t));
      return l;
    };
    const size_t r = t.seg_e - t.seg_b;
    const size_t rl = split(&rows_[t.seg_b], r);
    auto searches = [&](size_t rows) { return t.depth + 1 < params_.max_depth && rows >= params_.min_split; };
    if (!searches(rl) && !searches(r - rl)) return {rl, 0};
    size_t ul = 0;
    for (size_t g = 0; g < f_; ++g) ul = split(&sorted_[g * stride_ + t.lo], t.hi - t.lo);
    return {rl, ul};
  }

  const Table& x_;
  const std::vector<double>& y_;
  const FitParams& params_;
  const size_t k0_, n_, f_;
  Prepared& prep_;

  std::vector<uint32_t> rows_, tmp_, count_, sorted_;
  size_t stride_ = 0;
  bool sorted_ready_ = false;
  bool beyond_x_ = false;  // the row list names a row that x does not hold
  std::vector<uint8_t> side_;
  std::vector<Weighted> weighted_;
  std::vector<double> yv_, gval_, gn_, ga_, gb_;
  std::vector<size_t> perm_;
  std::vector<Candidate> candidates_;
  std::vector<Task> stack_;
  std::vector<uint64_t> memo_stamp_;
  std::vector<double> memo_val_;
  uint64_t stamp_ = 1, memo_key_ = 0;
  bool memo_keyed_ = false;
};

size_t feature_count(const Table& x) { return x.empty() ? 0 : x[0].size(); }

}  // namespace

// ---- public operations -------------------------------------------------------------

void shuffle_features(RandomStream& s, std::vector<size_t>& perm, size_t n_features) {
  reserve_checked(perm, n_features, "the feature permutation");
  perm.resize(n_features);
  for (size_t i = 0; i < n_features; ++i) perm[i] = i;
  for (size_t i = n_features; i >= 2; --i) {
    const size_t j = i < (size_t{1} << 32) ? bounded32(s, static_cast<uint32_t>(i))
                                           : static_cast<size_t>(bounded64(s, i));
    std::swap(perm[i - 1], perm[j]);
  }
}

double Tree::evaluate(const double* row, size_t len) const {
  const Node* nd = nodes.data();
  size_t i = 0;
  for (;;) {
    const Node& n = nd[i];
    if (n.is_leaf()) return n.value();
    const size_t f = n.feature();
    if (f >= len) [[unlikely]] fail_predict_short(len, f);
    const size_t go_right = static_cast<size_t>(!(row[f] <= n.threshold()));
    i = (i + 1) ^ (((i + 1) ^ n.right()) & (0 - go_right));  // no jump to mispredict
  }
}

size_t build_node(const Table& x, const std::vector<double>& y, const RowList& rows, size_t depth,
                  const FitParams& params, size_t k0, RandomStream& stream, std::vector<Node>& nodes) {
  const size_t f = feature_count(x);
  Prepared prep(x, f);
  Builder b(x, y, params, k0, f, prep);
  b.set_rows(rows);
  return b.grow(depth, stream, nodes);
}

Forest fit(const Table& x, const std::vector<double>& y, const FitParams& params, uint64_t seed) {
  Forest forest;
  forest.n_features = feature_count(x);
  const size_t k0 = params.mtry == 0 ? forest.n_features : std::min(params.mtry, forest.n_features);
  // Every tree holds at least one node in an allocation of its own, so a
  // forest that could never fit in memory is refused before any work, and one
  // that outgrows it while being grown stops in order instead of exhausting
  // the machine.
  constexpr size_t PER_TREE = sizeof(Tree) + sizeof(Node) + 16;
  const size_t limit = physical_memory_bytes();
  if (params.n_trees > limit / PER_TREE) storage_failure("the trees of the forest", params.n_trees, PER_TREE);
  reserve_checked(forest.trees, params.n_trees, "the trees of the forest");
  size_t held = params.n_trees * sizeof(Tree);
  Prepared prep(x, forest.n_features);
  Builder b(x, y, params, k0, forest.n_features, prep);
  for (size_t t = 0; t < params.n_trees; ++t) {
    if (StopHook::poll()) throw Interrupted();
    RandomStream s = RandomStream::from_seed(stream_seed(seed, t));
    b.bootstrap(s);
    Tree tree;
    b.grow(0, s, tree.nodes);
    tree.nodes.shrink_to_fit();
    held += tree.nodes.size() * sizeof(Node) + 16;
    if (held > limit)
      throw InternalFailure("the forest outgrew the memory of this machine at tree " + std::to_string(t) +
                            " (" + std::to_string(held) + " bytes)");
    forest.trees.push_back(std::move(tree));
  }
  return forest;
}

double predict(const Forest& forest, const std::vector<double>& row) {
  if (forest.trees.empty()) return 0.0;
  double s = -0.0;
  for (const Tree& t : forest.trees) s = s + t.evaluate(row);
  return s / static_cast<double>(forest.trees.size());
}

std::vector<double> predict_many(const Forest& forest, const Table& rows) {
  std::vector<double> out;
  reserve_checked(out, rows.size(), "the predictions");
  if (forest.trees.empty()) {
    out.assign(rows.size(), 0.0);
    return out;
  }
  out.assign(rows.size(), -0.0);
  // Tree by tree over blocks of rows, so one tree's nodes stay in cache while a
  // block streams past; every row still adds its trees' values in tree order.
  // Within a block, LANES rows walk the tree side by side without branches, so
  // their chains of dependent loads overlap.  A lane that has reached its leaf
  // stays there (reading feature 0 of its row, or of a stand-in for an empty
  // row, without using it); a lane on a split checks the row's length first.
  constexpr size_t BLOCK = 256, LANES = 8;
  static const double EMPTY_ROW[1] = {0.0};
  const double n_trees = static_cast<double>(forest.trees.size());
  const double* ptr[BLOCK];
  size_t len[BLOCK];
  for (size_t b0 = 0; b0 < rows.size(); b0 += BLOCK) {
    const size_t b1 = std::min(rows.size(), b0 + BLOCK);
    for (size_t i = b0; i < b1; ++i) {
      len[i - b0] = rows[i].size();
      ptr[i - b0] = rows[i].empty() ? EMPTY_ROW : rows[i].data();
    }
    for (const Tree& t : forest.trees) {
      const Node* nd = t.nodes.data();
      for (size_t i = b0; i < b1; i += LANES) {
        const size_t lanes = std::min(LANES, b1 - i);
        const double* p[LANES];
        size_t ln[LANES], at[LANES];
        for (size_t k = 0; k < LANES; ++k) {
          const size_t src = i - b0 + (k < lanes ? k : 0);  // spare lanes repeat the first row
          p[k] = ptr[src];
          ln[k] = len[src];
          at[k] = 0;
        }
        for (;;) {
          bool active = false;
          for (size_t k = 0; k < LANES; ++k) {
            const Node& n = nd[at[k]];
            const bool leaf = n.is_leaf();
            const size_t f = leaf ? 0 : n.feature();
            if (!leaf && f >= ln[k]) [[unlikely]] fail_predict_short(ln[k], f);
            // Select with masks: a conditional jump here would be mispredicted
            // on every other level.
            const size_t go_right = static_cast<size_t>(!(p[k][f] <= n.threshold()));
            const size_t stay = static_cast<size_t>(leaf);
            const size_t next = (at[k] + 1) ^ (((at[k] + 1) ^ n.right()) & (0 - go_right));
            at[k] = next ^ ((next ^ at[k]) & (0 - stay));
            active = active || !leaf;
          }
          if (!active) break;
        }
        for (size_t k = 0; k < lanes; ++k) out[i + k] = out[i + k] + nd[at[k]].value();
      }
    }
    for (size_t i = b0; i < b1; ++i) out[i] = out[i] / n_trees;
    if (StopHook::poll()) throw Interrupted();
  }
  return out;
}

double r2_score(const std::vector<double>& y_true, const std::vector<double>& y_pred) {
  const size_t n = y_true.size();
  double ss_tot = -0.0;
  if (n > 0) {
    double s = -0.0;
    for (double v : y_true) s = s + v;
    const double mean = s / static_cast<double>(n);
    for (double v : y_true) {
      const double d = v - mean;
      ss_tot = ss_tot + d * d;
    }
  }
  const size_t m = std::min(n, y_pred.size());
  double ss_res = -0.0;
  for (size_t i = 0; i < m; ++i) {
    const double d = y_true[i] - y_pred[i];
    ss_res = ss_res + d * d;
  }
  if (ss_tot == 0.0) return ss_res == 0.0 ? 1.0 : 0.0;
  return 1.0 - ss_res / ss_tot;
}

namespace detail {
namespace {
// Binades of positive finite doubles that share one spacing: the subnormals
// join the lowest normal binade.  Spacing 2^(key - 1075).
int binade(double v) { return std::max(1, static_cast<int>(std::bit_cast<uint64_t>(v) >> 52)); }
uint64_t in_units(double v, int key) { return static_cast<uint64_t>(std::ldexp(v, 1075 - key)); }
double from_units(uint64_t u, int key) { return std::ldexp(static_cast<double>(u), key - 1075); }
}  // namespace

double repeat_sum(double q, size_t n) {
  if (n == 0) return -0.0;
  if (q == 0.0 || !std::isfinite(q)) return q;  // -0.0 + q = q, and q + q = q
  if (q < 0.0) return -repeat_sum(-q, n);       // round to nearest is symmetric
  double t = q;
  size_t k = 1;
  constexpr uint64_t TOP = uint64_t{1} << 53;  // every binade spans [2^52, 2^53) units
  while (k < n) {
    if (std::isinf(t)) return t;
    const double t1 = t + q;
    if (++k == n) return t1;
    const double t2 = t1 + q;
    if (++k == n) return t2;
    const int key = binade(t);
    if (std::isfinite(t2) && binade(t1) == key && binade(t2) == key) {
      // t1 was rounded on this binade's grid (to even on a tie), so from t1 on
      // every addition of q that stays below the binade's top adds exactly d.
      const double d = t2 - t1;
      if (d == 0.0) return t2;  // q is lost below half a spacing: the sum stays
      const uint64_t a = in_units(t2, key), du = in_units(d, key);
      // A step from v is safe while v + du + 1 <= 2^53 (then v + q < 2^53).
      if (a + du + 1 <= TOP) {
        uint64_t j = (TOP - 1 - a - du) / du + 1;
        j = std::min<uint64_t>(j, n - k);
        t = from_units(a + j * du, key);
        k += j;
        continue;
      }
    }
    t = t2;
  }
  return t;
}
}  // namespace detail

}  // namespace tovrik
