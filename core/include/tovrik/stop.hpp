// Cooperative interruption of long engine calls.
//
// The host installs a "should stop" callback for the duration of a call on the
// calling thread.  Engines poll it only on that thread, at fixed points of
// their work and at most every few tens of milliseconds; when it answers true
// the remaining work is skipped and `Interrupted` is thrown on the calling
// thread.  The engine never knows what the callback does.
#pragma once

#include <chrono>
#include <exception>

namespace tovrik {

struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

using StopCallback = bool (*)(void* context);

class StopHook {
 public:
  // Installs `cb` on the calling thread until the guard is destroyed.
  class Scope {
   public:
    Scope(StopCallback cb, void* context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StopCallback prev_cb_;
    void* prev_ctx_;
  };

  // True when this thread has a callback installed.
  static bool installed();
  // Asks the callback, at most once every `interval`; false without a callback.
  static bool poll();
  // Asks the callback now.
  static bool poll_now();
};

}  // namespace tovrik
