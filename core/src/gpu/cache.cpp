// The process-wide cell that holds the one GPU backend.
#include "tovrik/gpu.hpp"

namespace tovrik::gpu {

Result<GpuBackend*> BackendCache::get_or_create() {
  if (GpuBackend* b = ready_.load(std::memory_order_acquire)) return b;
  // Created outside any lock: a slow or failing creation holds up no one, and
  // a failure leaves the cell empty so that the next call tries again.
  auto created = factory_();
  if (!created.ok()) return created.error();
  std::lock_guard<std::mutex> fill(fill_mutex_);
  if (GpuBackend* b = ready_.load(std::memory_order_acquire)) {
    return b;  // filled meanwhile by another thread; ours is released unused
  }
  cell_ = std::make_unique<GpuBackend>(std::move(created.value()));
  ready_.store(cell_.get(), std::memory_order_release);
  return cell_.get();
}

std::unique_lock<std::mutex> BackendCache::lock_unpoisoned() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) {
    throw InternalFailure("gpu backend mutex poisoned: poisoned lock: another task failed inside");
  }
  return lock;
}

bool BackendCache::available() {
  if (!get_or_create().ok()) return false;
  lock_unpoisoned();
  return true;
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
