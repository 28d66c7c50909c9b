/*
 * Implements fixed-tree summation. A replica range is kept as a stack of maximal aligned blocks
 * (2^level values from index << level), each holding one double (PartialSum) or one row of doubles
 * (PartialSeries). push and append add blocks on the right through push_block, which merges
 * sibling blocks into their parent, so the tree depends only on the indices and not on how the
 * range was cut. block_sums_with_squares sums one block and its squares by the same pairwise tree.
 */
#include "tovrik/sum.hpp"

#include <bit>
#include <cstring>

#include "ensemble/block_stack.hpp"
#include "tovrik/error.hpp"

namespace tovrik {

namespace {

// The index bound keeps the block's end, (index + 1) << level, within 64 bits; the last test
// requires the block to start exactly at the current end.
void check_next_block(const SumBlock& b, std::uint64_t end) {
  require(b.level < 64 && b.index < (~std::uint64_t{0} >> b.level) && (b.index << b.level) == end,
          "the blocks of a partial sum follow one another without gaps");
}

// One double per block.
struct Scalars {
  double* s;
  void merge_into(unsigned left, unsigned right) { s[left] = s[left] + s[right]; }
};

}  // namespace

void PartialSum::push(double v) {
  // The value goes into the slot just past the top block, where push_block either keeps it as a
  // level-0 block or merges it leftward.
  sums_[range_.size] = v;
  Scalars sums{sums_};
  detail::push_block(range_, sums, 0, range_.end);
}

void PartialSum::append(const PartialSum& right) {
  require(right.begin() == end(), "partial sums merge only when their ranges are adjacent");
  Scalars sums{sums_};
  for (unsigned i = 0; i < right.size(); ++i) {
    sums_[range_.size] = right.sums_[i];
    detail::push_block(range_, sums, right.block(i).level, right.block(i).index);
  }
  range_.end = right.end();
}

double PartialSum::total() const {
  const unsigned top = range_.size;
  // An empty range totals -0.0, the identity of addition, so an empty sum never changes the sign
  // of a sum it is added to.
  if (top == 0) return -0.0;
  double s = sums_[top - 1];
  // The fold runs from the rightmost block leftward, so the order of the final additions is fixed
  // by the blocks alone.
  for (unsigned i = top - 1; i-- > 0;) s = sums_[i] + s;
  return s;
}

PartialSum PartialSum::from_blocks(std::uint64_t begin, std::span<const SumBlock> blocks,
                                   std::span<const double> sums) {
  require(blocks.size() == sums.size() && blocks.size() <= BlockRange::CAPACITY,
          "a partial sum is a list of at most 128 blocks with one sum each");
  PartialSum p(begin);
  Scalars into{p.sums_};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const SumBlock& b = blocks[i];
    check_next_block(b, p.end());
    const unsigned before = p.size();
    p.sums_[before] = sums[i];
    detail::push_block(p.range_, into, b.level, b.index);
    // Maximal blocks never merge: a merge means they were not the blocks of
    // a partial sum.
    require(p.size() == before + 1, "the blocks of a partial sum are maximal");
  }
  return p;
}

PartialSeries::PartialSeries(std::size_t width, std::uint64_t begin)
    : width_(width), range_(begin), sums_{width, nullptr} {}

void PartialSeries::Sums::hold(unsigned n) {
  // Never more than CAPACITY + 1 rows: one per block plus the spare slot where a new block is
  // written before it merges.
  n = std::min(n, BlockRange::CAPACITY + 1);
  if (n <= rows || width == 0) return;
  std::unique_ptr<double[]> more = std::make_unique_for_overwrite<double[]>(n * width);
  if (rows > 0) std::memcpy(more.get(), data.get(), rows * width * sizeof(double));
  data = std::move(more);
  rows = n;
}

void PartialSeries::push(const double* values) {
  std::memcpy(sums_.room(size()), values, width_ * sizeof(double));
  detail::push_block(range_, sums_, 0, end());
}

bool PartialSeries::push_block(const SumBlock& b, const double* row) {
  const unsigned before = size();
  std::memcpy(sums_.room(before), row, width_ * sizeof(double));
  detail::push_block(range_, sums_, b.level, b.index);
  // True when the block stayed as given; a merge means the blocks were not maximal, which
  // from_blocks rejects.
  return size() == before + 1;
}

PartialSeries PartialSeries::from_blocks(std::size_t width, std::uint64_t begin,
                                         std::span<const SumBlock> blocks, const double* sums) {
  require(blocks.size() <= BlockRange::CAPACITY, "a partial sum holds at most 128 blocks");
  PartialSeries p(width, begin);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    check_next_block(blocks[i], p.end());
    require(p.push_block(blocks[i], sums + i * width), "the blocks of a partial sum are maximal");
  }
  return p;
}

