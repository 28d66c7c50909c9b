// The process-wide thread pool, and how one call's work runs on it.
//
// The pool is oneTBB's work-stealing scheduler, created on first use with one
// worker per processor available to the process, or TOVRIK_NUM_THREADS
// workers when that holds a positive number.  A call's work runs on the
// workers while the calling thread watches it: the caller waits, and every
// WATCH_INTERVAL it reports the call's progress and asks the stop hook
// (stop.hpp) whether to stop.  A stop request raises the call's stop flag,
// which the work looks at between short stretches of it (a block of steps of
// a walk, one candidate scan of a split search), so a call of any length
// answers within a few tens of milliseconds, whichever thread is busy with
// what.  The first failure of any task is raised on the calling thread once
// the work has ended.
//
// The number of threads decides only when a piece of work is done, never
// what it computes: every sum is formed along its fixed tree (sum.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {

inline constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

// The shared state of one call: its stop flag, its first failure and its
// progress in units of work (replicas, trees, rows) out of a known total.
class Job {
 public:
  explicit Job(std::uint64_t total = 0) : total_(total) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  // Throws Interrupted once the call is being stopped.
  void check() const {
    if (stopping()) [[unlikely]] interrupt();
  }
  void stop() const { stop_.store(true, std::memory_order_relaxed); }

  // Keeps the first failure other than an interruption and stops the call.
  void fail(const Failure& failure);
  // Inside a catch block: fail with the exception being handled.
  void fail_current() { fail(Failure::current()); }
  Failure failure() const;

  void advance(std::uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return total_; }

 private:
  // Out of line, so that a kernel compiled for another instruction set that
  // checks its job emits none of Interrupted's functions (simd/isa.hpp).
  [[noreturn]] static void interrupt();

  mutable std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> done_{0};
  std::uint64_t total_;
  mutable std::mutex mutex_;
  Failure failure_;
};

// The number of threads a call runs on now: the pool's size, or less while a
// smaller limit is in force (set_thread_limit, or any other oneTBB
// global_control in the process).
std::size_t pool_threads();

// Limits every call of the process (also those of other modules built on this
// engine) to `n` threads (at least one) until the returned guard is released.
// Limits nest: the smallest one in force holds.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t n);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  void* control_;
};

// Runs body(job) on the pool while the calling thread watches, and returns
// when it has ended.  Throws the job's first failure; otherwise Interrupted
// when the stop hook asked to stop; otherwise whatever body threw.  Called
// from a pool thread it runs body on that thread, unwatched; in a process
// forked after the pool started (whose workers did not survive the fork) it
// runs body on a thread of its own, watched.  The calling thread never leaves
// while body runs: should the thread be ended inside the stop hook or the
// progress report (its unwinding passes through), the call is stopped and
// its work waited for first.
void run_on_pool(Job& job, const std::function<void(Job&)>& body);

}  // namespace tovrik
