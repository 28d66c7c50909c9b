// What the stop checks cost the walks: each walk run without a job (no check
// at all) and with a job that is never stopped (a relaxed load of its stop
// flag between blocks of steps, as every walk of a call does), alternately,
// on one thread.  CPU time of this thread, best of 7 rounds per variant.
//
//   bench_stop [walkers=200]
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "reference_walks.hpp"
#include "thread_clock.hpp"
#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/diffusion.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/pool.hpp"

namespace {

// Best seconds of `rounds` runs of `walkers` walks, for both variants in turn.
void compare(const char* name, int walkers, const std::function<double(std::size_t, const tovrik::Job*)>& walk) {
  tovrik::Job job;
  double best[2] = {1e300, 1e300}, sink = 0.0;
  for (int round = 0; round < 7; ++round) {
    for (int with_job = 0; with_job < 2; ++with_job) {
      const double t0 = thread_seconds();
      for (int i = 0; i < walkers; ++i) sink += walk(static_cast<std::size_t>(i), with_job ? &job : nullptr);
      const double s = thread_seconds() - t0;
      if (s < best[with_job]) best[with_job] = s;
    }
  }
  std::printf("%-28s without checks %8.2f ms   with checks %8.2f ms   ratio %.4f   (%g)\n", name,
              best[0] * 1e3, best[1] * 1e3, best[1] / best[0], sink);
}

}  // namespace

int main(int argc, char** argv) {
  const int walkers = argc > 1 ? std::atoi(argv[1]) : 200;
  compare("free, 1000 steps", walkers, [](std::size_t i, const tovrik::Job* job) {
    return tovrik::free_walk_msd(1.0, 0.01, 1000, 1, i, job);
  });
  const tovrik::Scenario scenario{tovrik::cubic_lattice(10.0, 10), 1.0, 1e-4, 2000, 10.0, 0.5, 1.0};
  const tovrik::CrowderIndex cells(scenario);
  compare("crowded, 2000 steps", walkers / 4, [&](std::size_t i, const tovrik::Job* job) {
    return tovrik::reference::cell_walk(cells, 1, i, job).msd;
  });
  const tovrik::WalkParams pocket{3.0, 1.0, 1.0, 1e-4, 0.0, 0, 100000000};
  compare("escape, 3 kT barrier", walkers / 4, [&](std::size_t i, const tovrik::Job* job) {
    tovrik::RandomStream stream = tovrik::RandomStream::from_seed(tovrik::stream_seed(1, i));
    return tovrik::reference::escape_walk(pocket, stream, job).time;
  });
  return 0;
}
