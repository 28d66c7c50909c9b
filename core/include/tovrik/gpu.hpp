// The GPU ensemble backend: the crowded walk of `Scenario` run on an NVIDIA
// device through the CUDA driver API, with kernels compiled at run time by
// NVRTC, batches sized from the free device memory that nvidia-smi reports,
// and the process-wide cache of the one backend.
//
// Neither the CUDA toolkit nor a device is needed to build this: the driver
// (libcuda.so.1) and NVRTC are loaded at run time, and a missing library is an
// ordinary `Gpu` error, like a missing device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "tovrik/backend.hpp"
#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::gpu {

// The CUDA C text of the kernels `bd_walk` and `bd_walk_f32` (NUL-terminated;
// KERNEL_SOURCE_LEN excludes the terminator).
extern const char KERNEL_SOURCE[];
extern const std::size_t KERNEL_SOURCE_LEN;

enum class Precision { F64, F32 };

// The kernels take the step count, the crowder count and the walkers of one
// launch as signed 32-bit integers, and a walker's stream is fixed by the low
// 32 bits of its index.
inline constexpr std::uint64_t MAX_KERNEL_COUNT = 2147483647;          // 2^31 - 1
inline constexpr std::uint64_t MAX_WALKERS = 4294967296;               // 2^32 streams
inline constexpr std::size_t MAX_LAUNCH_WALKERS = 2147483647 - 1023;  // whole blocks
inline constexpr unsigned BLOCK_THREADS = 1024;

// How long one launch should keep the device busy.  Launches are whole waves
// of the device (every multiprocessor holding as many blocks as it can at
// once), as many as fit in this time by the launches measured so far, so
// that the device is never held for long by one launch (display watchdogs)
// and a stop request leaves little work behind; a wave longer than this
// still takes one launch of one wave, never less.
inline constexpr std::chrono::milliseconds LAUNCH_TARGET{100};

// The largest piece in which results are copied back to the host, so that the
// host never holds a whole batch.
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = std::size_t(4) << 20;

// A Gpu error when a run of `replicas` walkers of `steps` steps among
// `n_crowders` crowders does not fit the 32-bit kernel interface.
std::optional<TovrikError> check_kernel_limits(std::size_t steps, std::size_t n_crowders,
                                               std::size_t replicas);

class GpuBackend final : public EnsembleBackend {
 public:
  // The primary context of device 0, its null stream and both kernels compiled
  // and loaded; everything acquired is released again on a failure.
  static Result<GpuBackend> create();

  GpuBackend(GpuBackend&&) noexcept;
  GpuBackend& operator=(GpuBackend&&) noexcept;
  ~GpuBackend() override;

  // Sum of the squared displacements of walkers 0 .. replicas-1, with bd_walk.
  //
  // The walkers run in batches of the budget's size (made one at a time), each
  // in launches of whole device waves of about LAUNCH_TARGET; the per-walker
  // values are
  // added in walker order into one ensemble sum (sum.hpp), so the total is the
  // same to the last bit for every budget and launch size.  While a launch
  // runs the stop hook is asked every few tens of milliseconds; a stop request
  // throws Interrupted at once, and memory the launch still uses is released
  // only in stream order or once the stream is idle.
  Result<double> msd_sum(const Scenario& scenario, std::size_t replicas, std::uint64_t seed,
                         const MemoryBudget& budget) override;
  // The same with bd_walk_f32.
  Result<double> msd_sum_f32(const Scenario& scenario, std::size_t replicas, std::uint64_t seed,
                             const MemoryBudget& budget);
  // Either of the two, with the count of unstable walkers: on the device,
  // those whose squared displacement is not finite (the kernels report
  // nothing else).
  Result<EnsembleTally> msd_tally(const Scenario& scenario, std::size_t replicas, std::uint64_t seed,
                            const MemoryBudget& budget, Precision precision);

  // The most walkers one launch carries (MAX_LAUNCH_WALKERS, or fewer as the
  // launch time requires).  Lowered only by tests.
  void set_launch_limit(std::size_t walkers);

  // Whether a driver call has failed in a way that leaves the backend's
  // context unusable (a fault in a kernel, a watchdog timeout): every later
  // call would fail the same way until the context is released.
  bool context_lost() const;

  struct Impl;  // the device objects, defined with the backend

