// GpuBackend: the ensemble of crowded walkers run on the device in batches
// that fit the budget and launches of whole device waves, one thread per
// walker; the per-walker results are added on the host in walker order along
// the fixed tree of the ensemble sum.
#include "tovrik/gpu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/cuda.hpp"
#include "tovrik/sum.hpp"

namespace tovrik::gpu {

struct GpuBackend::Impl {
  cuda::Context ctx;
  cuda::CUstream stream;  // the context's null stream
  cuda::Function bd_walk;
  cuda::Function bd_walk_f32;
  // Walkers of one wave of each kernel: the blocks all multiprocessors hold
  // at once, times the block size.
  std::size_t wave_f64 = BLOCK_THREADS;
  std::size_t wave_f32 = BLOCK_THREADS;
  std::size_t launch_limit = MAX_LAUNCH_WALKERS;
  // The buffers of a run stopped while its launch still used them, on a
  // device whose releases are not stream-ordered: freeing them then would pull
  // the memory from under the kernel, so they are kept until the stream is
  // seen idle.
  std::vector<cuda::DeviceBuffer> parked;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (!parked.empty()) cuda::synchronize(*ctx, stream);  // then freed, whatever it says
  }

  // Frees the parked buffers when nothing runs on the stream any more (or the
  // stream is broken, which ends every launch).
  void release_parked() {
    if (parked.empty()) return;
    auto done = cuda::stream_done(*ctx, stream);
    if (!done.ok() || done.value()) parked.clear();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The crowder centres as x0, y0, z0, x1, ... in the kernel's precision; one
// placeholder element when there are none, so the device buffer is never
// empty (the kernel then never reads it).
template <class Real>
std::vector<Real> flatten(const std::vector<Crowder>& crowders) {
  if (crowders.empty()) return {Real(0)};
  std::vector<Real> out;
  out.reserve(crowders.size() * 3);
  for (const auto& c : crowders) {
    out.push_back(static_cast<Real>(c[0]));
    out.push_back(static_cast<Real>(c[1]));
    out.push_back(static_cast<Real>(c[2]));
  }
  return out;
}

// The walkers of each launch of a run.  A launch narrower than the device
// takes as long as a full wave, so every launch is a whole number of waves
// (the device's multiprocessors times the blocks each holds at once): one at
// first, then as many as fit in about LAUNCH_TARGET by the time the last full
// launch took, and never fewer than one.  Whole blocks only, except where the
// launch limit or the end of a batch is smaller.
class LaunchSizer {
 public:
  // At most this many times the waves of the launch measured last.
  static constexpr std::size_t GROWTH = 4;

  LaunchSizer(std::size_t wave, std::size_t limit)
      : wave_(std::max<std::size_t>(wave, 1)), limit_(limit) {}

  // The walkers of the next launch, of `left` still to run in the batch.
  std::size_t next(std::size_t left) const { return std::min(left, size()); }

  // How long a launch of `walkers` should take, in seconds; 0 before the
  // first has been timed.
  double expected(std::size_t walkers) const {
    return wave_seconds_ * static_cast<double>(waves_of(walkers));
  }

  // A launch of `walkers` took `seconds`.
  void record(std::size_t walkers, double seconds) {
    wave_seconds_ = seconds / static_cast<double>(waves_of(walkers));
    if (walkers < size()) return;  // the end of a batch says little about the rate
    const double target = std::chrono::duration<double>(LAUNCH_TARGET).count();
    // No more waves than the launch limit holds.
    const double most = std::min(static_cast<double>(GROWTH) * static_cast<double>(waves_),
                                 static_cast<double>(limit_ / wave_ + 1));
    const double fit = wave_seconds_ > 0.0 ? target / wave_seconds_ : most;
    waves_ = static_cast<std::size_t>(std::clamp(fit, 1.0, most));
  }

 private:
  std::size_t waves_of(std::size_t walkers) const {
    return std::max<std::size_t>((walkers + wave_ - 1) / wave_, 1);
  }
  std::size_t size() const {
    const std::size_t wanted = waves_ <= limit_ / wave_ ? waves_ * wave_ : limit_;
    if (wanted >= limit_) {
      return limit_ < BLOCK_THREADS ? limit_ : limit_ / BLOCK_THREADS * BLOCK_THREADS;
    }
    return wanted;
  }

  std::size_t wave_;
  std::size_t limit_;
  std::size_t waves_ = 1;
  double wave_seconds_ = 0.0;
};

// Waits for the work queued on the backend's stream, started at `start` and
// expected to take `expected` seconds (0: not known); false when a stop
// request came first.  The stop hook is asked every few tens of
// milliseconds; the sleeps between queries are short near the expected end,
// so that the end is seen within about 50 microseconds of it and the device
// idles no longer.
Result<bool> wait_for_stream(const GpuBackend::Impl& b, Clock::time_point start, double expected) {
  for (;;) {
    auto done = cuda::stream_done(*b.ctx, b.stream);
    if (!done.ok()) return done.error();
    if (done.value()) return true;
    if (StopHook::poll()) return false;
    const double elapsed = seconds_since(start);
    const double slice = elapsed < expected ? std::clamp((expected - elapsed) / 2, 50e-6, 10e-3)
                                            : std::clamp((elapsed - expected) / 64, 50e-6, 1e-3);
    std::this_thread::sleep_for(std::chrono::duration<double>(slice));
  }
}

template <class Real>
Result<EnsembleTally> run_walkers(GpuBackend::Impl& b, const cuda::Function& kernel,
                                  std::size_t wave, const Scenario& sc, std::size_t replicas,
                                  std::uint64_t seed, const MemoryBudget& budget) {
  b.release_parked();
  const std::vector<Real> flat = flatten<Real>(sc.crowders);
  auto crowders = cuda::DeviceBuffer::upload(b.ctx, b.stream, flat.data(), flat.size() * sizeof(Real));
  if (!crowders.ok()) return crowders.error();

  // Kernel arguments that are the same for every launch, in the kernels'
  // widths; the counts are below 2^31 (checked before).
  cuda::CUdeviceptr crowders_ptr = crowders.value().ptr();
  std::int32_t n_crowders = static_cast<std::int32_t>(sc.crowders.size());
  std::int32_t steps = static_cast<std::int32_t>(sc.steps);
  Real d0 = static_cast<Real>(sc.d0);
  Real dt = static_cast<Real>(sc.dt);
  Real box_l = static_cast<Real>(sc.box_l);
  Real sigma = static_cast<Real>(sc.sigma);
  Real eps = static_cast<Real>(sc.eps);
  std::uint64_t run_seed = seed;

  LaunchSizer sizer(wave, b.launch_limit);
  // The total over all walkers in walker order, whatever the batches and
  // launches: a function of the per-walker values alone.
  PartialSum sum;
  std::size_t unstable = 0;
  constexpr std::size_t PIECE = DOWNLOAD_CHUNK_BYTES / sizeof(Real);
  std::vector<Real> host;

  for (BatchCursor batches(replicas, budget.cap_bytes / WALKER_BYTES); !batches.done();
       batches.next()) {
    const BatchSpan span = batches.span();
    auto out = cuda::DeviceBuffer::zeroed(b.ctx, b.stream, span.len * sizeof(Real));
    if (!out.ok()) return out.error();

    // The batch goes out in launches into the same buffer, each waited for
    // before the next; every walker keeps its global number, and the batch is
    // added up only once all its launches are done, so the launches change no
    // value and no sum.
    for (std::size_t done = 0; done < span.len;) {
      const std::size_t count = sizer.next(span.len - done);
      cuda::CUdeviceptr out_ptr = out.value().ptr() + done * sizeof(Real);
      std::int32_t n_walkers = static_cast<std::int32_t>(count);
      std::uint32_t walker_offset = static_cast<std::uint32_t>(span.start + done);
      void* params[12] = {&out_ptr, &crowders_ptr, &n_crowders, &n_walkers, &steps, &d0,
                          &dt,      &box_l,        &sigma,      &eps,       &run_seed,
                          &walker_offset};
      const auto c = static_cast<std::uint32_t>(count);
      const unsigned grid = c / BLOCK_THREADS + (c % BLOCK_THREADS != 0 ? 1 : 0);
      const Clock::time_point start = Clock::now();
      if (auto e = cuda::launch(kernel, b.stream, grid, BLOCK_THREADS, params)) return std::move(*e);

      auto finished = wait_for_stream(b, start, sizer.expected(count));
      if (!finished.ok()) return finished.error();
      if (!finished.value()) {
        // Stopped while the launch runs on both buffers.  A stream-ordered
        // release takes effect after it; a plain one must wait for the stream.
        if (!b.ctx->stream_ordered) {
          b.parked.push_back(std::move(out.value()));
          b.parked.push_back(std::move(crowders.value()));
        }
        throw Interrupted();
      }
      sizer.record(count, seconds_since(start));
      b.parked.clear();  // the stream is idle
      done += count;
      if (StopHook::poll()) throw Interrupted();  // nothing runs now
    }

    // The results come back in pieces, so the host never holds a whole batch.
    for (std::size_t at = 0; at < span.len; at += PIECE) {
      const std::size_t m = std::min(PIECE, span.len - at);
      host.resize(m);
      if (auto e = out.value().download(host.data(), at * sizeof(Real), m * sizeof(Real))) {
        return std::move(*e);
      }
      for (const Real v : host) {
        sum.push(static_cast<double>(v));  // f32 values widen exactly
        if (!std::isfinite(v)) ++unstable;
      }
    }
    // The batch's buffer is released here, before the next batch.
  }
  // No walkers: nothing was added, and the sum is a plain zero.
  return EnsembleTally{replicas == 0 ? 0.0 : sum.total(), unstable};
}

}  // namespace

std::optional<TovrikError> check_kernel_limits(std::size_t steps, std::size_t n_crowders,
                                               std::size_t replicas) {
  if (steps > MAX_KERNEL_COUNT) {
    return TovrikError::gpu("steps = " + std::to_string(steps) +
                            " is more than the kernels' 32-bit step count carries (at most " +
                            std::to_string(MAX_KERNEL_COUNT) + ")");
  }
  if (n_crowders > MAX_KERNEL_COUNT) {
    return TovrikError::gpu(std::to_string(n_crowders) +
                            " crowders are more than the kernels' 32-bit crowder count carries "
                            "(at most " +
                            std::to_string(MAX_KERNEL_COUNT) + ")");
  }
  if (replicas > MAX_WALKERS) {
    return TovrikError::gpu(std::to_string(replicas) + " walkers are more than the " +
                            std::to_string(MAX_WALKERS) +
                            " distinct random streams of the kernels (walker indices are 32 "
                            "bits wide)");
  }
  return std::nullopt;
}

GpuBackend::GpuBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GpuBackend::GpuBackend(GpuBackend&&) noexcept = default;
GpuBackend& GpuBackend::operator=(GpuBackend&&) noexcept = default;
GpuBackend::~GpuBackend() = default;

Result<GpuBackend> GpuBackend::create() {
  // Each library is loaded where it is first needed, so the first failure in
  // the order of construction is the one reported: without a device the
  // answer is the driver's, whether or not NVRTC is installed.
  auto driver = cuda::driver();
  if (!driver.ok()) return driver.error();

  // Everything acquired below is owned by a local and released on return
  // unless the backend takes it.
  auto ctx = cuda::open_context(*driver.value(), 0);
  if (!ctx.ok()) return ctx.error();
  auto compilers = cuda::nvrtc_libraries();
  if (!compilers.ok()) return compilers.error();
  auto kernels = cuda::build_module(ctx.value(), std::string_view(KERNEL_SOURCE, KERNEL_SOURCE_LEN),
                                    compilers.value());
  if (!kernels.ok()) return kernels.error();
  const auto& module = kernels.value().module;
  auto f64 = cuda::get_function(module, "bd_walk");
  if (!f64.ok()) return f64.error();
  auto f32 = cuda::get_function(module, "bd_walk_f32");
  if (!f32.ok()) return f32.error();

  auto impl = std::make_unique<Impl>();
  const auto width = static_cast<std::size_t>(ctx.value()->multiprocessors);
  impl->wave_f64 = width * cuda::resident_blocks(f64.value(), BLOCK_THREADS) * BLOCK_THREADS;
  impl->wave_f32 = width * cuda::resident_blocks(f32.value(), BLOCK_THREADS) * BLOCK_THREADS;
  impl->ctx = std::move(ctx.value());
  impl->stream = nullptr;
  impl->bd_walk = std::move(f64.value());
  impl->bd_walk_f32 = std::move(f32.value());
  return GpuBackend(std::move(impl));
}

bool GpuBackend::context_lost() const {
  return impl_->ctx->lost.load(std::memory_order_relaxed);
}

void GpuBackend::set_launch_limit(std::size_t walkers) {
  impl_->launch_limit = std::clamp<std::size_t>(walkers, 1, MAX_LAUNCH_WALKERS);
}

Result<EnsembleTally> GpuBackend::msd_tally(const Scenario& scenario, std::size_t replicas,
                                      std::uint64_t seed, const MemoryBudget& budget,
                                      Precision precision) {
  if (budget.cap_bytes < WALKER_BYTES) {
    return MemoryBudgetExceeded{budget.what, WALKER_BYTES, budget.cap_bytes};
  }
  if (auto e = check_kernel_limits(scenario.steps, scenario.crowders.size(), replicas)) {
    return std::move(*e);
  }
  // The kernels walk crowders of one contact distance, from the origin.
  if (!scenario.contact.empty() || scenario.start != Start::Origin)
    throw InternalFailure("the device walks crowders of one contact distance from the origin only");
  if (precision == Precision::F64) {
    return run_walkers<double>(*impl_, impl_->bd_walk, impl_->wave_f64, scenario, replicas, seed,
                               budget);
  }
  return run_walkers<float>(*impl_, impl_->bd_walk_f32, impl_->wave_f32, scenario, replicas, seed,
                            budget);
}

Result<double> GpuBackend::msd_sum(const Scenario& scenario, std::size_t replicas,
                                   std::uint64_t seed, const MemoryBudget& budget) {
  auto r = msd_tally(scenario, replicas, seed, budget, Precision::F64);
  if (!r.ok()) return r.error();
  return r.value().sum;
}

Result<double> GpuBackend::msd_sum_f32(const Scenario& scenario, std::size_t replicas,
                                       std::uint64_t seed, const MemoryBudget& budget) {
  auto r = msd_tally(scenario, replicas, seed, budget, Precision::F32);
  if (!r.ok()) return r.error();
  return r.value().sum;
}

}  // namespace tovrik::gpu
