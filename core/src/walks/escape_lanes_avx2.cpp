// The escape walks' lane kernel for processors with AVX2 (compiled with -mavx2).
#include "simd/f64x4_avx2.hpp"
#include "walks/escape_kernel.hpp"

namespace tovrik::detail {

void escape_lanes_avx2(const EscapeLaneCall& call) { escape_lanes_of<simd::avx2::F64x4>(call); }

}  // namespace tovrik::detail