PartialSeries PartialSeries::of_range(std::size_t width, std::uint64_t begin, std::uint64_t end) {
  PartialSeries p(width, begin);
  unsigned blocks = 0;
  // A first pass counts the blocks so that hold() allocates every row before any push writes one.
  for (std::uint64_t c = begin; c < end; c += std::uint64_t{1} << first_block_level(c, end)) ++blocks;
  p.sums_.hold(blocks);
  // Maximal blocks never merge: no row is read before it is written.
  for (std::uint64_t c = begin; c < end;) {
    const unsigned level = first_block_level(c, end);
    detail::push_block(p.range_, p.sums_, level, c >> level);
    c += std::uint64_t{1} << level;
  }
  return p;
}

void PartialSeries::append(const PartialSeries& right) {
  require(right.width_ == width_, "series of different widths do not merge");
  require(right.begin() == end(), "partial sums merge only when their ranges are adjacent");
  for (unsigned i = 0; i < right.size(); ++i) {
    std::memcpy(sums_.room(size()), right.sums_.row(i), width_ * sizeof(double));
    detail::push_block(range_, sums_, right.block(i).level, right.block(i).index);
  }
  range_.end = right.end();
}

void PartialSeries::totals(double* out) const {
  const unsigned top = size();
  for (std::size_t k = 0; k < width_; ++k) {
    if (top == 0) {
      out[k] = -0.0;
      continue;
    }
    double s = sums_.row(top - 1)[k];
    for (unsigned i = top - 1; i-- > 0;) s = sums_.row(i)[k] + s;
    out[k] = s;
  }
}

namespace {

// block_sums_with_squares at the positions k .. k+W-1, W the width of V: a
// double, or a vector of doubles summed element by element.
template <class V>
void block_sums_at(const double* rows, std::size_t stride, std::uint64_t n, std::size_t k,
                   double* sums, double* squares) {
  auto load = [&](std::uint64_t i) {
    V v;
    std::memcpy(&v, rows + i * stride + k, sizeof v);
    return v;
  };
  auto store = [](double* to, const V& v) { std::memcpy(to, &v, sizeof v); };
  if (n == 1) {
    const V v = load(0);
    store(sums + k, v);
    store(squares + k, v * v);
    return;
  }
  // Level j holds the sum of the last left block of 2^j replicas still
  // waiting for its right sibling; replicas come in pairs.
  V s[64], q[64];
  for (std::uint64_t i = 0; i < n; i += 2) {
    const V a = load(i), b = load(i + 1);
    // The shown callers pass n = 2^level, so n is even here and load(i + 1) stays in range.
    V x = a + b, y = a * a + b * b;
    unsigned j = 1;
    // Each trailing 1 bit of i >> 1 marks a waiting left sibling, which is added in front. At i =
    // 6, s[1] (replicas 4, 5) is added, then s[2] (replicas 0 .. 3), leaving s[3] as the sum of
    // replicas 0 .. 7.
    for (; (i >> j) & 1; ++j) {
      x = s[j] + x;
      y = q[j] + y;
    }
    s[j] = x;
    q[j] = y;
  }
  // For n = 2^top the whole block ends in s[top]; n = 8 leaves it in s[3].
  const unsigned top = static_cast<unsigned>(std::bit_width(n)) - 1;
  store(sums + k, s[top]);
  store(squares + k, q[top]);
}

}  // namespace

void block_sums_with_squares(const double* rows, std::size_t stride, std::uint64_t n,
                             std::size_t m, double* sums, double* squares) {
  typedef double Pair __attribute__((vector_size(16)));
  std::size_t k = 0;
  // Two columns go in each 16-byte vector, every lane following the scalar tree, so the results
  // match column by column; an odd last column is summed as a scalar.
  for (; k + 2 <= m; k += 2) block_sums_at<Pair>(rows, stride, n, k, sums, squares);
  if (k < m) block_sums_at<double>(rows, stride, n, k, sums, squares);
}

double tree_sum(const double* values, std::size_t n, std::uint64_t first) {
  PartialSum p(first);
  for (std::size_t i = 0; i < n; ++i) p.push(values[i]);
  return p.total();
}

PartialSeries moments(const double* values, std::size_t n, std::uint64_t first) {
  PartialSeries p = PartialSeries::of_range(2, first, first + n);
  for (unsigned b = 0; b < p.size(); ++b) {
    const SumBlock& block = p.block(b);
    double* row = p.block_row(b);
    // Each block's values start (index << level) - first entries into values; row[0] takes their
    // sum and row[1] their sum of squares.
    block_sums_with_squares(values + ((block.index << block.level) - first), 1, std::uint64_t{1} << block.level,
                            1, row, row + 1);
  }
  return p;
}

}  // namespace tovrik
