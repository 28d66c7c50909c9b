#include "tovrik/kinetics.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "ensemble/pieces.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/error.hpp"
#include "tovrik/observables.hpp"
#include "tovrik/stop.hpp"
#include "walks/escape_walk.hpp"

namespace tovrik {
namespace {

// Keeps the path of a walk in one growing list.
class PathRecording {
 public:
  PathRecording(std::size_t stride, std::size_t max_entries)
      : stride_(stride), max_entries_(max_entries) {
    append(0.0, 0.0, 0.0);
  }

  // After move number `i` (0 for the first move).
  void moved(std::size_t i, const physics::Vec3<double>& p) {
    if (stride_ != 0 && i % stride_ == 0) append(p.x, p.y, p.z);
  }
  void escaped(const physics::Vec3<double>& p) { append(p.x, p.y, p.z); }

  std::vector<Position> take() { return std::move(path_); }

 private:
  void append(double x, double y, double z) {
    const std::size_t n = path_.size();
    if (n >= max_entries_) too_large();
    try {
      if (n == path_.capacity()) {  // doubling, but never past the limit
        std::size_t cap = n == 0 ? 64 : 2 * n;
        if (n > max_entries_ / 2 || cap > max_entries_) cap = max_entries_;
        path_.reserve(cap);
      }
      path_.push_back(Position{x, y, z});
    } catch (const std::bad_alloc&) {
      too_large();
    } catch (const std::length_error&) {
      too_large();
    }
  }

  [[noreturn]] void too_large() const {
    throw InternalFailure("escape path too large to store: " + std::to_string(path_.size()) +
                          " positions recorded and the walk goes on; lower max_steps or "
                          "raise stride");
  }

  std::size_t stride_;
  std::size_t max_entries_;
  std::vector<Position> path_;
};

// Physical memory of the machine, in bytes (0 when unknown).
std::size_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  const auto p = static_cast<unsigned long long>(pages);
  const auto s = static_cast<unsigned long long>(page);
  if (p > std::numeric_limits<std::size_t>::max() / s) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(p * s);
}

}  // namespace

std::size_t path_entry_limit() {
  // One entry costs 24 bytes here, and in the host list a slot (8), a tuple of
  // three (64) and three floats (72).  A path may take half of the machine's
  // memory: beyond that, storing it would be likely to end the process rather
  // than fail an allocation.
  constexpr std::size_t ENTRY_BYTES = 24 + 8 + 64 + 72;
  const std::size_t mem = physical_memory_bytes();
  if (mem == 0) return std::numeric_limits<std::size_t>::max();
  return mem / 2 / ENTRY_BYTES;
}

EscapeRecord record_escape_path(const WalkParams& walk, std::size_t stride, std::uint64_t seed,
                                std::size_t max_entries) {
  EscapeRecord record;
  Job job;
  // On the pool, so that the calling thread is free to watch for a stop
  // request however long the walk.
  run_on_pool(job, [&](Job& j) {
    RandomStream stream = RandomStream::from_seed(seed);
    PathRecording rec(stride, max_entries);
    const EscapeOutcome out = detail::escape_walk(walk, stream, rec, &j);
    record = {rec.take(), out.escaped};
  });
  return record;
}

std::vector<Position> escape_path(const WalkParams& walk, std::size_t stride, std::uint64_t seed) {
  return record_escape_path(walk, stride, seed, path_entry_limit()).path;
}

void escape_ensemble(const WalkParams& walk, std::uint64_t seed, std::uint64_t first,
                     std::uint64_t count, const ReplicaOutputs& out, EnsembleSums& sums) {
  Job job(count);
  // Escape times are heavy-tailed.  Pieces of up to 64 replicas keep a
  // piece's eight lanes busy (a lane idles once its piece has no replica
  // left), and at least eight pieces per thread let work stealing balance the
  // threads; the sum's grouping is the fixed tree's whatever the pieces.
  const std::uint64_t per_thread = count / (8 * pool_threads());
  const std::uint64_t grain = std::clamp<std::uint64_t>(per_thread, 8, 64);
  run_on_pool(job, [&](Job& j) {
    run_replicas(j, first, count, grain, 0, 0, out, sums,
                 [&](std::uint64_t a, std::uint64_t b, double* values, std::uint8_t* flags, double*) {
                   escape_walks(walk, seed, a, b - a, values, flags, &j);
                 });
  });
}

EscapeEstimate estimate_escape_time(const WalkParams& walk, std::size_t replicas,
                                    std::uint64_t seed) {
  EnsembleSums sums(0, 0);
  escape_ensemble(walk, seed, 0, replicas, {}, sums);
  return {ensemble_mean(sums.values.total(), static_cast<double>(replicas)),
          static_cast<std::size_t>(sums.flagged)};
}

EscapeEstimate residence_time_estimate(double barrier, double r_b, double d0, double dt,
                                       std::size_t max_steps, std::size_t replicas,
                                       std::uint64_t seed) {
  return estimate_escape_time(WalkParams{barrier, r_b, d0, dt, 0.0, 0, max_steps}, replicas, seed);
}

double mean_residence_time(double barrier, double r_b, double d0, double dt,
                           std::size_t max_steps, std::size_t replicas, std::uint64_t seed) {
  return residence_time_estimate(barrier, r_b, d0, dt, max_steps, replicas, seed).mean;
}

EscapeEstimate egress_time_estimate(double barrier, double r_b, double d0, double dt,
                                    double accel, std::size_t reorient_steps,
                                    std::size_t max_steps, std::size_t replicas,
                                    std::uint64_t seed) {
  return estimate_escape_time(
      WalkParams{barrier, r_b, d0, dt, accel, reorient_steps, max_steps}, replicas, seed);
}

double tauramd_egress_time(double barrier, double r_b, double d0, double dt, double accel,
                           std::size_t reorient_steps, std::size_t max_steps,
                           std::size_t replicas, std::uint64_t seed) {
  return egress_time_estimate(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas,
                              seed)
      .mean;
}

}  // namespace tovrik
