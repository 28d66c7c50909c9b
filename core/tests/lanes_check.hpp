// Walkers stepped side by side in the lanes of every instruction set this
// processor runs, held bit for bit to a reference walk of one walker.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "walks/cell_list.hpp"
#include "walks/crowded_lanes.hpp"

namespace tovrik::testing_lanes {

// Walkers first .. first+count-1 of `s`, through cells built with
// `min_crowders`: each one's squared displacement, flag and recorded series
// are reference(walker, times, rows) (which fills rows, one per time), bit
// for bit.
template <class Reference>
void expect_lanes_match(const Scenario& s, std::uint64_t seed, std::uint64_t first, std::size_t count,
                        std::span<const std::uint64_t> times, Reference&& reference,
                        std::size_t min_crowders = 0) {
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  const std::size_t T = times.size();
  std::vector<WalkOutcome> expected(count);
  std::vector<double> expected_rows(count * T, -2.0);
  for (std::size_t k = 0; k < count; ++k)
    expected[k] = reference(first + k, times, expected_rows.data() + k * T);
  const CrowderIndex cells(s, min_crowders);
  for (const simd::Isa isa : simd::runnable_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<WalkOutcome> out(count, WalkOutcome{-1.0, true});
    std::vector<double> rows(count * T, -1.0);
    detail::crowded_walks_with(isa, cells, seed, first, count, out.data(), nullptr, times,
                               T > 0 ? rows.data() : nullptr);
    for (std::size_t k = 0; k < count; ++k) {
      ASSERT_EQ(bits(out[k].msd), bits(expected[k].msd)) << "walker " << first + k;
      ASSERT_EQ(out[k].unstable, expected[k].unstable) << "walker " << first + k;
      for (std::size_t t = 0; t < T; ++t)
        ASSERT_EQ(bits(rows[k * T + t]), bits(expected_rows[k * T + t]))
            << "walker " << first + k << " at " << times[t];
    }
  }
}

}  // namespace tovrik::testing_lanes
