// Fitting a forest on the pool, and its out-of-bag predictions.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "forest/binned.hpp"
#include "forest/bootstrap.hpp"
#include "forest/grower.hpp"
#include "forest/pieces.hpp"
#include "forest/slots.hpp"
#include "forest/storage.hpp"
#include "tovrik/memory.hpp"
#include "tovrik/ml_forest.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {
namespace {

using std::size_t;
using std::uint32_t;
using std::uint64_t;
using ml::FirstFailure;
using ml::for_each_piece;

// Grower storage (all threads together) up to which each thread grows trees
// of its own.
constexpr size_t BY_TREE_BYTES = size_t{8} << 20;

// The smallest allocation one tree always holds: its record in the tree list
// and one node in a heap block of its own (the allocator rounds a 16-byte
// request up to 32 bytes).
constexpr size_t TREE_FLOOR_BYTES = sizeof(Tree) + 32;

size_t tree_bytes(const Tree& t) { return t.nodes.capacity() * sizeof(Node) + 16; }

// Adds to out[f] each feature's share of one tree's decrease of squared error,
// at the feature's first split (a feature split on more than once adds its
// whole share there and nothing after); a tree without gain adds nothing.
// `acc` is n_features zeros, and is left so.
void add_tree_shares(const std::vector<ml::SplitGain>& gains, std::vector<double>& acc, double* out) {
  double tree_total = 0.0;
  for (const ml::SplitGain& s : gains) {
    acc[s.feature] += s.gain;
    tree_total += s.gain;
  }
  for (const ml::SplitGain& s : gains) {
    if (tree_total > 0.0) out[s.feature] += acc[s.feature] / tree_total;
    acc[s.feature] = 0.0;
  }
}

// What a thread keeps to turn a tree's split gains into its shares.
struct GainScratch {
  std::vector<ml::SplitGain> gains;
  std::vector<double> acc;  // n_features zeros between trees
};

// Trees first .. first+count-1 of the forest of `params` and `seed`, each with
// its row of n_features shares in `shares` when given (count rows, tree
// order); the layout is left to the caller.  A tree's split gains become its
// shares as soon as it is grown, so a fit holds n_features numbers per tree
// rather than a record per split.
Forest grow_trees(TableView x, const double* y, size_t y_len, const FitParams& params, uint64_t seed,
                  uint64_t first, size_t count, std::vector<double>* shares) {
  Forest forest;
  const size_t n = x.rows();
  const size_t n_features = n == 0 ? 0 : x.row_len(0);
  forest.n_features = n_features;
  const size_t k0 = params.mtry == 0 ? n_features : std::min(params.mtry, n_features);
  ml::check_row_count(n);

  // Every tree holds at least one node in an allocation of its own, so a
  // forest that could never fit in the memory left to the process is refused
  // before any work, and one that outgrows it while being grown stops in
  // order instead of exhausting the machine.
  const size_t budget = available_memory_bytes();
  if (count > budget / TREE_FLOOR_BYTES)
    throw InternalFailure("cannot hold the trees of the forest: " + std::to_string(count) +
                          " trees of at least " + std::to_string(TREE_FLOOR_BYTES) + " bytes do not fit in the " +
                          std::to_string(budget) + " bytes available to this process");
  ml::reserve_checked(forest.trees, count, "the trees of the forest");
  forest.trees.resize(count);
  if (shares != nullptr) {
    ml::reserve_checked(*shares, count * n_features, "the importances of the trees");
    shares->assign(count * n_features, 0.0);
  }
  std::atomic<size_t> held{count * sizeof(Tree)};

  const bool searches =
      count > 0 && params.max_depth > 0 && n > 0 && n >= params.min_split && n_features > 0;
  // A binned histogram holds whole-number weights (times drawn), not real ones.
  if (params.max_bins != 0 && params.real_weights != nullptr)
    throw InternalFailure("the binned search takes whole-number weights only, not real weights");
  ml::Prepared prep(x, n_features);
  const ml::ScaledWeights weights(params, y, y_len, n);
  FirstFailure failed;
  Job job(count);
  // Small tables grow one tree per thread.  Above a few megabytes of grower
  // storage the trees grow one after another, each with the features of its
  // large nodes spread over the threads: one grower's storage instead of one
  // per thread, and the sorted lists of one tree stay in cache.
  const size_t threads = pool_threads();
  const bool tree_per_thread = threads == 1 || ml::Grower::footprint(n, n_features) <= BY_TREE_BYTES / threads;
  // A grown tree of the forest, tree t of the fit, counted against the memory
  // budget.
  auto finish_tree = [&](Tree& tree, uint64_t t) {
    tree.nodes.shrink_to_fit();
    const size_t now = held.fetch_add(tree_bytes(tree), std::memory_order_relaxed) + tree_bytes(tree);
    if (now > budget)
      throw InternalFailure("the forest outgrew the memory available to this process at tree " + std::to_string(t) +
                            " (" + std::to_string(now) + " bytes)");
    job.advance(1);
  };
  // Tree k of the range is tree first + k of the forest.  The grower holds
  // its bootstrap sample, and `s` is its stream after the draws.
  // The split gains of the tree being grown with `gs`, or null without shares.
  auto gains_of = [&](GainScratch& gs) -> std::vector<ml::SplitGain>* {
    if (shares == nullptr) return nullptr;
    gs.gains.clear();
    if (gs.acc.size() != n_features) gs.acc.assign(n_features, 0.0);
    return &gs.gains;
  };
  auto keep_shares = [&](GainScratch& gs, size_t k) {
    if (shares != nullptr) add_tree_shares(gs.gains, gs.acc, shares->data() + k * n_features);
  };
  auto one_tree = [&](ml::Grower& g, GainScratch& gs, size_t k, bool unordered, RandomStream s) {
    const uint64_t t = first + k;
    Tree& tree = forest.trees[k];
    if (!unordered || !g.grow_unordered(s, tree.nodes, gains_of(gs))) {
      if (unordered) s = g.draw_sample(seed, t);  // grown again in order, from the start of its stream
      g.grow(0, s, tree.nodes, gains_of(gs));
    }
    keep_shares(gs, k);
    finish_tree(tree, t);
  };
  run_on_pool(job, [&](Job& job) {
    if (searches && params.max_bins != 0) {
      // The binned search (binned.hpp): one grower per slot, a tree per
      // thread; the table is binned on the pool first.
      const ml::BinnedTable table(x, n_features, params.max_bins, job);
      const ml::FitInputs in{x, y, y_len, params, k0, n_features, prep, job};
      std::vector<std::unique_ptr<ml::BinnedGrower>> growers(ml::slot_count());
      std::vector<GainScratch> scratch(ml::slot_count());
      for_each_piece(job, count, 1, failed, [&](size_t k) {
        std::unique_ptr<ml::BinnedGrower>& g = growers[ml::slot()];
        if (!g) g = std::make_unique<ml::BinnedGrower>(table, in);
        GainScratch& gs = scratch[ml::slot()];
        Tree& tree = forest.trees[k];
        g->grow(seed, first + k, tree.nodes, gains_of(gs));
        keep_shares(gs, k);
        finish_tree(tree, first + k);
      });
      return;
    }
    if (searches) prep.build(&job);
    const ml::FitInputs in{x, y, y_len, params, k0, n_features, prep, job, weights.data(), weights.moderate};
    if (tree_per_thread) {
      // One grower per slot of the arena: as many as trees can grow at once.
      std::vector<std::unique_ptr<ml::Grower>> growers(ml::slot_count());
      std::vector<GainScratch> scratch(ml::slot_count());
      for_each_piece(job, count, 1, failed, [&](size_t k) {
        std::unique_ptr<ml::Grower>& g = growers[ml::slot()];
        if (!g) g = std::make_unique<ml::Grower>(in, false);
        one_tree(*g, scratch[ml::slot()], k, false, g->draw_sample(seed, first + k));
      });
    } else {
      // Every feature examined at every node: the subtrees of a tree grow as
      // tasks of their own (in order only when a tie between features makes
      // the shuffles matter); otherwise the features of large nodes spread.
      // Each tree's bootstrap draws are made on the pool while the tree
      // before it grows.
      ml::Grower g(in, true);
      GainScratch gs;
      const bool unordered = k0 == n_features;
      ml::Buffer<uint32_t> next;
      RandomStream next_s = ml::draw_bootstrap(seed, first, count > 0 ? n : 0, params, next);
      for (size_t k = 0; k < count; ++k) {
        job.check();
        RandomStream s = std::move(next_s);
        g.take_sample(next);
        oneapi::tbb::task_group ahead;
        if (k + 1 < count) ahead.run([&, k] { next_s = ml::draw_bootstrap(seed, first + k + 1, n, params, next); });
        try {
          one_tree(g, gs, k, unordered, std::move(s));
        } catch (...) {
          ahead.wait();
          throw;
        }
        ahead.wait();
      }
    }
  });
  failed.rethrow();
  return forest;
}

}  // namespace

