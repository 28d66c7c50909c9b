// The fast sweep of a node's split search: running sums of the centred
// targets along a feature's sorted list, the bound on each candidate's
// distance from its exact two-pass score, and up to four features swept side
// by side in SIMD lanes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd/lanes.hpp"

namespace tovrik::ml {

// An entry of a sorted list: a row number whose top bit marks the start of a
// new value.
inline constexpr std::uint32_t NEW_VALUE = 0x80000000u;
inline constexpr std::uint32_t ROW = 0x7FFFFFFFu;

// The rows of a tree's sample: per row its target and the times it was drawn,
// side by side, so that a sweep reads one cache line per row.
struct Drawn {
  double y;
  double w;
};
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
// c, its row count, and the bounds that depend on the node alone.
struct Sweep {
  double c, rd, mean_err, gx, tiny;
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

// Up to four features of one node, swept side by side.
struct LaneSet {
  std::size_t lanes;
  std::uint32_t feature[4];
  const std::uint32_t* list[4];  // each the node's segment of the feature's sorted list
  Kept* kept[4];
};

// Scores every candidate of each feature of `set` in one pass over their
// sorted lists of `len` entries, keeping those whose bounds reach the least
// upper bound `upper`, which all lanes share and which this lowers.  With
// `shared`, the least upper bound is also exchanged with sweeps running on
// other threads: any of them is a bound on the best exact score of the node.
void sweep_lanes(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw, const Totals& tot,
                 double& upper, std::atomic<double>* shared = nullptr);
// The same with the scan compiled for `isa`, which this processor must run.
void sweep_lanes_with(detail::LaneIsa isa, const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                      const Totals& tot, double& upper, std::atomic<double>* shared = nullptr);

}  // namespace tovrik::ml
