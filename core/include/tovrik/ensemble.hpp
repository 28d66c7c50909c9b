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
#include <memory>
#include <span>
#include <vector>

#include "tovrik/pool.hpp"
#include "tovrik/sum.hpp"

namespace tovrik {

// Replicas per piece when a replica of `steps` steps costs steps + 1 units
// and a piece should hold about `work` units, kept within lo .. hi.  The
// largest step count leaves no room for the + 1, so it is never formed there.
inline std::uint64_t replicas_per_piece(std::uint64_t work, std::uint64_t steps, std::uint64_t lo,
                                        std::uint64_t hi) {
  return std::clamp<std::uint64_t>(steps < work ? work / (steps + 1) : 0, lo, hi);
}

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
                                           } TOVRIK_CATCH_ALL {
                                             job.fail_current();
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

// Where an ensemble run writes its per-replica results: arrays whose entry 0
// belongs to replica `origin`, each of them optional.
struct ReplicaOutputs {
  std::uint64_t origin = 0;
  double* values = nullptr;       // each replica's value
  std::uint8_t* flags = nullptr;  // each replica's flag (its meaning is the estimator's)
  double* series = nullptr;       // each replica's recorded series: one value per recorded time
};

// What an ensemble run adds up over a range of replicas: their values, and
// for each recorded time k the series value s_k and its square s_k * s_k
// (width 2 * times: all s_k, then all squares), each along the fixed tree;
// and the number of flagged replicas.
struct EnsembleSums {
  EnsembleSums(std::size_t n_times, std::uint64_t first)
      : values(first), series(2 * n_times, first) {}
  std::uint64_t begin() const { return values.begin(); }
  std::uint64_t end() const { return values.end(); }
  void append(const EnsembleSums& right) {
    values.append(right.values);
    if (series.width() > 0) series.append(right.series);  // nothing recorded otherwise
    flagged += right.flagged;
  }

  PartialSum values;
  PartialSeries series;
  std::uint64_t flagged = 0;
};

// Computes replicas first .. first+count-1 on the pool in pieces of `grain`
// replicas and adds them into `sums` (which must end at `first`).  For a
// piece a .. b-1, kernel(a, b, values, flags, series) fills values[0 .. b-a),
// flags[0 .. b-a) (1 for a flagged replica) and, when series is not null,
// the b-a rows of `n_times` recorded values.  Results go to `out` as well.
// Must run inside run_on_pool's body.
template <class Kernel>
void run_replicas(Job& job, std::uint64_t first, std::uint64_t count, std::uint64_t grain,
                  std::size_t n_times, const ReplicaOutputs& out, EnsembleSums& sums,
                  Kernel&& kernel) {
  sum_pieces(
      job, first, first + count, grain, sums,
      [&](std::uint64_t a) { return EnsembleSums(n_times, a); },
      [&](std::uint64_t a, std::uint64_t b, EnsembleSums& piece) {
        const std::size_t n = static_cast<std::size_t>(b - a);
        const std::size_t at = static_cast<std::size_t>(a - out.origin);
        std::vector<double> own_values, own_series;
        std::vector<std::uint8_t> own_flags;
        double* values = out.values != nullptr ? out.values + at : (own_values.resize(n), own_values.data());
        std::uint8_t* flags = out.flags != nullptr ? out.flags + at : (own_flags.resize(n), own_flags.data());
        double* series = nullptr;
        if (n_times > 0)
          series = out.series != nullptr ? out.series + at * n_times
                                         : (own_series.resize(n * n_times), own_series.data());
        kernel(a, b, values, flags, series);
        std::vector<double> row(2 * n_times);
        for (std::size_t i = 0; i < n; ++i) {
          piece.values.push(values[i]);
          piece.flagged += flags[i] != 0;
          if (n_times == 0) continue;
          const double* s = series + i * n_times;
          for (std::size_t k = 0; k < n_times; ++k) {
            row[k] = s[k];
            row[n_times + k] = s[k] * s[k];
          }
          piece.series.push(row.data());
        }
      });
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
