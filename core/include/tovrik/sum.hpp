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
#include <memory>
#include <span>

namespace tovrik {

// The aligned block (level, index) covers index·2^level .. (index+1)·2^level - 1.
struct SumBlock {
  std::uint64_t index;
  unsigned level;
};

// The maximal aligned blocks of a contiguous range begin .. end-1, in order:
// at most two per level.  How a block joins them is ensemble/block_stack.hpp.
struct BlockRange {
  static constexpr unsigned CAPACITY = 128;
  explicit BlockRange(std::uint64_t b) : begin(b), end(b) {}
  std::uint64_t begin, end;
  unsigned size = 0;
  SumBlock blocks[CAPACITY];
};

// The partial sum of a contiguous range of scalar values.
class PartialSum {
 public:
  explicit PartialSum(std::uint64_t begin = 0) : range_(begin) {}

  std::uint64_t begin() const { return range_.begin; }
  std::uint64_t end() const { return range_.end; }
  unsigned size() const { return range_.size; }
  const SumBlock& block(unsigned i) const { return range_.blocks[i]; }
  // The sum of block i.
  double block_sum(unsigned i) const { return sums_[i]; }

  // Appends the value of replica end().
  void push(double v);
  // Appends the partial sum of the range that starts at end().
  void append(const PartialSum& right);
  // The total of the range: its blocks added from the right.
  double total() const;

  // Rebuilds a partial sum from its blocks (as block() and block_sum() give
  // them); an internal failure unless they are the maximal aligned blocks of
  // one contiguous range starting at `begin`.
  static PartialSum from_blocks(std::uint64_t begin, std::span<const SumBlock> blocks,
                                std::span<const double> sums);

 private:
  BlockRange range_;
  double sums_[BlockRange::CAPACITY + 1];  // one per block, and the one arriving
};

// The partial sum of a contiguous range of series: every replica contributes
// `width` values, and each of the width positions is summed along the tree on
// its own.
class PartialSeries {
 public:
  explicit PartialSeries(std::size_t width, std::uint64_t begin = 0);

  std::size_t width() const { return width_; }
  std::uint64_t begin() const { return range_.begin; }
  std::uint64_t end() const { return range_.end; }
  unsigned size() const { return range_.size; }
  const SumBlock& block(unsigned i) const { return range_.blocks[i]; }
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
  // Rows of `width` sums, taken as the range grows (a long series of few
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

  // Appends one block whose sums are `row`; false when it merged with the
  // blocks before it.
  bool push_block(const SumBlock& b, const double* row);

  std::size_t width_;
  BlockRange range_;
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

// The partial sums of the values of replicas first .. first+n-1 (values[0]
// is replica first's) and of their squares, as the maximal aligned blocks of
// the range with two sums each, the values' then the squares': the bits of
// pushing the rows (v, v v) one by one.  What a range of results needs for its
// mean and standard error, mergeable with the moments of adjacent ranges.
PartialSeries moments(const double* values, std::size_t n, std::uint64_t first);

}  // namespace tovrik
