#include "ml/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

// Vectors of four doubles are passed between inlined helpers only; their
// calling convention never crosses a function boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tovrik::ml {
namespace {

constexpr double UNIT = 0x1p-53;   // unit roundoff of binary64
constexpr double U = UNIT * 1.01;  // with room for the rounding of the bounds themselves

// The factor of the sweep's first test: a candidate with
// a_l^2 n_r + a_r^2 n_l < factor * n_l n_r has a fast score more than err_all
// above `upper`, so it can neither be the lowest exact score nor tie with it.
// The products round by a few units in the last place, which the 8u in the
// factor and the slack cover; no candidate is left out while upper is
// infinite (the factor is then -infinity).
double first_test(const Totals& tot, double upper) {
  return (tot.b - tot.err_all - upper - tot.slack) * (1.0 - 8.0 * UNIT);
}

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
Totals totals_of(double a, double b, double ta, double tb, const Sweep& sw) {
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
  const double nr = sw.rd - nl;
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
  const double ex = sw.gx * (sup + sw.mean_err) + sw.mean_err;
  const double err = 2.0 * (ef + ez + ex) + sw.tiny;
  lo = fast - err;
  hi = fast + err;
  return lo <= upper;
}

namespace {

typedef double V __attribute__((vector_size(32)));
typedef long long M __attribute__((vector_size(32)));

#define TOVRIK_LANES_INLINE __attribute__((always_inline)) inline

TOVRIK_LANES_INLINE V splat(double x) { return V{x, x, x, x}; }
TOVRIK_LANES_INLINE V vabs(V x) {
  const long long mask = 0x7FFFFFFFFFFFFFFFll;
  return reinterpret_cast<V>(reinterpret_cast<M>(x) & M{mask, mask, mask, mask});
}

// The sweep itself, compiled once for the baseline instruction set and once
// for AVX2.  Each lane is one feature and does exactly the arithmetic of a
// feature swept alone, in the same order, so its candidates and bounds do not
// depend on its neighbours.  Spare lanes repeat lane 0 and keep nothing.  The
// candidate between two groups is tested before the first entry of the
// second group is added, with the sums of everything before it as its left
// side and the totals minus them as its right side.
// Lowers `shared` to `upper` unless it is lower already.
void publish(std::atomic<double>* shared, double upper) {
  double seen = shared->load(std::memory_order_relaxed);
  while (upper < seen && !shared->compare_exchange_weak(seen, upper, std::memory_order_relaxed)) {
  }
}

TOVRIK_LANES_INLINE void lanes(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                               const Totals& tot, double& upper, std::atomic<double>* shared) {
  const std::uint32_t* l0 = set.list[0];
  const std::uint32_t* l1 = set.list[set.lanes > 1 ? 1 : 0];
  const std::uint32_t* l2 = set.list[set.lanes > 2 ? 2 : 0];
  const std::uint32_t* l3 = set.list[set.lanes > 3 ? 3 : 0];
  const long long flag = NEW_VALUE;
  const M used = {flag, set.lanes > 1 ? flag : 0, set.lanes > 2 ? flag : 0, set.lanes > 3 ? flag : 0};
  const V c = splat(sw.c), rd = splat(sw.rd), a_tot = splat(tot.a), two = splat(2.0);
  V factor = splat(first_test(tot, upper));
  V n = splat(0.0), a = splat(-0.0), b = splat(-0.0), ta = splat(0.0), tb = splat(0.0);
  constexpr std::size_t AHEAD = 24;  // rows whose records are fetched ahead
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t e0 = l0[i], e1 = l1[i], e2 = l2[i], e3 = l3[i];
    if (shared != nullptr && (i & 511u) == 0) {
      // Now and then, not at every new bound: the exchange costs a trip of
      // the cache line between processors.
      const double seen = shared->load(std::memory_order_relaxed);
      if (seen < upper) {
        upper = seen;
        factor = splat(first_test(tot, upper));
      } else if (upper < seen) {
        publish(shared, upper);
      }
    }
    if (i > 0) {
      const M starts = M{e0, e1, e2, e3} & used;
      const V nr = rd - n;
      const V ar = a_tot - a;
      const V g = (a * a) * nr + (ar * ar) * n;
      const M hit = ~(g < factor * (n * nr)) & starts;
      if ((hit[0] | hit[1]) | (hit[2] | hit[3])) {
        for (int k = 0; k < 4; ++k) {
          if (hit[k] == 0) continue;
          double lo = 0.0, hi = 0.0;
          if (candidate_bounds(sw, tot, n[k], a[k], b[k], ta[k], tb[k], upper, lo, hi)) {
            upper = std::min(upper, hi);
            Kept& kept = *set.kept[k];
            kept.upper = upper;
            keep(kept, Candidate{set.feature[k], static_cast<std::uint32_t>(i),
                                 std::numeric_limits<double>::quiet_NaN(), lo, hi});
            factor = splat(first_test(tot, upper));
          }
        }
      }
    }
    if (i + AHEAD < len) {
      const std::uint32_t a0 = l0[i + AHEAD] & ROW, a1 = l1[i + AHEAD] & ROW;
      const std::uint32_t a2 = l2[i + AHEAD] & ROW, a3 = l3[i + AHEAD] & ROW;
      __builtin_prefetch(&rec.rows[a0]);
      __builtin_prefetch(&rec.rows[a1]);
      __builtin_prefetch(&rec.rows[a2]);
      __builtin_prefetch(&rec.rows[a3]);
    }
    const std::uint32_t r0 = e0 & ROW, r1 = e1 & ROW, r2 = e2 & ROW, r3 = e3 & ROW;
    const Drawn& d0 = rec.rows[r0];
    const Drawn& d1 = rec.rows[r1];
    const Drawn& d2 = rec.rows[r2];
    const Drawn& d3 = rec.rows[r3];
    const V y = {d0.y, d1.y, d2.y, d3.y};
    const V w = {d0.w, d1.w, d2.w, d3.w};
    const V z = y - c;
    const V p = w * z;
    const V q = w * (z * z);
    n = n + w;
    a = a + p;
    b = b + q;
    // Each addition and each product is off by at most u times its result.
    ta = ta + (vabs(a) + vabs(p));
    tb = tb + (b + two * q);
  }
  for (std::size_t k = 0; k < set.lanes; ++k) set.kept[k]->upper = upper;
  if (shared != nullptr) publish(shared, upper);
}

__attribute__((target("avx2"))) void lanes_avx2(const LaneSet& set, std::size_t len, Sample rec,
                                                const Sweep& sw, const Totals& tot, double& upper,
                                                std::atomic<double>* shared) {
  lanes(set, len, rec, sw, tot, upper, shared);
}

void lanes_baseline(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                    double& upper, std::atomic<double>* shared) {
  lanes(set, len, rec, sw, tot, upper, shared);
}

}  // namespace

void sweep_lanes(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                 double& upper, std::atomic<double>* shared) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    lanes_avx2(set, len, rec, sw, tot, upper, shared);
  } else {
    lanes_baseline(set, len, rec, sw, tot, upper, shared);
  }
}

}  // namespace tovrik::ml
