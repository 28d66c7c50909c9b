// A plain double or float as a vector of one lane: the comparisons and masks
// of the F64x4 types (f64x4_portable.hpp) for scalars, so that an evaluator
// written once runs on a double, on four lanes and on the device.
//
// The device kernels receive this header through the kernel source
// (cmake/embed.cmake): it includes nothing, and every function carries
// TOVRIK_HD, which makes it a host and device function there and is empty
// on the host.
#pragma once

#if defined(__CUDACC__)
#define TOVRIK_HD __host__ __device__
#else
#define TOVRIK_HD
#endif

namespace tovrik::simd {

// Comparisons: false on NaN; the not_ forms are true on NaN.
template <class T>
TOVRIK_HD inline bool eq(T a, T b) { return a == b; }
template <class T>
TOVRIK_HD inline bool lt(T a, T b) { return a < b; }
template <class T>
TOVRIK_HD inline bool gt(T a, T b) { return a > b; }
template <class T>
TOVRIK_HD inline bool not_ge(T a, T b) { return !(a >= b); }
template <class T>
TOVRIK_HD inline bool not_le(T a, T b) { return !(a <= b); }

TOVRIK_HD inline bool both(bool a, bool b) { return a && b; }
TOVRIK_HD inline bool none(bool mask) { return !mask; }
// a + b where `mask` holds, else a.
template <class T>
TOVRIK_HD inline T add_where(bool mask, T a, T b) { return mask ? a + b : a; }
// a where `mask` is clear, +0.0 where it holds.
template <class T>
TOVRIK_HD inline T clear_where(bool mask, T a) { return mask ? T(0.0) : a; }

}  // namespace tovrik::simd
