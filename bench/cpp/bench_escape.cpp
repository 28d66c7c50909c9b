// Cost per step of the escape walks on one thread: one walker at a time (the
// reference walk) and in lanes, with each instruction set the lanes are
// compiled for.  Plain Brownian escape over a 3 kT barrier (r_b 1, d0 1,
// dt 1e-4), or tauRAMD with a push.  CPU time of this thread, best of 3.
//
//   bench_escape [replicas=256] [barrier=3] [accel=0] [reorient=0] [piece=replicas]
//
// With `piece`, the lanes run the replicas in pieces of that many, one after
// another, as the estimators' pieces do: a lane idles at the end of a piece
// once no replica of it is left.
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
  const WalkParams w{barrier, 1.0, 1.0, 1e-4, accel, reorient, 1000000000};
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
    std::vector<double> lt(replicas);
    const double lanes = best_seconds([&] {
      for (std::size_t a = 0; a < replicas; a += piece)
        detail::escape_walks_with(isa, w, seed, a, std::min(piece, replicas - a), lt.data() + a,
                                  censored.data() + a, nullptr);
    });
    bool same = lt == times;
    std::printf("  lanes, %-8s       : %6.2f ns per step  (%s)\n",
                simd::isa_name(isa), lanes * 1e9 / steps,
                same ? "same times" : "TIMES DIFFER");
  }
  return 0;
}
