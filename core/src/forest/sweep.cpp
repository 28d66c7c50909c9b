#include "forest/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrik::ml {
namespace {

constexpr double U = UNIT * 1.01;  // with room for the rounding of the bounds themselves

}  // namespace

void keep(Kept& kept, const Candidate& c) {
  if (kept.list.size() == kept.list.capacity() && kept.list.size() >= 256) {
    const double upper = kept.upper;
    std::erase_if(kept.list, [upper](const Candidate& k) { return !(k.lo <= upper); });
  }
  kept.list.push_back(c);
}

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
//
// The slack bounds how far a fast score b - (a_l^2/n_l + a_r^2/n_r) formed in
// another order of operations can stand from the one candidate_bounds forms:
// a dozen roundings of terms no larger than about 3B, and gradual underflow.
// With real weights (weighted_totals, weighted_bounds) the same holds with
// three changes.  A row's weight in the sample, times drawn by weight, is
// one rounded product, which adds u times the magnitude of each term to the
// sums' errors (ea = 2u Ta, eb = 2u Tb).  The summed weights are rounded
// too: a side's weight n is within e of its real weight N, e = count_err n
// on the left and count_err (rd + n) + u n on the right (rd minus the left
// one), so a^2/n is within (a^2/n) e / (n - e) of a^2/N and the terms
// divided by n divide by n - e; a side whose e is not well below n gets
// infinite bounds (its exact score decides).  And the two-pass means sum
// the weights as well as w y, which doubles the roundings behind D: g(2r+2)
// in place of g(r+1).  The bound from the totals holds for sides of at
// least `small` of weight (2^-14 of rd; lighter sides are few and get their
// own bounds): there e/n is at most about 2^15 count_err, and a^2/n at most
// H, (sqrt(B) + ea / sqrt(small))^2 with room for that factor.
namespace {

// One side of a candidate as its bound reads it: the sums a of w z and b of
// w z^2, h = a^2/n, the errors ea and eb of a and b, the divisor d of the
// terms over n (n, less its rounding with real weights) and e, the rounding
// of n (0 without real weights).
struct Side {
  double a, b, h, ea, eb, d, e;
};

// A side's distance from its real sum of squares (see above).
double side_error(const Side& s) {
  return s.eb + 2.03 * U * s.h + s.ea * (2.0 * std::fabs(s.a) + s.ea) / s.d + s.h * s.e / s.d +
         U * std::fabs(s.b - s.h);
}

// The distance of a candidate's exact score from its fast score, from its
// left side and the right one's sums (their errors those of the totals less
// the left's).
double error_of(const Sweep& sw, const Totals& tot, const Side& left, double ar, double br, double hr, double dr,
                double er_count, double fast) {
  const Side right{ar, br, hr, tot.ea + left.ea + U * std::fabs(ar), tot.eb + left.eb + U * std::fabs(br), dr,
                   er_count};
  const double ef = side_error(left) + side_error(right) + U * std::fabs(fast);
  const double ez = 2.2 * U * (std::fabs(left.b) + std::fabs(br) + left.eb + right.eb);
  const double sup = std::fabs(fast) + ef + ez;
  const double ex = sw.gx * (sup + sw.mean_err) + sw.mean_err;
  return 2.0 * (ef + ez + ex) + sw.tiny;
}

Totals weighted_totals(double a, double b, double ta, double tb, const Sweep& sw) {
  Totals t;
  t.a = a;
  t.b = b;
  t.ea = 2.0 * U * ta;
  t.eb = 2.0 * U * tb;
  const double bb = std::fabs(b) + t.eb;
  t.bb = bb;
  const double ea_all = 4.1 * t.ea;
  const double eb_all = 3.1 * t.eb + U * bb;
  const double rc = 32768.0 * sw.count_err + U;  // e / n of a side of at least `small`
  if (!(rc <= 0.05)) {
    t.err_all = t.slack = std::numeric_limits<double>::infinity();
    return t;
  }
  const double h = (bb + 2.1 * ea_all * std::sqrt(bb / sw.small) + 1.1 * ea_all * ea_all / sw.small) *
                   (1.0 + 2.0 * rc) * (1.0 + 4.0 * U);
  const double side_all = eb_all + 2.03 * U * h + 2.1 * ea_all * std::sqrt(h / sw.small) +
                          1.1 * ea_all * ea_all / sw.small + 1.1 * h * rc + U * (bb + h);
  const double ef_all = 2.0 * side_all + 7.0 * U * (bb + h);
  const double ez_all = 2.2 * U * (2.0 * bb + 2.0 * eb_all);
  const double ex_all = sw.gx * (4.0 * (bb + h) + ef_all + ez_all + sw.mean_err) + sw.mean_err;
  t.err_all = 2.0 * (ef_all + ez_all + ex_all) + sw.tiny;
  t.slack = 64.0 * U * (bb + h) + sw.tiny;
  return t;
}

bool weighted_bounds(const Sweep& sw, const Totals& tot, double nl, double al, double bl, double tal, double tbl,
                     double& lo, double& hi) {
  const double nr = sw.rd - nl;
  const double e_l = sw.count_err * nl;
  const double e_r = sw.count_err * (sw.rd + nl) + U * std::fabs(nr);
  if (!(nl > 4.0 * e_l && nr > 4.0 * e_r)) {
    lo = -std::numeric_limits<double>::infinity();
    hi = std::numeric_limits<double>::infinity();
    return true;
  }
  const double ar = tot.a - al, br = tot.b - bl;
  const double hl = (al * al) / nl, hr = (ar * ar) / nr;
  const double fast = (br - hr) + (bl - hl);
  const double err = error_of(sw, tot, Side{al, bl, hl, 2.0 * U * tal, 2.0 * U * tbl, nl - e_l, e_l}, ar, br, hr,
                              nr - e_r, e_r, fast);
  lo = fast - err;
  hi = fast + err;
  return true;
}

}  // namespace

