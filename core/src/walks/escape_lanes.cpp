#include "walks/escape_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "physics/escape_direction.hpp"
#include "tovrik/rng.hpp"

#define TOVRIK_LANE_KERNEL "walks/escape_lanes.inc"
#include "simd/lane_variants.inc"
#undef TOVRIK_LANE_KERNEL

namespace tovrik {
namespace detail {

void escape_walks_with(LaneIsa isa, const WalkParams& walk, std::uint64_t seed,
                       std::uint64_t first, std::uint64_t count, double* times,
                       std::uint8_t* censored, const Job* job) {
  if (count == 0) return;
  if (walk.max_steps == 0) {  // no walk takes a step: nothing is drawn or checked
    for (std::uint64_t k = 0; k < count; ++k) {
      times[k] = static_cast<double>(walk.max_steps) * walk.dt;
      censored[k] = 1;
    }
    return;
  }
  const bool pushed = walk.accel > 0.0;  // false for NaN
  if (isa == LaneIsa::avx2) {
    (pushed ? avx2::escape_lanes<true> : avx2::escape_lanes<false>)(walk, seed, first, count,
                                                                     times, censored, job);
  } else {
    (pushed ? portable::escape_lanes<true> : portable::escape_lanes<false>)(
        walk, seed, first, count, times, censored, job);
  }
}

}  // namespace detail

void escape_walks(const WalkParams& walk, std::uint64_t seed, std::uint64_t first,
                  std::uint64_t count, double* times, std::uint8_t* censored, const Job* job) {
  detail::escape_walks_with(detail::best_lane_isa(), walk, seed, first, count, times, censored,
                            job);
}

}  // namespace tovrik
