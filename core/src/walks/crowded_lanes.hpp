// Crowded walkers stepped side by side: the lane kernel's entry points, one
// per instruction set, and the call that cuts a run of walkers into groups of
// lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "simd/isa.hpp"
#include "walks/cell_list.hpp"

namespace tovrik::detail {

// Walkers first .. first+count-1 (count <= CrowderIndex::LANES): with active
// cells through them, falling back to the plain loop for a walker beyond
// their reach or with a crowded neighbourhood; without, the plain loop
// throughout.  As CrowderIndex::walk_lanes.
struct CrowdedLaneCall {
  const CrowderIndex& cells;
  std::uint64_t seed;
  std::uint64_t first;
  unsigned count;
  WalkOutcome* out;
  const Job* job;
  std::span<const std::uint64_t> times;
  double* record;
};
using CrowdedLanes = void (*)(const CrowdedLaneCall& call);
void crowded_lanes_portable(const CrowdedLaneCall& call);
void crowded_lanes_avx2(const CrowdedLaneCall& call);
inline constexpr simd::PerIsa<CrowdedLanes> CROWDED_LANES{&crowded_lanes_portable,
                                                          &crowded_lanes_avx2};

// CrowderIndex::walk_lanes with the kernel of `isa`, which this processor
// must run (for tests and benchmarks).
void crowded_walks_with(simd::Isa isa, const CrowderIndex& cells, std::uint64_t seed,
                        std::uint64_t first, std::size_t count, WalkOutcome* out, const Job* job,
                        std::span<const std::uint64_t> times, double* record);

}  // namespace tovrik::detail
