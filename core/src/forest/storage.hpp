// Storage of the forest engine that fails in order: sizes are checked against
// the memory the process can still take before the allocator is asked, and an
// allocation failure becomes an internal failure that names what was stored.
// Large working buffers take whole pages from the system and give them back
// when they are released, so a fit holds exactly the memory it uses at each
// moment (the process allocator would keep released blocks of one phase
// resident beside the blocks of the next).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <stdexcept>
#include <vector>

namespace tovrik::ml {

// Whole pages from the system for a request of `bytes` (at least one page's
// worth is worth it), given back by release_pages; null when refused.
void* take_pages(std::size_t bytes);
void release_pages(void* p, std::size_t bytes);
inline constexpr std::size_t PAGE_BUFFER_BYTES = std::size_t{64} << 10;

// An allocator that serves large requests from take_pages.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGE_BUFFER_BYTES) return static_cast<T*>(::operator new(bytes));
    void* p = take_pages(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGE_BUFFER_BYTES) {
      ::operator delete(p);
    } else {
      release_pages(p, bytes);
    }
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

// A working buffer of the forest engine.
template <class T>
using Buffer = std::vector<T, PageAllocator<T>>;

[[noreturn]] void storage_failure(const char* what, std::size_t count, std::size_t elem);

// Bytes the process can still take (see available_memory_bytes), read at most
// once every few milliseconds.
std::size_t memory_headroom();

// Makes room for `count` elements of `v`.
template <class T, class A>
void reserve_checked(std::vector<T, A>& v, std::size_t count, const char* what) {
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

template <class T, class A>
void resize_checked(std::vector<T, A>& v, std::size_t count, const char* what, T fill = T()) {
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
