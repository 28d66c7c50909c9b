/*
 * Runs escape walks for replicas first to first + count - 1 through the lane kernel of the chosen
 * instruction set, writing each replica's time and censored flag at its offset from first.
 */
#include "walks/escape_lanes.hpp"

namespace tovrik {
namespace detail {

void escape_walks_with(simd::Isa isa, const WalkParams& walk, std::uint64_t seed,
                       std::uint64_t first, std::uint64_t count, double* times,
                       std::uint8_t* censored, const Job* job) {
  if (count == 0) return;
  // With max_steps 0 every walk is censored at time 0, and the kernel, which needs some walk to
  // take a step, is not called.
  if (walk.max_steps == 0) {  // no walk takes a step: nothing is drawn or checked
    for (std::uint64_t k = 0; k < count; ++k) {
      times[k] = static_cast<double>(walk.max_steps) * walk.dt;
      censored[k] = 1;
    }
    return;
  }
  ESCAPE_LANES[isa]({walk, seed, first, count, times, censored, job});
}

}  // namespace detail

void escape_walks(const WalkParams& walk, std::uint64_t seed, std::uint64_t first,
                  std::uint64_t count, double* times, std::uint8_t* censored, const Job* job) {
  detail::escape_walks_with(simd::best_isa(), walk, seed, first, count, times, censored, job);
}

}  // namespace tovrik
