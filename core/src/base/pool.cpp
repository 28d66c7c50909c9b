#include "tovrik/pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovrik {
namespace {

using oneapi::tbb::global_control;

// Whether this thread is working in one of the pool's arenas.
thread_local int t_on_pool = 0;

// Whether this process was forked from another.  oneTBB's worker threads do
// not survive a fork, and the scheduler cannot tell: a child process does its
// work on its calling thread.
std::atomic<bool> g_forked{false};
const int g_fork_watch = pthread_atfork(nullptr, nullptr, [] { g_forked.store(true); });

// Marks the threads that enter an arena of the pool.
class OnPool final : public oneapi::tbb::task_scheduler_observer {
 public:
  explicit OnPool(oneapi::tbb::task_arena& arena) : task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool) override { ++t_on_pool; }
  void on_scheduler_exit(bool) override { --t_on_pool; }
};

// TOVRIK_NUM_THREADS when it holds a positive decimal number, else 0.
std::size_t threads_from_env() {
  const char* raw = std::getenv("TOVRIK_NUM_THREADS");
  if (raw == nullptr) return 0;
  std::size_t n = 0;
  const char* p = raw;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<std::size_t>(*p - '0');
    if (n > 65536) n = 65536;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  return *p == '\0' ? n : 0;
}

// The pool.  The calling thread of a call only watches, so a pool of n
// threads needs n workers; oneTBB keeps one fewer worker than its parallelism
// limit (it counts a calling thread), hence the limit of n + 1, held for the
// life of the process.  Arenas are made per thread count on first use.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();  // never destroyed: workers may outlive statics
    return *pool;
  }

  std::size_t threads() const {
    const std::size_t limit = global_control::active_value(global_control::max_allowed_parallelism);
    return std::max<std::size_t>(1, std::min(size_, limit > 1 ? limit - 1 : 1));
  }

  oneapi::tbb::task_arena& arena(std::size_t threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = arenas_[threads - 1];
    if (!slot) {
      slot = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads), 0);
      slot->initialize();
      observers_.push_back(std::make_unique<OnPool>(*slot));
    }
    return *slot;
  }

 private:
  Pool() {
    const std::size_t env = threads_from_env();
    size_ = env > 0 ? env : static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
    control_ = std::make_unique<global_control>(global_control::max_allowed_parallelism, size_ + 1);
    arenas_.resize(size_);
  }

  std::size_t size_;
  std::unique_ptr<global_control> control_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<oneapi::tbb::task_arena>> arenas_;
  std::vector<std::unique_ptr<OnPool>> observers_;
};

}  // namespace

void Job::interrupt() { throw Interrupted(); }

void Job::fail(const Failure& failure) {
  if (!failure.interrupted()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = failure;
  }
  stop();
}

Failure Job::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::size_t pool_threads() { return Pool::get().threads(); }

ThreadLimit::ThreadLimit(std::size_t n) {
  Pool::get();  // the pool's own limit first, so that this one is the smaller
  control_ = new global_control(global_control::max_allowed_parallelism, std::max<std::size_t>(n, 1) + 1);
}

ThreadLimit::~ThreadLimit() { delete static_cast<global_control*>(control_); }

namespace {

// One call's work as the calling thread watches it: whether it has ended,
// and what it threw.
struct Watched {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  Failure thrown;

  // Runs body(job), then says that it has ended.
  void run(Job& job, const std::function<void(Job&)>& body) {
    try {
      body(job);
    } TOVRIK_CATCH_ALL {
      thrown = Failure::current();
    }
    // Notify under the lock: the waiting caller owns the condition variable
    // and may return as soon as it sees `ended`.
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ended_cv.notify_one();
  }

  // Until the work has ended, every WATCH_INTERVAL: reports progress and asks
  // the stop hook whether to stop.  True when it asked to.
  bool watch(Job& job) {
    bool asked_to_stop = false;
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended) {
      // The system clock, not the steady one: waiting on the steady clock
      // needs a C library newer than the module otherwise runs on, and a
      // jump of the system clock only lengthens or shortens one look.
      if (ended_cv.wait_until(lock, std::chrono::system_clock::now() + WATCH_INTERVAL, [&] { return ended; }))
        break;
      lock.unlock();
      StopHook::progress(job.done(), job.total());
      if (!asked_to_stop && StopHook::poll_now()) {
        asked_to_stop = true;
        job.stop();
      }
      lock.lock();
    }
    return asked_to_stop;
  }

  void wait_for_end() {
    // Timed looks on the system clock, as in watch(): the untimed wait of
    // the C++ library is a symbol younger than the oldest library the module
    // runs on.
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended_cv.wait_until(lock, std::chrono::system_clock::now() + WATCH_INTERVAL,
                                [&] { return ended; })) {
    }
  }
};

}  // namespace

void run_on_pool(Job& job, const std::function<void(Job&)>& body) {
  if (t_on_pool > 0) {
    // A pool thread must not wait for the pool: it does the work itself,
    // watched by the call that waits for this one.
    try {
      body(job);
    } TOVRIK_CATCH_ALL {
      job.fail_current();
    }
    if (const Failure failure = job.failure()) failure.raise();
    if (job.stopping()) throw Interrupted();
    return;
  }
  // The work refers to this frame (`watched`, `job`, `body`'s captures), so
  // this frame outlives it.
  Watched watched;
  std::thread own;
  if (g_forked.load()) {
    // oneTBB's workers did not survive the fork: the work runs on a thread of
    // its own, which does it as the pool would, alone.
    own = std::thread([&] { watched.run(job, body); });
  } else {
    Pool& pool = Pool::get();
    pool.arena(pool.threads()).enqueue([&] { watched.run(job, body); });
  }
  bool asked_to_stop = false;
  try {
    asked_to_stop = watched.watch(job);
  } catch (...) {
    // Only the stop hook or the progress report can end the watch this way:
    // when the host ends this thread in one of them (pthread_exit), the
    // thread unwinds.  Stop the work and let it end before going on.
    job.stop();
    watched.wait_for_end();
    if (own.joinable()) own.join();
    throw;
  }
  if (own.joinable()) own.join();
  if (const Failure failure = job.failure()) failure.raise();
  if (asked_to_stop) throw Interrupted();
  if (watched.thrown) watched.thrown.raise();
  StopHook::progress(job.done(), job.total());
}

}  // namespace tovrik
