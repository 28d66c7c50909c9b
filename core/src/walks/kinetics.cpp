#include "tovrik/kinetics.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "physics/escape_direction.hpp"
#include "tovrik/ensemble.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/error.hpp"
#include "tovrik/observables.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {
namespace {

// A walk looks at its job's stop flag once every 4096 steps (about a tenth
// of a millisecond); looking changes no value.
constexpr std::size_t STOP_CHECK_MASK = 0xFFF;

// The walk does not record anything.  Every call inlines to nothing.
struct NoRecording {
  void moved(std::size_t, const double*) {}
  void escaped(const double*) {}
};

// Keeps the path of a walk in one growing list.
class PathRecording {
 public:
  PathRecording(std::size_t stride, std::size_t max_entries)
      : stride_(stride), max_entries_(max_entries) {
    append(0.0, 0.0, 0.0);
  }

  // After move number `i` (0 for the first move).
  void moved(std::size_t i, const double* p) {
    if (stride_ != 0 && i % stride_ == 0) append(p[0], p[1], p[2]);
  }
  void escaped(const double* p) { append(p[0], p[1], p[2]); }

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

// The escape walk.  `rec` sees the position after every move and the escaping
// position; with NoRecording the loop is the bare walk.
template <class Recording>
EscapeOutcome walk_from_centre(const WalkParams& w, RandomStream& stream, Recording& rec,
                               const Job* job) {
  const bool pushed = w.accel > 0.0;  // false for NaN
  double u[3] = {0.0, 0.0, 0.0};
  // Drawn even when step 0 redraws it.
  if (pushed) detail::draw_direction([&] { return stream.standard_normal(); }, u);

  double p[3] = {0.0, 0.0, 0.0};
  std::size_t i = 0;
  const double r_b2 = w.r_b * w.r_b;
  const double c6 = w.barrier * 6.0;
  const double sigma = std::sqrt((w.d0 + w.d0) * w.dt);
  const double d_dt = w.d0 * w.dt;
  const bool reorient = w.reorient_steps != 0 && pushed;
  const std::size_t max_steps = w.max_steps;

  if (i == max_steps) return {static_cast<double>(max_steps) * w.dt, false};
  // Every step builds the same step sampler; its check of sigma therefore
  // fails at the first step or never, and it is made once, where the first
  // step makes it.
  const Gaussian step = gaussian(sigma);

  for (;;) {
    if (reorient && i % w.reorient_steps == 0)
      detail::draw_direction([&] { return stream.standard_normal(); }, u);

    double f[3] = {0.0, 0.0, 0.0};
    const double r2 = (p[0] * p[0] + p[1] * p[1]) + p[2] * p[2];
    if (!(r2 == 0.0)) {  // r2 > 0, or NaN
      const double r = std::sqrt(r2);
      const double s = r / w.r_b;
      const double k = ((-(1.0 - s)) * (c6 * s)) / w.r_b / r;
      f[0] = k * p[0];
      f[1] = k * p[1];
      f[2] = k * p[2];
    }
    if (pushed) {
      f[0] = f[0] + w.accel * u[0];
      f[1] = f[1] + w.accel * u[1];
      f[2] = f[2] + w.accel * u[2];
    }

    const double xi0 = sample(step, stream);
    const double xi1 = sample(step, stream);
    const double xi2 = sample(step, stream);
    p[0] = (p[0] + f[0] * d_dt) + xi0;
    p[1] = (p[1] + f[1] * d_dt) + xi1;
    p[2] = (p[2] + f[2] * d_dt) + xi2;
    rec.moved(i, p);
    i = i + 1;

    if ((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2] >= r_b2) {
      rec.escaped(p);
      return {static_cast<double>(i) * w.dt, true};
    }
    if (i == max_steps) return {static_cast<double>(max_steps) * w.dt, false};
    if ((i & STOP_CHECK_MASK) == 0 && job != nullptr) job->check();
  }
}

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

EscapeOutcome escape_walk(const WalkParams& walk, RandomStream& stream, const Job* job) {
  NoRecording none;
  return walk_from_centre(walk, stream, none, job);
}

double escape_time_one(const WalkParams& walk, RandomStream& stream) {
  return escape_walk(walk, stream).time;
}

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
    const EscapeOutcome out = walk_from_centre(walk, stream, rec, &j);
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
