/*
 * Backs the storage header: page allocation and release through mmap, the internal failure that
 * names what could not be held, and a cached reading of the memory the process can still take,
 * refreshed at most every 20 milliseconds.
 */
#include "forest/storage.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"
#include "tovrik/ml_forest.hpp"

namespace tovrik::ml {

void* take_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports refusal as MAP_FAILED rather than null, so it is turned into the null
  // PageAllocator tests before throwing bad_alloc.
  return p == MAP_FAILED ? nullptr : p;
}

void release_pages(void* p, std::size_t bytes) { munmap(p, bytes); }

[[noreturn]] void storage_failure(const char* what, std::size_t count, std::size_t elem) {
  throw InternalFailure("cannot hold " + std::string(what) + ": " + std::to_string(count) + " entries of " +
                        std::to_string(elem) + " bytes do not fit in the memory available to this process");
}

std::size_t memory_headroom() {
  using clock = std::chrono::steady_clock;
  // A stamp of 0 means no reading yet, so the first call always asks available_memory_bytes.
  static std::atomic<std::size_t> cached{0};
  static std::atomic<clock::rep> stamp{0};
  const clock::rep now = clock::now().time_since_epoch().count();
  const clock::rep then = stamp.load(std::memory_order_relaxed);
  if (then != 0 && now - then < std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(20)).count())
    return cached.load(std::memory_order_relaxed);
  const std::size_t v = available_memory_bytes();
  cached.store(v, std::memory_order_relaxed);
  stamp.store(now, std::memory_order_relaxed);
  return v;
}

}  // namespace tovrik::ml
