// The split search of one node: which candidates to score how, the fast sweep
// with its error bounds, and the exact two-pass score.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ml/builder.hpp"
#include "ml/failures.hpp"
#include "tovrik/ml_forest.hpp"

namespace tovrik::ml {
namespace {

constexpr double UNIT = 0x1p-53;  // unit roundoff of binary64

// gamma_k = k u / (1 - k u), the classic bound on k successive roundings.
double gamma(double k) { return k * UNIT / (1.0 - k * UNIT); }

}  // namespace

Builder::Best Builder::search(const Task& t, std::size_t r, std::size_t k, double mean) {
  if (r == 0) return Best{};  // an empty row list has no values to examine
  // Which search: a node whose targets are all equal scores by count alone;
  // targets of moderate magnitude take the fast sweep; anything else (NaN,
  // infinities, magnitudes where squares could overflow or underflow) the
  // direct search.
  const double c0 = yv_[0];
  bool pure = true;
  double maxabs = 0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const double v = yv_[i];
    pure = pure && v == c0;
    maxabs = std::max(maxabs, std::fabs(v));
    if (std::isnan(v)) maxabs = std::numeric_limits<double>::infinity();
  }
  Mode mode = Mode::Direct;
  if (pure && std::isfinite(c0)) mode = Mode::Pure;
  else if (maxabs <= 0x1p400 && maxabs >= 0x1p-400) mode = Mode::Fast;

  if (mode == Mode::Pure) {
    if (std::bit_cast<std::uint64_t>(c0) != memo_key_ || !memo_keyed_) {
      memo_key_ = std::bit_cast<std::uint64_t>(c0);
      memo_keyed_ = true;
      ++stamp_;
    }
  } else if (mode == Mode::Fast) {
    prepare_fast(t, r, mean);
  }

  Best best;
  candidates_.clear();
  upper_ = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < k; ++j) {
    job_.check();
    const std::size_t f = perm_[j];
    const std::uint32_t last = srow_[f * stride_ + t.hi - 1];
    const std::size_t len = x_.row_len(last);
    if (len <= f) fail_short_row(last, len, f);
    if (r < 2) continue;
    if (std::isnan(sval_[f * stride_ + t.hi - 1])) fail_nan(last, f);
    const std::size_t m = group(t, f, mode == Mode::Fast);
    if (m < 2) continue;
    switch (mode) {
      case Mode::Pure:
        for (std::size_t i = 0; i + 1 < m; ++i) {
          const double thr = (gval_[i] + gval_[i + 1]) * 0.5;
          const std::size_t gl = left_groups(i, m, thr);
          if (gl == 0 || gl == m) continue;
          const std::size_t cl = static_cast<std::size_t>(gn_[gl - 1]);
          best.offer(f, thr, pure_term(r - cl) + pure_term(cl));
        }
        break;
      case Mode::Fast:
        sweep_fast(f, m, static_cast<double>(r));
        break;
      case Mode::Direct:
        for (std::size_t i = 0; i + 1 < m; ++i) {
          const double thr = (gval_[i] + gval_[i + 1]) * 0.5;
          const std::size_t gl = left_groups(i, m, thr);
          if (gl == 0 || gl == m) continue;
          job_.check();
          best.offer(f, thr, exact_score(t, f, thr));
        }
        break;
    }
  }
  if (mode == Mode::Fast) {
    // Every candidate left out has an exact score above some kept
    // candidate's, so it is neither the lowest score nor tied with it.
    for (const Candidate& c : candidates_) {
      if (c.lo <= upper_) {
        job_.check();
        best.offer(c.feature, c.threshold, exact_score(t, c.feature, c.threshold));
      }
    }
  }
  return best;
}

