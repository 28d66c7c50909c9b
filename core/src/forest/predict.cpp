// Predictions of one row and of many: the walk of one tree, the forest's
// prediction layout and the walk of blocks of rows through it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "forest/failures.hpp"
#include "forest/pieces.hpp"
#include "forest/storage.hpp"
#include "tovrik/ml_forest.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {

using std::size_t;
using std::uint32_t;

double Tree::evaluate(const double* row, std::size_t len) const {
  const Node* nd = nodes.data();
  std::size_t i = 0;
  for (;;) {
    const Node& n = nd[i];
    if (n.is_leaf()) return n.value();
    const std::size_t f = n.feature();
    if (f >= len) [[unlikely]] ml::fail_predict_short(len, f);
    const std::size_t go_right = static_cast<std::size_t>(!(row[f] <= n.threshold()));
    i = (i + 1) ^ (((i + 1) ^ n.right()) & (0 - go_right));  // no jump to mispredict
  }
}

bool Layout::fits(const std::vector<Tree>& trees) const {
  if (start.size() != trees.size() + 1 || depth.size() != trees.size()) return false;
  for (size_t t = 0; t < trees.size(); ++t)
    if (start[t + 1] - start[t] != trees[t].nodes.size()) return false;
  return true;
}

Layout lay_out(const std::vector<Tree>& trees) {
  Layout lay;
  size_t total = 0;
  for (const Tree& t : trees) total += t.nodes.size();
  ml::resize_checked(lay.nodes, total, "the prediction layout", LaidOutNode{0.0, 0, 0});
  ml::resize_checked(lay.values, total, "the prediction layout", 0.0);
  ml::resize_checked(lay.start, trees.size() + 1, "the prediction layout", size_t{0});
  ml::resize_checked(lay.depth, trees.size(), "the prediction layout", uint32_t{0});
  std::vector<uint32_t> level;
  size_t at = 0;
  for (size_t t = 0; t < trees.size(); ++t) {
    const std::vector<Node>& nodes = trees[t].nodes;
    lay.start[t] = at;
    ml::resize_checked(level, nodes.size(), "the prediction layout", uint32_t{0});
    uint32_t deepest = 0;
    // Both children of a split lie after it, so one pass in index order
    // knows each node's level before it is reached.
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& nd = nodes[i];
      LaidOutNode& out = lay.nodes[at + i];
      if (nd.is_leaf()) {
        out = LaidOutNode{std::numeric_limits<double>::quiet_NaN(), 0, static_cast<uint32_t>(i)};
        lay.values[at + i] = nd.value();
        deepest = std::max(deepest, level[i]);
      } else {
        out = LaidOutNode{nd.threshold(), static_cast<uint32_t>(nd.feature()), static_cast<uint32_t>(nd.right())};
        lay.width = std::max(lay.width, nd.feature() + 1);
        level[i + 1] = level[nd.right()] = level[i] + 1;
      }
    }
    lay.depth[t] = deepest;
    at += nodes.size();
  }
  lay.start[trees.size()] = at;
  return lay;
}

double predict(const Forest& forest, const double* row, size_t len) {
  if (forest.trees.empty()) return 0.0;
  double s = -0.0;
  size_t t = 0;
  for (const Tree& tree : forest.trees) {
    s = s + tree.evaluate(row, len);
    if ((++t & 4095u) == 0 && StopHook::poll()) throw Interrupted();
  }
  return s / static_cast<double>(forest.trees.size());
}

