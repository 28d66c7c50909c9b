/*
 * Keeps a per-thread stop callback, progress callback and context that long computations query. A
 * Scope installs all three and its destructor restores the ones it replaced, so scopes nest on a
 * thread. poll() calls the stop callback at most once per 50 ms, and poll_now() calls it at once;
 * with no callback installed, both return false.
 */
#include "tovrik/stop.hpp"

namespace tovrik {
namespace {
thread_local StopCallback t_cb = nullptr;
thread_local ProgressCallback t_progress = nullptr;
thread_local void* t_ctx = nullptr;
thread_local std::chrono::steady_clock::time_point t_last{};
constexpr auto kInterval = std::chrono::milliseconds(50);
}  // namespace

StopHook::Scope::Scope(StopCallback cb, void* context, ProgressCallback progress)
    : prev_cb_(t_cb), prev_progress_(t_progress), prev_ctx_(t_ctx) {
  t_cb = cb;
  t_progress = progress;
  t_ctx = context;
  // Starting the clock here makes the first poll() after installing wait a full interval.
  t_last = std::chrono::steady_clock::now();
}

StopHook::Scope::~Scope() {
  t_cb = prev_cb_;
  t_progress = prev_progress_;
  t_ctx = prev_ctx_;
}

bool StopHook::installed() { return t_cb != nullptr; }

bool StopHook::poll() {
  if (t_cb == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - t_last < kInterval) return false;
  t_last = now;
  return t_cb(t_ctx);
}

bool StopHook::poll_now() {
  if (t_cb == nullptr) return false;
  t_last = std::chrono::steady_clock::now();
  return t_cb(t_ctx);
}

void StopHook::progress(std::uint64_t done, std::uint64_t total) {
  if (t_progress != nullptr) t_progress(t_ctx, done, total);
}

}  // namespace tovrik
