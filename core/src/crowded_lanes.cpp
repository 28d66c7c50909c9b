#include "crowded_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstdint>

#include "pair_force.hpp"
#include "tovrik/rng.hpp"

// The kernel is compiled twice: for any x86-64 and, in the region below, for
// AVX2.  Everything it uses from elsewhere is defined before the region, so
// only the kernel's own functions carry AVX2 code.
namespace tovrik::detail {
namespace {
namespace portable {
#define TOVRIK_F64X4_AVX 0
#include "f64x4.inc"
#undef TOVRIK_F64X4_AVX
#include "crowded_lanes.inc"
}  // namespace portable
}  // namespace
}  // namespace tovrik::detail

#pragma GCC push_options
#pragma GCC target("avx2")
namespace tovrik::detail {
namespace {
namespace avx2 {
#define TOVRIK_F64X4_AVX 1
#include "f64x4.inc"
#undef TOVRIK_F64X4_AVX
#include "crowded_lanes.inc"
}  // namespace avx2
}  // namespace
}  // namespace tovrik::detail
#pragma GCC pop_options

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
