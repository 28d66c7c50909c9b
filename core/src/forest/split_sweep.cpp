// The sweep variant of the split search: every candidate scored from running
// sums with a bound on its distance from the exact score; only those whose
// bounds reach the least upper bound get their exact score.  Features are
// swept up to four at a time, side by side (sweep.hpp); those whose midpoints
// need care, one at a time by their values.  On one thread all features share
// one least upper bound; spread over the pool, each piece keeps its own and
// the least of them decides at the end, which keeps the same candidates.
#include <atomic>
#include <cmath>
#include <limits>

#include "forest/pieces.hpp"
#include "forest/splitter.hpp"

namespace tovrik::ml {
namespace {

constexpr double UNIT = 0x1p-53;  // unit roundoff of binary64
constexpr double INF = std::numeric_limits<double>::infinity();

// gamma_k = k u / (1 - k u), the classic bound on k successive roundings.
double gamma(double k) { return k * UNIT / (1.0 - k * UNIT); }

// The constants of a node's sweep about the centre c, from its row count r
// and the sum yy of its w y^2 (in any order: the factor covers its rounding).
void sweep_constants(double c, std::size_t r, double yy, Sweep& sw) {
  sw.c = c;
  sw.rd = static_cast<double>(r);
  const double node_yy = yy * (1.0 + 2.0 * gamma(2.0 * sw.rd + 16.0));
  const double gr = gamma(sw.rd + 1.0);
  sw.mean_err = 2.0 * gr * gr * node_yy;
  sw.gx = gamma(sw.rd + 6.0);
  // Covers gradual underflow, far below any score of these magnitudes.
  sw.tiny = std::ldexp(sw.rd + 64.0, -1000);
}

// The same with real weights: `weight` the node's summed weight, yy its sum
// of w y^2 (sweep.cpp tells how the bounds change).  The weights' scaling
// keeps them at least 2^-200, so gradual underflow, divided by a weight,
// stays below 2^-500 per row.
void weighted_constants(double c, std::size_t r, double weight, double yy, Sweep& sw) {
  const double rows = static_cast<double>(r);
  sw.c = c;
  sw.rd = weight;
  sw.weighted = true;
  const double node_yy = yy * (1.0 + 2.0 * gamma(2.0 * rows + 16.0));
  const double gr = gamma(2.0 * rows + 2.0);
  sw.mean_err = 2.0 * gr * gr * node_yy;
  sw.gx = gamma(rows + 6.0);
  sw.count_err = 1.01 * gamma(rows + 4.0);
  sw.small = std::ldexp(weight, -14);
  sw.tiny = std::ldexp(rows + 64.0, -500);
}

// The constants of a node's sweep, weighted or not; `weight` is the node's
// summed weight with real weights.
void node_constants(const FitInputs& in, double c, std::size_t r, double weight, double yy, Sweep& sw) {
  if (in.weighted()) {
    weighted_constants(c, r, weight, yy, sw);
    return;
  }
  sweep_constants(c, r, yy, sw);
  sw.min_leaf = static_cast<double>(in.params.min_leaf);
}

Totals totals_from(const RunningSums& all, const Sweep& sw) {
  return totals_of(all.z, all.zz, all.z_magnitude, all.zz_magnitude, sw);
}

// Whether the candidate whose left side has the sums `left` can reach
// `upper`; its bounds go to lo and hi.
bool bounds_reach(const Sweep& sw, const Totals& tot, const RunningSums& left, double upper, double& lo,
                  double& hi) {
  return candidate_bounds(sw, tot, left.count, left.z, left.zz, left.z_magnitude, left.zz_magnitude, upper, lo, hi);
}

// The running sums of a sweep before entry `pos` of a sorted list: the left
// side of the candidate at pos.
struct Prefix {
  std::size_t pos;
  RunningSums left;
};

// Adds entries [p.pos, end) of `list` to p, exactly as the sweep adds them.
void advance(Prefix& p, const std::uint32_t* list, Sample rec, double c, std::size_t end) {
  RunningSums s = p.left;
  for (std::size_t i = p.pos; i < end; ++i) {
    const Drawn& d = rec.rows[list[i] & ROW];
    s.add(d.w, d.y - c);
  }
  p = Prefix{end, s};
}

// Candidates noted along a sorted list, between which a bound is looked for.
constexpr std::size_t SPREAD = 32;

// Room for the candidates noted along a list, left unset: each is written
// before it is read, and setting the sums of all of them would cost a pass
// over the whole room at every node that sweeps.
struct Notes {
  union {
    Prefix at[2 * SPREAD + 1];
  };
  Notes() {}  // NOLINT: the room is deliberately left unset
};

// A good candidate's upper bound among those at the `taken` prefixes of `list`
// noted in `snap`: the best of them, then again candidates spread between the
// neighbours of the best, and so on, as for the least of a function with one
// minimum.
double refine_bound(const std::uint32_t* list, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                    Prefix* snap, std::size_t taken) {
  double upper = INF;
  for (;;) {
    // The best of the candidates noted, and the stretch between its
    // neighbours, where the next round looks.
    std::size_t best = taken;
    for (std::size_t q = 0; q < taken; ++q) {
      double lo = 0.0, hi = 0.0;
      if (bounds_reach(sw, tot, snap[q].left, upper, lo, hi) && hi < upper) {
        upper = hi;
        best = q;
      }
    }
    if (best == taken) break;
    Prefix from = best > 0 ? snap[best - 1] : Prefix{0, RunningSums{}};
    const std::size_t end = best + 1 < taken ? snap[best + 1].pos : len;
    if (end - from.pos <= 2 * SPREAD) {
      // Few enough entries: every candidate between the neighbours.
      const std::size_t seen = snap[best].pos;
      taken = 0;
      for (std::size_t i = from.pos; i < end; ++i) {
        if (i > 0 && (list[i] & NEW_VALUE) != 0 && i != seen) {
          advance(from, list, rec, sw.c, i);
          snap[taken++] = from;
        }
      }
      for (std::size_t q = 0; q < taken; ++q) {
        double lo = 0.0, hi = 0.0;
        if (bounds_reach(sw, tot, snap[q].left, upper, lo, hi)) upper = std::min(upper, hi);
      }
      break;
    }
    const std::size_t step = (end - from.pos) / SPREAD + 1;
    taken = 0;
    for (std::size_t i = from.pos + step / 2; i < end && taken < SPREAD; ++i) {
      if (i > 0 && (list[i] & NEW_VALUE) != 0) {
        advance(from, list, rec, sw.c, i);
        snap[taken++] = from;
        i += step - 1;
      }
    }
  }
  return upper;
}

}  // namespace

SplitChoice Splitter::sweep_search(const OpenNode& node, std::size_t k, double mean, SearchState& state) {
  const std::size_t len = node.distinct();
  Sweep sw;
  double start = INF;  // an upper bound of the best exact score to start from
  // A node whose parent summed its targets about a centre near their mean
  // takes those sums, and starts without a bound.  A centre beyond the
  // magnitudes of this search could overflow the squares of the centred
  // targets: then the node makes its own pass about its own mean.
  const TargetSummary& y = node.targets;
  Totals tot;
  if (y.centred && std::fabs(y.about_centre.centre) <= 0x1p401) {
    node_constants(in_, y.about_centre.centre, node.rows(), y.about_centre.sums.count, y.about_centre.yy, sw);
    tot = totals_from(y.about_centre.sums, sw);
  } else {
    tot = sweep_totals(node, k, mean, state, sw, start);
  }
  std::vector<Kept>& kept = state.kept;
  if (kept.size() < k) kept.resize(k);
  state.in_lanes.clear();
  state.by_values.clear();
  // With real weights the lanes count weight, not entries: larger leaves
  // take every feature by its values, where the entries are counted.
  const bool lanes = !in_.weighted() || in_.params.min_leaf <= 1;
  for (std::size_t j = 0; j < k; ++j) {
    kept[j].list.clear();
    kept[j].upper = INF;
    (lanes && in_.prepared.midpoints_between(state.features[j]) ? state.in_lanes : state.by_values).push_back(j);
  }
  const std::size_t lane_sets = (state.in_lanes.size() + 3) / 4;
  auto piece = [&](std::size_t p, double& upper, std::atomic<double>* exchange) {
    in_.job.check();
    if (p < lane_sets) {
      const std::size_t b = p * state.in_lanes.size() / lane_sets, e = (p + 1) * state.in_lanes.size() / lane_sets;
      LaneSet set{};
      set.lanes = e - b;
      for (std::size_t q = 0; q < set.lanes; ++q) {
        const std::size_t j = state.in_lanes[b + q], f = state.features[j];
        set.feature[q] = static_cast<std::uint32_t>(f);
        set.list[q] = sample_.list(f, node);
        set.kept[q] = &kept[j];
      }
      sweep_lanes(set, len, Sample{sample_.records()}, sw, tot, upper, exchange);
    } else {
      const std::size_t j = state.by_values[p - lane_sets];
      kept[j].upper = upper;
      sweep_by_values(node, state.features[j], sw, kept[j]);
      upper = kept[j].upper;
    }
  };
  const std::size_t pieces = lane_sets + state.by_values.size();
  if (state.spread && pieces > 1 && len * k >= PARALLEL_WORK) {
    std::atomic<double> shared{start};
    for_features(pieces, len * k, true, [&](std::size_t p) {
      double upper = shared.load(std::memory_order_relaxed);
      piece(p, upper, &shared);
    });
  } else {
    double upper = start;
    for (std::size_t p = 0; p < pieces; ++p) piece(p, upper, nullptr);
  }
  return choose_among_kept(node, k, kept);
}

// Centres the node's targets on their mean c and sums them over its distinct
// rows, in the sorted order of one examined feature, each counted as often as
// it was drawn; with the sum of w y^2 that bounds the error of the two-pass
// means.
//
// On the way it notes candidates of that feature at a few dozen changes of
// value spread along the list, from which refine_bound finds a good upper
// bound (in `upper`) that lets the sweep pass over most candidates before it
// comes near the best ones.  The feature is the one the parent split on when
// it is examined here (it often splits again), else the first examined one;
// either way one whose midpoints fall between its values, so that every
// change of value is a candidate.
Totals Splitter::sweep_totals(const OpenNode& node, std::size_t k, double c, const SearchState& state, Sweep& sw,
                              double& upper) const {
  const std::vector<std::size_t>& features = state.features;
  std::size_t f = features[0];
  bool found = false;
  // With real weights and larger leaves the candidates noted could leave too
  // small a leaf, which the sums do not tell: no bound to start from.
  const bool noted = !in_.weighted() || in_.params.min_leaf <= 1;
  for (std::size_t j = 0; j < k && !found; ++j) {
    if (features[j] == node.parent_feature && in_.prepared.midpoints_between(node.parent_feature)) {
      f = node.parent_feature;
      found = true;
    }
  }
  for (std::size_t j = 0; j < k && !found; ++j) {
    if (in_.prepared.midpoints_between(features[j])) {
      f = features[j];
      found = true;
    }
  }
  const std::uint32_t* list = sample_.list(f, node);
  const std::size_t len = node.distinct();
  const Sample rec{sample_.records()};
  Notes notes;
  Prefix* snap = notes.at;
  const std::size_t step = len / SPREAD + 1;
  std::size_t next = step / 2, taken = 0;
  double yy = 0.0;
  RunningSums all;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t e = list[i];
    if (i >= next && (e & NEW_VALUE) != 0 && found && noted && taken < SPREAD) {
      snap[taken++] = Prefix{i, all};
      next = i + step;
    }
    const Drawn& d = rec.rows[e & ROW];
    yy += d.w * (d.y * d.y);
    all.add(d.w, d.y - c);
  }
  node_constants(in_, c, node.rows(), all.count, yy, sw);
  const Totals tot = totals_from(all, sw);
  upper = refine_bound(list, len, rec, sw, tot, snap, taken);
  return tot;
}

