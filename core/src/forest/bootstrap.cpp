/*
 * Fills a tree's row list from its own random stream, plain, drawn or both, then applies the fit's
 * weights, and returns the stream so that the tree's feature shuffles come after the sample draws.
 * Whole-number weights repeat entries and real weights drop entries of zero weight, both in draw
 * order. shuffle_features permutes feature indices in place from that same stream.
 */
#include "forest/bootstrap.hpp"

#include <utility>
#include <vector>

#include "forest/sample.hpp"
#include "tovrik/ml_tree.hpp"

namespace tovrik::ml {

RandomStream draw_bootstrap(std::uint64_t seed, std::uint64_t tree, std::size_t n, const FitParams& params,
                            Buffer<std::uint32_t>& rows) {
  // The stream depends only on the fit's seed and the tree index, so one tree's sample can be
  // redrawn without drawing any other tree's.
  RandomStream s = RandomStream::from_seed(stream_seed(seed, tree));
  const std::size_t m = params.sample_size(n);
  check_row_count(m);
  reserve_checked(rows, m, "a bootstrap sample");
  rows.resize(m);
  if (!params.bootstrap) {
    for (std::size_t i = 0; i < m; ++i) rows[i] = static_cast<std::uint32_t>(i);
  } else {
    for (std::size_t i = 0; i < m; ++i) rows[i] = static_cast<std::uint32_t>(bounded64(s, n));
  }
  apply_weights(params, rows);
  if (rows.empty() && n > 0 && (params.weights != nullptr || params.weighted())) {
    // Every draw fell on rows of weight 0: the tree grows from every row
    // instead, as without bootstrap, drawing nothing more.
    reserve_checked(rows, n, "a bootstrap sample");
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
    apply_weights(params, rows);
  }
  return s;
}

void apply_weights(const FitParams& params, Buffer<std::uint32_t>& rows) {
  if (params.weights != nullptr) {
    repeat_by_weight(params.weights, rows);
  } else if (params.weighted()) {
    const double* w = params.real_weights;
    // The write index never passes the entry being read, so compacting overwrites only entries
    // already read; rows [0, 1] with weights 0 and 2 keep [1], and a NaN weight fails the test and
    // is dropped too.
    std::size_t at = 0;
    for (const std::uint32_t row : rows) {
      rows[at] = row;
      at += w[row] > 0.0;
    }
    rows.resize(at);
  }
}

void repeat_by_weight(const std::uint32_t* weights, Buffer<std::uint32_t>& rows) {
  // The total is counted and checked before anything is allocated; rows [3, 3] with weight 2 give
  // 4 entries.
  std::size_t total = 0;
  for (const std::uint32_t row : rows) total += weights[row];
  check_row_count(total);
  Buffer<std::uint32_t> out;
  reserve_checked(out, total, "a weighted sample");
  out.resize(total);
  std::size_t at = 0;
  for (const std::uint32_t row : rows)
    for (std::uint32_t k = weights[row]; k > 0; --k) out[at++] = row;
  rows.swap(out);
}

}  // namespace tovrik::ml

namespace tovrik {

void shuffle_features(RandomStream& s, std::vector<std::size_t>& perm, std::size_t n_features) {
  ml::reserve_checked(perm, n_features, "the feature permutation");
  perm.resize(n_features);
  for (std::size_t i = 0; i < n_features; ++i) perm[i] = i;
  // A Fisher-Yates shuffle from the top down, with j drawn below i; a draw below 2^32 uses the
  // 32-bit bound, so the draws taken depend on the feature count, and fewer than two features draw
  // nothing.
  for (std::size_t i = n_features; i >= 2; --i) {
    const std::size_t j = i < (std::size_t{1} << 32) ? bounded32(s, static_cast<std::uint32_t>(i))
                                                     : static_cast<std::size_t>(bounded64(s, i));
    std::swap(perm[i - 1], perm[j]);
  }
}

}  // namespace tovrik
