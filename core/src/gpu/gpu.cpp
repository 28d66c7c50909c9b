// GpuBackend: the ensemble of crowded walkers run on the device in batches
// that fit the budget, one thread per walker, summed on the host in double.
#include "tovrik/gpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/cuda.hpp"

namespace tovrik::gpu {

struct GpuBackend::Impl {
  cuda::Context ctx;
  cuda::CUstream stream;  // the context's null stream
  cuda::Function bd_walk;
  cuda::Function bd_walk_f32;
  std::size_t launch_limit = MAX_LAUNCH_WALKERS;
};

namespace {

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

template <class Real>
Result<EnsembleTally> run_walkers(const GpuBackend::Impl& b, const cuda::Function& kernel,
                                  const Scenario& sc, std::size_t replicas, std::uint64_t seed,
                                  const MemoryBudget& budget) {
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

  double total = 0.0;
  std::size_t unstable = 0;
  std::vector<Real> host;
  for (const BatchSpan& span : batch_spans(replicas, budget.cap_bytes / WALKER_BYTES)) {
    auto out = cuda::DeviceBuffer::zeroed(b.ctx, b.stream, span.len * sizeof(Real));
    if (!out.ok()) return out.error();

    // A batch beyond what one launch carries goes out in several launches
    // into the same buffer; each walker keeps its global number.
    for (std::size_t done = 0; done < span.len;) {
      const std::size_t count = std::min(span.len - done, b.launch_limit);
      cuda::CUdeviceptr out_ptr = out.value().ptr() + done * sizeof(Real);
      std::int32_t n_walkers = static_cast<std::int32_t>(count);
      std::uint32_t walker_offset = static_cast<std::uint32_t>(span.start + done);
      void* params[12] = {&out_ptr, &crowders_ptr, &n_crowders, &n_walkers, &steps, &d0,
                          &dt,      &box_l,        &sigma,      &eps,       &run_seed,
                          &walker_offset};
      const auto c = static_cast<std::uint32_t>(count);
      const unsigned grid = c / BLOCK_THREADS + (c % BLOCK_THREADS != 0 ? 1 : 0);
      if (auto e = cuda::launch(kernel, b.stream, grid, BLOCK_THREADS, params)) return std::move(*e);
      done += count;
    }

    host.resize(span.len);
    if (auto e = out.value().download(host.data())) return std::move(*e);
    double batch = -0.0;
    for (const Real v : host) {
      batch = batch + static_cast<double>(v);
      if (!std::isfinite(v)) ++unstable;
    }
    total = total + batch;
    // The batch's buffer is released here, before the next batch.

    if (StopHook::poll()) throw Interrupted();
  }
  return EnsembleTally{total, unstable};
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
  auto nvrtc = cuda::nvrtc();
  if (!nvrtc.ok()) return nvrtc.error();
  auto ptx = cuda::compile_ptx(*nvrtc.value(), std::string_view(KERNEL_SOURCE, KERNEL_SOURCE_LEN), {});
  if (!ptx.ok()) return ptx.error();
  auto module = cuda::load_module(ctx.value(), ptx.value());
  if (!module.ok()) return module.error();
  auto f64 = cuda::get_function(module.value(), "bd_walk");
  if (!f64.ok()) return f64.error();
  auto f32 = cuda::get_function(module.value(), "bd_walk_f32");
  if (!f32.ok()) return f32.error();

  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx.value());
  impl->stream = nullptr;
  impl->bd_walk = std::move(f64.value());
  impl->bd_walk_f32 = std::move(f32.value());
  return GpuBackend(std::move(impl));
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
  if (precision == Precision::F64) {
    return run_walkers<double>(*impl_, impl_->bd_walk, scenario, replicas, seed, budget);
  }
  return run_walkers<float>(*impl_, impl_->bd_walk_f32, scenario, replicas, seed, budget);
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
