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

// The running sums of the lanes, as the scan hands them to the candidates.
struct LaneSums {
  V n, a, b, ta, tb;
};

// The candidates of the lanes in `hit` at entry i, with the sums of every
// entry before it; kept out of the scan, so that the scan's sums stay in
// registers.  Returns the new factor of the first test.
__attribute__((noinline)) double take_hits(const LaneSet& set, std::size_t i, const M& hit, const LaneSums& s,
                                           const Sweep& sw, const Totals& tot, double& upper) {
  for (int k = 0; k < 4; ++k) {
    if (hit[k] == 0) continue;
    double lo = 0.0, hi = 0.0;
    if (candidate_bounds(sw, tot, s.n[k], s.a[k], s.b[k], s.ta[k], s.tb[k], upper, lo, hi)) {
      upper = std::min(upper, hi);
      Kept& kept = *set.kept[k];
      kept.upper = upper;
      keep(kept, Candidate{set.feature[k], static_cast<std::uint32_t>(i), std::numeric_limits<double>::quiet_NaN(),
                           lo, hi});
    }
  }
  return first_test(tot, upper);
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
  constexpr std::size_t EXCHANGE = 512;  // entries between looks at the shared bound
  // Adds entry i to the running sums.
  auto add = [&](std::size_t i) __attribute__((always_inline)) {
    if (i + AHEAD < len) {
      const std::uint32_t a0 = l0[i + AHEAD] & ROW, a1 = l1[i + AHEAD] & ROW;
      const std::uint32_t a2 = l2[i + AHEAD] & ROW, a3 = l3[i + AHEAD] & ROW;
      __builtin_prefetch(&rec.rows[a0]);
      __builtin_prefetch(&rec.rows[a1]);
      __builtin_prefetch(&rec.rows[a2]);
      __builtin_prefetch(&rec.rows[a3]);
    }
    const Drawn& d0 = rec.rows[l0[i] & ROW];
    const Drawn& d1 = rec.rows[l1[i] & ROW];
    const Drawn& d2 = rec.rows[l2[i] & ROW];
    const Drawn& d3 = rec.rows[l3[i] & ROW];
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
  };
  if (len > 0) add(0);
  std::size_t i = 1;
  while (i < len) {
    if (shared != nullptr && i % EXCHANGE == 0) {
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
    const std::size_t stop = shared != nullptr ? std::min(len, (i / EXCHANGE + 1) * EXCHANGE) : len;
    // The scan: the candidate before entry i is tested before entry i is
    // added, with the sums of everything before it as its left side.
    M hit = {0, 0, 0, 0};
    for (; i < stop; ++i) {
      const M starts = M{l0[i], l1[i], l2[i], l3[i]} & used;
      const V nr = rd - n;
      const V ar = a_tot - a;
      const V g = (a * a) * nr + (ar * ar) * n;
      hit = ~(g < factor * (n * nr)) & starts;
      if ((hit[0] | hit[1]) | (hit[2] | hit[3])) break;
      add(i);
    }
    if (i == stop) continue;
    factor = splat(take_hits(set, i, hit, LaneSums{n, a, b, ta, tb}, sw, tot, upper));
    add(i);
    ++i;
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
