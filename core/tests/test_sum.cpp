#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tovrik/error.hpp"
#include "tovrik/sum.hpp"

using namespace tovrik;

namespace {

// The tree written out from its definition: the aligned block of 2^j values
// at `first` is its left half plus its right half; the ensemble is the blocks
// of the binary digits of n, largest first, added from the right.
double block(const std::vector<double>& v, std::size_t first, unsigned level) {
  if (level == 0) return v[first];
  const std::size_t half = std::size_t{1} << (level - 1);
  return block(v, first, level - 1) + block(v, first + half, level - 1);
}

double reference_total(const std::vector<double>& v) {
  std::vector<double> blocks;
  std::size_t first = 0;
  for (unsigned level = 64; level-- > 0;) {
    if (((v.size() >> level) & 1u) == 0) continue;
    blocks.push_back(block(v, first, level));
    first += std::size_t{1} << level;
  }
  if (blocks.empty()) return -0.0;
  double s = blocks.back();
  for (std::size_t i = blocks.size() - 1; i-- > 0;) s = blocks[i] + s;
  return s;
}

// Values whose sum depends on the grouping in almost every way: magnitudes
// from 1e-8 to 1e16 with both signs.
std::vector<double> awkward(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> expo(-27, 53);
  std::vector<double> v(n);
  for (double& x : v) x = std::ldexp(mant(g), expo(g)) * ((g() & 1) ? -1.0 : 1.0);
  return v;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace

TEST(TreeSum, FollowsTheFixedTree) {
  for (std::size_t n : {0, 1, 2, 3, 5, 7, 8, 13, 64, 100, 1000, 4097}) {
    const auto v = awkward(n, 7 + static_cast<std::uint32_t>(n));
    EXPECT_EQ(bits(tree_sum(v.data(), n)), bits(reference_total(v))) << n;
  }
  EXPECT_EQ(bits(tree_sum(nullptr, 0)), bits(-0.0));
  const double one_zero[] = {0.0};
  EXPECT_EQ(bits(tree_sum(one_zero, 1)), bits(0.0));
}

TEST(TreeSum, AnEnsembleCutAnywhereMergesToTheSameBits) {
  const std::size_t n = 3001;
  const auto v = awkward(n, 11);
  const double whole = tree_sum(v.data(), n);
  std::mt19937 g(5);
  for (int trial = 0; trial < 50; ++trial) {
    // Cut 0 .. n-1 into random pieces, sum each piece on its own, merge in order.
    std::vector<std::size_t> cuts = {0, n};
    for (int k = 0; k < trial % 9; ++k) cuts.push_back(g() % (n + 1));
    std::sort(cuts.begin(), cuts.end());
    PartialSum all(0);
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      PartialSum piece(cuts[c]);
      for (std::size_t i = cuts[c]; i < cuts[c + 1]; ++i) piece.push(v[i]);
      all.append(piece);
    }
    EXPECT_EQ(all.end(), n);
    EXPECT_EQ(bits(all.total()), bits(whole)) << "trial " << trial;
  }
}

TEST(TreeSum, BlocksRoundTripAndAreChecked) {
  const auto v = awkward(77, 3);
  PartialSum piece(19);
  for (std::size_t i = 19; i < 77; ++i) piece.push(v[i]);
  std::vector<SumBlock> blocks;
  std::vector<double> sums;
  for (unsigned i = 0; i < piece.size(); ++i) {
    blocks.push_back(piece.block(i));
    sums.push_back(piece.block_sum(i));
  }
  // 19 .. 76: 19, 20-23, 24-31, 32-63, 64-71, 72-75, 76.
  ASSERT_EQ(blocks.size(), 7u);
  PartialSum head(0);
  for (std::size_t i = 0; i < 19; ++i) head.push(v[i]);
  head.append(PartialSum::from_blocks(19, blocks, sums));
  EXPECT_EQ(bits(head.total()), bits(tree_sum(v.data(), v.size())));

  struct Bad {
    const char* what;
    std::uint64_t begin;
    std::vector<SumBlock> blocks;
  };
  const std::vector<Bad> bad = {
      {"a gap", 0, {{0, 0}, {2, 0}}},
      {"not starting at begin", 1, {{0, 0}}},
      {"siblings that should have been one block", 0, {{0, 0}, {1, 0}}},
      {"a block past 2^64", 0, {{1, 63}}},
  };
  for (const Bad& b : bad) {
    const std::vector<double> s(b.blocks.size(), 1.0);
    EXPECT_THROW(PartialSum::from_blocks(b.begin, b.blocks, s), InternalFailure) << b.what;
  }
  PartialSum a(0), c(5);
  EXPECT_THROW(a.append(c), InternalFailure);
}

TEST(TreeSum, SeriesSumEachPositionAlongTheTree) {
  const std::size_t n = 301, width = 3;
  std::vector<std::vector<double>> cols;
  for (std::size_t k = 0; k < width; ++k) cols.push_back(awkward(n, 100 + static_cast<std::uint32_t>(k)));
  PartialSeries left(width, 0), right(width, 120);
  for (std::size_t i = 0; i < n; ++i) {
    const double row[width] = {cols[0][i], cols[1][i], cols[2][i]};
    (i < 120 ? left : right).push(row);
  }
  left.append(right);
  double out[width];
  left.totals(out);
  for (std::size_t k = 0; k < width; ++k)
    EXPECT_EQ(bits(out[k]), bits(tree_sum(cols[k].data(), n))) << k;
  PartialSeries none(2);
  none.totals(out);
  EXPECT_EQ(bits(out[0]), bits(-0.0));
}

TEST(TreeSum, AlignedBlocksSumAsTheirReplicasOneByOne) {
  // Ranges cut into their maximal aligned blocks, each summed at once with
  // its squares, against the replicas pushed one by one; an odd width checks
  // the positions summed two at a time and the one left over.
  struct Range {
    std::uint64_t begin, n;
  };
  const std::size_t m = 7;
  for (const Range r : {Range{0, 1}, Range{0, 2}, Range{0, 64}, Range{3, 1}, Range{5, 37},
                        Range{96, 160}, Range{(std::uint64_t{1} << 40) - 3, 11}}) {
    SCOPED_TRACE(testing::Message() << r.begin << " + " << r.n);
    const std::vector<double> rows = awkward(r.n * m, static_cast<std::uint32_t>(r.n));
    PartialSeries one_by_one(2 * m, r.begin);
    for (std::uint64_t i = 0; i < r.n; ++i) {
      double row[2 * m];
      for (std::size_t k = 0; k < m; ++k) {
        row[k] = rows[i * m + k];
        row[m + k] = rows[i * m + k] * rows[i * m + k];
      }
      one_by_one.push(row);
    }
    PartialSeries blocks = PartialSeries::of_range(2 * m, r.begin, r.begin + r.n);
    for (unsigned b = 0; b < blocks.size(); ++b) {
      const SumBlock& block = blocks.block(b);
      const double* at = rows.data() + ((block.index << block.level) - r.begin) * m;
      block_sums_with_squares(at, m, std::uint64_t{1} << block.level, m, blocks.block_row(b),
                              blocks.block_row(b) + m);
    }
    ASSERT_EQ(blocks.end(), one_by_one.end());
    ASSERT_EQ(blocks.size(), one_by_one.size());
    for (unsigned b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks.block(b).level, one_by_one.block(b).level);
      EXPECT_EQ(blocks.block(b).index, one_by_one.block(b).index);
      for (std::size_t k = 0; k < 2 * m; ++k)
        EXPECT_EQ(bits(blocks.block_sums(b)[k]), bits(one_by_one.block_sums(b)[k])) << b << ", " << k;
    }
  }
}

