// The fast sweep of a node's split search: running sums of the centred
// targets along a feature's sorted list, the bound on each candidate's
// distance from its exact two-pass score, and up to four features swept side
// by side in SIMD lanes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "forest/targets.hpp"
#include "simd/isa.hpp"

namespace tovrik::ml {

// An entry of a sorted list: a row number whose top bit marks the start of a
// new value.
inline constexpr std::uint32_t NEW_VALUE = 0x80000000u;
inline constexpr std::uint32_t ROW = 0x7FFFFFFFu;

struct Sample {
  const Drawn* rows;
};

// A threshold is known by the number of the node's distinct rows it sends
// left (`cut`) in the feature's sorted list; `thr` is NaN until formed.
struct Candidate {
  std::uint32_t feature;
  std::uint32_t cut;
  double thr;
  double lo, hi;  // bounds of its exact score
};

// Candidates of one feature of a node in threshold order, and the least upper
// bound of an exact score known while they were kept.
struct Kept {
  std::vector<Candidate> list;
  double upper;
};

// Keeps a candidate; drops, now and then, those whose lower bound has risen
// above the least upper bound, which the final choice would drop anyway.
void keep(Kept& kept, const Candidate& c);

// The constants of a node's fast search: its targets centred on their mean
// c, its row count, the bounds that depend on the node alone, and the fewest
// entries either side of a candidate may hold.
struct Sweep {
  double c, rd, mean_err, gx, tiny;
  double min_leaf = 1.0;
  // With real weights the counts are summed weights (rd the node's) and
  // min_leaf is 1 (larger ones are checked on the entries, beside the
  // sweep): `count_err` bounds the relative rounding of a summed weight, and
  // a side of less than `small` of weight gets no bound from the totals.
  bool weighted = false;
  double count_err = 0.0, small = 0.0;

  // Whether a candidate with nl of the node's entries on its left leaves
  // both sides min_leaf entries or more.
  bool leaves_allowed(double nl) const { return nl >= min_leaf && rd - nl >= min_leaf; }
};

// The totals of w z and w z^2 over the node's distinct rows in one order,
// with their error bounds, and the bound that holds for every candidate.
struct Totals {
  double a, b, ea, eb, bb, err_all, slack;
};
Totals totals_of(double a, double b, double ta, double tb, const Sweep& sw);

// The fast score of the candidate whose left side has count nl, sums al and
// bl of w z and w z^2 and running magnitudes tal and tbl, and the bounds
// [lo, hi] of its exact score; true when lo reaches `upper`.
bool candidate_bounds(const Sweep& sw, const Totals& tot, double nl, double al, double bl, double tal, double tbl,
                      double upper, double& lo, double& hi);

inline constexpr double UNIT = 0x1p-53;  // unit roundoff of binary64

// The factor of the sweep's first test: a candidate with
// a_l^2 n_r + a_r^2 n_l < factor * n_l n_r has a fast score more than err_all
// above `upper`, so it can neither be the lowest exact score nor tie with it.
// The products round by a few units in the last place, which the 8u in the
// factor and the slack cover; no candidate is left out while upper is
// infinite (the factor is then -infinity).  Internal linkage: the scan's
// instruction-set variants each keep their own (simd/isa.hpp).
static inline double first_test(const Totals& tot, double upper) {
  return (tot.b - tot.err_all - upper - tot.slack) * (1.0 - 8.0 * UNIT);
}

// Up to four features of one node, swept side by side.
struct LaneSet {
  std::size_t lanes;
  std::uint32_t feature[4];
  const std::uint32_t* list[4];  // each the node's segment of the feature's sorted list
  Kept* kept[4];
};

// Lowers `shared` to `upper` unless it is lower already.
void publish(std::atomic<double>* shared, double upper);

// A hit of the scan waiting for its candidates' bounds: the lanes' running
// sums before entry `at`, and the lanes whose candidate there passed the
// first test.
struct Pending {
  double n[4], a[4], b[4], ta[4], tb[4];
  std::size_t at;
  unsigned hit;
};

// The bounds of the candidates of `count` hits, in the scan's order, each
// kept when its lower bound reaches `upper`, which they lower.  The scan
// hands them over in batches, out of its loop, so that its sums stay in
// registers and the divisions of many candidates overlap.  Returns the new
// factor of the first test.
double take_hits(const LaneSet& set, const Pending* hits, std::size_t count, const Sweep& sw,
                 const Totals& tot, double& upper);

// The scan of sweep_lanes, one entry point per instruction set.
using SweepLanes = void (*)(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                            const Totals& tot, double& upper, std::atomic<double>* shared);
void sweep_lanes_portable(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                          const Totals& tot, double& upper, std::atomic<double>* shared);
void sweep_lanes_avx2(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                      const Totals& tot, double& upper, std::atomic<double>* shared);
inline constexpr simd::PerIsa<SweepLanes> SWEEP_LANES{&sweep_lanes_portable, &sweep_lanes_avx2};

// Scores every candidate of each feature of `set` in one pass over their
// sorted lists of `len` entries, keeping those whose bounds reach the least
// upper bound `upper`, which all lanes share and which this lowers.  With
// `shared`, the least upper bound is also exchanged with sweeps running on
// other threads: any of them is a bound on the best exact score of the node.
void sweep_lanes(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                 double& upper, std::atomic<double>* shared = nullptr);
// The same with the scan compiled for `isa`, which this processor must run.
void sweep_lanes_with(simd::Isa isa, const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                      const Totals& tot, double& upper, std::atomic<double>* shared = nullptr);

}  // namespace tovrik::ml
