// Four doubles side by side for any x86-64: two SSE2 registers.  Each
// operation is IEEE arithmetic lane by lane, the same bits as the scalar
// operation on every lane, NaNs included; f64x4_avx2.hpp has the same
// operations on one AVX register.
//
// Included only by the portable kernel files, inside an unnamed namespace:
// the type and everything instantiated with it stay in the including file.
#pragma once

#include <immintrin.h>

namespace tovrik::simd::portable {
namespace {

struct F64x4 {
  __m128d lo, hi;

  F64x4() = default;
  F64x4(__m128d l, __m128d h) : lo(l), hi(h) {}
  // Every lane a.
  explicit F64x4(double a) : lo(_mm_set1_pd(a)), hi(_mm_set1_pd(a)) {}
  static F64x4 set(double a, double b, double c, double d) {
    return {_mm_setr_pd(a, b), _mm_setr_pd(c, d)};
  }
  static F64x4 load(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
};

inline void store(double* p, F64x4 a) {
  _mm_storeu_pd(p, a.lo);
  _mm_storeu_pd(p + 2, a.hi);
}
// The first doubles of the pairs at p0 .. p3 in `first`, the second ones in
// `second`: records of two doubles read four at a time.
inline void load_pairs(const double* p0, const double* p1, const double* p2, const double* p3,
                       F64x4& first, F64x4& second) {
  const __m128d d0 = _mm_loadu_pd(p0), d1 = _mm_loadu_pd(p1), d2 = _mm_loadu_pd(p2),
                d3 = _mm_loadu_pd(p3);
  first = {_mm_unpacklo_pd(d0, d1), _mm_unpacklo_pd(d2, d3)};
  second = {_mm_unpackhi_pd(d0, d1), _mm_unpackhi_pd(d2, d3)};
}

inline F64x4 operator+(F64x4 a, F64x4 b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
inline F64x4 operator-(F64x4 a, F64x4 b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
inline F64x4 operator*(F64x4 a, F64x4 b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
inline F64x4 operator/(F64x4 a, F64x4 b) { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
inline F64x4 sqrt(F64x4 a) { return {_mm_sqrt_pd(a.lo), _mm_sqrt_pd(a.hi)}; }
// -a: the sign bit flipped, as the scalar negation does.
inline F64x4 operator-(F64x4 a) {
  const __m128d sign = _mm_set1_pd(-0.0);
  return {_mm_xor_pd(a.lo, sign), _mm_xor_pd(a.hi, sign)};
}

// Comparisons give masks: every bit of a lane set where true; false on NaN.
inline F64x4 eq(F64x4 a, F64x4 b) { return {_mm_cmpeq_pd(a.lo, b.lo), _mm_cmpeq_pd(a.hi, b.hi)}; }
inline F64x4 ge(F64x4 a, F64x4 b) { return {_mm_cmpge_pd(a.lo, b.lo), _mm_cmpge_pd(a.hi, b.hi)}; }
inline F64x4 le(F64x4 a, F64x4 b) { return {_mm_cmple_pd(a.lo, b.lo), _mm_cmple_pd(a.hi, b.hi)}; }
inline F64x4 lt(F64x4 a, F64x4 b) { return {_mm_cmplt_pd(a.lo, b.lo), _mm_cmplt_pd(a.hi, b.hi)}; }
inline F64x4 gt(F64x4 a, F64x4 b) { return {_mm_cmpgt_pd(a.lo, b.lo), _mm_cmpgt_pd(a.hi, b.hi)}; }
// !(a >= b), !(a <= b) and !(a < b): true on NaN.
inline F64x4 not_ge(F64x4 a, F64x4 b) { return {_mm_cmpnge_pd(a.lo, b.lo), _mm_cmpnge_pd(a.hi, b.hi)}; }
inline F64x4 not_le(F64x4 a, F64x4 b) { return {_mm_cmpnle_pd(a.lo, b.lo), _mm_cmpnle_pd(a.hi, b.hi)}; }
inline F64x4 not_lt(F64x4 a, F64x4 b) { return {_mm_cmpnlt_pd(a.lo, b.lo), _mm_cmpnlt_pd(a.hi, b.hi)}; }
inline F64x4 operator&(F64x4 a, F64x4 b) { return {_mm_and_pd(a.lo, b.lo), _mm_and_pd(a.hi, b.hi)}; }
inline F64x4 operator|(F64x4 a, F64x4 b) { return {_mm_or_pd(a.lo, b.lo), _mm_or_pd(a.hi, b.hi)}; }
// a where `mask` is clear, +0.0 where it is set.
inline F64x4 clear_where(F64x4 mask, F64x4 a) {
  return {_mm_andnot_pd(mask.lo, a.lo), _mm_andnot_pd(mask.hi, a.hi)};
}
// One bit per lane, lane 0 lowest.
inline int lanes_set(F64x4 mask) { return _mm_movemask_pd(mask.lo) | (_mm_movemask_pd(mask.hi) << 2); }
// The forms of simd/scalar.hpp: masks combined, no lane set, a + b where
// `mask` is set.
inline F64x4 both(F64x4 a, F64x4 b) { return a & b; }
inline bool none(F64x4 mask) { return lanes_set(mask) == 0; }
inline F64x4 add_where(F64x4 mask, F64x4 a, F64x4 b) { return a + (b & mask); }

}  // namespace
}  // namespace tovrik::simd::portable
