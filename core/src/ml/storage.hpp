// Storage of the forest engine that fails in order: sizes are checked against
// the memory the process can still take before the allocator is asked, and an
// allocation failure becomes an internal failure that names what was stored.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace tovrik::ml {

[[noreturn]] void storage_failure(const char* what, std::size_t count, std::size_t elem);

// Bytes the process can still take (see available_memory_bytes), read at most
// once every few milliseconds.
std::size_t memory_headroom();

// Makes room for `count` elements of `v`.
template <class T>
void reserve_checked(std::vector<T>& v, std::size_t count, const char* what) {
  if (count <= v.capacity()) return;
  if (count > v.max_size()) storage_failure(what, count, sizeof(T));
  // Small requests go straight to the allocator.
  if (count > (std::size_t{1} << 20) / sizeof(T) && count > memory_headroom() / sizeof(T))
    storage_failure(what, count, sizeof(T));
  try {
    v.reserve(count);
  } catch (const std::bad_alloc&) {
    storage_failure(what, count, sizeof(T));
  } catch (const std::length_error&) {
    storage_failure(what, count, sizeof(T));
  }
}

template <class T>
void resize_checked(std::vector<T>& v, std::size_t count, const char* what, T fill = T()) {
  reserve_checked(v, count, what);
  v.assign(count, fill);
}

// a * b without wrapping, or a storage failure.
inline std::size_t checked_product(std::size_t a, std::size_t b, const char* what) {
  std::size_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) storage_failure(what, static_cast<std::size_t>(-1), 1);
  return p;
}

}  // namespace tovrik::ml
