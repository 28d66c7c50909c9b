// The escape walks of a run of replicas stepped side by side, with a chosen
// instruction set (for tests; the engine uses the best one).
#pragma once

#include <cstdint>

#include "simd/lanes.hpp"
#include "tovrik/kinetics.hpp"

namespace tovrik::detail {

void escape_walks_with(LaneIsa isa, const WalkParams& walk, std::uint64_t seed,
                       std::uint64_t first, std::uint64_t count, double* times,
                       std::uint8_t* censored, const Job* job);

}  // namespace tovrik::detail