Forest fit(TableView x, const double* y, size_t y_len, const FitParams& params, uint64_t seed,
           std::vector<double>* importances) {
  // The trees' shares added in tree order, then normalised.
  std::vector<double> shares;
  Forest forest = grow_trees(x, y, y_len, params, seed, 0, params.n_trees, importances != nullptr ? &shares : nullptr);
  if (importances != nullptr) *importances = importances_of_shares(shares.data(), params.n_trees, forest.n_features);
  forest.layout = lay_out(forest.trees);
  return forest;
}

Forest fit_trees(TableView x, const double* y, size_t y_len, const FitParams& params, uint64_t seed,
                 uint64_t first, size_t count, std::vector<double>* shares) {
  Forest forest = grow_trees(x, y, y_len, params, seed, first, count, shares);
  forest.layout = lay_out(forest.trees);
  return forest;
}

std::vector<double> oob_predictions(const Forest& forest, TableView x, uint64_t seed, const FitParams& params) {
  const size_t n = x.rows(), n_trees = forest.trees.size();
  std::vector<double> sums, out;
  std::vector<uint32_t> counts;
  ml::resize_checked(sums, n, "the out-of-bag sums", -0.0);
  ml::resize_checked(counts, n, "the out-of-bag counts", uint32_t{0});
  // Trees are taken in chunks whose in-bag marks are held at once: one bit per
  // row and tree of the chunk.
  constexpr size_t CHUNK = 64, BLOCK = 1024;
  std::vector<uint64_t> inbag;
  ml::resize_checked(inbag, n, "the in-bag marks", uint64_t{0});
  FirstFailure failed;
  Job job(n_trees);
  run_on_pool(job, [&](Job& job) {
    for (size_t t0 = 0; t0 < n_trees; t0 += CHUNK) {
      const size_t t1 = std::min(n_trees, t0 + CHUNK);
      std::fill(inbag.begin(), inbag.end(), 0);
      // Each tree sets its own bit of every word, so words are shared between
      // trees: the marks are gathered per tree, then merged in order.
      oneapi::tbb::enumerable_thread_specific<ml::Buffer<uint32_t>> draws;
      std::mutex merge;
      for_each_piece(job, t1 - t0, 1, failed, [&](size_t k) {
        ml::Buffer<uint32_t>& d = draws.local();
        (void)ml::draw_bootstrap(seed, t0 + k, n, params, d);
        const size_t drawn = d.size();
        std::lock_guard<std::mutex> lock(merge);
        const uint64_t bit = uint64_t{1} << k;
        for (size_t i = 0; i < drawn; ++i) inbag[d[i]] |= bit;
      });
      failed.rethrow();
      const size_t blocks = (n + BLOCK - 1) / BLOCK;
      for_each_piece(job, blocks, 1, failed, [&](size_t b) {
        const size_t r1 = std::min(n, (b + 1) * BLOCK);
        for (size_t row = b * BLOCK; row < r1; ++row) {
          const uint64_t marks = inbag[row];
          for (size_t t = t0; t < t1; ++t) {
            if ((marks >> (t - t0)) & 1u) continue;
            sums[row] = sums[row] + forest.trees[t].evaluate(x.row(row), x.row_len(row));
            ++counts[row];
          }
        }
      });
      failed.rethrow();
      job.advance(t1 - t0);
    }
  });
  ml::resize_checked(out, n, "the out-of-bag predictions", 0.0);
  for (size_t i = 0; i < n; ++i)
    out[i] = counts[i] == 0 ? std::numeric_limits<double>::quiet_NaN() : sums[i] / static_cast<double>(counts[i]);
  return out;
}

}  // namespace tovrik
