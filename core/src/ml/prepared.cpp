/*
 * Sorts each feature's rows once per fit: ascending values with ties by row number, then NaN rows,
 * then rows too short to hold the feature. Beside each order it keeps a bitset marking where a new
 * value starts, and a per-feature flag for whether every midpoint falls strictly between
 * neighbouring values. Features sort in parallel, and build does nothing once it has run.
 */
#include "ml/prepared.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/storage.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::ml {

void Prepared::build(const Job* job) {
  if (ready_) return;
  const std::size_t cells = checked_product(n_, f_, "the descriptor table");
  // One bit per sorted position plus an end bit at position n: n = 64 gives two words, with the
  // end bit in word 1.
  words_ = n_ / 64 + 1;
  resize_checked(order_, cells, "the sorted feature orders", std::uint32_t{0});
  resize_checked(changes_, checked_product(words_, f_, "the sorted feature orders"), "the sorted feature orders",
                 std::uint64_t{0});
  resize_checked(between_, f_, "the sorted feature orders", std::uint8_t{0});
  oneapi::tbb::parallel_for(std::size_t{0}, f_, [&](std::size_t f) {
    if (job != nullptr) job->check();
    sort_feature(f);
  });
  ready_ = true;
}

void Prepared::sort_feature(std::size_t f) {
  struct Key {
    double v;
    std::uint32_t row;
    std::uint32_t cls;  // 0 value, 1 NaN, 2 missing
  };
  std::vector<Key> keys;
  reserve_checked(keys, n_, "the sorted feature orders");
  keys.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    const bool has = f < x_.row_len(i);
    const double v = has ? x_.row(i)[f] : std::numeric_limits<double>::quiet_NaN();
    keys[i] = Key{v, static_cast<std::uint32_t>(i), has ? (std::isnan(v) ? 1u : 0u) : 2u};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == 0 && a.v != b.v) return a.v < b.v;
    // The row tie-break makes the order deterministic even though std::sort is not stable.
    return a.row < b.row;
  });
  std::uint32_t* ord = &order_[f * n_];
  std::uint64_t* chg = &changes_[f * words_];
  bool between = true;
  for (std::size_t i = 0; i < n_; ++i) {
    const Key& k = keys[i];
    ord[i] = k.row;
    // Position 0 and every NaN or missing entry starts its own group.
    bool change = true;
    if (k.cls == 0) {
      if (!(std::fabs(k.v) <= 0x1p1021)) between = false;  // infinite or too large to add
      if (i > 0) {
        const double a = keys[i - 1].v;
        change = a != k.v;
        // Neighbouring doubles can have their midpoint rounded onto the upper
        // one; any other pair has a double strictly between them, and then
        // the rounded midpoint lies in [a, c).
        if (change && (std::nextafter(a, INFINITY) == k.v || !((a + k.v) * 0.5 >= a && (a + k.v) * 0.5 < k.v)))
          between = false;
      }
    }
    if (change) chg[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  // The end mark closes the last group.
  chg[n_ / 64] |= std::uint64_t{1} << (n_ % 64);
  between_[f] = between ? 1 : 0;
}

}  // namespace tovrik::ml
