// The split search of one node: which candidates to score how, the fast sweep
// with its error bounds, and the exact two-pass score.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ml/builder.hpp"
#include "ml/failures.hpp"
#include "ml/storage.hpp"
#include "tovrik/ml_forest.hpp"

namespace tovrik::ml {
namespace {

constexpr double UNIT = 0x1p-53;  // unit roundoff of binary64
constexpr double U = UNIT * 1.01;  // with room for the rounding of the bounds themselves
constexpr double INF = std::numeric_limits<double>::infinity();

// gamma_k = k u / (1 - k u), the classic bound on k successive roundings.
double gamma(double k) { return k * UNIT / (1.0 - k * UNIT); }

// Number of groups whose value is <= t: the left side of candidate i.
std::size_t left_groups(const double* gval, std::size_t i, std::size_t m, double t) {
  if (t >= gval[i] && t < gval[i + 1]) return i + 1;
  if (t == gval[i + 1]) return i + 2;
  if (std::isnan(t)) return 0;
  return static_cast<std::size_t>(std::upper_bound(gval, gval + m, t) - gval);
}

// The totals of one order of a node's distinct rows (sums of w z and w z^2
// and their running magnitudes), and the bound they give for every candidate.
//
// For one side with n rows, a and b the computed sums of w z and w z^2 and A,
// B their real values (of the rounded z): |a - A| <= ea = u Ta and
// |b - B| <= eb = u Tb, where Ta, Tb are the running magnitudes; the side's
// b - a^2/n is then within eb + 2.03u a^2/n + ea (2|a| + ea)/n + u|s| of
// B - A^2/n, the right side (total minus left) adding the total's errors.
// Rounding z moves a side's sum of squares by at most 2.1u times its sum of
// w z^2.  The two-pass score is the real sum of squares about each side's
// computed mean (the true one plus n D^2, with n D^2 <= g(r)^2 Y2, Y2 the
// sum of w y^2) times a factor within g(r+6) of 1.
//
// One bound for every candidate, from the totals, leaves most candidates out
// without their own bound: with B the sum of w z^2 over the node (each side's
// at most that), |a| <= sqrt(n B) + ea bounds each side's a^2/n by about B and
// ea (2|a| + ea)/n by 2 ea sqrt(B) + 3 ea^2.
struct Totals {
  double a, b, ea, eb, bb, err_all;
  // A bound that a candidate's fast score b - (a_l^2/n_l + a_r^2/n_r) stays
  // within of its value as sweep_candidate forms it, whatever the order of
  // its operations.
  double slack;
};

Totals totals_of(double a, double b, double ta, double tb, double gx, double mean_err, double tiny) {
  Totals t;
  t.a = a;
  t.b = b;
  t.ea = U * ta;
  t.eb = U * tb;
  const double bb = std::fabs(b) + t.eb;
  t.bb = bb;
  const double ea_all = 4.1 * t.ea;
  const double eb_all = 3.1 * t.eb + U * bb;
  const double side_all = eb_all + 9.0 * U * bb + 2.0 * ea_all * std::sqrt(bb) + 3.0 * ea_all * ea_all;
  const double ef_all = 2.0 * side_all + 7.0 * U * bb;
  const double ez_all = 2.2 * U * (2.0 * bb + 2.0 * eb_all);
  const double ex_all = gx * (7.0 * bb + ef_all + ez_all + mean_err) + mean_err;
  t.err_all = 2.0 * (ef_all + ez_all + ex_all) + tiny;
  t.slack = 64.0 * U * bb + tiny;
  return t;
}

// The factor of the sweep's first test: a candidate with
// a_l^2 n_r + a_r^2 n_l < factor * n_l n_r has a fast score more than err_all
// above `upper`, so it can neither be the lowest exact score nor tie with it.
// The products round by a few units in the last place, which the 8u in the
// factor and the slack cover; no candidate is left out while upper is
// infinite (the factor is then -infinity).
double first_test(const Totals& tot, double upper) {
  return (tot.b - tot.err_all - upper - tot.slack) * (1.0 - 8.0 * UNIT);
}

// The fast score of the candidate whose left side has count nl, sums al and
// bl of w z and w z^2, and running magnitudes tal and tbl; kept with the
// bounds of its exact score when those reach below `upper`, which then
// becomes the least upper bound so far.  Returns whether it was kept.
bool sweep_candidate(const Totals& tot, double rd, double gx, double mean_err, double tiny, double nl,
                            double al, double bl, double tal, double tbl, double& lo_out, double& hi_out,
                            double upper) {
  const double nr = rd - nl;
  const double ar = tot.a - al, br = tot.b - bl;
  const double hl = (al * al) / nl, hr = (ar * ar) / nr;
  const double sl = bl - hl, sr = br - hr;
  const double fast = sr + sl;
  if (fast - tot.err_all > upper) return false;
  const double ea_l = U * tal, eb_l = U * tbl;
  const double ea_r = tot.ea + ea_l + U * std::fabs(ar), eb_r = tot.eb + eb_l + U * std::fabs(br);
  const double el = eb_l + 2.03 * U * hl + ea_l * (2.0 * std::fabs(al) + ea_l) / nl + U * std::fabs(sl);
  const double er = eb_r + 2.03 * U * hr + ea_r * (2.0 * std::fabs(ar) + ea_r) / nr + U * std::fabs(sr);
  const double ef = el + er + U * std::fabs(fast);
  const double ez = 2.2 * U * (std::fabs(bl) + std::fabs(br) + eb_l + eb_r);
  const double sup = std::fabs(fast) + ef + ez;
  const double ex = gx * (sup + mean_err) + mean_err;
  const double err = 2.0 * (ef + ez + ex) + tiny;
  lo_out = fast - err;
  hi_out = fast + err;
  return lo_out <= upper;
}

// Keeps a candidate; drops, now and then, those whose lower bound has risen
// above the least upper bound, which the final choice would drop anyway.
template <class Kept, class Candidate>
void keep(Kept& kept, const Candidate& c) {
  if (kept.list.size() == kept.list.capacity() && kept.list.size() >= 256) {
    const double upper = kept.upper;
    std::erase_if(kept.list, [upper](const Candidate& k) { return !(k.lo <= upper); });
  }
  kept.list.push_back(c);
}

}  // namespace

Builder::Best Builder::search(const Task& t, std::size_t r, std::size_t k, double mean) {
  if (r == 0) return Best{};  // an empty row list has no values to examine
  // The examined features in order: a row too short to hold one, or a NaN at
  // a node with two rows or more, fails the fit.  The node's last entry in
  // the feature's sorted list is its largest value, NaN or missing value.
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t f = perm_[j];
    const std::uint32_t last = lists_[f * stride_ + t.hi - 1] & ROW;
    const std::size_t len = x_.row_len(last);
    if (len <= f) fail_short_row(last, len, f);
    if (r >= 2 && std::isnan(value(last, f))) fail_nan(last, f);
  }
  if (r < 2) return Best{};
  // Which search: a node whose targets are all equal scores by count alone;
  // targets of moderate magnitude take the fast sweep; anything else (NaN,
  // infinities, magnitudes where squares could overflow or underflow) the
  // direct search.
  const double c0 = rec_[rows_[t.seg_b]].y;
  const bool pure = !t.y.nan && t.y.min == t.y.max;
  const double maxabs = t.y.nan ? INF : std::max(std::fabs(t.y.min), std::fabs(t.y.max));
  Mode mode = Mode::Direct;
  if (pure && std::isfinite(c0)) mode = Mode::Pure;
  else if (maxabs <= 0x1p400 && maxabs >= 0x1p-400) mode = Mode::Fast;

