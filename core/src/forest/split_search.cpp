// The split search of one node: which candidates to score how, the fast sweep
// with its error bounds, and the exact two-pass score.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "forest/builder.hpp"
#include "forest/failures.hpp"
#include "forest/storage.hpp"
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

}  // namespace

Builder::Best Builder::search(const Task& t, std::size_t r, std::size_t k, double mean, Worker& wk) {
  const std::vector<std::size_t>& perm = wk.perm;
  std::vector<Kept>& kept = wk.kept;
  std::vector<std::size_t>& lane_j = wk.lane_j;
  std::vector<std::size_t>& value_j = wk.value_j;
  if (r == 0) return Best{};  // an empty row list has no values to examine
  // The examined features in order: a row too short to hold one, or a NaN at
  // a node with two rows or more, fails the fit.  The node's last entry in
  // the feature's sorted list is its largest value, NaN or missing value.
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t f = perm[j];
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
  const double c0 = y_[rows_[t.seg_b]];
  const bool pure = !t.y.nan && t.y.min == t.y.max;
  const double maxabs = t.y.nan ? INF : std::max(std::fabs(t.y.min), std::fabs(t.y.max));
  Mode mode = Mode::Direct;
  if (pure && std::isfinite(c0)) mode = Mode::Pure;
  else if (maxabs <= 0x1p400 && maxabs >= 0x1p-400) mode = Mode::Fast;

  Best best;
  const std::size_t len = t.hi - t.lo;
  if (mode == Mode::Pure) {
    if (wk.memo_stamp.size() < r + 1) {  // scores by count, for counts up to the node's rows
      resize_checked(wk.memo_stamp, r + 1, "score memo", std::uint64_t{0});
      resize_checked(wk.memo_val, r + 1, "score memo", 0.0);
      ++wk.stamp;
    }
    if (std::bit_cast<std::uint64_t>(c0) != wk.memo_key || !wk.memo_keyed) {
      wk.memo_key = std::bit_cast<std::uint64_t>(c0);
      wk.memo_keyed = true;
      ++wk.stamp;
    }
    for (std::size_t j = 0; j < k; ++j) {
      job_.check();
      pure_search(t, perm[j], r, best, wk);
    }
    return best;
  }
  if (mode == Mode::Direct) {
    Scratch& s = scratch(0);
    for (std::size_t j = 0; j < k; ++j) {
      job_.check();
      const std::size_t f = perm[j];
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
  // least upper bound get their exact score.  Features are swept up to four
  // at a time, side by side; those whose midpoints need care, one at a time
  // by their values.  On one thread all features share one least upper
  // bound; spread over the pool, each piece keeps its own and the least of
  // them decides at the end, which keeps the same candidates.
  Sweep sw;
  double start = INF;  // an upper bound of the best exact score to start from
  // A centre of the parent's beyond the magnitudes of this search could
  // overflow the squares of the centred targets: then the node makes its own
  // pass about its own mean.
  const bool centred = t.y.centred && std::fabs(t.y.c) <= 0x1p401;
  const Totals tot = centred ? centred_totals(t.y, r, sw) : prepare_fast(t, r, k, mean, sw, start, wk);
  if (kept.size() < k) kept.resize(k);
  lane_j.clear();
  value_j.clear();
  for (std::size_t j = 0; j < k; ++j) {
    kept[j].list.clear();
    kept[j].upper = INF;
    (prep_.midpoints_between(perm[j]) ? lane_j : value_j).push_back(j);
  }
  const std::size_t groups = (lane_j.size() + 3) / 4;
  std::atomic<double> shared{start};
  auto piece = [&](std::size_t p, double& upper, std::atomic<double>* exchange) {
    job_.check();
    if (p < groups) {
      const std::size_t b = p * lane_j.size() / groups, e = (p + 1) * lane_j.size() / groups;
      LaneSet set{};
      set.lanes = e - b;
      for (std::size_t q = 0; q < set.lanes; ++q) {
        const std::size_t j = lane_j[b + q], f = perm[j];
        set.feature[q] = static_cast<std::uint32_t>(f);
        set.list[q] = &lists_[f * stride_ + t.lo];
        set.kept[q] = &kept[j];
      }
      sweep_lanes(set, len, Sample{drawn_.data()}, sw, tot, upper, exchange);
    } else {
      Kept& one = kept[value_j[p - groups]];
      one.upper = upper;
      sweep_values(t, perm[value_j[p - groups]], sw, one, scratch(0));
      upper = one.upper;
    }
  };
  const std::size_t pieces = groups + value_j.size();
  if (wk.spread && pieces > 1 && len * k >= PARALLEL_WORK) {
    for_features(pieces, len * k, true, [&](std::size_t p) {
      double upper = shared.load(std::memory_order_relaxed);
      piece(p, upper, &shared);
    });
  } else {
    double upper = start;
    for (std::size_t p = 0; p < pieces; ++p) piece(p, upper, nullptr);
  }
  const std::size_t lists = k;
  double upper = INF;
  for (std::size_t j = 0; j < lists; ++j) upper = std::min(upper, kept[j].upper);
  // Every candidate left out has an exact score above some kept candidate's,
  // so it is neither the lowest score nor tied with it.  A candidate left
  // alone is the best without its exact score: the one with the least upper
  // bound is always kept.
  const Candidate* only = nullptr;
  std::size_t close = 0;
  for (std::size_t j = 0; j < lists; ++j)
    for (const Candidate& c : kept[j].list)
      if (c.lo <= upper && ++close == 1) only = &c;
  if (close == 1) {
    best.offer(only->feature, only->cut, only->thr, only->hi);
    return best;
  }
  for (std::size_t j = 0; j < lists; ++j) {
    for (const Candidate& c : kept[j].list) {
      if (c.lo <= upper) {
        job_.check();
        best.offer(c.feature, c.cut, c.thr, exact_score(t, c.feature, c.cut));
      }
    }
  }
  return best;
}

namespace {

// The running sums of a sweep before entry `pos` of a sorted list: the left
// side of the candidate at pos.
struct Prefix {
  std::size_t pos;
  double n, a, b, ta, tb;
};

// Adds entries [p.pos, end) of `list` to the running sums p, exactly as the
// sweep adds them.
void advance(Prefix& p, const std::uint32_t* list, Sample rec, double c, std::size_t end) {
  double n = p.n, a = p.a, b = p.b, ta = p.ta, tb = p.tb;
  for (std::size_t i = p.pos; i < end; ++i) {
    const std::uint32_t row = list[i] & ROW;
    const double w = rec.rows[row].w;
    const double z = rec.rows[row].y - c;
    const double pz = w * z;
    const double q = w * (z * z);
    n = n + w;
    a = a + pz;
    b = b + q;
    ta = ta + (std::fabs(a) + std::fabs(pz));
    tb = tb + (b + 2.0 * q);
  }
  p = Prefix{end, n, a, b, ta, tb};
}

// The constants of a node's sweep about the centre c, from its row count r
// and the sum y2 of its w y^2 (in any order: the factor covers its rounding).
void sweep_constants(double c, std::size_t r, double y2, Sweep& sw) {
  sw.c = c;
  sw.rd = static_cast<double>(r);
  const double node_y2 = y2 * (1.0 + 2.0 * gamma(2.0 * sw.rd + 16.0));
  const double gr = gamma(sw.rd + 1.0);
  sw.mean_err = 2.0 * gr * gr * node_y2;
  sw.gx = gamma(sw.rd + 6.0);
  // Covers gradual underflow, far below any score of these magnitudes.
  sw.tiny = std::ldexp(sw.rd + 64.0, -1000);
}

}  // namespace

// The totals of a node whose parent summed them while it described the
// node's targets, in row-list order: a row drawn w times is added w times,
// each addition as the sweep makes it, so their running magnitudes bound
// their errors just as well.  The sweep starts without a bound.
Totals Builder::centred_totals(const Targets& y, std::size_t r, Sweep& sw) {
  sweep_constants(y.c, r, y.y2, sw);
  return totals_of(y.a, y.b, y.ta, y.tb, sw);
}

// Centres the node's targets on their mean c and sums, over its distinct rows
// (in the sorted order of an examined feature), w z and w z^2 with z = y - c
// and their running magnitudes, and the sum of w y^2 that bounds the error of
// the two-pass means.
//
// On the way it looks for a good candidate of that feature, whose upper bound
// (in `upper`) lets the sweep pass over most candidates before it comes near
// the best ones: the candidates at a few dozen changes of value spread along
// the list, then again spread between the neighbours of the best of them, and
// so on, as for the least of a function with one minimum.  The feature is the
// one the parent split on when it is examined here (it often splits again),
// else the first examined one; either way one whose midpoints fall between
// its values, so that every change of value is a candidate.
Totals Builder::prepare_fast(const Task& t, std::size_t r, std::size_t k, double c, Sweep& sw, double& upper,
                             const Worker& wk) const {
  const std::vector<std::size_t>& perm = wk.perm;
  constexpr std::size_t SPREAD = 32;
  Prefix snap[2 * SPREAD + 1];
  std::size_t f = perm[0];
  bool found = false;
  for (std::size_t j = 0; j < k && !found; ++j) {
    if (perm[j] == t.hint && prep_.midpoints_between(t.hint)) {
      f = t.hint;
      found = true;
    }
  }
  for (std::size_t j = 0; j < k && !found; ++j) {
    if (prep_.midpoints_between(perm[j])) {
      f = perm[j];
      found = true;
    }
  }
  const std::uint32_t* list = &lists_[f * stride_ + t.lo];
  const std::size_t len = t.hi - t.lo;
  const Sample rec{drawn_.data()};
  std::size_t step = len / SPREAD + 1;
  std::size_t next = step / 2, taken = 0;
  double y2 = 0.0, n = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t e = list[i];
    if (i >= next && (e & NEW_VALUE) != 0 && found && taken < SPREAD) {
      snap[taken++] = Prefix{i, n, a, b, ta, tb};
      next = i + step;
    }
    const double w = rec.rows[e & ROW].w;
    const double y = rec.rows[e & ROW].y;
    const double z = y - c;
    const double p = w * z;
    const double q = w * (z * z);
    y2 += w * (y * y);
    n = n + w;
    a = a + p;
    b = b + q;
    // Each addition and each product is off by at most u times its result.
    ta = ta + (std::fabs(a) + std::fabs(p));
    tb = tb + (b + 2.0 * q);
  }
  sweep_constants(c, r, y2, sw);
  const Totals tot = totals_of(a, b, ta, tb, sw);

  upper = INF;
  for (;;) {
    // The best of the candidates noted, and the stretch between its
    // neighbours, where the next round looks.
    std::size_t best = taken;
    for (std::size_t q = 0; q < taken; ++q) {
      double lo = 0.0, hi = 0.0;
      if (candidate_bounds(sw, tot, snap[q].n, snap[q].a, snap[q].b, snap[q].ta, snap[q].tb, upper, lo, hi) &&
          hi < upper) {
        upper = hi;
        best = q;
      }
    }
    if (best == taken) break;
    Prefix from = best > 0 ? snap[best - 1] : Prefix{0, 0.0, -0.0, -0.0, 0.0, 0.0};
    const std::size_t end = best + 1 < taken ? snap[best + 1].pos : len;
    if (end - from.pos <= 2 * SPREAD) {
      // Few enough entries: every candidate between the neighbours.
      const std::size_t seen = snap[best].pos;
      taken = 0;
      for (std::size_t i = from.pos; i < end; ++i) {
        if (i > 0 && (list[i] & NEW_VALUE) != 0 && i != seen) {
          advance(from, list, rec, c, i);
          snap[taken++] = from;
        }
      }
      for (std::size_t q = 0; q < taken; ++q) {
        double lo = 0.0, hi = 0.0;
        if (candidate_bounds(sw, tot, snap[q].n, snap[q].a, snap[q].b, snap[q].ta, snap[q].tb, upper, lo, hi))
          upper = std::min(upper, hi);
      }
      break;
    }
    step = (end - from.pos) / SPREAD + 1;
    const std::size_t stop = end;
    taken = 0;
    for (std::size_t i = from.pos + step / 2; i < stop && taken < SPREAD; ++i) {
      if (i > 0 && (list[i] & NEW_VALUE) != 0) {
        advance(from, list, rec, c, i);
        snap[taken++] = from;
        i += step - 1;
      }
    }
  }
  return tot;
}

// The sweep of a feature by its values: groups of equal values with their
// running sums, each candidate's threshold and the groups it sends left.
void Builder::sweep_values(const Task& t, std::size_t f, const Sweep& sw, Kept& kept, Scratch& s) const {
  const std::size_t m = group(t, f, &sw, s);
  if (m < 2) return;
  const Totals tot = totals_of(s.ga[m - 1], s.gb[m - 1], s.gta[m - 1], s.gtb[m - 1], sw);
  double upper = kept.upper;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double thr = (s.gval[i] + s.gval[i + 1]) * 0.5;
    const std::size_t gl = left_groups(s.gval.data(), i, m, thr);
    if (gl == 0 || gl == m) continue;
    double lo = 0.0, hi = 0.0;
    if (candidate_bounds(sw, tot, s.gn[gl - 1], s.ga[gl - 1], s.gb[gl - 1], s.gta[gl - 1], s.gtb[gl - 1], upper,
                         lo, hi)) {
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
    for (Buffer<double>* g : {&s.gval, &s.gn, &s.ga, &s.gb, &s.gta, &s.gtb})
      resize_checked(*g, len, "value groups", 0.0);
    resize_checked(s.gk, len, "value groups", std::uint32_t{0});
  }
  std::size_t g = 0;
  double prev = 0.0;
  double n = 0.0, a = -0.0, b = -0.0, ta = 0.0, tb = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t row = list[i] & ROW;
    const double v = value(row, f);
    const double w = drawn_[row].w;
    if (g == 0 || v != prev) {
      s.gval[g++] = v;
      prev = v;
    }
    n = n + w;
    s.gn[g - 1] = n;
    s.gk[g - 1] = static_cast<std::uint32_t>(i + 1);
    if (sw != nullptr) {
      const double z = y_[row] - sw->c;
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
void Builder::pure_search(const Task& t, std::size_t f, std::size_t r, Best& best, Worker& wk) {
  if (prep_.midpoints_between(f)) {
    const std::uint32_t* list = &lists_[f * stride_ + t.lo];
    const std::size_t len = t.hi - t.lo;
    const double none = std::numeric_limits<double>::quiet_NaN();
    std::size_t cl = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t e = list[i];
      if ((e & NEW_VALUE) != 0 && i > 0) best.offer(f, i, none, pure_term(r - cl, wk) + pure_term(cl, wk));
      cl += static_cast<std::size_t>(drawn_[e & ROW].w);
    }
    return;
  }
  Scratch& s = scratch(0);
  const std::size_t m = group(t, f, nullptr, s);
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double thr = (s.gval[i] + s.gval[i + 1]) * 0.5;
    const std::size_t gl = left_groups(s.gval.data(), i, m, thr);
    if (gl == 0 || gl == m) continue;
    const std::size_t cl = static_cast<std::size_t>(s.gn[gl - 1]);
    best.offer(f, s.gk[gl - 1], thr, pure_term(r - cl, wk) + pure_term(cl, wk));
  }
}

// var * n of one side of a node whose targets all equal c, by its count.
double Builder::pure_term(std::size_t n, Worker& wk) const {
  if (wk.memo_stamp[n] == wk.stamp) return wk.memo_val[n];
  const double c = std::bit_cast<double>(wk.memo_key);
  const double nd = static_cast<double>(n);
  const double m = detail::repeat_sum(c, n) / nd;
  const double e = c - m;
  const double var = detail::repeat_sum(e * e, n) / nd;
  const double v = var * nd;
  wk.memo_stamp[n] = wk.stamp;
  wk.memo_val[n] = v;
  return v;
}

// The two-pass score of the split of feature f at `cut`, exactly as the
// direct search forms it: both sides summed in row-list order from -0.0.
// Adding -0.0 leaves every value unchanged, so each side's sums see exactly
// their own rows.
double Builder::exact_score(const Task& t, std::size_t f, std::size_t cut) {
  std::uint8_t* side = sides();
  mark(t, f, cut, side);
  const std::uint32_t* rows = &rows_[t.seg_b];
  const std::size_t r = t.seg_e - t.seg_b;
  const double* y = y_;
  double sl = -0.0, sr = -0.0;
  std::size_t nl = 0;
  for (std::size_t i = 0; i < r; ++i) {
    const bool left = side[rows[i]] != 0;
    const double v = y[rows[i]];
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
    const double v = y[rows[i]];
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
