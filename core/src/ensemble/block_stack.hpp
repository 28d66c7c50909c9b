// How a block joins the maximal aligned blocks of a range (tovrik/sum.hpp):
// the one merge of the fixed summation tree, for the sums of one double per
// block and for rows of them alike.
#pragma once

#include <cstdint>

#include "tovrik/error.hpp"
#include "tovrik/sum.hpp"

namespace tovrik::detail {

// Appends the block (level, index) to `range`, which must end where it starts;
// its sums are already in slot range.size of `sums`.  It merges with the
// blocks it completes, the left one's sums taking the right one's added:
// sums.merge_into(left, right) forms sums[left] = sums[left] + sums[right].
template <class Sums>
void push_block(BlockRange& range, Sums& sums, unsigned level, std::uint64_t index) {
  range.end = (index + 1) << level;  // replica counts stay below 2^64
  unsigned top = range.size;
  while (top > 0 && (index & 1u) != 0 && range.blocks[top - 1].level == level &&
         range.blocks[top - 1].index == index - 1) {
    --top;
    sums.merge_into(top, top + 1);
    index >>= 1;
    ++level;
  }
  require(top < BlockRange::CAPACITY, "an ensemble sum holds at most two blocks per level");
  range.blocks[top] = SumBlock{index, level};
  range.size = top + 1;
}

}  // namespace tovrik::detail
