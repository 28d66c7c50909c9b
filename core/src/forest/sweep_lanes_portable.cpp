// The fast sweep's scan for any x86-64.
#include "forest/sweep_lanes.hpp"
#include "simd/f64x4_portable.hpp"

namespace tovrik::ml {

// Runs the fast sweep's scan on the portable four-lane vector, choosing the instantiation by
// sw.weighted.
void sweep_lanes_portable(const LaneSet& set, std::size_t len, Sample rec, const Sweep& sw,
                      const Totals& tot, double& upper, std::atomic<double>* shared) {
  // Weighted scans treat n as summed weight and also flag candidates with a side lighter than
  // sw.small; the unweighted instantiation compiles that check away.
  if (sw.weighted) {
    sweep_scan<simd::portable::F64x4, true>(set, len, rec, sw, tot, upper, shared);
  } else {
    sweep_scan<simd::portable::F64x4, false>(set, len, rec, sw, tot, upper, shared);
  }
}

}  // namespace tovrik::ml
