// The slot of the calling thread in the pool's arena: storage kept per slot
// is bounded by the number of threads that can run at once, while storage
// kept per thread grows with every worker that happens to join over time.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>

namespace tovrik::ml {

// Slots of the arena the caller runs in: its concurrency, and one more, as a
// pool arena's workers may take the indices 1 .. concurrency (slot 0 being
// kept for a thread that enters it).
inline std::size_t slot_count() {
  const int n = oneapi::tbb::this_task_arena::max_concurrency();
  return (n > 0 ? static_cast<std::size_t>(n) : 1) + 1;
}

// The caller's slot, below slot_count(); 0 outside any arena, where nothing
// runs beside the caller.
inline std::size_t slot() {
  const int i = oneapi::tbb::this_task_arena::current_thread_index();
  return i >= 0 ? static_cast<std::size_t>(i) : 0;
}

}  // namespace tovrik::ml