  Best best;
  const std::size_t len = t.hi - t.lo;
  if (mode == Mode::Pure) {
    if (memo_stamp_.size() < rows_.size() + 1) {
      resize_checked(memo_stamp_, rows_.size() + 1, "score memo", std::uint64_t{0});
      resize_checked(memo_val_, rows_.size() + 1, "score memo", 0.0);
      ++stamp_;
    }
    if (std::bit_cast<std::uint64_t>(c0) != memo_key_ || !memo_keyed_) {
      memo_key_ = std::bit_cast<std::uint64_t>(c0);
      memo_keyed_ = true;
      ++stamp_;
    }
    for (std::size_t j = 0; j < k; ++j) {
      job_.check();
      pure_search(t, perm_[j], r, best);
    }
    return best;
  }
  if (mode == Mode::Direct) {
    Scratch& s = scratch();
    for (std::size_t j = 0; j < k; ++j) {
      job_.check();
      const std::size_t f = perm_[j];
      const std::size_t m = group(t, f, nullptr, s);
      for (std::size_t i = 0; i + 1 < m; ++i) {
        const double thr = (s.gval[i] + s.gval[i + 1]) * 0.5;
        const std::size_t gl = left_groups(s.gval.data(), i, m, thr);
        if (gl == 0 || gl == m) continue;
        job_.check();
        best.offer(f, s.gk[gl - 1], thr, exact_score(t, f, s.gk[gl - 1]));
      }
    }
    return best;
  }

