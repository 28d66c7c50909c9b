// The instruction sets the SIMD kernels are compiled for, the one decision of
// which of them this processor runs, and the table through which every kernel
// is called with it.
//
// A kernel is written once, as a template over its vector type, and compiled
// in one source file per instruction set (name_portable.cpp for any x86-64,
// name_avx2.cpp with -mavx2); every variant gives the same bits.  Nothing
// outside such a file's entry points may be emitted with its instructions, so
// the kernel code there has internal linkage (see simd/f64x4_avx2.hpp).
#pragma once

#include <vector>

namespace tovrik::simd {

enum class Isa { portable, avx2 };

// The best instruction set this processor runs, decided once per process.
Isa best_isa();

// Every instruction set this processor runs (for tests and benchmarks).
std::vector<Isa> runnable_isas();

const char* isa_name(Isa isa);

// One kernel's entry points, one per instruction set.
template <class Fn>
struct PerIsa {
  Fn portable;
  Fn avx2;

  Fn operator[](Isa isa) const { return isa == Isa::avx2 ? avx2 : portable; }
  // The entry point for this processor.
  Fn best() const { return (*this)[best_isa()]; }
};

}  // namespace tovrik::simd