 private:
  explicit GpuBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- free device memory ------------------------------------------------------

inline constexpr const char* DEVICE_BUDGET_LABEL = "device VRAM";

// The first run of ASCII digits of `text` as an unsigned 64-bit number; nothing
// when there is none or it overflows.
std::optional<std::uint64_t> parse_free_vram_mib(std::string_view text);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// How long nvidia-smi may take to answer before the GPU is reported unusable.
inline constexpr std::chrono::milliseconds SMI_TIME_LIMIT{5000};

// Free memory of the first GPU in bytes, from
// `nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits`, found in
// the absolute entries of PATH and run without a shell.  A run that fails (a
// non-zero exit status, a signal) or does not end within `time_limit` is an
// error; a stop request (stop.hpp) ends it and throws Interrupted.  The child
// is always reaped and every descriptor closed.
Result<std::uint64_t> free_vram_bytes(std::chrono::milliseconds time_limit = SMI_TIME_LIMIT);

// The "device VRAM" budget for `vram_fraction` (clamped to [smallest normal,
// 1]) of `free_bytes`, converted to bytes with saturation.
MemoryBudget budget_from_free_bytes(std::uint64_t free_bytes, double vram_fraction);

// budget_from_free_bytes of free_vram_bytes().
Result<MemoryBudget> device_budget(double vram_fraction);

// ---- the backend cache -----------------------------------------------------

// A cell holding one backend behind a mutex, filled on first use.  A creation
// failure is not remembered.  A backend whose context a run has lost (a fault
// in a kernel, a watchdog timeout) is released at the end of that run, so
// that the next use creates a new one on a new context: such a failure costs
// one call, not the process.  The mutex is poisoned when a failure escapes a
// task while it holds the lock; every later use is then an internal failure.
//
// A task's stop hook may run host code (a signal handler) on the thread that
// holds the lock; that code may ask available(), which answers at once, and
// may not start another run (with() answers with a Gpu error).
class BackendCache {
 public:
  using Factory = Result<GpuBackend> (*)();
  explicit BackendCache(Factory factory = &GpuBackend::create) : factory_(factory) {}
  BackendCache(const BackendCache&) = delete;
  BackendCache& operator=(const BackendCache&) = delete;

  // Runs `task(backend)` under the lock; the creation error when there is no
  // backend.  `task` returns a Result.
  template <class F>
  auto with(F&& task) -> std::invoke_result_t<F, GpuBackend&> {
    if (held_here()) return busy_error();
    std::unique_lock<std::mutex> lock;
    auto backend = acquire(lock);
    if (!backend.ok()) return backend.error();
    Holder holder(*this);
    try {
      auto result = std::forward<F>(task)(*backend.value());
      drop_if_lost(*backend.value());
      return result;
    } catch (const Interrupted&) {
      drop_if_lost(*backend.value());
      throw;  // a stop request leaves the backend sound
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Whether a backend exists or can be created now.  Waits for a run on
  // another thread; during a run on this thread (from its stop hook), true.
  bool available();

 private:
  // Marks the calling thread as the holder of the lock while it lives.
  class Holder {
   public:
    explicit Holder(BackendCache& cache) : cache_(cache) {
      cache_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Holder() { cache_.holder_.store(std::thread::id(), std::memory_order_relaxed); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    BackendCache& cache_;
  };

  bool held_here() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  static TovrikError busy_error();
  // The backend, created first when the cell is empty, with `lock` holding
  // the mutex; the creation error otherwise.
  Result<GpuBackend*> acquire(std::unique_lock<std::mutex>& lock);
  // Fills the cell when it is empty; the creation error.
  std::optional<TovrikError> fill();
  // Empties the cell when `backend`'s context is lost (the lock is held).
  void drop_if_lost(GpuBackend& backend);

  Factory factory_;
  std::mutex fill_mutex_;            // guards cell_
  std::unique_ptr<GpuBackend> cell_;
  std::atomic<bool> filled_{false};  // cell_ is set
  std::mutex mutex_;                 // the run lock
  bool poisoned_ = false;
  std::atomic<std::thread::id> holder_{};
};

namespace gpu_cache {
// The process-wide cache; never destroyed.
BackendCache& process();

template <class F>
auto with(F&& task) {
  return process().with(std::forward<F>(task));
}
inline bool available() { return process().available(); }
}  // namespace gpu_cache

}  // namespace tovrik::gpu
