// Sums over ensembles of replicas, computed on the pool in pieces.
//
// An ensemble's replicas are cut into pieces of contiguous replicas; the
// pieces run on the pool's threads in any order, each into a partial sum of
// its own (tovrik/sum.hpp), and the partial sums are merged in replica order
// as they finish.  The pieces decide only when a replica is computed: the
// total is the fixed tree's whatever the piece size, the thread count or the
// timing.  At most a few pieces per thread are in flight, and no more than a
// call's budget allows while it records series, so the memory of a call does
// not grow with its replica count.
#pragma once

#include <oneapi/tbb/parallel_pipeline.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "tovrik/ensemble.hpp"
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
// replicas, ending at multiples of `grain` (or at end), covering
// begin .. end-1, on the pool, and appends each `partial`
// (made by make(a)) to `into` in replica order.  At most `in_flight` pieces
// (at least one; 0: four per thread) are started and not yet appended.  Must
// run inside run_on_pool's body.  A failing piece stops the job; on a stop
// the remaining pieces are not started.
template <class Partial, class Make, class Piece>
void sum_pieces(Job& job, std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                Partial& into, Make&& make, Piece&& piece, std::size_t in_flight = 0) {
  if (begin >= end) return;
  grain = std::max<std::uint64_t>(grain, 1);
  struct Range {
    std::uint64_t a = 0, b = 0;
  };
  using Owned = std::unique_ptr<Partial>;
  std::uint64_t next = begin;
  const std::size_t tokens = in_flight > 0 ? in_flight : 4 * pool_threads();
  namespace tbb = oneapi::tbb;
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, Range>(tbb::filter_mode::serial_in_order,
                                    [&](tbb::flow_control& fc) -> Range {
                                      if (next >= end || job.stopping()) {
                                        fc.stop();
                                        return {};
                                      }
                                      // Pieces end at multiples of the grain.
                                      const Range r{next, next + std::min(grain - next % grain, end - next)};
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

// Where the series that a piece of replicas records go, as its kernel
// produces them: the caller's rows when it keeps them, and the sums of the
// values and of their squares over each maximal aligned block of the piece
// into `series` (made by PartialSeries::of_range for the piece).
class PieceRecorder {
 public:
  PieceRecorder(PartialSeries& series, double* kept)
      : series_(series), n_times_(series.width() / 2), kept_(kept) {}

  // The values at the recorded times t .. t+m-1 of every replica of the
  // piece, the i-th replica's at rows[i * stride + k].  Each time is
  // recorded once, in stretches taken in any order.
  void record(std::size_t t, std::size_t m, const double* rows, std::size_t stride) {
    const std::uint64_t a = series_.begin();
    if (kept_ != nullptr && rows != kept_ + t)
      for (std::uint64_t i = 0; i < series_.end() - a; ++i)
        std::memcpy(kept_ + i * n_times_ + t, rows + i * stride, m * sizeof(double));
    for (unsigned b = 0; b < series_.size(); ++b) {
      const SumBlock& block = series_.block(b);
      double* row = series_.block_row(b);
      block_sums_with_squares(rows + ((block.index << block.level) - a) * stride, stride,
                              std::uint64_t{1} << block.level, m, row + t, row + n_times_ + t);
    }
  }

 private:
  PartialSeries& series_;
  std::size_t n_times_;
  double* kept_;
};

// The bytes a piece of n replicas holds while it records n_times values per
// replica: the sums of its blocks and, for a kernel that writes the whole
// series of its replicas when they are not kept, the series themselves.
inline std::size_t recording_bytes(std::uint64_t n, std::size_t n_times, bool own_series) {
  const std::size_t row = n_times * sizeof(double);
  return (2 * row) * PartialSeries::rows_for(n) + (own_series ? static_cast<std::size_t>(n) * row : 0);
}

// Computes replicas first .. first+count-1 on the pool in pieces of `grain`
// replicas and adds them into `sums` (which must end at `first`).  For a
// piece a .. b-1, kernel(a, b, values, flags, series) fills values[0 .. b-a),
// flags[0 .. b-a) (1 for a flagged replica) and, when series is not null,
// the b-a rows of `n_times` recorded values; a kernel that takes a
// PieceRecorder* instead of the series hands its recorder the values a
// stretch of times at a time (the recorder is null when nothing is
// recorded).  Results go to `out` as well.  While recording, the pieces in
// flight hold at most `budget_bytes` of series and sums (and one piece runs
// whatever the budget), besides `sums` itself and `out`.  Must run inside
// run_on_pool's body.
template <class Kernel>
void run_replicas(Job& job, std::uint64_t first, std::uint64_t count, std::uint64_t grain,
                  std::size_t n_times, std::size_t budget_bytes, const ReplicaOutputs& out,
                  EnsembleSums& sums, Kernel&& kernel) {
  constexpr bool records_itself = std::is_invocable_v<Kernel&, std::uint64_t, std::uint64_t, double*,
                                                      std::uint8_t*, PieceRecorder*>;
  grain = std::max<std::uint64_t>(grain, 1);
  const bool own_series = !records_itself && out.series == nullptr;
  std::size_t in_flight = 0;
  if (n_times > 0) {
    // Pieces of a power of two replicas are aligned blocks of the tree, each
    // adding one row to `sums`; pieces of 16, where there are replicas
    // enough for four per thread, spread the cost of that row further.
    const std::size_t most = 4 * pool_threads();
    const std::uint64_t least = std::bit_ceil(grain);
    const std::uint64_t spread = std::bit_floor(std::max<std::uint64_t>(count / most, 1));
    grain = std::max(least, std::min<std::uint64_t>(16, spread));
    // The rows that `sums` may take as the pieces arrive come out of the
    // budget first; smaller pieces keep more of them in flight.
    const std::size_t held = recording_bytes(sums.end() - sums.begin() + count, n_times, false);
    const std::size_t left = budget_bytes > held ? budget_bytes - held : 0;
    while (grain > least && left / recording_bytes(grain, n_times, own_series) < most) grain /= 2;
    in_flight = std::clamp<std::size_t>(left / recording_bytes(grain, n_times, own_series), 1, most);
  }
  sum_pieces(
      job, first, first + count, grain, sums,
      [&](std::uint64_t a) { return EnsembleSums(n_times, a); },
      [&](std::uint64_t a, std::uint64_t b, EnsembleSums& piece) {
        const std::size_t n = static_cast<std::size_t>(b - a);
        const std::size_t at = static_cast<std::size_t>(a - out.origin);
        std::vector<double> own_values;
        std::vector<std::uint8_t> own_flags;
        double* values = out.values != nullptr ? out.values + at : (own_values.resize(n), own_values.data());
        std::uint8_t* flags = out.flags != nullptr ? out.flags + at : (own_flags.resize(n), own_flags.data());
        double* kept = out.series != nullptr ? out.series + at * n_times : nullptr;
        std::optional<PieceRecorder> recorder;
        if (n_times > 0) {
          piece.series = PartialSeries::of_range(2 * n_times, a, b);
          recorder.emplace(piece.series, kept);
        }
        if constexpr (records_itself) {
          kernel(a, b, values, flags, recorder ? &*recorder : nullptr);
        } else {
          std::unique_ptr<double[]> own_rows;
          double* series = kept;
          if (n_times > 0 && series == nullptr)
            series = (own_rows = std::make_unique_for_overwrite<double[]>(n * n_times)).get();
          kernel(a, b, values, flags, series);
          if (recorder) recorder->record(0, n_times, series, n_times);
        }
        for (std::size_t i = 0; i < n; ++i) {
          piece.values.push(values[i]);
          piece.flagged += flags[i] != 0;
        }
      },
      in_flight);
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
