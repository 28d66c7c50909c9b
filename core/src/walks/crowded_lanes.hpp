// Crowded walkers stepped side by side, with a chosen instruction set (for
// tests; the engine uses the best one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "simd/lanes.hpp"
#include "tovrik/cell_list.hpp"

namespace tovrik::detail {

void crowded_walks_with(LaneIsa isa, const CrowderIndex& cells, std::uint64_t seed,
                        std::uint64_t first, std::size_t count, WalkOutcome* out, const Job* job,
                        std::span<const std::uint64_t> times, double* record);

}  // namespace tovrik::detail
