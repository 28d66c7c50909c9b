// Ensemble sums whose grouping is fixed by the replica count alone.
//
// The sum of the values v_0 .. v_{n-1} of an ensemble (one per replica,
// walker or tree, in index order) is taken along one binary tree:
//
//   * every replica is a leaf;
//   * an aligned block, the 2^j replicas k·2^j .. (k+1)·2^j - 1 (level j,
//     index k), sums to the sum of its left half plus the sum of its right
//     half;
//   * the ensemble 0 .. n-1 is cut into the aligned blocks of the binary digits
//     of n, largest first, B_1, B_2, ..., B_m, and the total is
//     B_1 + (B_2 + (... + B_m)); no replicas give -0.0.
//
// A PartialSum holds a contiguous range begin .. end-1 of an ensemble as its
// maximal aligned blocks (at most two per level).  Partial sums of adjacent
// ranges merge into the partial sum of their union, bit for bit as if the
// values had been pushed one by one; so an ensemble may be cut anywhere -- by
// threads, batches of a memory budget, processes or machines -- and computed
// in any order, and its total never changes.  The total of any range is its
// maximal aligned blocks added from the right, which for a range from 0 is the
// ensemble's total above.  This is the only way ensemble sums are formed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "tovrik/error.hpp"

namespace tovrik {

// The aligned block (level, index) covers index·2^level .. (index+1)·2^level - 1.
struct SumBlock {
  std::uint64_t index;
  unsigned level;
};

// The stack of maximal aligned blocks of a contiguous range, with the sums of
// each block held by `Sums` (one double, or a series of doubles).
template <class Sums>
class BlockStack {
 public:
  // A range covers at most two blocks per level.
  static constexpr unsigned CAPACITY = 128;

  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  unsigned size() const { return top_; }
  const SumBlock& block(unsigned i) const { return blocks_[i]; }

 protected:
  explicit BlockStack(std::uint64_t begin) : begin_(begin), end_(begin) {}

  // Appends the block (level, index), which must start at end(), whose sums
  // are already in slot size() of `sums`, merging it with the blocks it
  // completes.
  void push_top(Sums& sums, unsigned level, std::uint64_t index) {
    end_ = (index + 1) << level;  // replica counts stay below 2^64
    while (top_ > 0 && (index & 1u) != 0 && blocks_[top_ - 1].level == level &&
           blocks_[top_ - 1].index == index - 1) {
      --top_;
      sums.merge_into(top_, top_ + 1);  // sums[top] = sums[top] + sums[top + 1]
      index >>= 1;
      ++level;
    }
    require(top_ < CAPACITY, "an ensemble sum holds at most two blocks per level");
    blocks_[top_++] = SumBlock{index, level};
  }

  std::uint64_t begin_, end_;
  unsigned top_ = 0;
  SumBlock blocks_[CAPACITY];
};

namespace detail {
// One double per block.
struct ScalarSums {
  double s[BlockStack<ScalarSums>::CAPACITY + 1];
  void merge_into(unsigned left, unsigned right) { s[left] = s[left] + s[right]; }
};
}  // namespace detail

// The partial sum of a contiguous range of scalar values.
class PartialSum : public BlockStack<detail::ScalarSums> {
 public:
  explicit PartialSum(std::uint64_t begin = 0) : BlockStack(begin) {}

  // Appends the value of replica end().
  void push(double v) {
    sums_.s[top_] = v;
    push_top(sums_, 0, end_);
  }

  // Appends the partial sum of the range that starts at end().
  void append(const PartialSum& right) {
    require(right.begin_ == end_, "partial sums merge only when their ranges are adjacent");
    for (unsigned i = 0; i < right.top_; ++i) {
      sums_.s[top_] = right.sums_.s[i];
      push_top(sums_, right.blocks_[i].level, right.blocks_[i].index);
    }
    end_ = right.end_;
  }

  // The sum of block i.
  double block_sum(unsigned i) const { return sums_.s[i]; }

  // The total of the range: its blocks added from the right.
  double total() const {
    if (top_ == 0) return -0.0;
    double s = sums_.s[top_ - 1];
    for (unsigned i = top_ - 1; i-- > 0;) s = sums_.s[i] + s;
    return s;
  }

