// The escape walks' lane kernel for any x86-64.
#include "simd/f64x4_portable.hpp"
#include "walks/escape_kernel.hpp"

namespace tovrik::detail {

void escape_lanes_portable(const EscapeLaneCall& call) { escape_lanes_of<simd::portable::F64x4>(call); }

}  // namespace tovrik::detail
