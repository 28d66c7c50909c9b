// The escape walks of a run of replicas stepped side by side: the lane
// kernel's entry points, one per instruction set.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"
#include "tovrik/kinetics.hpp"

namespace tovrik::detail {

// escape_walks for a run in which some walk takes a step (max_steps > 0).
struct EscapeLaneCall {
  const WalkParams& walk;
  std::uint64_t seed;
  std::uint64_t first;
  std::uint64_t count;
  double* times;
  std::uint8_t* censored;
  const Job* job;
};
using EscapeLanes = void (*)(const EscapeLaneCall& call);
void escape_lanes_portable(const EscapeLaneCall& call);
void escape_lanes_avx2(const EscapeLaneCall& call);
inline constexpr simd::PerIsa<EscapeLanes> ESCAPE_LANES{&escape_lanes_portable,
                                                        &escape_lanes_avx2};

// escape_walks with the kernel of `isa`, which this processor must run (for
// tests and benchmarks).
void escape_walks_with(simd::Isa isa, const WalkParams& walk, std::uint64_t seed,
                       std::uint64_t first, std::uint64_t count, double* times,
                       std::uint8_t* censored, const Job* job);

}  // namespace tovrik::detail
