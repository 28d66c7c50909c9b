// Free-tracer diffusion and the parallel sum shared by the ensemble engines.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>

#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {

// Sum of f(i) over i = 0 .. n-1 on the thread pool.  The range is cut by
// recursive halving down to pieces of at most `grain` indices; each piece is
// summed in increasing index order from -0.0 and the piece sums are combined
// along the same binary tree.  The cuts depend on n and grain only, never on
// the number of threads or on timing, so the total is the same bit for bit on
// any machine.  A failure in any piece is raised on the calling thread once
// the operation has ended; a stop request (see stop.hpp) skips the remaining
// pieces and throws Interrupted.
//
// `on_piece(begin, end, sum)`, if given, observes each finished piece.
template <class F>
double parallel_sum(std::size_t n, F&& f, std::size_t grain = 4) {
  if (n == 0) return -0.0;
  if (grain == 0) grain = 1;
  const std::thread::id caller = std::this_thread::get_id();
  const bool can_stop = StopHook::installed();
  std::atomic<bool> stop{false};
  // Cancelling the context drops the pieces not yet started, so a stop does
  // not have to walk the rest of the task tree.
  oneapi::tbb::task_group_context context;
  using Range = oneapi::tbb::blocked_range<std::size_t>;
  const double total = oneapi::tbb::parallel_deterministic_reduce(
      Range(0, n, grain), -0.0,
      [&](const Range& r, double acc) -> double {
        if (stop.load(std::memory_order_relaxed)) return acc;
        if (can_stop && std::this_thread::get_id() == caller && StopHook::poll()) {
          stop.store(true, std::memory_order_relaxed);
          context.cancel_group_execution();
          return acc;
        }
        double s = -0.0;
        try {
          for (std::size_t i = r.begin(); i != r.end(); ++i) s = s + f(i);
        } catch (const InternalFailure&) {
          throw;
        } catch (const Interrupted&) {
          throw;
        } catch (const std::bad_alloc&) {
          throw InternalFailure("out of memory in a parallel task");
        } catch (const std::exception& e) {
          throw InternalFailure(e.what());
        }
        return acc + s;
      },
      [](double a, double b) { return a + b; }, oneapi::tbb::simple_partitioner(), context);
  if (stop.load()) throw Interrupted();
  return total;
}

// Effective diffusion coefficient MSD / (6 t) of `replicas` free walks of
// `steps` steps of length `dt`.
double free_diffusion_deff(double d0, double dt, std::size_t steps, std::size_t replicas,
                           std::uint64_t seed);

// Squared displacement of free replica `index`.
double free_walk_msd(double d0, double dt, std::size_t steps, std::uint64_t seed,
                     std::size_t index);

}  // namespace tovrik
