// A direct, deliberately plain implementation of the tree search, used only by
// the tests as the yardstick for the fast grower: recursion, fresh row lists
// for every candidate, a partition pass and two-pass sums per candidate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tovrik/rng.hpp"

namespace ref {

// One node of the reference tree, kept in a flat vector. A leaf holds the mean of its rows in
// value. A split holds its threshold in value, the feature tested, and the vector indices of its
// left and right children.
struct RefNode {
  bool leaf;
  double value;  // leaf value or threshold
  std::size_t feature, left, right;
};

// Thrown by build when a row lies past y, a feature lies past a row of x, x is empty at a node
// that searches for a split, or a candidate feature holds a NaN.
struct RefFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A draw in [0, b) from the stream's 32- or 64-bit outputs, chosen by width. It multiplies a draw
// by b and returns the high half, drawing again while the low half exceeds zone, which is b
// shifted up to its top bit, minus one. For b = 3 at width 32: the shift is 30, b becomes
// 0xC0000000, and zone is 0xBFFFFFFF.
inline std::uint64_t bounded(tovrik::RandomStream& s, std::uint64_t b, int width) {
  if (width == 32) {
    int lz = 0;
    while (lz < 32 && !((b << lz) & 0x80000000u)) ++lz;
    const std::uint32_t zone = static_cast<std::uint32_t>((b << lz) - 1);
    for (;;) {
      const std::uint64_t p = std::uint64_t{s.draw32()} * b;
      if ((p & 0xFFFFFFFFu) <= zone) return p >> 32;
    }
  }
  int lz = 0;
  while (lz < 64 && !((b << lz) & 0x8000000000000000ull)) ++lz;
  const std::uint64_t zone = (b << lz) - 1;
  for (;;) {
    // The 128-bit product keeps both halves of draw times b for the 64-bit case.
    const unsigned __int128 p = static_cast<unsigned __int128>(s.draw64()) * b;
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::uint64_t>(p >> 64);
  }
}

// A permutation of 0 .. f-1 built by swaps from the top: for i from f down to 2, position i-1
// swaps with a position drawn in [0, i). Draws for i below 2^32 come from the 32-bit outputs. An f
// of 0 or 1 draws nothing.
inline std::vector<std::size_t> shuffled(tovrik::RandomStream& s, std::size_t f) {
  std::vector<std::size_t> p(f);
  for (std::size_t i = 0; i < f; ++i) p[i] = i;
  for (std::size_t i = f; i >= 2; --i) {
    const std::size_t j = bounded(s, i, i < (std::uint64_t{1} << 32) ? 32 : 64);
    std::swap(p[i - 1], p[j]);
  }
  return p;
}

struct Params {
  // Splitting stops at depth max_depth and at nodes of fewer than min_split rows.
  std::size_t max_depth, min_split;
  std::size_t min_leaf = 1;  // fewest rows either side of a split
  const double* w = nullptr;  // real weights of the rows, or none
};

// A side's weighted two-pass sum of squares, in row-list order: weight and
// sum of w y, their mean, then the sum of w (y - mean)^2.
inline double weighted_score_of(const std::vector<double>& y, const double* w, const std::vector<std::size_t>& side) {
  // Sums start at -0.0, the additive identity of doubles, so a one-row sum is exactly that row's
  // term, even when the term is -0.0.
  double total = -0.0, s = -0.0;
  for (std::size_t r : side) {
    total = total + w[r];
    s = s + w[r] * y[r];
  }
  const double mean = s / total;
  double q = -0.0;
  for (std::size_t r : side) q = q + w[r] * ((y[r] - mean) * (y[r] - mean));
  return q;
}

// Unweighted sum of squared deviations about the side's mean. The closing q / n * n rounds twice,
// so the result can differ from q in its last bits.
inline double score_of(const std::vector<double>& y, const std::vector<std::size_t>& side) {
  double s = -0.0;
  for (std::size_t r : side) s = s + y[r];
  const double n = static_cast<double>(side.size());
  const double mean = s / n;
  double q = -0.0;
  for (std::size_t r : side) q = q + (y[r] - mean) * (y[r] - mean);
  return q / n * n;
}

// Grows the subtree over rows and returns its index in nodes. The node is pushed first as a leaf,
// so ids run in preorder with the left subtree before the right. It becomes a split only after
// both children are built, and is addressed by index because the recursive pushes can reallocate
// nodes. Every node that reaches the search shuffles the features from s, so the stream's position
// depends on the tree's shape.
inline std::size_t build(const std::vector<std::vector<double>>& x, const std::vector<double>& y,
                         const std::vector<std::size_t>& rows, std::size_t depth, const Params& p,
                         std::size_t k0, tovrik::RandomStream& s, std::vector<RefNode>& nodes) {
  double sum = -0.0, total = -0.0;
  for (std::size_t r : rows) {
    if (r >= y.size()) throw RefFailure("y");
    sum = sum + (p.w != nullptr ? p.w[r] * y[r] : y[r]);
    if (p.w != nullptr) total = total + p.w[r];
  }
  const double m = p.w != nullptr ? sum / total : sum / static_cast<double>(rows.size());
  const std::size_t id = nodes.size();
  nodes.push_back(RefNode{true, m, 0, 0, 0});
  if (depth >= p.max_depth || rows.size() < p.min_split) return id;
  // With min_leaf above 1, fewer than 2 * min_leaf rows cannot give both sides min_leaf rows.
  if (p.min_leaf > 1 && rows.size() < 2 * p.min_leaf) return id;
  if (p.w != nullptr) {
    // Weighted, a node whose targets are all equal stays a leaf.
    bool equal = true;
    for (std::size_t r : rows) equal = equal && y[r] == y[rows[0]];
    if (equal) return id;
  }
  if (x.empty()) throw RefFailure("x[0]");
  const std::size_t f_count = x[0].size();
  // The whole permutation is drawn even when only k features are tried, so the draws per node
  // depend on f_count alone.
  const std::vector<std::size_t> perm = shuffled(s, f_count);
  // A k0 of 0 still tries one feature. One above f_count is clamped, and no features at all leaves
  // a leaf.
  std::size_t k = std::max<std::size_t>(k0, 1);
  if (k > f_count) {
    if (f_count == 0) return id;
    k = f_count;
  }
  bool have = false;
  double best_score = 0, best_t = 0;
  std::size_t best_f = 0;
  std::vector<std::size_t> best_l, best_r;
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t f = perm[j];
    std::vector<double> v;
    for (std::size_t r : rows) {
      if (f >= x[r].size()) throw RefFailure("x[row][f]");
      v.push_back(x[r][f]);
    }
    if (v.size() < 2) continue;
    for (double a : v)
      if (std::isnan(a)) throw RefFailure("nan");
    std::sort(v.begin(), v.end());
    std::vector<double> d;
    for (double a : v)
      if (d.empty() || !(a == d.back())) d.push_back(a);
    for (std::size_t i = 0; i + 1 < d.size(); ++i) {
      const double t = (d[i] + d[i + 1]) * 0.5;
      std::vector<std::size_t> l, r;
      for (std::size_t row : rows) (x[row][f] <= t ? l : r).push_back(row);
      if (l.empty() || r.empty()) continue;
      if (l.size() < p.min_leaf || r.size() < p.min_leaf) continue;
      const double sc = p.w != nullptr ? weighted_score_of(y, p.w, r) + weighted_score_of(y, p.w, l)
                                       : score_of(y, r) + score_of(y, l);
      // Only a strictly lower score replaces the best, so on ties the earliest candidate in
      // permutation and threshold order wins.
      if (!have || best_score > sc) {
        have = true;
        best_score = sc;
        best_f = f;
        best_t = t;
        best_l = l;
        best_r = r;
      }
    }
  }
  if (!have) return id;
  const std::size_t lc = build(x, y, best_l, depth + 1, p, k0, s, nodes);
  const std::size_t rc = build(x, y, best_r, depth + 1, p, k0, s, nodes);
  nodes[id] = RefNode{false, best_t, best_f, lc, rc};
  return id;
}

}  // namespace ref
