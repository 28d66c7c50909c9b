// Work of the forest spread over the pool in numbered pieces (trees, blocks of
// rows), whose failure is that of the lowest-numbered failing piece, so that a
// failing call reports the same failure on any number of threads; and the
// features of one large node spread over the pool.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>

#include "tovrik/error.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::ml {

// The failure of the lowest-numbered piece: work past a failed piece is
// skipped, work before it goes on.
class FirstFailure {
 public:
  bool skip(std::size_t index) const { return index > index_.load(std::memory_order_relaxed); }
  void record(std::size_t index, const Failure& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < index_.load(std::memory_order_relaxed)) {
      index_.store(index, std::memory_order_relaxed);
      failure_ = e;
    }
  }
  void rethrow() const {
    if (failure_) failure_.raise();
  }

 private:
  std::atomic<std::size_t> index_{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex_;
  Failure failure_;
};

// Runs piece(index) for index in [0, count) on the pool, in parallel, keeping
// the failure of the lowest index; interruptions pass through.
template <class Piece>
void for_each_piece(Job& job, std::size_t count, std::size_t grain, FirstFailure& failed, Piece&& piece) {
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, count, grain),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                if (failed.skip(i)) return;
                                try {
                                  job.check();
                                  piece(i);
                                } catch (const Interrupted&) {
                                  throw;
                                } TOVRIK_CATCH_ALL {
                                  failed.record(i, Failure::current());
                                }
                              }
                            });
}

// Below this many entries of sorted lists a node's features are handled on
// the calling thread: spreading them would cost more than it saves.
inline constexpr std::size_t PARALLEL_WORK = 8192;

// fn(i) for i in [0, count), spread over the pool when `spread` and the `work`
// (entries of sorted lists) is large enough.  fn(i) must touch only what item
// i owns and the calling thread's scratch.
template <class Fn>
void for_features(std::size_t count, std::size_t work, bool spread, Fn&& fn) {
  if (spread && count > 1 && work >= PARALLEL_WORK) {
    oneapi::tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { fn(i); });
  } else {
    for (std::size_t i = 0; i < count; ++i) fn(i);
  }
}

}  // namespace tovrik::ml
