// The scan of the fast sweep: up to four features of one node swept side by
// side, one lane of the four-lane vector V each.  Compiled once per
// instruction set by sweep_lanes_<isa>.cpp; everything here has internal
// linkage (simd/isa.hpp).
//
// Each lane is one feature and does exactly the arithmetic of a feature swept
// alone, in the same order, so its candidates and bounds do not depend on its
// neighbours.  Spare lanes repeat lane 0 and keep nothing.  The candidate
// between two groups is tested before the first entry of the second group is
// added, with the sums of everything before it as its left side and the
// totals minus them as its right side.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "forest/sweep.hpp"

namespace tovrik::ml {
namespace {

// Bit k set when entry e_k starts a new value in lane k.
inline unsigned starts(std::uint32_t e0, std::uint32_t e1, std::uint32_t e2, std::uint32_t e3) {
  return static_cast<unsigned>((e0 & NEW_VALUE) != 0) | static_cast<unsigned>((e1 & NEW_VALUE) != 0) << 1 |
         static_cast<unsigned>((e2 & NEW_VALUE) != 0) << 2 | static_cast<unsigned>((e3 & NEW_VALUE) != 0) << 3;
}

// With real weights (`weighted`), n is the summed weight and a candidate
// with a side of less than sw.small of weight skips the first test, whose
// bound does not cover it; its fast score does not lower the bound at once
// either: its own bounds do, with the batch.
template <class V, bool weighted = false>
void sweep_scan(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                double& upper, std::atomic<double>* shared) {
  const std::uint32_t* l0 = set.list[0];
  const std::uint32_t* l1 = set.list[set.lanes > 1 ? 1 : 0];
  const std::uint32_t* l2 = set.list[set.lanes > 2 ? 2 : 0];
  const std::uint32_t* l3 = set.list[set.lanes > 3 ? 3 : 0];
  const unsigned used = set.lanes >= 4 ? 15u : (1u << set.lanes) - 1u;
  const V c = V(sw.c), rd = V(sw.rd), a_tot = V(tot.a), two = V(2.0), sign = V(-0.0), small = V(sw.small);
  V factor = V(first_test(tot, upper));
  V n = V(0.0), a = V(-0.0), b = V(-0.0), ta = V(0.0), tb = V(0.0);
  constexpr std::size_t AHEAD = 24;      // rows whose records are fetched ahead
  constexpr std::size_t EXCHANGE = 512;  // entries between looks at the shared bound
  // A hit lowers the bound at once by the fast score of its candidates:
  // within err_all of their exact scores (the slack covers the addition's
  // rounding).  Their own bounds wait for a batch of hits.
  constexpr std::size_t BATCH = 32;
  Pending hits[BATCH];
  std::size_t waiting = 0;
  const V b_tot = V(tot.b);
  const double beyond = tot.err_all + tot.slack;
  // Adds entry i to the running sums.
  auto add = [&](std::size_t i) __attribute__((always_inline)) {
    if (i + AHEAD < len) {
      __builtin_prefetch(&rec.rows[l0[i + AHEAD] & ROW]);
      __builtin_prefetch(&rec.rows[l1[i + AHEAD] & ROW]);
      __builtin_prefetch(&rec.rows[l2[i + AHEAD] & ROW]);
      __builtin_prefetch(&rec.rows[l3[i + AHEAD] & ROW]);
    }
    V y, w;
    load_pairs(&rec.rows[l0[i] & ROW].y, &rec.rows[l1[i] & ROW].y, &rec.rows[l2[i] & ROW].y,
               &rec.rows[l3[i] & ROW].y, y, w);
    const V z = y - c;
    const V p = w * z;
    const V q = w * (z * z);
    n = n + w;
    a = a + p;
    b = b + q;
    // Each addition and each product is off by at most u times its result.
    ta = ta + (clear_where(sign, a) + clear_where(sign, p));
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
        factor = V(first_test(tot, upper));
      } else if (upper < seen) {
        publish(shared, upper);
      }
    }
    const std::size_t stop = shared != nullptr ? std::min(len, (i / EXCHANGE + 1) * EXCHANGE) : len;
    // The scan: the candidate before entry i is tested before entry i is
    // added, with the sums of everything before it as its left side.  Most
    // entries fail the test in every lane; only then do the lanes' starts
    // of values matter.
    for (; i < stop; ++i) {
      const V nr = rd - n;
      const V ar = a_tot - a;
      const V g = (a * a) * nr + (ar * ar) * n;
      unsigned near = static_cast<unsigned>(lanes_set(not_lt(g, factor * (n * nr))));
      if constexpr (weighted) near |= static_cast<unsigned>(lanes_set(lt(n, small) | lt(nr, small)));
      if (near != 0) [[unlikely]] {
        unsigned hit = near & starts(l0[i], l1[i], l2[i], l3[i]) & used;
        if (hit != 0 && sw.min_leaf > 1.0) {
          // Candidates that would leave a side too small are no candidates.
          double counts[4];
          store(counts, n);
          for (int k = 0; k < 4; ++k)
            if (!sw.leaves_allowed(counts[k])) hit &= ~(1u << k);
        }
        if (hit != 0) {
          // The fast scores, formed exactly as candidate_bounds forms them.
          const V fast = (b_tot - b - (ar * ar) / nr) + (b - (a * a) / n);
          Pending& p = hits[waiting++];
          p.at = i;
          p.hit = hit;
          store(p.n, n);
          store(p.a, a);
          store(p.b, b);
          store(p.ta, ta);
          store(p.tb, tb);
          double f[4];
          store(f, fast);
          for (int k = 0; k < 4; ++k) {
            if ((hit >> k & 1u) == 0) continue;
            if constexpr (weighted) {
              if (!(p.n[k] >= sw.small && sw.rd - p.n[k] >= sw.small)) continue;
            }
            upper = std::min(upper, f[k] + beyond);
          }
          factor = V(first_test(tot, upper));
          if (waiting == BATCH) {
            factor = V(take_hits(set, hits, waiting, sw, tot, upper));
            waiting = 0;
          }
        }
      }
      add(i);
    }
  }
  if (waiting > 0) take_hits(set, hits, waiting, sw, tot, upper);
  for (std::size_t k = 0; k < set.lanes; ++k) set.kept[k]->upper = upper;
  if (shared != nullptr) publish(shared, upper);
}

}  // namespace
}  // namespace tovrik::ml