  // The fast sweep: every candidate scored from running sums with a bound on
  // its distance from the exact score; only those whose bounds reach the
  // least upper bound get their exact score.  On one thread all features
  // share one least upper bound; spread over the pool, each feature keeps its
  // own and the least of them decides at the end, which keeps the same
  // candidates.
  const Sweep sw = prepare_fast(t, r, mean);
  const bool spread = parallel_ && k > 1 && len * k >= PARALLEL_WORK;
  const std::size_t lists = spread ? k : 1;
  if (kept_.size() < lists) kept_.resize(lists);
  for (std::size_t j = 0; j < lists; ++j) {
    kept_[j].list.clear();
    kept_[j].upper = INF;
  }
  if (spread) {
    for_features(k, len * k, [&](std::size_t j) {
      job_.check();
      sweep(t, perm_[j], sw, kept_[j]);
    });
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      job_.check();
      sweep(t, perm_[j], sw, kept_[0]);
    }
  }
  double upper = INF;
  for (std::size_t j = 0; j < lists; ++j) upper = std::min(upper, kept_[j].upper);
  // Every candidate left out has an exact score above some kept candidate's,
  // so it is neither the lowest score nor tied with it.  A candidate left
  // alone is the best without its exact score: the one with the least upper
  // bound is always kept.
  const Candidate* only = nullptr;
  std::size_t close = 0;
  for (std::size_t j = 0; j < lists; ++j)
    for (const Candidate& c : kept_[j].list)
      if (c.lo <= upper && ++close == 1) only = &c;
  if (close == 1) {
    best.offer(only->feature, only->cut, only->thr, only->hi);
    return best;
  }
  for (std::size_t j = 0; j < lists; ++j) {
    for (const Candidate& c : kept_[j].list) {
      if (c.lo <= upper) {
        job_.check();
        best.offer(c.feature, c.cut, c.thr, exact_score(t, c.feature, c.cut));
      }
    }
  }
  return best;
}

// Centres the node's targets on its mean c and sums, over its distinct rows
// (in the sorted order of the first examined feature), w z and w z^2 with
// z = y - c and their running magnitudes, and the sum of w y^2 that bounds
// the error of the two-pass means.
Builder::Sweep Builder::prepare_fast(const Task& t, std::size_t r, double c) const {
  const std::uint32_t* list = &lists_[perm_[0] * stride_ + t.lo];
  const std::size_t len = t.hi - t.lo;
  double y2 = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const Rec& rc = rec_[list[i] & ROW];
    const double w = static_cast<double>(rc.w);
    const double y = rc.y;
    const double z = y - c;
    const double p = w * z;
    const double q = w * (z * z);
    y2 += w * (y * y);
    a = a + p;
    b = b + q;
    // Each addition and each product is off by at most u times its result.
    ta = ta + (std::fabs(a) + std::fabs(p));
    tb = tb + (b + 2.0 * q);
  }
  Sweep sw;
  sw.c = c;
  sw.rd = static_cast<double>(r);
  const double node_y2 = y2 * (1.0 + 2.0 * gamma(2.0 * sw.rd + 16.0));
  const double gr = gamma(sw.rd + 1.0);
  sw.mean_err = 2.0 * gr * gr * node_y2;
  sw.gx = gamma(sw.rd + 6.0);
  // Covers gradual underflow, far below any score of these magnitudes.
  sw.tiny = std::ldexp(sw.rd + 64.0, -1000);
  sw.a_tot = a;
  sw.b_tot = b;
  sw.ta_tot = ta;
  sw.tb_tot = tb;
  return sw;
}

