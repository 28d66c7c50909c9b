// Cost per tracer step of crowded walkers on one thread, among the crowders of
// cubic_lattice(10.0, n) with sigma 0.5 (1 000 crowders by default): through
// the crowder cells and neighbour lists one walker at a time, in lanes with
// each instruction set they are compiled for (what crowded_diffusion_deff
// runs), through the plain loop over every crowder (the reference), and of a
// free walker for comparison.  CPU time of this thread, best of 3.
//
//   bench_crowding [walkers=200] [steps=2000] [dt=1e-4] [lattice n=10]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference_walks.hpp"
#include "thread_clock.hpp"
#include "walks/crowded_lanes.hpp"
#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/diffusion.hpp"

namespace {

template <class F>
double best_ns_per_step(int walkers, double steps, F&& run) {
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = thread_seconds();
    run();
    const double ns = (thread_seconds() - t0) * 1e9 / (walkers * steps);
    if (ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrik;
  const int walkers = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const double dt = argc > 3 ? std::atof(argv[3]) : 1e-4;
  const std::size_t lattice = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;
  const Scenario s{cubic_lattice(10.0, lattice), 1.0, dt, steps, 10.0, 0.5, 1.0};
  const CrowderIndex cells(s);
  const double n = static_cast<double>(steps);
  std::vector<double> single(walkers);
  const double one = best_ns_per_step(walkers, n, [&] {
    for (int i = 0; i < walkers; ++i) single[i] = reference::cell_walk(cells, 1, static_cast<std::size_t>(i)).msd;
  });
  std::printf("one thread, %zu crowders, dt %g, %d walkers x %zu steps\n", s.crowders.size(), dt,
              walkers, steps);
  std::printf("  cells, one walker at a time : %7.1f ns per step\n", one);
  std::vector<WalkOutcome> out(walkers);
  for (const simd::Isa isa : simd::runnable_isas()) {
    const double lanes = best_ns_per_step(walkers, n, [&] {
      detail::crowded_walks_with(isa, cells, 1, 0, walkers, out.data(), nullptr, {}, nullptr);
    });
    bool same = true;
    for (int i = 0; i < walkers; ++i) same = same && out[i].msd == single[i];
    std::printf("  cells, lanes, %-8s      : %7.1f ns per step (%s)\n",
                simd::isa_name(isa), lanes,
                same ? "same values" : "VALUES DIFFER");
  }
  double sink = 0.0;
  const double free = best_ns_per_step(walkers, n, [&] {
    for (int i = 0; i < walkers; ++i) sink += free_walk_msd(1.0, dt, steps, 1, i);
  });
  std::printf("  free walker                 : %7.1f ns per step\n", free);
  if (s.crowders.size() <= 8000) {
    const int few = walkers / 20 > 0 ? walkers / 20 : 1;
    const double plain = best_ns_per_step(few, n, [&] {
      for (int i = 0; i < few; ++i) sink += reference::plain_msd(s, 1, i);
    });
    std::printf("  plain loop over every crowder: %6.0f ns per step   [checksum %g]\n", plain, sink);
  }
  return 0;
}