  // Rebuilds a partial sum from its blocks (as block() and block_sum() give
  // them); an internal failure unless they are the maximal aligned blocks of
  // one contiguous range starting at `begin`.
  static PartialSum from_blocks(std::uint64_t begin, std::span<const SumBlock> blocks,
                                std::span<const double> sums);

 private:
  detail::ScalarSums sums_;
};

// The partial sum of a contiguous range of series: every replica contributes
// `width` values, and each of the width positions is summed along the tree on
// its own.
class PartialSeries {
 public:
  explicit PartialSeries(std::size_t width, std::uint64_t begin = 0);

  std::size_t width() const { return width_; }
  std::uint64_t begin() const { return stack_.begin(); }
  std::uint64_t end() const { return stack_.end(); }
  unsigned size() const { return stack_.size(); }
  const SumBlock& block(unsigned i) const { return stack_.block(i); }
  const double* block_sums(unsigned i) const { return sums_.row(i); }

  // Appends the series of replica end(): `width` values.
  void push(const double* values);
  void append(const PartialSeries& right);
  // The rows of sums a range of n replicas holds at most while values are
  // pushed or appended into it: two blocks per level, and the one arriving.
  static unsigned rows_for(std::uint64_t n) { return 2 * static_cast<unsigned>(std::bit_width(n)) + 1; }
  // The totals of the `width` positions of the range into out.
  void totals(double* out) const;

  // Rebuilds a partial series from its blocks (block() and block_sums()
  // give them; `sums` holds one row of `width` per block); an internal
  // failure unless they are the maximal aligned blocks of one contiguous
  // range starting at `begin`.
  static PartialSeries from_blocks(std::size_t width, std::uint64_t begin,
                                   std::span<const SumBlock> blocks, const double* sums);
  // The partial series of the range begin .. end-1 as its maximal aligned
  // blocks, whose `width` sums along the fixed tree the caller writes into
  // block_row(i) (see block_sums_with_squares) before it is used: the same
  // sums as pushing the replicas one by one, without a row for each.
  static PartialSeries of_range(std::size_t width, std::uint64_t begin, std::uint64_t end);
  double* block_row(unsigned i) { return sums_.row(i); }

 private:
  // Rows of `width` sums, taken as the stack grows (a long series of few
  // blocks holds only those) and never filled before they are written.
  struct Sums {
    std::size_t width;
    std::unique_ptr<double[]> data;
    unsigned rows = 0;  // rows held
    double* row(unsigned i) { return data.get() + i * width; }
    const double* row(unsigned i) const { return data.get() + i * width; }
    // Row i, taking room for it first.
    double* room(unsigned i) {
      if (i >= rows) hold(std::max(i + 1, 2 * rows));
      return row(i);
    }
    // Room for at least n rows (at most CAPACITY + 1), keeping those held.
    void hold(unsigned n);
    void merge_into(unsigned left, unsigned right) {
      double* a = row(left);
      const double* b = row(right);
      for (std::size_t k = 0; k < width; ++k) a[k] = a[k] + b[k];
    }
  };
  struct Stack : BlockStack<Sums> {
    explicit Stack(std::uint64_t begin) : BlockStack(begin) {}
    using BlockStack::push_top;
    void set_end(std::uint64_t e) { end_ = e; }
  };

  // Appends one block whose sums are `row`; false when it merged with the
  // blocks before it.
  bool push_block(const SumBlock& b, const double* row);

  std::size_t width_;
  Stack stack_;
  Sums sums_;
};

// The level of the first maximal aligned block of the range begin .. end-1
// (begin < end): the largest block that starts at begin and fits.
inline unsigned first_block_level(std::uint64_t begin, std::uint64_t end) {
  const unsigned fits = static_cast<unsigned>(std::bit_width(end - begin)) - 1;
  return begin == 0 ? fits : std::min(fits, static_cast<unsigned>(std::countr_zero(begin)));
}

// The sums along the fixed tree of an aligned block of n replicas (n a power
// of two) of series of m values, replica i's at rows + i * stride: position
// by position, the sums of the values into sums[0 .. m) and the sums of
// their squares into squares[0 .. m).
void block_sums_with_squares(const double* rows, std::size_t stride, std::uint64_t n,
                             std::size_t m, double* sums, double* squares);

// The fixed-tree total of the values of replicas first .. first+n-1, in
// index order.
double tree_sum(const double* values, std::size_t n, std::uint64_t first = 0);

}  // namespace tovrik
