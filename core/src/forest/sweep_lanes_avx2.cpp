// The fast sweep's scan for processors with AVX2 (compiled with -mavx2).
#include "forest/sweep_lanes.hpp"
#include "simd/f64x4_avx2.hpp"

namespace tovrik::ml {

void sweep_lanes_avx2(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                      const Totals& tot, double& upper, std::atomic<double>* shared) {
  if (sw.weighted) {
    sweep_scan<simd::avx2::F64x4, true>(set, len, rec, sw, tot, upper, shared);
  } else {
    sweep_scan<simd::avx2::F64x4, false>(set, len, rec, sw, tot, upper, shared);
  }
}

}  // namespace tovrik::ml
