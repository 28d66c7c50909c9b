// Sums over ensembles of replicas, computed on the pool in pieces.
//
// An ensemble's replicas are cut into pieces of contiguous replicas; the
// pieces run on the pool's threads in any order, each into a partial sum of
// its own (sum.hpp), and the partial sums are merged in replica order as they
// finish.  The pieces decide only when a replica is computed: the total is
// the fixed tree's whatever the piece size, the thread count or the timing.
// At most a few pieces per thread are in flight, so the memory of a call does
// not grow with its replica count.
#pragma once

#include <oneapi/tbb/parallel_pipeline.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "tovrik/pool.hpp"
#include "tovrik/sum.hpp"

namespace tovrik {

// Runs piece(a, b, partial) for consecutive ranges a .. b-1 of at most `grain`
// replicas covering begin .. end-1, on the pool, and appends each `partial`
// (made by make(a)) to `into` in replica order.  Must run inside
// run_on_pool's body.  A failing piece stops the job; on a stop the remaining
// pieces are not started.
template <class Partial, class Make, class Piece>
void sum_pieces(Job& job, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                Partial& into, Make&& make, Piece&& piece) {
  if (begin >= end) return;
  grain = std::max<std::uint64_t>(grain, 1);
  struct Range {
    std::uint64_t a = 0, b = 0;
  };
  using Owned = std::unique_ptr<Partial>;
  std::uint64_t next = begin;
  const std::size_t tokens = 4 * pool_threads();
  namespace tbb = oneapi::tbb;
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, Range>(tbb::filter_mode::serial_in_order,
                                    [&](tbb::flow_control& fc) -> Range {
                                      if (next >= end || job.stopping()) {
                                        fc.stop();
                                        return {};
                                      }
                                      const Range r{next, next + std::min(grain, end - next)};
                                      next = r.b;
                                      return r;
                                    }) &
          tbb::make_filter<Range, Owned>(tbb::filter_mode::parallel,
                                         [&](Range r) -> Owned {
                                           if (job.stopping()) return nullptr;
                                           try {
                                             Owned p(new Partial(make(r.a)));
                                             piece(r.a, r.b, *p);
                                             return p;
                                           } catch (...) {
                                             job.fail(std::current_exception());
                                             return nullptr;
                                           }
                                         }) &
          tbb::make_filter<Owned, void>(tbb::filter_mode::serial_in_order, [&](Owned p) {
            if (!p || job.stopping()) return;
            const std::uint64_t n = p->end() - p->begin();
            into.append(*p);
            job.advance(n);
          }));
}

// The fixed-tree sum of f(i) over i = 0 .. n-1, computed on the pool in pieces
// of `grain` indices while the calling thread watches (pool.hpp).  A failure
// of f is raised on the calling thread; a stop request throws Interrupted.
template <class F>
double parallel_sum(std::size_t n, F&& f, std::size_t grain = 64) {
  Job job(n);
  PartialSum total(0);
  run_on_pool(job, [&](Job& j) {
    sum_pieces(
        j, 0, n, grain, total, [](std::uint64_t a) { return PartialSum(a); },
        [&](std::uint64_t a, std::uint64_t b, PartialSum& out) {
          for (std::uint64_t i = a; i < b; ++i) {
            j.check();
            out.push(f(static_cast<std::size_t>(i)));
          }
        });
  });
  return total.total();
}

}  // namespace tovrik
