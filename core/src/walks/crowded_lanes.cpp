/*
 * Runs a span of walkers through one instruction set's lane kernel in groups of at most LANES
 * walkers; walk_lanes passes the processor's best set.
 */
#include "walks/crowded_lanes.hpp"

#include <algorithm>

namespace tovrik {
namespace detail {

void crowded_walks_with(simd::Isa isa, const CrowderIndex& cells, std::uint64_t seed,
                        std::uint64_t first, std::size_t count, WalkOutcome* out, const Job* job,
                        std::span<const std::uint64_t> times, double* record) {
  const CrowdedLanes lanes = CROWDED_LANES[isa];
  for (std::size_t k = 0; k < count; k += CrowderIndex::LANES) {
    // The last group may be short: 20 walkers with LANES of 8 give groups of 8, 8 and 4.
    const unsigned n = static_cast<unsigned>(std::min(CrowderIndex::LANES, count - k));
    // Each walker's record row holds times.size() values, so the group starting at walker k begins
    // k·times.size() values in.
    double* rows = record != nullptr ? record + k * times.size() : nullptr;
    lanes({cells, seed, first + k, n, out + k, job, times, rows});
  }
}

}  // namespace detail

void CrowderIndex::walk_lanes(std::uint64_t seed, std::uint64_t first, std::size_t count,
                              WalkOutcome* out, const Job* job,
                              std::span<const std::uint64_t> times, double* record) const {
  detail::crowded_walks_with(simd::best_isa(), *this, seed, first, count, out, job, times, record);
}

}  // namespace tovrik