// The sweep of a feature by its values: groups of equal values with their
// running sums, each candidate's threshold and the groups it sends left.
void Splitter::sweep_by_values(const OpenNode& node, std::size_t f, const Sweep& sw, Kept& kept) const {
  ValueGroups& groups = scratch_.groups(node.distinct());
  const std::size_t m = group_values(node, f, &sw, groups);
  if (m < 2) return;
  const Totals tot = totals_from(groups.sums[m - 1], sw);
  double upper = kept.upper;
  const bool weighted = in_.weighted();
  const std::size_t r = node.rows();
  for_each_midpoint(groups, m, [&](double thr, std::size_t g) {
    double lo = 0.0, hi = 0.0;
    if (weighted && !in_.leaves_allowed(static_cast<std::size_t>(groups.drawn[g]), r)) return;
    if (bounds_reach(sw, tot, groups.sums[g], upper, lo, hi)) {
      upper = std::min(upper, hi);
      kept.upper = upper;
      keep(kept, Candidate{static_cast<std::uint32_t>(f), groups.entries[g], thr, lo, hi});
    }
  });
  kept.upper = upper;
}

// Every candidate left out has an exact score above some kept candidate's, so
// it is neither the lowest score nor tied with it.  A candidate left alone is
// the best without its exact score: the one with the least upper bound is
// always kept.
SplitChoice Splitter::choose_among_kept(const OpenNode& node, std::size_t k, const std::vector<Kept>& kept) {
  double upper = INF;
  for (std::size_t j = 0; j < k; ++j) upper = std::min(upper, kept[j].upper);
  const Candidate* only = nullptr;
  std::size_t close = 0;
  for (std::size_t j = 0; j < k; ++j)
    for (const Candidate& c : kept[j].list)
      if (c.lo <= upper && ++close == 1) only = &c;
  SplitChoice best;
  if (close == 1) {
    best.offer(only->feature, only->cut, only->thr, only->hi);
    return best;
  }
  for (std::size_t j = 0; j < k; ++j) {
    for (const Candidate& c : kept[j].list) {
      if (c.lo <= upper) {
        in_.job.check();
        best.offer(c.feature, c.cut, c.thr, exact_score(node, c.feature, c.cut));
      }
    }
  }
  return best;
}

}  // namespace tovrik::ml
