// The crowded walkers' lane kernel for processors with AVX2 (compiled with -mavx2).
#include "simd/f64x4_avx2.hpp"
#include "walks/crowded_kernel.hpp"

namespace tovrik::detail {

void crowded_lanes_avx2(const CrowdedLaneCall& call) { crowded_lanes_of<simd::avx2::F64x4>(call); }

}  // namespace tovrik::detail
