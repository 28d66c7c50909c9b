// Cost per step of the escape walks on one thread: one walker at a time (the
// reference walk) and in lanes, with each instruction set the lanes are
// compiled for.  Plain Brownian escape over a 3 kT barrier (r_b 1, d0 1,
// dt 1e-4), or tauRAMD with a push.  CPU time of this thread, best of 3.
//
//   bench_escape [replicas=256] [barrier=3] [accel=0] [reorient=0] [piece=replicas]
//                [knots=65]
//
// With `piece`, the lanes run the replicas in pieces of that many, one after
// another, as the estimators' pieces do: a lane idles at the end of a piece
// once no replica of it is left.  Each walk runs twice, in turn: against the
// smoothstep barrier, and against the same barrier tabulated as a profile of
// `knots` evenly spaced knots (which walks the same steps), whose cost per
// step is given beside the barrier's as a ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference_walks.hpp"
#include "thread_clock.hpp"
#include "walks/escape_lanes.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/rng.hpp"

namespace {

template <class F>
double best_seconds(F&& run) {
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = thread_seconds();
    run();
    const double s = thread_seconds() - t0;
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrik;
  const std::size_t replicas = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const double barrier = argc > 2 ? std::atof(argv[2]) : 3.0;
  const double accel = argc > 3 ? std::atof(argv[3]) : 0.0;
  const std::size_t reorient = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  const std::size_t piece = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : replicas;
  const std::size_t knots = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 65;
  const WalkParams w{barrier, 1.0, 1.0, 1e-4, accel, reorient, 1000000000};
  // The barrier as a profile: its exact derivative on each piece,
  // W'(r) = 6 B r (1 - r) in x = r - r_j (r_b 1).
  std::vector<double> at(knots), slopes;
  for (std::size_t j = 0; j < knots; ++j) at[j] = static_cast<double>(j) / static_cast<double>(knots - 1);
  for (std::size_t j = 0; j + 1 < knots; ++j)
    slopes.insert(slopes.end(), {-6.0 * barrier, 6.0 * barrier * (1.0 - 2.0 * at[j]),
                                 6.0 * barrier * at[j] * (1.0 - at[j])});
  const PocketProfile table = pocket_profile(at, slopes);
  WalkParams wp = w;
  wp.profile = &table;
  const std::uint64_t seed = 1;
  std::vector<double> times(replicas);
  std::vector<std::uint8_t> censored(replicas);
  double steps = 0.0;
  const double single = best_seconds([&] {
    steps = 0.0;
    for (std::size_t i = 0; i < replicas; ++i) {
      RandomStream s = RandomStream::from_seed(stream_seed(seed, i));
      times[i] = reference::escape_walk(w, s).time;
      steps += times[i] / w.dt;
    }
  });
  std::printf("escape walks, %zu replicas in pieces of %zu, barrier %g kT, accel %g, reorient %zu: "
              "%.0f steps per walk\n",
              replicas, piece, barrier, accel, reorient, steps / static_cast<double>(replicas));
  std::printf("  one walker at a time : %6.2f ns per step\n", single * 1e9 / steps);
  for (const simd::Isa isa : simd::runnable_isas()) {
    // The barrier and its profile in turn, three rounds, the best of each.
    std::vector<double> lt(replicas), pt(replicas);
    double lanes = 1e300, tabulated = 1e300;
    for (int round = 0; round < 3; ++round) {
      lanes = std::min(lanes, best_seconds([&] {
        for (std::size_t a = 0; a < replicas; a += piece)
          detail::escape_walks_with(isa, w, seed, a, std::min(piece, replicas - a), lt.data() + a,
                                    censored.data() + a, nullptr);
      }));
      tabulated = std::min(tabulated, best_seconds([&] {
        for (std::size_t a = 0; a < replicas; a += piece)
          detail::escape_walks_with(isa, wp, seed, a, std::min(piece, replicas - a), pt.data() + a,
                                    censored.data() + a, nullptr);
      }));
    }
    double profile_steps = 0.0;
    for (const double t : pt) profile_steps += t / w.dt;
    std::printf("  lanes, %-8s       : %6.2f ns per step  (%s); profile of %zu knots %6.2f ns "
                "per step, %.3f x the barrier's\n",
                simd::isa_name(isa), lanes * 1e9 / steps, lt == times ? "same times" : "TIMES DIFFER",
                knots, tabulated * 1e9 / profile_steps,
                (tabulated / profile_steps) / (lanes / steps));
  }
  return 0;
}