Totals totals_of(double a, double b, double ta, double tb, const Sweep& sw) {
  if (sw.weighted) return weighted_totals(a, b, ta, tb, sw);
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
  const double ex_all = sw.gx * (7.0 * bb + ef_all + ez_all + sw.mean_err) + sw.mean_err;
  t.err_all = 2.0 * (ef_all + ez_all + ex_all) + sw.tiny;
  t.slack = 64.0 * U * bb + sw.tiny;
  return t;
}

bool candidate_bounds(const Sweep& sw, const Totals& tot, double nl, double al, double bl, double tal, double tbl,
                      double upper, double& lo, double& hi) {
  if (sw.weighted) return weighted_bounds(sw, tot, nl, al, bl, tal, tbl, lo, hi) && lo <= upper;
  if (!sw.leaves_allowed(nl)) return false;
  const double nr = sw.rd - nl;
  const double ar = tot.a - al, br = tot.b - bl;
  const double hl = (al * al) / nl, hr = (ar * ar) / nr;
  const double sl = bl - hl, sr = br - hr;
  const double fast = sr + sl;
  if (fast - tot.err_all > upper) return false;
  const double err = error_of(sw, tot, Side{al, bl, hl, U * tal, U * tbl, nl, 0.0}, ar, br, hr, nr, 0.0, fast);
  lo = fast - err;
  hi = fast + err;
  return lo <= upper;
}

void publish(std::atomic<double>* shared, double upper) {
  double seen = shared->load(std::memory_order_relaxed);
  while (upper < seen && !shared->compare_exchange_weak(seen, upper, std::memory_order_relaxed)) {
  }
}

double take_hits(const LaneSet& set, const Pending* hits, std::size_t count, const Sweep& sw,
                 const Totals& tot, double& upper) {
  for (std::size_t h = 0; h < count; ++h) {
    const Pending& s = hits[h];
    for (int k = 0; k < 4; ++k) {
      if ((s.hit >> k & 1u) == 0) continue;
      double lo = 0.0, hi = 0.0;
      if (candidate_bounds(sw, tot, s.n[k], s.a[k], s.b[k], s.ta[k], s.tb[k], upper, lo, hi)) {
        upper = std::min(upper, hi);
        Kept& kept = *set.kept[k];
        kept.upper = upper;
        keep(kept, Candidate{set.feature[k], static_cast<std::uint32_t>(s.at),
                             std::numeric_limits<double>::quiet_NaN(), lo, hi});
      }
    }
  }
  return first_test(tot, upper);
}

void sweep_lanes_with(simd::Isa isa, const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                      const Totals& tot, double& upper, std::atomic<double>* shared) {
  SWEEP_LANES[isa](set, len, rec, sw, tot, upper, shared);
}

void sweep_lanes(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                 double& upper, std::atomic<double>* shared) {
  sweep_lanes_with(simd::best_isa(), set, len, rec, sw, tot, upper, shared);
}

}  // namespace tovrik::ml
