#include "walks/crowded_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstdint>

#include "physics/pair_force.hpp"
#include "tovrik/rng.hpp"

#define TOVRIK_LANE_KERNEL "walks/crowded_lanes.inc"
#include "simd/lane_variants.inc"
#undef TOVRIK_LANE_KERNEL

namespace tovrik {
namespace detail {

void crowded_walks_with(LaneIsa isa, const CrowderIndex& cells, std::uint64_t seed,
                        std::uint64_t first, std::size_t count, WalkOutcome* out, const Job* job,
                        std::span<const std::uint64_t> times, double* record) {
  const Scenario& s = cells.scenario();
  const bool active = cells.active();
  for (std::size_t k = 0; k < count; k += avx2::LANES) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(avx2::LANES, count - k));
    double* rows = record != nullptr ? record + k * times.size() : nullptr;
    if (isa == LaneIsa::avx2) {
      (active ? avx2::crowded_lanes<true> : avx2::crowded_lanes<false>)(
          s, cells, seed, first + k, n, out + k, job, times, rows);
    } else {
      (active ? portable::crowded_lanes<true> : portable::crowded_lanes<false>)(
          s, cells, seed, first + k, n, out + k, job, times, rows);
    }
  }
}

}  // namespace detail

void CrowderIndex::walk_lanes(std::uint64_t seed, std::uint64_t first, std::size_t count,
                              WalkOutcome* out, const Job* job,
                              std::span<const std::uint64_t> times, double* record) const {
  detail::crowded_walks_with(detail::best_lane_isa(), *this, seed, first, count, out, job, times,
                             record);
}

}  // namespace tovrik
