// Which leaf of every tree a row reaches, and which rows every tree's sample
// holds: what the leaves of a fitted forest learnt from, for the quantiles
// and spreads of its predictions.
#include <algorithm>

#include "forest/bootstrap.hpp"
#include "forest/failures.hpp"
#include "forest/pieces.hpp"
#include "tovrik/ml_forest.hpp"
#include "tovrik/pool.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {

using std::size_t;
using std::uint32_t;

// Walks every row through every tree and writes the reached leaf's index within its tree and/or
// its value at r * trees + t; either output may be null. Rows go in blocks of 256, one piece each,
// so a failure is that of the lowest failing block.
void walk_trees(const Forest& forest, TableView rows, uint32_t* leaves, double* values) {
  const size_t n = rows.rows(), trees = forest.trees.size();
  constexpr size_t BLOCK = 256;
  ml::FirstFailure failed;
  Job job((n + BLOCK - 1) / BLOCK);
  run_on_pool(job, [&](Job& job) {
    ml::for_each_piece(job, (n + BLOCK - 1) / BLOCK, 1, failed, [&](size_t b) {
      const size_t r1 = std::min(n, (b + 1) * BLOCK);
      for (size_t r = b * BLOCK; r < r1; ++r) {
        const double* row = rows.row(r);
        const size_t len = rows.row_len(r);
        for (size_t t = 0; t < trees; ++t) {
          const Node* nd = forest.trees[t].nodes.data();
          size_t i = 0;
          while (!nd[i].is_leaf()) {
            const size_t f = nd[i].feature();
            // A row too short for this split's feature fails its block.
            if (f >= len) [[unlikely]] ml::fail_predict_short(len, f);
            // The left child always follows its split; the right one's index is stored in the
            // split.
            i = row[f] <= nd[i].threshold() ? i + 1 : nd[i].right();
          }
          if (leaves != nullptr) leaves[r * trees + t] = static_cast<uint32_t>(i);
          if (values != nullptr) values[r * trees + t] = nd[i].value();
        }
      }
      job.advance(1);
    });
  });
  failed.rethrow();
}

// For trees first .. first + count - 1, counts how often each of the n rows was drawn into that
// tree's bootstrap sample, at out[k * n + row].
void sample_counts(std::uint64_t seed, const FitParams& params, std::uint64_t first, size_t count, size_t n,
                   uint32_t* out) {
  // Zeroed first, since rows drawn repeatedly are only incremented below.
  std::fill(out, out + count * n, 0u);
  ml::FirstFailure failed;
  Job job(count);
  run_on_pool(job, [&](Job& job) {
    ml::for_each_piece(job, count, 1, failed, [&](size_t k) {
      ml::Buffer<uint32_t> drawn;
      (void)ml::draw_bootstrap(seed, first + k, n, params, drawn);
      uint32_t* c = out + k * n;
      for (size_t i = 0; i < drawn.size(); ++i) ++c[drawn[i]];
      job.advance(1);
    });
  });
  failed.rethrow();
}

}  // namespace tovrik
