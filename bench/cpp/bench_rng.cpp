// Cost of one standard normal variate of the stream alone, on one thread:
// drawn one call at a time, and in blocks as the walkers draw them.  CPU time
// of this thread, best of 5, so that other work on the machine does not count.
#include <cstdio>
#include <cstdlib>

#include "thread_clock.hpp"
#include "tovrik/rng.hpp"

double thread_ns() { return 1e9 * thread_seconds(); }

template <class F>
double best_ns(long n, F&& body) {
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const double t0 = thread_ns();
    body();
    const double ns = (thread_ns() - t0) / double(n);
    if (ns < best) best = ns;
  }
  return best;
}

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000000L;
  auto stream = tovrik::RandomStream::from_seed(1);
  double sink = 0.0;
  const double single = best_ns(n, [&] {
    for (long i = 0; i < n; ++i) sink += stream.standard_normal();
  });
  static double block[192];
  const double blocked = best_ns(n, [&] {
    for (long i = 0; i < n; i += 192) {
      stream.fill_standard_normal(block, 192);
      sink += block[i % 192];
    }
  });
  std::printf("standard_normal: %.2f ns per variate one call at a time, %.2f ns in blocks "
              "(best of 5 x %ld, checksum %g)\n", single, blocked, n, sink);
  return 0;
}
