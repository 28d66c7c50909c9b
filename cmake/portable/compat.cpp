// Local definitions of the symbols that a current GCC and glibc make a module
// import, so that a portable module asks nothing of libstdc++ beyond GCC 8 and
// nothing of glibc beyond 2.28.  They stay inside the module (hidden, and local
// by its version script).
#include <new>

#if defined(__linux__) && defined(__x86_64__)
// log: the module links with --wrap=log, so its calls land here.  The old
// symbol version runs the same code as the current one, except that for a
// negative argument it returns +NaN where the current one returns the invalid
// operation's default NaN (-NaN on x86-64); that case is computed here the way
// the current version computes it, so every result keeps its bits.
extern "C" double tovrik_glibc_log_2_2_5(double);
__asm__(".symver tovrik_glibc_log_2_2_5,log@GLIBC_2.2.5");

extern "C" double __wrap_log(double x) {
  if (x < 0.0) {
    const double zero = x - x;  // NaN when x is -inf
    return zero / zero;
  }
  return tovrik_glibc_log_2_2_5(x);
}
#endif

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
// libstdc++ skips atomic reference counting when glibc (2.32 and later) says
// the process has one thread; this copy always says it may have several.
extern "C" {
char __libc_single_threaded = 0;
}
#endif

#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE >= 11
namespace std {
// Thrown by std::allocator when an array size overflows (GCC 11 and later).
[[noreturn]] void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
}  // namespace std
#endif
