// Four doubles side by side in one AVX register: the operations of
// f64x4_portable.hpp, the same bits lane by lane.
//
// Included only by the files compiled with -mavx2 (never -mfma: a fused
// multiply-add would change results), inside an unnamed namespace.  With
// such flags the compiler may emit AVX instructions anywhere in the file,
// also in an inline function or template of a shared header that it chose
// not to inline; the linker could then keep that copy for callers on a
// processor without AVX2.  So everything such a file defines has internal
// linkage but its entry points, which a test checks on the object files.
#pragma once

#ifndef __AVX2__
#error "f64x4_avx2.hpp belongs to files compiled with -mavx2"
#endif

#include <immintrin.h>

namespace tovrik::simd::avx2 {
namespace {

struct F64x4 {
  __m256d v;

  F64x4() = default;
  F64x4(__m256d a) : v(a) {}
  explicit F64x4(double a) : v(_mm256_set1_pd(a)) {}
  static F64x4 set(double a, double b, double c, double d) { return {_mm256_setr_pd(a, b, c, d)}; }
  static F64x4 load(const double* p) { return {_mm256_loadu_pd(p)}; }
};

inline void store(double* p, F64x4 a) { _mm256_storeu_pd(p, a.v); }
inline void load_pairs(const double* p0, const double* p1, const double* p2, const double* p3,
                       F64x4& first, F64x4& second) {
  const __m256d d02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p0)), _mm_loadu_pd(p2), 1);
  const __m256d d13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p1)), _mm_loadu_pd(p3), 1);
  first = {_mm256_unpacklo_pd(d02, d13)};
  second = {_mm256_unpackhi_pd(d02, d13)};
}

inline F64x4 operator+(F64x4 a, F64x4 b) { return {_mm256_add_pd(a.v, b.v)}; }
inline F64x4 operator-(F64x4 a, F64x4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline F64x4 operator*(F64x4 a, F64x4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline F64x4 operator/(F64x4 a, F64x4 b) { return {_mm256_div_pd(a.v, b.v)}; }
inline F64x4 sqrt(F64x4 a) { return {_mm256_sqrt_pd(a.v)}; }
inline F64x4 operator-(F64x4 a) { return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))}; }

inline F64x4 eq(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
inline F64x4 ge(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ)}; }
inline F64x4 le(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)}; }
inline F64x4 lt(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
inline F64x4 gt(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
inline F64x4 not_ge(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_NGE_UQ)}; }
inline F64x4 not_le(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_NLE_UQ)}; }
inline F64x4 not_lt(F64x4 a, F64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_NLT_UQ)}; }
inline F64x4 operator&(F64x4 a, F64x4 b) { return {_mm256_and_pd(a.v, b.v)}; }
inline F64x4 operator|(F64x4 a, F64x4 b) { return {_mm256_or_pd(a.v, b.v)}; }
inline F64x4 clear_where(F64x4 mask, F64x4 a) { return {_mm256_andnot_pd(mask.v, a.v)}; }
inline int lanes_set(F64x4 mask) { return _mm256_movemask_pd(mask.v); }
inline F64x4 both(F64x4 a, F64x4 b) { return a & b; }
inline bool none(F64x4 mask) { return lanes_set(mask) == 0; }
inline F64x4 add_where(F64x4 mask, F64x4 a, F64x4 b) { return a + (b & mask); }

}  // namespace
}  // namespace tovrik::simd::avx2
