// What a node knows of its targets, and the passes over a row list that learn
// it.  Every sum runs in row-list order from -0.0, so a node's sums are those
// of its own rows, whatever the order of the rows of its parent.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tovrik::ml {

// A row's target beside a count or weight, so that a pass over rows reads
// one cache line per row: in a tree's sample the times the row was drawn
// (or its weight there), in a fit's real weights its weight.
struct Drawn {
  double y;
  double w;
};

// Nodes of at least this many rows have the sums of their sweep formed by the
// pass that describes their targets; a smaller one makes a pass of its own,
// which also finds a bound for its sweep to start from: there that saves more
// than the pass costs.
inline constexpr std::size_t CENTRED_ROWS = 4096;

// Running sums of targets about a centre c, one entry at a time, an entry
// counted w times: the count, the sums of w z and w z^2 with z = y - c, and
// the running magnitudes that bound the rounding of those two sums.  The
// sweep forms exactly these along a sorted list.
struct RunningSums {
  double count = 0.0;
  double z = -0.0;             // sum of w z
  double zz = -0.0;            // sum of w z^2
  double z_magnitude = 0.0;    // the rounding of z is at most u times this
  double zz_magnitude = 0.0;   // the rounding of zz is at most u times this

  // Adds an entry whose target lies dz from the centre, counted w times.
  void add(double w, double dz) {
    const double p = w * dz;
    const double q = w * (dz * dz);
    count = count + w;
    z = z + p;
    zz = zz + q;
    // Each addition and each product is off by at most u times its result.
    z_magnitude = z_magnitude + (std::fabs(z) + std::fabs(p));
    zz_magnitude = zz_magnitude + (zz + 2.0 * q);
  }
};

// The sums a sweep needs of a node's targets about a centre near their mean,
// each row-list entry added once, and the sum of their squares, which bounds
// the error of the two-pass means.
struct CentredSums {
  double centre = 0.0;
  RunningSums sums;
  double yy = -0.0;

  void add(double y) {
    sums.add(1.0, y - centre);
    yy = yy + y * y;
  }
  // An entry carrying the real weight w.
  void add(double y, double w) {
    sums.add(w, y - centre);
    yy = yy + w * (y * y);
  }
};

// What a node knows of its targets.  A child learns it from its parent's
// partition, the root while its sample is taken: every node's is complete
// before the node rule reads it.
struct TargetSummary {
  double sum = -0.0;     // of the targets, or with real weights of w y
  double weight = -0.0;  // with real weights: the sum of the entries' weights
  double min = 0.0, max = 0.0;  // of the values other than NaN
  bool has_nan = false;
  // With importances: the sum of squared deviations from their mean.
  bool has_squared_error = false;
  double squared_error = 0.0;
  // For a large node that searches: the sums of its sweep about a centre
  // near their mean (its parent's).
  bool centred = false;
  CentredSums about_centre;
};

// Describes targets one at a time, in list order; with `centred`, forms the
// sums of a sweep about `centre` on the way.  With real weights each entry
// adds w y to the sum and w to the weight.
struct TargetTally {
  bool centred;
  double sum = -0.0;
  double weight = -0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool has_nan = false;
  CentredSums about_centre;

  TargetTally(bool with_centre, double centre) : centred(with_centre) { about_centre.centre = centre; }

  void add(double v) {
    sum = sum + v;
    min = std::min(min, v);
    max = std::max(max, v);
    has_nan = has_nan || v != v;
    if (centred) about_centre.add(v);
  }
  void add(double v, double w) {
    sum = sum + w * v;
    weight = weight + w;
    min = std::min(min, v);
    max = std::max(max, v);
    has_nan = has_nan || v != v;
    if (centred) about_centre.add(v, w);
  }
  void store(TargetSummary& t) const {
    t.sum = sum;
    t.weight = weight;
    t.min = min;
    t.max = max;
    t.has_nan = has_nan;
    t.has_squared_error = false;
    t.centred = centred;
    if (centred) t.about_centre = about_centre;
  }
};

// Rows whose targets a loop over a row list fetches ahead.
inline constexpr std::size_t TARGETS_AHEAD = 32;

// describe() with `centred` known at compile time.
template <bool centred>
void describe_run(const std::uint32_t* rows, std::size_t len, const double* y, double centre, TargetSummary& out) {
  TargetTally tally(centred, centre);
  for (std::size_t i = 0; i < len; ++i) {
    if (i + TARGETS_AHEAD < len) __builtin_prefetch(&y[rows[i + TARGETS_AHEAD]]);
    tally.add(y[rows[i]]);
  }
  tally.store(out);
}

// The same with the targets and real weights of the rows in yw.
template <bool centred>
void describe_weighted(const std::uint32_t* rows, std::size_t len, const Drawn* yw, double centre,
                       TargetSummary& out) {
  TargetTally tally(centred, centre);
  for (std::size_t i = 0; i < len; ++i) {
    if (i + TARGETS_AHEAD < len) __builtin_prefetch(&yw[rows[i + TARGETS_AHEAD]]);
    const Drawn& d = yw[rows[i]];
    tally.add(d.y, d.w);
  }
  tally.store(out);
}

// The summary of the targets of rows[0 .. len), with the sums of a sweep
// about `centre` when `centred`; with yw, the targets and real weights of
// the rows read from there, each entry weighted.  The squared error is left
// unknown.
inline void describe(const std::uint32_t* rows, std::size_t len, const double* y, bool centred, double centre,
                     TargetSummary& out, const Drawn* yw = nullptr) {
  if (yw != nullptr) {
    if (centred) {
      describe_weighted<true>(rows, len, yw, centre, out);
    } else {
      describe_weighted<false>(rows, len, yw, centre, out);
    }
  } else if (centred) {
    describe_run<true>(rows, len, y, centre, out);
  } else {
    describe_run<false>(rows, len, y, centre, out);
  }
}

// The mean of a node's targets: their sum over its `rows` entries, or with
// real weights the weighted sum over the sum of the weights.
inline double mean_of(const TargetSummary& t, std::size_t rows, bool weighted) {
  return weighted ? t.sum / t.weight : t.sum / static_cast<double>(rows);
}

// The sum of squared deviations of the targets of rows[0 .. len) from
// `mean`, in list order from -0.0; with the targets and real weights yw,
// of w (y - mean)^2, each formed as w * (d * d).
inline double squared_deviations(const std::uint32_t* rows, std::size_t len, const double* y, double mean,
                                 const Drawn* yw = nullptr) {
  double q = -0.0;
  if (yw != nullptr) {
    for (std::size_t i = 0; i < len; ++i) {
      if (i + TARGETS_AHEAD < len) __builtin_prefetch(&yw[rows[i + TARGETS_AHEAD]]);
      const Drawn& r = yw[rows[i]];
      const double d = r.y - mean;
      q = q + r.w * (d * d);
    }
    return q;
  }
  for (std::size_t i = 0; i < len; ++i) {
    if (i + TARGETS_AHEAD < len) __builtin_prefetch(&y[rows[i + TARGETS_AHEAD]]);
    const double d = y[rows[i]] - mean;
    q = q + d * d;
  }
  return q;
}

}  // namespace tovrik::ml
