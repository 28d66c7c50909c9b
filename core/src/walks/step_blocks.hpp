// The driver of every walk that records its squared displacement at given
// steps: the steps in blocks whose variates are drawn together, each block
// cut where a recorded time falls, and the stop check between blocks.  The
// walks (one walker or lanes of them, free or among crowders) say only how
// to draw a block, take steps and record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrik/pool.hpp"

namespace tovrik::detail {

// Takes the steps after `done` up to step `to`, `done` counting them, in
// blocks of at most `block` steps:
//
//   draw(n)        draws the variates of the block's n steps, before them;
//   steps(k0, k1)  takes steps k0 .. k1-1 of the block (0 its first);
//   record(t)      records recorded time t, when `done` plus the steps taken
//                  in the block equal times[t];
//
// and, with `job`, checks it after every block.  Recorded times from `next`
// on that are at most `done` are recorded first.  `times` ascend; returns
// the first recorded time after `to`.  Drawing a block at once gives the
// same variates as drawing them step by step, so neither the blocks nor the
// recorded times change a value.
template <class Draw, class Steps, class Record>
std::size_t step_blocks(std::size_t block, std::uint64_t& done, std::uint64_t to,
                        std::span<const std::uint64_t> times, std::size_t next, const Job* job,
                        Draw&& draw, Steps&& steps, Record&& record) {
  for (; next < times.size() && times[next] <= done; ++next) record(next);
  while (done < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, to - done));
    draw(n);
    // A block whose every step is recorded, each once, needs no cuts.
    bool every = next + n <= times.size() && times[next + n - 1] == done + n;
    for (std::size_t j = 0; every && j < n; ++j) every = times[next + j] == done + 1 + j;
    if (every) {
      for (std::size_t k = 0; k < n; ++k) {
        steps(k, k + 1);
        record(next++);
      }
    }
    for (std::size_t k = every ? n : 0; k < n;) {
      const std::size_t stop =
          next < times.size() && times[next] - done < n ? static_cast<std::size_t>(times[next] - done) : n;
      steps(k, stop);
      k = stop;
      for (; next < times.size() && times[next] == done + k; ++next) record(next);
    }
    // A time repeated at the block's end.
    for (; next < times.size() && times[next] == done + n; ++next) record(next);
    done += n;
    if (job != nullptr) job->check();
  }
  return next;
}

}  // namespace tovrik::detail