namespace {

constexpr size_t BLOCK = 256, LANES = 8;

// One level of LANES walks side by side: each lane moves to the next node
// without a jump (a jump here would be mispredicted on every other level).
// Returns whether any lane moved.
inline uint32_t step(const LaidOutNode* nd, const double* const* p, uint32_t* at) {
  uint32_t moved = 0;
#pragma GCC unroll 8
  for (size_t k = 0; k < LANES; ++k) {
    const LaidOutNode& n = nd[at[k]];
    const uint32_t right = 0u - static_cast<uint32_t>(!(p[k][n.feature] <= n.threshold));
    const uint32_t next = (at[k] + 1) ^ (((at[k] + 1) ^ n.right) & right);
    moved |= next ^ at[k];
    at[k] = next;
  }
  return moved;
}

// Adds to acc[i] the value of the leaf that row i of the block reaches in one
// tree, for i < count.  LANES rows walk the tree side by side, so their
// chains of dependent loads overlap.  A walk runs the tree's depth in levels;
// a tree deeper than a few levels is walked in stretches of four, until every
// lane stands still.
void walk(const LaidOutNode* nd, const double* values, uint32_t depth, const double* const* rows, size_t count,
          double* acc) {
  constexpr uint32_t SHALLOW = 8, STRETCH = 4;
  size_t i = 0;
  for (; i + LANES <= count; i += LANES) {
    uint32_t at[LANES] = {};
    const double* const* p = rows + i;
    if (depth <= SHALLOW) {
      for (uint32_t level = 0; level < depth; ++level) step(nd, p, at);
    } else {
      for (uint32_t level = 0; level < depth;) {
        const uint32_t stretch = std::min(depth - level, STRETCH);
        for (uint32_t s = 1; s < stretch; ++s) step(nd, p, at);
        level += stretch;
        if (step(nd, p, at) == 0) break;
      }
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < LANES; ++k) acc[i + k] = acc[i + k] + values[at[k]];
  }
  for (; i < count; ++i) {
    uint32_t at = 0;
    const double* p = rows[i];
    for (uint32_t level = 0; level < depth; ++level) {
      const LaidOutNode& n = nd[at];
      const uint32_t right = 0u - static_cast<uint32_t>(!(p[n.feature] <= n.threshold));
      at = (at + 1) ^ (((at + 1) ^ n.right) & right);
    }
    acc[i] = acc[i] + values[at];
  }
}

// Predictions of the rows b0 .. b1-1 (at most BLOCK) into out, every row at
// least `width` long.  Tree by tree, so one tree's nodes stay in cache while
// the block streams past; every row still adds its trees' values in tree
// order.
void predict_laid_out(const Layout& lay, size_t n_trees, TableView rows, size_t b0, size_t b1, double* out,
                      const Job* job) {
  const double* ptr[BLOCK];
  double acc[BLOCK];
  const size_t count = b1 - b0;
  for (size_t i = 0; i < count; ++i) {
    ptr[i] = rows.row(b0 + i);
    acc[i] = -0.0;
  }
  for (size_t t = 0; t < n_trees; ++t) {
    if (job != nullptr && (t & 63u) == 63u) job->check();
    const LaidOutNode* nd = lay.nodes.data() + lay.start[t];
    walk(nd, lay.values.data() + lay.start[t], lay.depth[t], ptr, count, acc);
  }
  const double nt = static_cast<double>(n_trees);
  for (size_t i = 0; i < count; ++i) out[b0 + i] = acc[i] / nt;
}

// The same for rows that may be too short for some split: each lane checks
// the row's length before it reads, so the failure names the row's length
// and the feature of the first split, in tree order, that a row of the block
// cannot be read at.  A lane that has reached its leaf stays there (reading
// feature 0 of its row, or of a stand-in for an empty row, without using it).
void predict_checked(const Forest& forest, TableView rows, size_t b0, size_t b1, double* out, const Job* job) {
  static const double EMPTY_ROW[1] = {0.0};
  const double n_trees = static_cast<double>(forest.trees.size());
  const double* ptr[BLOCK];
  size_t len[BLOCK];
  double acc[BLOCK];
  for (size_t i = b0; i < b1; ++i) {
    len[i - b0] = rows.row_len(i);
    ptr[i - b0] = len[i - b0] == 0 ? EMPTY_ROW : rows.row(i);
    acc[i - b0] = -0.0;
  }
  const size_t count = b1 - b0;
  size_t t_index = 0;
  for (const Tree& t : forest.trees) {
    if (job != nullptr && (++t_index & 63u) == 0) job->check();
    const Node* nd = t.nodes.data();
    for (size_t i = 0; i < count; i += LANES) {
      const size_t lanes = std::min(LANES, count - i);
      const double* p[LANES];
      size_t ln[LANES], at[LANES];
      for (size_t k = 0; k < LANES; ++k) {
        const size_t src = i + (k < lanes ? k : 0);  // spare lanes repeat the first row
        p[k] = ptr[src];
        ln[k] = len[src];
        at[k] = 0;
      }
      for (;;) {
        bool active = false;
        for (size_t k = 0; k < LANES; ++k) {
          const Node& n = nd[at[k]];
          const bool leaf = n.is_leaf();
          const size_t f = leaf ? 0 : n.feature();
          if (!leaf && f >= ln[k]) [[unlikely]] ml::fail_predict_short(ln[k], f);
          const size_t go_right = static_cast<size_t>(!(p[k][f] <= n.threshold()));
          const size_t stay = static_cast<size_t>(leaf);
          const size_t next = (at[k] + 1) ^ (((at[k] + 1) ^ n.right()) & (0 - go_right));
          at[k] = next ^ ((next ^ at[k]) & (0 - stay));
          active = active || !leaf;
        }
        if (!active) break;
      }
      for (size_t k = 0; k < lanes; ++k) acc[i + k] = acc[i + k] + nd[at[k]].value();
    }
  }
  for (size_t i = 0; i < count; ++i) out[b0 + i] = acc[i] / n_trees;
}

// Whether every row of b0 .. b1-1 holds at least `width` values.
bool long_enough(TableView rows, size_t b0, size_t b1, size_t width) {
  if (rows.uniform()) return rows.cols() >= width;
  for (size_t i = b0; i < b1; ++i)
    if (rows.row_len(i) < width) return false;
  return true;
}

}  // namespace