TEST(TreeSum, MomentsOfARangeMergeAsTheValuesWould) {
  // The moments of a range are the rows (v, v v) pushed one by one; cut
  // anywhere, the moments of the pieces merge to those bits, and their totals
  // are the tree sums of the values and of their squares.
  struct Cut {
    std::uint64_t begin, n, at;  // the range, and where it is cut
  };
  for (const Cut c : {Cut{0, 1, 0}, Cut{0, 2, 1}, Cut{0, 1000, 333}, Cut{5, 37, 11}, Cut{96, 160, 64},
                      Cut{(std::uint64_t{1} << 40) - 3, 11, 3}}) {
    SCOPED_TRACE(testing::Message() << c.begin << " + " << c.n << " cut at " << c.at);
    const std::vector<double> v = awkward(c.n, 300 + static_cast<std::uint32_t>(c.n));
    PartialSeries one_by_one(2, c.begin);
    std::vector<double> squares(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      squares[i] = v[i] * v[i];
      const double row[2] = {v[i], squares[i]};
      one_by_one.push(row);
    }
    const PartialSeries whole = moments(v.data(), c.n, c.begin);
    PartialSeries pieces = moments(v.data(), c.at, c.begin);
    pieces.append(moments(v.data() + c.at, c.n - c.at, c.begin + c.at));
    for (const PartialSeries* p : {&whole, static_cast<const PartialSeries*>(&pieces)}) {
      ASSERT_EQ(p->end(), c.begin + c.n);
      ASSERT_EQ(p->size(), one_by_one.size());
      for (unsigned b = 0; b < p->size(); ++b) {
        EXPECT_EQ(p->block(b).level, one_by_one.block(b).level);
        EXPECT_EQ(p->block(b).index, one_by_one.block(b).index);
        for (unsigned k = 0; k < 2; ++k)
          EXPECT_EQ(bits(p->block_sums(b)[k]), bits(one_by_one.block_sums(b)[k])) << b << ", " << k;
      }
      double totals[2];
      p->totals(totals);
      EXPECT_EQ(bits(totals[0]), bits(tree_sum(v.data(), c.n, c.begin)));
      EXPECT_EQ(bits(totals[1]), bits(tree_sum(squares.data(), c.n, c.begin)));
    }
  }
}