// Groups the node's distinct rows of feature f by value, with cumulative
// counts (and in the fast mode cumulative sums of w z and w z^2 with their
// running magnitudes) through each group.  Returns the number of distinct
// values.
std::size_t Builder::group(const Task& t, std::size_t f, bool sums) {
  const std::uint32_t* list = &srow_[f * stride_];
  const double* vals = &sval_[f * stride_];
  std::size_t g = 0;
  double prev = 0.0;
  if (!sums) {
    double n = 0.0;
    for (std::size_t i = t.lo; i < t.hi; ++i) {
      const double v = vals[i];
      if (g == 0 || v != prev) {
        gval_[g++] = v;
        prev = v;
      }
      n = n + static_cast<double>(count_[list[i]]);
      gn_[g - 1] = n;
    }
    return g;
  }
  double n = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (std::size_t i = t.lo; i < t.hi; ++i) {
    const double v = vals[i];
    const Weighted& wz = weighted_[list[i]];
    if (g == 0 || v != prev) {
      gval_[g++] = v;
      prev = v;
    }
    n = n + wz.w;
    a = a + wz.p;
    b = b + wz.q;
    // Each addition and each product is off by at most u times its result.
    ta = ta + (std::fabs(a) + std::fabs(wz.p));
    tb = tb + (b + 2.0 * wz.q);
    gn_[g - 1] = n;
    ga_[g - 1] = a;
    gb_[g - 1] = b;
    gta_[g - 1] = ta;
    gtb_[g - 1] = tb;
  }
  return g;
}

// Number of groups whose value is <= t: the left side of candidate i.
std::size_t Builder::left_groups(std::size_t i, std::size_t m, double t) const {
  if (t >= gval_[i] && t < gval_[i + 1]) return i + 1;
  if (t == gval_[i + 1]) return i + 2;
  if (std::isnan(t)) return 0;
  return static_cast<std::size_t>(std::upper_bound(gval_.data(), gval_.data() + m, t) - gval_.data());
}

// Centres the node's targets on its mean c and stores per distinct row the
// weighted terms of the sweep (w, w z, w z^2 with z = y - c), and the sum of
// w y^2 that bounds the error of the two-pass means.
double Builder::prepare_fast(const Task& t, std::size_t r, double c) {
  const std::uint32_t* list = &srow_[perm_[0] * stride_];
  double y2 = 0.0, z2 = 0.0;
  for (std::size_t i = t.lo; i < t.hi; ++i) {
    const std::uint32_t row = list[i];
    const double w = static_cast<double>(count_[row]);
    const double y = y_[row];
    const double z = y - c;
    const double zz = z * z;
    weighted_[row] = Weighted{w, w * z, w * zz};
    y2 += w * (y * y);
    z2 += w * zz;
  }
  const double inflate = 1.0 + 2.0 * gamma(2.0 * static_cast<double>(r) + 16.0);
  node_y2_ = y2 * inflate;
  node_xi_ = z2 * inflate;
  return node_xi_;
}

