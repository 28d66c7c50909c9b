/*
 * Tests the escape-time random walk, its recorded paths, the replica estimators and the
 * lane-stepped walkers, comparing them bit for bit with reference values and with each other. Most
 * tests build a WalkParams and run single replicas through reference::escape_walk, seeding replica
 * i with stream_seed(seed, i). They then require estimate_escape_time, record_escape_path, the
 * positional wrappers and detail::escape_walks_with to reproduce those results exactly. Other
 * tests pin degenerate walks, the failure for a non-finite step width, censoring counts, the path
 * size limit and stopping on request.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "reference_walks.hpp"
#include "walks/escape_lanes.hpp"
#include "tovrik/error.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/rng.hpp"
#include "tovrik/stop.hpp"
#include "tovrik/sum.hpp"

namespace {
#include "vectors_kinetics.inc"
}

using namespace tovrik;

namespace {

double f64(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The braced initializer follows the WalkParams field order (barrier, r_b, d0, dt, accel,
// reorient_steps, max_steps), which every WalkParams literal in this file also uses.
WalkParams params_of(const EscapeVector& v) {
  return {f64(v.barrier), f64(v.r_b), f64(v.d0), f64(v.dt), f64(v.accel), v.reorient_steps,
          v.max_steps};
}

// One replica of the reference walk, run from a freshly seeded stream.
EscapeOutcome walk_with_seed(const WalkParams& w, std::uint64_t seed) {
  RandomStream s = RandomStream::from_seed(seed);
  return reference::escape_walk(w, s);
}

// Keeps every stride-th position under the library's own entry limit and drops the escape flag;
// tests that need the flag call record_escape_path directly.
std::vector<Position> path_of(const WalkParams& w, std::size_t stride, std::uint64_t seed) {
  return record_escape_path(w, stride, seed, path_entry_limit()).path;
}

// The first 64-bit draw a stream gives after the walk: equal for two walks
// exactly when they consumed the same number of words.
std::uint64_t draw_after_walk(const WalkParams& w, std::uint64_t seed) {
  RandomStream s = RandomStream::from_seed(seed);
  reference::escape_walk(w, s);
  return s.draw64();
}

// Only InternalFailure is caught; any other exception propagates and fails the test, and a call
// that does not throw yields the fixed text.
std::string failure_text(auto&& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.message();
  }
  return "<no failure>";
}

// PLAIN has no push; PUSHED adds acceleration 10 with its direction redrawn every 25 steps.
const WalkParams PLAIN{2.0, 1.0, 1.0, 1e-3, 0.0, 0, 100000};
const WalkParams PUSHED{4.0, 1.0, 1.0, 1e-3, 10.0, 25, 100000};

}  // namespace

// Each table replica is run through the helper, directly through the reference and as a
// one-replica estimate, and all three must give the stored bits. The full estimate's mean is
// checked only to within 1e-15 against a left-to-right sum, because the estimator may add its
// terms in a different order.
TEST(EscapeWalk, MatchesReferenceReplicaTimesAndPaths) {
  for (const auto& v : ESCAPE_VECTORS) {
    SCOPED_TRACE(v.seed);
    const WalkParams w = params_of(v);
    // The sum starts at -0.0, the exact additive identity: -0.0 + x is x for every x, including
    // -0.0, whereas 0.0 + -0.0 gives 0.0.
    double sum = -0.0;
    for (std::size_t i = 0; i < v.replica_times.size(); ++i) {
      const EscapeOutcome out = walk_with_seed(w, stream_seed(v.seed, i));
      EXPECT_EQ(bits(out.time), v.replica_times[i]) << "replica " << i;
      EXPECT_TRUE(out.escaped);
      RandomStream s = RandomStream::from_seed(stream_seed(v.seed, i));
      EXPECT_EQ(bits(reference::escape_walk(w, s).time), v.replica_times[i]);
      // A single replica of the estimator seeded with replica i's seed is that walk.
      const EscapeEstimate one = estimate_escape_time(w, 1, stream_seed(v.seed, i));
      EXPECT_EQ(bits(one.mean), v.replica_times[i]);
      EXPECT_EQ(one.censored, 0u);
      sum = sum + out.time;
    }
    const EscapeEstimate all = estimate_escape_time(w, v.replica_times.size(), v.seed);
    EXPECT_NEAR(all.mean, sum / static_cast<double>(v.replica_times.size()), 1e-15);

    // The path is flattened into coordinate bit patterns in position order so it compares with
    // path_flat in one assertion.
    const EscapeRecord rec = record_escape_path(w, v.stride, v.seed, path_entry_limit());
    EXPECT_TRUE(rec.escaped);
    std::vector<std::uint64_t> flat;
    for (const auto& p : rec.path)
      for (double c : p) flat.push_back(bits(c));
    EXPECT_EQ(flat, v.path_flat);
  }
}

// The positional wrappers must pass each argument to the matching WalkParams field. One replica
// with the vector's seed is replica 0, so it must give replica_times[0]. mean_residence_time takes
// no acceleration or reorientation arguments, so it is checked on the plain vector.
TEST(EscapeWalk, EstimatorsPassTheirWalkParameters) {
  const auto& v = ESCAPE_VECTORS[1];  // pushed, reoriented
  const double t0 = f64(v.replica_times[0]);
  EXPECT_EQ(bits(tauramd_egress_time(f64(v.barrier), f64(v.r_b), f64(v.d0), f64(v.dt),
                                     f64(v.accel), v.reorient_steps, v.max_steps, 1, v.seed)),
            bits(t0));
  const auto& p = ESCAPE_VECTORS[0];  // plain Brownian
  EXPECT_EQ(bits(mean_residence_time(f64(p.barrier), f64(p.r_b), f64(p.d0), f64(p.dt),
                                     p.max_steps, 1, p.seed)),
            p.replica_times[0]);
}

TEST(EscapePath, StrideSamplesFollowTheWalk) {
  struct Case {
    const char* name;
    WalkParams walk;
    std::uint64_t seed;
  };
  const Case cases[] = {{"plain", PLAIN, 11}, {"pushed", PUSHED, 12}, {"negative barrier",
                        WalkParams{-3.0, 0.5, 2.0, 1e-4, 0.0, 0, 100000}, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EscapeOutcome out = walk_with_seed(c.walk, c.seed);
    ASSERT_TRUE(out.escaped);
    const std::vector<Position> every = path_of(c.walk, 1, c.seed);
    // Stride 1 gives the origin, one position per move, and the final position again, so k is the
    // size minus 2; a size of 5 means 3 moves and a time of 3·dt.
    const std::size_t k = every.size() - 2;  // moves of the walk
    ASSERT_GE(every.size(), 3u);
    EXPECT_EQ(bits(out.time), bits(static_cast<double>(k) * c.walk.dt));
    EXPECT_EQ(every.front(), (Position{0.0, 0.0, 0.0}));
    EXPECT_EQ(every[k], every[k + 1]);

    const double rb2 = c.walk.r_b * c.walk.r_b;
    auto r2 = [](const Position& p) { return (p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]; };
    // Every position before the last move stays strictly inside radius r_b; the final one lies on
    // or beyond it.
    for (std::size_t j = 1; j < k; ++j) EXPECT_LT(r2(every[j]), rb2) << j;
    EXPECT_GE(r2(every.back()), rb2);

    // Stride 3 keeps the positions after moves 1, 4, 7, ... and the escape.
    const std::vector<Position> third = path_of(c.walk, 3, c.seed);
    // With k = 7 moves, stride 3 keeps moves 1, 4 and 7, that is (7+2)/3 = 3 samples; with the
    // origin and the escape position this gives 5 entries.
    ASSERT_EQ(third.size(), 1 + (k + 2) / 3 + 1);
    for (std::size_t j = 1; j + 1 < third.size(); ++j) EXPECT_EQ(third[j], every[1 + 3 * (j - 1)]);
    EXPECT_EQ(third.back(), every.back());

    // Stride 0 keeps only the origin and the final position.
    const std::vector<Position> ends = path_of(c.walk, 0, c.seed);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1], every.back());
  }
}

// Acceleration of 0, -0.0, a negative value, NaN or -infinity counts as no push. With any
// reorientation period the walk then gives the same time and consumes exactly the same stream
// words as the plain walk, and the wrapper agrees.
TEST(EscapeWalk, AccelerationOffWalksDrawForDrawLikePlainBrownian) {
  const WalkParams base{3.0, 1.0, 1.0, 1e-3, 0.0, 0, 100000};
  const double t = walk_with_seed(base, 5).time;
  const std::uint64_t next = draw_after_walk(base, 5);
  for (double accel : {-0.0, -2.0, NaN, -std::numeric_limits<double>::infinity()}) {
    for (std::size_t reorient : {std::size_t{0}, std::size_t{7}}) {
      SCOPED_TRACE(testing::Message() << "accel " << accel << " reorient " << reorient);
      WalkParams w = base;
      w.accel = accel;
      w.reorient_steps = reorient;
      EXPECT_EQ(bits(walk_with_seed(w, 5).time), bits(t));
      EXPECT_EQ(draw_after_walk(w, 5), next);
      EXPECT_EQ(bits(tauramd_egress_time(3.0, 1.0, 1.0, 1e-3, accel, reorient, 100000, 1, 5)),
                bits(t));
    }
  }
}

TEST(EscapeWalk, DirectionDrawsOnlyWhenPushed) {
  // max_steps 0: nothing moves; a pushed walk still draws its first direction.
  RandomStream fresh = RandomStream::from_seed(9);
  // Reference points: the stream's first 64-bit draw, and its next draw after three
  // standard_normal calls.
  const std::uint64_t first = fresh.draw64();
  RandomStream after_three = RandomStream::from_seed(9);
  for (int j = 0; j < 3; ++j) after_three.standard_normal();
  const std::uint64_t fourth = after_three.draw64();

  WalkParams w{1.0, 1.0, 1.0, 1e-3, 0.0, 5, 0};
  // An unpushed walk with no steps draws nothing. Once pushed, it leaves the stream where three
  // standard normals would, which is the cost of drawing its direction.
  EXPECT_EQ(draw_after_walk(w, 9), first);
  w.accel = 1.0;
  EXPECT_EQ(draw_after_walk(w, 9), fourth);

  // With reorientation the direction is redrawn at step 0, so the walk
  // differs from the unreoriented one from its first move on.
  WalkParams once = PUSHED;
  once.reorient_steps = 0;
  const auto a = path_of(once, 1, 3);
  const auto b = path_of(PUSHED, 1, 3);
  // Index 1 is the position after the first move, the earliest point where the two walks can
  // differ.
  EXPECT_NE(a[1], b[1]);
}

// With d0 = 0 the walk never moves and runs all 10 steps, so its time is 10 × 0.25 = 2.5 and it is
// not escaped. Stride 3 then keeps the origin plus moves 1, 4, 7 and 10: five copies of the
// origin. A censored path has no repeated final entry.
TEST(EscapeWalk, DegenerateWalks) {
  struct Case {
    const char* name;
    WalkParams walk;
    double time;
    bool escaped;
    std::size_t stride;
    std::vector<Position> path;
  };
  const Position o{0.0, 0.0, 0.0};
  const Case cases[] = {
      {"no steps", {2.0, 1.0, 1.0, 1e-3, 0.0, 0, 0}, 0.0, false, 1, {o}},
      {"no steps, pushed", {2.0, 1.0, 1.0, 1e-3, 5.0, 3, 0}, 0.0, false, 1, {o}},
      {"no diffusion", {2.0, 1.0, 0.0, 0.25, 0.0, 0, 10}, 2.5, false, 3, {o, o, o, o, o}},
      {"no diffusion, stride 0", {2.0, 1.0, 0.0, 0.25, 0.0, 0, 10}, 2.5, false, 0, {o}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EscapeOutcome out = walk_with_seed(c.walk, 21);
    EXPECT_EQ(out.time, c.time);
    EXPECT_EQ(out.escaped, c.escaped);
    const EscapeRecord rec = record_escape_path(c.walk, c.stride, 21, path_entry_limit());
    EXPECT_EQ(rec.path, c.path);
    EXPECT_EQ(rec.escaped, c.escaped);
  }

  // A zero bottleneck is crossed by the first move, whatever it is.
  const WalkParams zero{2.0, 0.0, 1.0, 1e-3, 0.0, 0, 100};
  const EscapeOutcome out = walk_with_seed(zero, 4);
  EXPECT_EQ(out.time, 1e-3);
  EXPECT_TRUE(out.escaped);
  const auto p = path_of(zero, 1, 4);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_NE(p[1], (Position{0.0, 0.0, 0.0}));
}

TEST(EscapeWalk, NonFiniteStepWidthFailsOnlyWhenAStepIsTaken) {
  // sqrt((d0 + d0) dt) is NaN for exactly one negative factor, infinite on overflow.
  struct Case {
    double d0, dt;
  };
  for (const Case c : {Case{-1.0, 1e-3}, Case{1.0, -1e-3}, Case{NaN, 1e-3}, Case{1e300, 1e300}}) {
    SCOPED_TRACE(testing::Message() << c.d0 << " " << c.dt);
    const WalkParams one{1.0, 1.0, c.d0, c.dt, 0.0, 0, 1};
    // With one step allowed, the walk, the path recorder and the estimator (max_steps 1, 8
    // replicas) must all fail with a message that starts with the sigma text.
    EXPECT_EQ(failure_text([&] { walk_with_seed(one, 1); }).rfind("sigma is finite and non-negative", 0),
              0u);
    EXPECT_EQ(failure_text([&] { path_of(one, 1, 1); }).rfind("sigma is finite and non-negative", 0),
              0u);
    EXPECT_EQ(failure_text([&] { mean_residence_time(1.0, 1.0, c.d0, c.dt, 1, 8, 1); })
                  .rfind("sigma is finite and non-negative", 0),
              0u);
    // No step, no failure: zero steps, or no replicas at all.
    WalkParams none = one;
    none.max_steps = 0;
    EXPECT_EQ(walk_with_seed(none, 1).time, 0.0 * c.dt);
    // Time is max_steps·dt, so no steps gives 0·dt even with dt negative or d0 NaN. With zero
    // replicas the mean is NaN and no walk runs to fail.
    EXPECT_EQ(mean_residence_time(1.0, 1.0, c.d0, c.dt, 0, 8, 1), 0.0 * c.dt);
    EXPECT_TRUE(std::isnan(mean_residence_time(1.0, 1.0, c.d0, c.dt, 100, 0, 1)));
  }
  // Both factors negative: a real width, and time runs backwards.
  const WalkParams both{1.0, 1.0, -1.0, -1e-3, 0.0, 0, 100000};
  const EscapeOutcome out = walk_with_seed(both, 1);
  EXPECT_LT(out.time, 0.0);
}

TEST(EscapeEstimators, CountReplicasStoppedAtMaxSteps) {
  // Censoring changes no value; the count is the number of walks that did not escape.
  const std::size_t R = 64;
  struct Case {
    const char* name;
    WalkParams walk;
  };
  // Cases range from all replicas escaping, through part of them stopped at 300 steps, with and
  // without a push, to d0 = 0, where all 64 stop at 50 steps.
  const Case cases[] = {{"all escape", {1.0, 1.0, 1.0, 1e-3, 0.0, 0, 100000}},
                        {"some censored", {4.0, 1.0, 1.0, 1e-3, 0.0, 0, 300}},
                        {"pushed, some censored", {4.0, 1.0, 1.0, 1e-3, 2.0, 10, 300}},
                        {"none move", {1.0, 1.0, 0.0, 1e-3, 0.0, 0, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t censored = 0;
    double sum = -0.0;
    for (std::size_t i = 0; i < R; ++i) {
      const EscapeOutcome out = walk_with_seed(c.walk, stream_seed(77, i));
      censored += out.escaped ? 0 : 1;
      sum = sum + out.time;
    }
    const EscapeEstimate e = estimate_escape_time(c.walk, R, 77);
    EXPECT_EQ(e.censored, censored);
    // The tolerance scales with |sum| because the estimator's grouping may round differently from
    // this plain loop.
    EXPECT_NEAR(e.mean, sum / static_cast<double>(R), 1e-12 * std::fabs(sum));
    // The grouping of the sum is fixed by the replica count.
    EXPECT_EQ(bits(estimate_escape_time(c.walk, R, 77).mean), bits(e.mean));
  }
  const EscapeEstimate none = estimate_escape_time(PLAIN, 0, 1);
  EXPECT_TRUE(std::isnan(none.mean));
  EXPECT_EQ(none.censored, 0u);

  // No walk moves, so each of the 10 replicas stops at 7 steps × 0.5 = 3.5, the mean is 3.5 and
  // all 10 are censored.
  const EscapeEstimate stuck = residence_time_estimate(1.0, 1.0, 0.0, 0.5, 7, 10, 3);
  EXPECT_EQ(stuck.mean, 3.5);
  EXPECT_EQ(stuck.censored, 10u);
  // These are the same parameters as the pushed censored case above, given positionally: some of
  // the 64 replicas must be censored, but not all.
  const EscapeEstimate some = egress_time_estimate(4.0, 1.0, 1.0, 1e-3, 2.0, 10, 300, R, 77);
  EXPECT_GT(some.censored, 0u);
  EXPECT_LT(some.censored, R);
}

TEST(EscapePath, TooLargeToStoreIsAnOrderlyFailure) {
  // A walk that never moves records 1 + max_steps positions with stride 1.
  const WalkParams still{1.0, 1.0, 0.0, 1e-3, 0.0, 0, 10};
  // A walk that never moves with max_steps 10 records 11 positions, so a limit of 11 fits exactly
  // and a limit of 10 must fail with a message that names max_steps.
  EXPECT_EQ(record_escape_path(still, 1, 1, 11).path.size(), 11u);
  const std::string text = failure_text([&] { record_escape_path(still, 1, 1, 10); });
  EXPECT_EQ(text.rfind("escape path too large to store", 0), 0u) << text;
  EXPECT_NE(text.find("max_steps"), std::string::npos);
  EXPECT_GT(path_entry_limit(), std::size_t{1} << 20);
}

namespace {
// Stop hook that ignores its context pointer and always asks to stop.
bool always_stop(void*) { return true; }
}  // namespace

// The Scope installs the hook only for the braced block. After it closes, a normal call must
// reproduce the reference replica time, so the hook no longer interferes.
TEST(EscapeWalk, LongWalksStopOnRequest) {
  // Walks that never end on their own (no diffusion, 2^32 steps) stop once the
  // hook answers, on the calling thread and on the pool alike.
  {
    StopHook::Scope stop(&always_stop, nullptr);
    EXPECT_THROW(mean_residence_time(1.0, 1.0, 0.0, 1e-3, std::size_t{1} << 32, 2, 1),
                 Interrupted);
    EXPECT_THROW(tauramd_egress_time(1.0, 1.0, 0.0, 1e-3, 0.0, 0, std::size_t{1} << 32, 2, 1),
                 Interrupted);
    const WalkParams still{1.0, 1.0, 0.0, 1e-3, 0.0, 0, std::size_t{1} << 32};
    EXPECT_THROW(record_escape_path(still, 0, 1, path_entry_limit()), Interrupted);
  }
  EXPECT_EQ(bits(mean_residence_time(2.0, 1.0, 1.0, 1e-3, 100000, 1, 1)),
            ESCAPE_VECTORS[0].replica_times[0]);
}

// ---- the walks stepped side by side -------------------------------------------

namespace {

using simd::isa_name;
using simd::runnable_isas;

}  // namespace

// For every case, every runnable instruction set and several replica counts, the lane walkers fill
// times and censored flags for replicas first .. first+count-1. Each replica must match its own
// reference walk seeded with stream_seed(seed, first + k).
TEST(EscapeLanes, EveryReplicaIsItsOwnWalkBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    WalkParams walk;
  };
  // Escapes at different times refill the lanes at different moments; pushes
  // redraw directions between blocks; censored, stuck and NaN walks end at
  // max_steps.
  const Case cases[] = {
      {"plain", {2.0, 1.0, 1.0, 1e-3, 0.0, 0, 100000}},
      {"pushed, never reoriented", {4.0, 1.0, 1.0, 1e-3, 10.0, 0, 100000}},
      {"pushed, reoriented every step", {4.0, 1.0, 1.0, 1e-3, 10.0, 1, 100000}},
      {"pushed, reoriented every 7 steps", {4.0, 1.0, 1.0, 1e-3, 10.0, 7, 100000}},
      {"pushed, reoriented every 25 steps", {4.0, 1.0, 1.0, 1e-3, 10.0, 25, 100000}},
      {"pushed, reoriented every 40 steps, capped", {6.0, 1.0, 1.0, 1e-3, 1.0, 40, 333}},
      {"accel off but a period", {3.0, 1.0, 1.0, 1e-3, -2.0, 5, 100000}},
      {"accel NaN", {3.0, 1.0, 1.0, 1e-3, std::nan(""), 5, 100000}},
      {"many censored", {4.0, 1.0, 1.0, 1e-3, 0.0, 0, 300}},
      {"one step", {4.0, 1.0, 1.0, 1e-3, 0.0, 0, 1}},
      {"negative barrier", {-3.0, 0.5, 2.0, 1e-4, 0.0, 0, 100000}},
      {"zero bottleneck", {2.0, 0.0, 1.0, 1e-3, 0.0, 0, 100}},
      {"no diffusion", {2.0, 1.0, 0.0, 0.25, 0.0, 0, 10}},
      {"no diffusion, pushed", {2.0, 1.0, 0.0, 0.25, 1.0, 3, 10}},
      {"time backwards", {1.0, 1.0, -1.0, -1e-3, 0.0, 0, 100000}},
      {"NaN bottleneck", {1.0, std::nan(""), 1.0, 1e-3, 0.0, 0, 200}},
      {"NaN barrier", {std::nan(""), 1.0, 1.0, 1e-3, 0.0, 0, 200}},
      {"infinite barrier", {inf, 1.0, 1.0, 1e-3, 0.0, 0, 200}},
  };
  const std::uint64_t counts[] = {1, 5, 8, 9, 37};
  for (const auto& c : cases) {
    for (const simd::Isa isa : runnable_isas()) {
      for (const std::uint64_t count : counts) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << isa_name(isa) << ", " << count
                                        << " replicas");
        // A nonzero first replica checks that the lanes seed each walk from its global replica
        // number, not from its slot.
        const std::uint64_t seed = 0x5EED + count, first = count * 3;
        // The sentinel values -1.0 and 7 make any entry the lanes leave unwritten fail the
        // comparison.
        std::vector<double> times(count, -1.0);
        std::vector<std::uint8_t> censored(count, 7);
        detail::escape_walks_with(isa, c.walk, seed, first, count, times.data(), censored.data(),
                                  nullptr);
        for (std::uint64_t k = 0; k < count; ++k) {
          const EscapeOutcome one = walk_with_seed(c.walk, stream_seed(seed, first + k));
          ASSERT_EQ(bits(times[k]), bits(one.time)) << "replica " << first + k;
          ASSERT_EQ(censored[k], one.escaped ? 0 : 1) << "replica " << first + k;
        }
      }
    }
  }
}

// The lanes start at replica 0 of each table seed and must give the stored times, with no replica
// censored.
TEST(EscapeLanes, MatchReferenceReplicaTimes) {
  for (const auto& v : ESCAPE_VECTORS) {
    const std::size_t n = v.replica_times.size();
    for (const simd::Isa isa : runnable_isas()) {
      SCOPED_TRACE(testing::Message() << v.seed << ", " << isa_name(isa));
      std::vector<double> times(n);
      std::vector<std::uint8_t> censored(n);
      detail::escape_walks_with(isa, params_of(v), v.seed, 0, n, times.data(), censored.data(),
                                nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(bits(times[i]), v.replica_times[i]) << "replica " << i;
        EXPECT_EQ(censored[i], 0) << "replica " << i;
      }
    }
  }
}

TEST(EscapeLanes, FailOnlyWhenAStepIsTaken) {
  // A d0 of -1 makes the step width NaN, so the first step fails.
  const WalkParams bad{1.0, 1.0, -1.0, 1e-3, 0.0, 0, 10};
  double t[4];
  std::uint8_t c[4];
  EXPECT_EQ(failure_text([&] { escape_walks(bad, 1, 0, 4, t, c); })
                .rfind("sigma is finite and non-negative", 0),
            0u);
  // No step, or no replica: nothing is drawn or checked.
  WalkParams none = bad;
  none.max_steps = 0;
  none.dt = -1e-3;
  // With no steps, each of the four replicas gets time 0·(-1e-3) = -0.0, and the bits check that
  // sign; each is flagged censored.
  escape_walks(none, 1, 0, 4, t, c);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(bits(t[k]), bits(0.0 * -1e-3));
    EXPECT_EQ(c[k], 1);
  }
  // Zero replicas with the failing parameters must return without throwing.
  escape_walks(bad, 1, 0, 0, t, c);
}

// The job is stopped before the call, and the walks (d0 = 0, 2^40 steps) never end on their own.
// Each instruction set must therefore check the job between blocks and throw Interrupted.
TEST(EscapeLanes, StopBetweenBlocksWhenTheirJobStops) {
  const WalkParams still{1.0, 1.0, 0.0, 1e-3, 0.0, 0, std::size_t{1} << 40};
  Job stopped;
  stopped.stop();
  double t[9];
  std::uint8_t c[9];
  for (const simd::Isa isa : runnable_isas())
    EXPECT_THROW(detail::escape_walks_with(isa, still, 1, 0, 9, t, c, &stopped), Interrupted);
}

TEST(EscapeEstimators, ValuesDoNotDependOnThreadsOrPieces) {
  // Heavy-tailed escape times over many pieces: every replica's time and the
  // fixed-tree total are those of the walks one by one.
  const WalkParams w{3.0, 1.0, 1.0, 1e-3, 0.0, 0, 100000};
  const std::size_t R = 301;
  std::vector<double> one(R);
  for (std::size_t i = 0; i < R; ++i) one[i] = walk_with_seed(w, stream_seed(9, i)).time;
  // ThreadLimit caps the pool for one loop pass, so the ensemble runs on one thread and then on
  // two. Per-replica values and the total must match the one-by-one walks and tree_sum either way.
  for (std::size_t threads : {1u, 2u}) {
    ThreadLimit limit(threads);
    std::vector<double> values(R);
    std::vector<std::uint8_t> flags(R);
    EnsembleSums sums(0, 0);
    escape_ensemble(w, 9, 0, R, ReplicaOutputs{0, values.data(), flags.data(), nullptr}, sums);
    for (std::size_t i = 0; i < R; ++i) ASSERT_EQ(bits(values[i]), bits(one[i])) << i;
    EXPECT_EQ(bits(sums.values.total()), bits(tree_sum(one.data(), R)));
  }
}