// Scores every candidate of feature f in one pass over its sorted list: the
// running sums through each group of equal values are the left side of the
// candidate after it, the node's totals minus them the right side.  A
// threshold between two values of a feature whose midpoints fall between its
// values splits the list exactly at the group boundary, so the values are
// never read.  Other features are swept by their values.
void Builder::sweep(const Task& t, std::size_t f, const Sweep& sw, Kept& kept) {
  if (!prep_.midpoints_between(f)) {
    sweep_values(t, f, sw, kept, scratch());
    return;
  }
  const Totals tot = totals_of(sw.a_tot, sw.b_tot, sw.ta_tot, sw.tb_tot, sw.gx, sw.mean_err, sw.tiny);
  const std::uint32_t* list = &lists_[f * stride_ + t.lo];
  const std::size_t len = t.hi - t.lo;
  const Rec* rec = rec_.data();
  const double c = sw.c, rd = sw.rd;
  double upper = kept.upper;
  double factor = first_test(tot, upper);
  double n = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t e = list[i];
    if ((e & NEW_VALUE) != 0 && i > 0) {
      const double nl = n, nr = rd - nl;
      const double ar = tot.a - a;
      const double g = (a * a) * nr + (ar * ar) * nl;
      if (!(g < factor * (nl * nr))) {
        double lo = 0.0, hi = 0.0;
        if (sweep_candidate(tot, rd, sw.gx, sw.mean_err, sw.tiny, nl, a, b, ta, tb, lo, hi, upper)) {
          upper = std::min(upper, hi);
          kept.upper = upper;
          keep(kept, Candidate{static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(i),
                               std::numeric_limits<double>::quiet_NaN(), lo, hi});
          factor = first_test(tot, upper);
        }
      }
    }
    __builtin_prefetch(&rec[list[std::min(i + 24, len - 1)] & ROW]);
    const Rec& rc = rec[e & ROW];
    const double w = static_cast<double>(rc.w);
    const double z = rc.y - c;
    const double p = w * z;
    const double q = w * (z * z);
    n = n + w;
    a = a + p;
    b = b + q;
    ta = ta + (std::fabs(a) + std::fabs(p));
    tb = tb + (b + 2.0 * q);
  }
  kept.upper = upper;
}

// The sweep of a feature by its values: groups of equal values with their
// running sums, each candidate's threshold and the groups it sends left.
void Builder::sweep_values(const Task& t, std::size_t f, const Sweep& sw, Kept& kept, Scratch& s) const {
  const std::size_t m = group(t, f, &sw, s);
  if (m < 2) return;
  const Totals tot = totals_of(s.ga[m - 1], s.gb[m - 1], s.gta[m - 1], s.gtb[m - 1], sw.gx, sw.mean_err, sw.tiny);
  double upper = kept.upper;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double thr = (s.gval[i] + s.gval[i + 1]) * 0.5;
    const std::size_t gl = left_groups(s.gval.data(), i, m, thr);
    if (gl == 0 || gl == m) continue;
    double lo = 0.0, hi = 0.0;
    if (sweep_candidate(tot, sw.rd, sw.gx, sw.mean_err, sw.tiny, s.gn[gl - 1], s.ga[gl - 1], s.gb[gl - 1],
                        s.gta[gl - 1], s.gtb[gl - 1], lo, hi, upper)) {
      upper = std::min(upper, hi);
      kept.upper = upper;
      keep(kept, Candidate{static_cast<std::uint32_t>(f), s.gk[gl - 1], thr, lo, hi});
    }
  }
  kept.upper = upper;
}