// Scores every candidate of feature f from the group sums, with a bound on
// the distance between that fast score and the exact two-pass score, and
// keeps the candidates whose bounds reach below the lowest upper bound so far.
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
void Builder::sweep_fast(std::size_t f, std::size_t m, double rd) {
  const double u = UNIT * 1.01;
  const double a_tot = ga_[m - 1], b_tot = gb_[m - 1];
  const double ea_tot = u * gta_[m - 1], eb_tot = u * gtb_[m - 1];
  const double gr = gamma(rd + 1.0);
  const double mean_err = 2.0 * gr * gr * node_y2_;
  const double gx = gamma(rd + 6.0);
  // Covers gradual underflow, far below any score of these magnitudes.
  const double tiny = std::ldexp(rd + 64.0, -1000);
  // One bound for every candidate of the feature, from the totals, so that
  // most candidates are left out without their own bound: with B the sum of
  // w z^2 over the node (each side's at most that), |a| <= sqrt(n B) + ea
  // bounds each side's a^2/n by about B and ea (2|a| + ea)/n by
  // 2 ea sqrt(B) + 3 ea^2.
  const double bb = std::fabs(b_tot) + eb_tot;
  const double ea_all = 4.1 * ea_tot;
  const double eb_all = 3.1 * eb_tot + u * bb;
  const double side_all = eb_all + 9.0 * u * bb + 2.0 * ea_all * std::sqrt(bb) + 3.0 * ea_all * ea_all;
  const double ef_all = 2.0 * side_all + 7.0 * u * bb;
  const double ez_all = 2.2 * u * (2.0 * bb + 2.0 * eb_all);
  const double ex_all = gx * (7.0 * bb + ef_all + ez_all + mean_err) + mean_err;
  const double err_all = 2.0 * (ef_all + ez_all + ex_all) + tiny;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double thr = (gval_[i] + gval_[i + 1]) * 0.5;
    const std::size_t gl = left_groups(i, m, thr);
    if (gl == 0 || gl == m) continue;
    const double nl = gn_[gl - 1], nr = rd - nl;
    const double al = ga_[gl - 1], bl = gb_[gl - 1];
    const double ar = a_tot - al, br = b_tot - bl;
    const double hl = (al * al) / nl, hr = (ar * ar) / nr;
    const double sl = bl - hl, sr = br - hr;
    const double fast = sr + sl;
    if (fast - err_all > upper_) continue;
    const double ea_l = u * gta_[gl - 1], eb_l = u * gtb_[gl - 1];
    const double ea_r = ea_tot + ea_l + u * std::fabs(ar), eb_r = eb_tot + eb_l + u * std::fabs(br);
    const double el = eb_l + 2.03 * u * hl + ea_l * (2.0 * std::fabs(al) + ea_l) / nl + u * std::fabs(sl);
    const double er = eb_r + 2.03 * u * hr + ea_r * (2.0 * std::fabs(ar) + ea_r) / nr + u * std::fabs(sr);
    const double ef = el + er + u * std::fabs(fast);
    const double ez = 2.2 * u * (std::fabs(bl) + std::fabs(br) + eb_l + eb_r);
    const double sup = std::fabs(fast) + ef + ez;
    const double ex = gx * (sup + mean_err) + mean_err;
    const double err = 2.0 * (ef + ez + ex) + tiny;
    const double lo = fast - err;
    if (lo <= upper_) {
      candidates_.push_back(Candidate{f, thr, lo, fast + err});
      upper_ = std::min(upper_, fast + err);
    }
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

// Marks every distinct row of the node by x[row][f] <= thr.
void Builder::mark(const Task& t, std::size_t f, double thr) {
  const std::uint32_t* list = &srow_[f * stride_];
  const double* vals = &sval_[f * stride_];
  for (std::size_t i = t.lo; i < t.hi; ++i) side_[list[i]] = vals[i] <= thr;
}

// The two-pass score of threshold thr on feature f, exactly as the direct
// search forms it: both sides summed in row-list order from -0.0.  Adding
// -0.0 leaves every value unchanged, so each side's sums see exactly their
// own rows.
double Builder::exact_score(const Task& t, std::size_t f, double thr) {
  mark(t, f, thr);
  const std::uint32_t* rows = &rows_[t.seg_b];
  const std::size_t r = t.seg_e - t.seg_b;
  double sl = -0.0, sr = -0.0;
  std::size_t nl = 0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side_[rows[i]] != 0;
    const double v = yv_[i];
    sl = sl + (left ? v : -0.0);
    sr = sr + (left ? -0.0 : v);
    nl += left;
  }
  const std::size_t nr = r - nl;
  const double ml = sl / static_cast<double>(nl);
  const double mr = sr / static_cast<double>(nr);
  double ql = -0.0, qr = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side_[rows[i]] != 0;
    const double v = yv_[i];
    const double dl = v - ml, dr = v - mr;
    ql = ql + (left ? dl * dl : -0.0);
    qr = qr + (left ? -0.0 : dr * dr);
  }
  const double var_l = ql / static_cast<double>(nl);
  const double var_r = qr / static_cast<double>(nr);
  return var_r * static_cast<double>(nr) + var_l * static_cast<double>(nl);
}

// The node's own sum of squared errors about its mean, in row-list order.
double Builder::node_sse(std::size_t r, double mean) const {
  double q = -0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const double d = yv_[i] - mean;
    q = q + d * d;
  }
  return q;
}

}  // namespace tovrik::ml
