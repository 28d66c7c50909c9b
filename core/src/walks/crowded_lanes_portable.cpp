// The crowded walkers' lane kernel for any x86-64.
#include "simd/f64x4_portable.hpp"
#include "walks/crowded_kernel.hpp"

namespace tovrik::detail {

void crowded_lanes_portable(const CrowdedLaneCall& call) { crowded_lanes_of<simd::portable::F64x4>(call); }

}  // namespace tovrik::detail
