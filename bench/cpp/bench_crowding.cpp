// Cost per step of one crowded walker on one thread, among the 1 000 crowders
// of cubic_lattice(10.0, 10) with sigma 0.5: through the crowder cells and
// neighbour lists (what crowded_diffusion_deff runs), through the plain loop
// over every crowder (the reference), and of a free walker for comparison.
// CPU time of this thread, best of 3.
//
//   bench_crowding [walkers=200] [steps=2000] [dt=1e-4]
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/diffusion.hpp"

namespace {

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class F>
double best_ns_per_step(int walkers, double steps, F&& walk, double& sink) {
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = thread_seconds();
    for (int i = 0; i < walkers; ++i) sink += walk(static_cast<std::size_t>(i));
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
  const Scenario s{cubic_lattice(10.0, 10), 1.0, dt, steps, 10.0, 0.5, 1.0};
  const CrowderIndex cells(s);
  double sink = 0.0;
  const double n = static_cast<double>(steps);
  const double indexed = best_ns_per_step(
      walkers, n, [&](std::size_t i) { return cells.walk(1, i).msd; }, sink);
  const double free = best_ns_per_step(
      walkers, n, [&](std::size_t i) { return free_walk_msd(1.0, dt, steps, 1, i); }, sink);
  const int few = walkers / 20 > 0 ? walkers / 20 : 1;
  const double plain = best_ns_per_step(few, n, [&](std::size_t i) { return s.walk(1, i); }, sink);
  std::printf("one thread, 1000 crowders, dt %g: cells %.1f ns/step, free %.1f ns/step "
              "(%.2fx), plain loop %.0f ns/step (%.0fx the cells)   [checksum %g]\n",
              dt, indexed, free, indexed / free, plain, plain / indexed, sink);
  return 0;
}
