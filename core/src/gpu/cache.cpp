// The process-wide cell that holds the one GPU backend.
#include "tovrik/gpu.hpp"

namespace tovrik::gpu {

std::optional<TovrikError> BackendCache::fill() {
  if (filled_.load(std::memory_order_acquire)) return std::nullopt;
  // Created outside any lock: a slow or failing creation holds up no one, and
  // a failure leaves the cell empty so that the next call tries again.
  auto created = factory_();
  if (!created.ok()) return created.error();
  std::lock_guard<std::mutex> fill(fill_mutex_);
  if (cell_) return std::nullopt;  // filled meanwhile by another thread; ours is released unused
  cell_ = std::make_unique<GpuBackend>(std::move(created.value()));
  filled_.store(true, std::memory_order_release);
  return std::nullopt;
}

Result<GpuBackend*> BackendCache::acquire(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (auto e = fill()) return std::move(*e);
    lock = std::unique_lock<std::mutex>(mutex_);
    if (poisoned_) {
      throw InternalFailure(
          "gpu backend mutex poisoned: poisoned lock: another task failed inside");
    }
    {
      std::lock_guard<std::mutex> fill(fill_mutex_);
      if (cell_) return cell_.get();
    }
    // Emptied by a lost context since it was filled: make a new one.
    lock.unlock();
  }
}

void BackendCache::drop_if_lost(GpuBackend& backend) {
  if (!backend.context_lost()) return;
  std::lock_guard<std::mutex> fill(fill_mutex_);
  if (cell_.get() != &backend) return;
  // Destroyed before the cell is seen empty, so that a new backend retains a
  // new primary context rather than this one.
  cell_.reset();
  filled_.store(false, std::memory_order_release);
}

TovrikError BackendCache::busy_error() {
  return TovrikError::gpu(
      "the GPU backend is running a call on this thread already (code run while it waits, "
      "such as a signal handler, cannot start another)");
}

bool BackendCache::available() {
  if (held_here()) return true;  // the backend exists: this thread is running it
  std::unique_lock<std::mutex> lock;
  return acquire(lock).ok();
}

namespace gpu_cache {
BackendCache& process() {
  // Never destroyed: the backend's context lives until the process ends, and
  // no driver call runs during exit.
  static BackendCache* cache = new BackendCache();
  return *cache;
}
}  // namespace gpu_cache

}  // namespace tovrik::gpu