// Groups the node's distinct rows of feature f by value, with cumulative
// entry counts and weights (and with `sw` cumulative sums of w z and w z^2
// with their running magnitudes) through each group.  Returns the number of
// distinct values.
std::size_t Builder::group(const Task& t, std::size_t f, const Sweep* sw, Scratch& s) const {
  const std::uint32_t* list = &lists_[f * stride_ + t.lo];
  const std::size_t len = t.hi - t.lo;
  if (s.gval.size() < len) {
    for (std::vector<double>* g : {&s.gval, &s.gn, &s.ga, &s.gb, &s.gta, &s.gtb})
      resize_checked(*g, len, "value groups", 0.0);
    resize_checked(s.gk, len, "value groups", std::uint32_t{0});
  }
  std::size_t g = 0;
  double prev = 0.0;
  double n = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t row = list[i] & ROW;
    const double v = value(row, f);
    const Rec& rc = rec_[row];
    const double w = static_cast<double>(rc.w);
    if (g == 0 || v != prev) {
      s.gval[g++] = v;
      prev = v;
    }
    n = n + w;
    s.gn[g - 1] = n;
    s.gk[g - 1] = static_cast<std::uint32_t>(i + 1);
    if (sw != nullptr) {
      const double z = rc.y - sw->c;
      const double p = w * z;
      const double q = w * (z * z);
      a = a + p;
      b = b + q;
      ta = ta + (std::fabs(a) + std::fabs(p));
      tb = tb + (b + 2.0 * q);
      s.ga[g - 1] = a;
      s.gb[g - 1] = b;
      s.gta[g - 1] = ta;
      s.gtb[g - 1] = tb;
    }
  }
  return g;
}

// The candidates of feature f at a node whose targets all equal c, scored by
// their counts alone, offered in threshold order.
void Builder::pure_search(const Task& t, std::size_t f, std::size_t r, Best& best) {
  if (prep_.midpoints_between(f)) {
    const std::uint32_t* list = &lists_[f * stride_ + t.lo];
    const std::size_t len = t.hi - t.lo;
    const double none = std::numeric_limits<double>::quiet_NaN();
    std::size_t cl = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t e = list[i];
      if ((e & NEW_VALUE) != 0 && i > 0) best.offer(f, i, none, pure_term(r - cl) + pure_term(cl));
      cl += rec_[e & ROW].w;
    }
    return;
  }
  Scratch& s = scratch();
  const std::size_t m = group(t, f, nullptr, s);
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double thr = (s.gval[i] + s.gval[i + 1]) * 0.5;
    const std::size_t gl = left_groups(s.gval.data(), i, m, thr);
    if (gl == 0 || gl == m) continue;
    const std::size_t cl = static_cast<std::size_t>(s.gn[gl - 1]);
    best.offer(f, s.gk[gl - 1], thr, pure_term(r - cl) + pure_term(cl));
  }
}

// var * n of one side of a node whose targets all equal c, by its count.
double Builder::pure_term(std::size_t n) {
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

// The two-pass score of the split of feature f at `cut`, exactly as the
// direct search forms it: both sides summed in row-list order from -0.0.
// Adding -0.0 leaves every value unchanged, so each side's sums see exactly
// their own rows.
double Builder::exact_score(const Task& t, std::size_t f, std::size_t cut) {
  mark(t, f, cut);
  const std::uint32_t* rows = &rows_[t.seg_b];
  const std::size_t r = t.seg_e - t.seg_b;
  const Rec* rec = rec_.data();
  const std::uint8_t* side = side_.data();
  double sl = -0.0, sr = -0.0;
  std::size_t nl = 0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double v = rec[rows[i]].y;
    sl = sl + (left ? v : -0.0);
    sr = sr + (left ? -0.0 : v);
    nl += left;
  }
  const std::size_t nr = r - nl;
  const double ml = sl / static_cast<double>(nl);
  const double mr = sr / static_cast<double>(nr);
  double ql = -0.0, qr = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double v = rec[rows[i]].y;
    const double dl = v - ml, dr = v - mr;
    ql = ql + (left ? dl * dl : -0.0);
    qr = qr + (left ? -0.0 : dr * dr);
  }
  const double var_l = ql / static_cast<double>(nl);
  const double var_r = qr / static_cast<double>(nr);
  return var_r * static_cast<double>(nr) + var_l * static_cast<double>(nl);
}

// The midpoint of the values on either side of `cut` in feature f's list.
double Builder::threshold(const Task& t, std::size_t f, std::size_t cut) const {
  const std::uint32_t* list = &lists_[f * stride_ + t.lo];
  return (value(list[cut - 1] & ROW, f) + value(list[cut] & ROW, f)) * 0.5;
}

}  // namespace tovrik::ml