void predict_many(const Forest& forest, TableView rows, double* out) {
  const size_t n = rows.rows();
  if (forest.trees.empty()) {
    std::fill(out, out + n, 0.0);
    return;
  }
  // A forest assembled by hand rather than fitted or loaded is laid out here.
  Layout own;
  const Layout* lay = &forest.layout;
  if (!lay->fits(forest.trees)) {
    own = lay_out(forest.trees);
    lay = &own;
  }
  const size_t n_trees = forest.trees.size();
  auto block = [&](size_t b, const Job* job) {
    const size_t b0 = b * BLOCK, b1 = std::min(n, b0 + BLOCK);
    if (long_enough(rows, b0, b1, lay->width)) {
      predict_laid_out(*lay, n_trees, rows, b0, b1, out, job);
    } else {
      predict_checked(forest, rows, b0, b1, out, job);
    }
  };
  const size_t blocks = (n + BLOCK - 1) / BLOCK;
  if (blocks <= 1) {
    // One block: on the calling thread, without the pool.
    for (size_t b = 0; b < blocks; ++b) {
      block(b, nullptr);
      if (StopHook::poll()) throw Interrupted();
    }
    return;
  }
  ml::FirstFailure failed;
  Job job(n);
  run_on_pool(job, [&](Job& job) {
    ml::for_each_piece(job, blocks, 1, failed, [&](size_t b) {
      block(b, &job);
      job.advance(std::min(n, (b + 1) * BLOCK) - b * BLOCK);
    });
  });
  failed.rethrow();
}

std::vector<double> predict_many(const Forest& forest, TableView rows) {
  std::vector<double> out;
  ml::resize_checked(out, rows.rows(), "the predictions", 0.0);
  predict_many(forest, rows, out.data());
  return out;
}

}  // namespace tovrik
