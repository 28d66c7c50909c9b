// The driver of the walks that record (walks/step_blocks.hpp): every step
// taken once and in order, each block's variates drawn before its steps, and
// each recorded time seen right after its own step, whatever the block size,
// the times (dense, sparse, repeated, 0) and the step a walk resumes from.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "walks/step_blocks.hpp"

namespace {

constexpr std::uint64_t UNSEEN = std::numeric_limits<std::uint64_t>::max();

TEST(StepBlocks, EachRecordedTimeSeesTheStepsTakenUpToIt) {
  struct Case {
    const char* name;
    std::size_t block;
    std::uint64_t from, to;
    std::vector<std::uint64_t> times;
    std::size_t next;  // the first time still to record
    std::size_t left;  // the first time after `to`
  };
  const std::vector<Case> cases = {
      {"every step, a time repeated at a block's end", 4, 0, 10,
       {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 12}, 0, 12},
      {"a repeat inside a block whose last step is recorded", 4, 0, 4, {1, 2, 2, 4}, 0, 4},
      {"sparse times cut the blocks", 64, 0, 150, {1, 10, 10, 64, 65, 128, 150, 151}, 0, 7},
      {"resumed after step 5", 4, 5, 12, {2, 6, 6, 7, 8, 9, 12, 13}, 1, 7},
      {"no step to take", 4, 0, 0, {0, 0, 3}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t done = c.from, taken = c.from, drawn = c.from, block_start = c.from;
    std::size_t block_steps = 0;
    std::vector<std::uint64_t> seen(c.times.size(), UNSEEN);
    const std::size_t left = tovrik::detail::step_blocks(
        c.block, done, c.to, c.times, c.next, nullptr,
        [&](std::size_t n) {
          EXPECT_EQ(drawn, taken);  // the last block's steps are all taken
          EXPECT_LE(n, c.block);
          block_start = taken;
          block_steps = n;
          drawn += n;
        },
        [&](std::size_t k0, std::size_t k1) {
          EXPECT_EQ(block_start + k0, taken);
          EXPECT_LT(k0, k1);
          EXPECT_LE(k1, block_steps);
          taken = block_start + k1;
        },
        [&](std::size_t t) {
          EXPECT_EQ(seen[t], UNSEEN) << "time " << t << " recorded twice";
          seen[t] = taken;
        });
    EXPECT_EQ(done, c.to);
    EXPECT_EQ(taken, c.to);
    EXPECT_EQ(drawn, c.to);
    EXPECT_EQ(left, c.left);
    for (std::size_t t = 0; t < c.times.size(); ++t) {
      const bool recorded = t >= c.next && t < c.left;
      EXPECT_EQ(seen[t], recorded ? c.times[t] : UNSEEN) << "time " << t;
    }
  }
}

}  // namespace
