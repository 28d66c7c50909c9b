#include "forest/prepared.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "forest/storage.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::ml {

void Prepared::build(const Job* job) {
  if (ready_) return;
  const std::size_t cells = checked_product(n_, f_, "the descriptor table");
  words_ = n_ / 64 + 1;
  resize_checked(order_, cells, "the sorted feature orders", std::uint32_t{0});
  resize_checked(changes_, checked_product(words_, f_, "the sorted feature orders"), "the sorted feature orders",
                 std::uint64_t{0});
  resize_checked(between_, f_, "the sorted feature orders", std::uint8_t{0});
  resize_checked(distinct_, f_, "the sorted feature orders", std::uint8_t{0});
  oneapi::tbb::parallel_for(std::size_t{0}, f_, [&](std::size_t f) {
    if (job != nullptr) job->check();
    sort_feature(f, job);
  });
  ready_ = true;
}

// A least-significant-digit radix sort in passes of 11 bits, skipping the
// passes whose digit every key shares.  One pass over millions of rows takes
// tens of milliseconds.
void radix_sort(Buffer<std::uint64_t>& keys, Buffer<std::uint32_t>& rows, Buffer<std::uint64_t>& k2,
                Buffer<std::uint32_t>& r2, const Job* job) {
  constexpr int BITS = 11, PASSES = 6;
  constexpr std::size_t BUCKETS = std::size_t{1} << BITS;
  const std::size_t m = keys.size();
  if (m < 2) return;
  std::vector<std::uint32_t> count(BUCKETS * PASSES, 0);
  for (const std::uint64_t k : keys)
    for (int d = 0; d < PASSES; ++d) ++count[d * BUCKETS + ((k >> (BITS * d)) & (BUCKETS - 1))];
  for (int d = 0; d < PASSES; ++d) {
    std::uint32_t* c = &count[d * BUCKETS];
    if (c[(keys[0] >> (BITS * d)) & (BUCKETS - 1)] == m) continue;
    if (job != nullptr) job->check();
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < BUCKETS; ++b) {
      const std::uint32_t here = c[b];
      c[b] = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t at = c[(keys[i] >> (BITS * d)) & (BUCKETS - 1)]++;
      k2[at] = keys[i];
      r2[at] = rows[i];
    }
    keys.swap(k2);
    rows.swap(r2);
  }
}

std::uint64_t key_of(double v) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
  return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}
double value_of(std::uint64_t k) {
  return std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k);
}

void Prepared::sort_feature(std::size_t f, const Job* job) {
  // Rows with a number first, in ascending order (equal values by row), then
  // rows with NaN, then rows too short for the feature, each by row.
  Buffer<std::uint64_t> keys, k2;
  Buffer<std::uint32_t> rows, r2;
  std::vector<std::uint32_t> nan, missing;
  reserve_checked(keys, n_, "the sorted feature orders");
  reserve_checked(rows, n_, "the sorted feature orders");
  for (std::size_t i = 0; i < n_; ++i) {
    const std::uint32_t row = static_cast<std::uint32_t>(i);
    if (f >= x_.row_len(i)) {
      missing.push_back(row);
      continue;
    }
    const double v = x_.row(i)[f];
    if (std::isnan(v)) {
      nan.push_back(row);
      continue;
    }
    keys.push_back(key_of(v));
    rows.push_back(row);
  }
  const std::size_t m = keys.size();
  reserve_checked(k2, m, "the sorted feature orders");
  reserve_checked(r2, m, "the sorted feature orders");
  k2.resize(m);
  r2.resize(m);
  if (job != nullptr) job->check();
  radix_sort(keys, rows, k2, r2, job);
  if (job != nullptr) job->check();
  std::uint32_t* ord = &order_[f * n_];
  std::uint64_t* chg = &changes_[f * words_];
  bool between = true, distinct = true;
  for (std::size_t i = 0; i < m; ++i) {
    ord[i] = rows[i];
    const double v = value_of(keys[i]);
    bool change = true;
    if (!(std::fabs(v) <= 0x1p1021)) between = false;  // infinite or too large to add
    if (i > 0) {
      const double a = value_of(keys[i - 1]);
      change = a != v;
      // Neighbouring doubles can have their midpoint rounded onto the upper
      // one; any other pair has a double strictly between them, and then the
      // rounded midpoint lies in [a, c).
      if (change && (std::nextafter(a, INFINITY) == v || !((a + v) * 0.5 >= a && (a + v) * 0.5 < v))) between = false;
    }
    if (change) chg[i / 64] |= std::uint64_t{1} << (i % 64);
    distinct = distinct && change;
  }
  std::size_t i = m;
  for (const std::vector<std::uint32_t>* tail : {&nan, &missing})
    for (const std::uint32_t row : *tail) {
      ord[i] = row;
      chg[i / 64] |= std::uint64_t{1} << (i % 64);
      ++i;
    }
  chg[n_ / 64] |= std::uint64_t{1} << (n_ % 64);
  between_[f] = between ? 1 : 0;
  distinct_[f] = distinct ? 1 : 0;
}

}  // namespace tovrik::ml
