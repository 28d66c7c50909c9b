// Cooperative interruption of long engine calls, and their progress.
//
// The host installs a "should stop" callback, and optionally a progress
// callback, for the duration of a call on the calling thread.  Engines ask
// them only on that thread: the pool's watch (pool.hpp) every few tens of
// milliseconds while the workers run, and work that runs on the calling
// thread itself at fixed points of it.  When the stop callback answers true
// the remaining work is skipped and `Interrupted` is thrown on the calling
// thread.  The engine never knows what the callbacks do.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace tovrik {

struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

using StopCallback = bool (*)(void* context);
// Told how many of the call's units of work (replicas, trees, rows) are done.
using ProgressCallback = void (*)(void* context, std::uint64_t done, std::uint64_t total);

class StopHook {
 public:
  // Installs `cb` on the calling thread until the guard is destroyed.
  class Scope {
   public:
    Scope(StopCallback cb, void* context, ProgressCallback progress = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StopCallback prev_cb_;
    ProgressCallback prev_progress_;
    void* prev_ctx_;
  };

  // True when this thread has a callback installed.
  static bool installed();
  // Asks the callback, at most once every `interval`; false without a callback.
  static bool poll();
  // Asks the callback now.
  static bool poll_now();
  // Reports progress to the progress callback, if one is installed.
  static void progress(std::uint64_t done, std::uint64_t total);
};

}  // namespace tovrik
