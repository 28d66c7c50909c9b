/*
 * Picks the instruction set once per process from AVX2 support; runnable_isas reuses that cached
 * answer.
 */
#include "simd/isa.hpp"

namespace tovrik::simd {

Isa best_isa() {
  // A function-local static, so the check runs once, on the first call.
  static const Isa isa = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 ? Isa::avx2 : Isa::portable;
  }();
  return isa;
}

std::vector<Isa> runnable_isas() {
  std::vector<Isa> isas = {Isa::portable};
  if (best_isa() == Isa::avx2) isas.push_back(Isa::avx2);
  return isas;
}

const char* isa_name(Isa isa) { return isa == Isa::avx2 ? "avx2" : "portable"; }

}  // namespace tovrik::simd
