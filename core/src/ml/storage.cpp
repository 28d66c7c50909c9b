/*
 * Estimates how many bytes the process can still take, as the least of the system's available
 * memory, the room left under the address-space and data rlimits, and the cgroup limit minus its
 * current use. Any source that cannot be read counts as UNKNOWN, so it never lowers that minimum.
 * memory_headroom caches this estimate for 20 ms, and the remaining functions wrap anonymous page
 * mapping and the storage failure.
 */
#include "ml/storage.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tovrik/error.hpp"
#include "tovrik/ml_forest.hpp"

namespace tovrik {
namespace {

// The largest size_t, so std::min passes over it; when every source is unknown, the estimate stays
// at this value.
constexpr std::size_t UNKNOWN = static_cast<std::size_t>(-1);

// A number of bytes read from the first line of a file ("max" or a number).
std::size_t read_bytes_file(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return UNKNOWN;
  char buf[64] = {};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  // A cgroup memory.max of "max" starts with a letter, so it reads as UNKNOWN, meaning no limit.
  if (!ok || buf[0] < '0' || buf[0] > '9') return UNKNOWN;
  return static_cast<std::size_t>(std::strtoull(buf, nullptr, 10));
}

// The value in kB of one field of /proc/meminfo or /proc/self/status, in bytes.
std::size_t read_kb_field(const char* path, const char* field) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return UNKNOWN;
  char line[256];
  std::size_t out = UNKNOWN;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      // strtoull skips the spaces after the colon: "MemAvailable:   8000 kB" gives 8000 * 1024 =
      // 8192000 bytes.
      out = static_cast<std::size_t>(std::strtoull(line + len + 1, nullptr, 10)) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

std::size_t limit_headroom(int resource, const char* used_field) {
  rlimit lim{};
  // An infinite soft limit imposes no cap.
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UNKNOWN;
  const std::size_t used = read_kb_field("/proc/self/status", used_field);
  if (used == UNKNOWN) return UNKNOWN;
  const std::size_t cap = static_cast<std::size_t>(lim.rlim_cur);
  // Clamped to 0 once usage reaches the limit, so the subtraction cannot wrap.
  return cap > used ? cap - used : 0;
}

}  // namespace

std::size_t available_memory_bytes() {
  std::size_t avail = read_kb_field("/proc/meminfo", "MemAvailable");
  if (avail == UNKNOWN) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Falls back to free physical pages times the page size when /proc/meminfo has no MemAvailable
    // line.
    if (pages > 0 && page > 0) avail = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }
  avail = std::min(avail, limit_headroom(RLIMIT_AS, "VmSize"));
  avail = std::min(avail, limit_headroom(RLIMIT_DATA, "VmData"));
  const std::size_t cg_max = read_bytes_file("/sys/fs/cgroup/memory.max");
  if (cg_max != UNKNOWN) {
    const std::size_t cg_used = read_bytes_file("/sys/fs/cgroup/memory.current");
    // For example, memory.max 1000 with memory.current 1200 gives 0, not a wrapped value.
    if (cg_used != UNKNOWN) avail = std::min(avail, cg_max > cg_used ? cg_max - cg_used : 0);
  }
  return avail;
}

namespace ml {

void* take_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void release_pages(void* p, std::size_t bytes) { munmap(p, bytes); }

[[noreturn]] void storage_failure(const char* what, std::size_t count, std::size_t elem) {
  throw InternalFailure("cannot hold " + std::string(what) + ": " + std::to_string(count) + " entries of " +
                        std::to_string(elem) + " bytes do not fit in the memory available to this process");
}

std::size_t memory_headroom() {
  using clock = std::chrono::steady_clock;
  static std::atomic<std::size_t> cached{0};
  static std::atomic<clock::rep> stamp{0};
  const clock::rep now = clock::now().time_since_epoch().count();
  const clock::rep then = stamp.load(std::memory_order_relaxed);
  // A stamp of 0 means no read yet. The two atomics are stored separately, so concurrent callers
  // may each read the files anew.
  if (then != 0 && now - then < std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(20)).count())
    return cached.load(std::memory_order_relaxed);
  const std::size_t v = available_memory_bytes();
  cached.store(v, std::memory_order_relaxed);
  stamp.store(now, std::memory_order_relaxed);
  return v;
}

}  // namespace ml
}  // namespace tovrik
