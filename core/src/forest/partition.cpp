#include "forest/partition.hpp"

#include <cmath>
#include <cstring>

#include "forest/pieces.hpp"
#include "forest/targets.hpp"

namespace tovrik::ml {

std::size_t mark_sides(const std::uint32_t* list, std::size_t len, std::size_t cut, const Drawn* records,
                       std::uint8_t* side, const double* times) {
  std::size_t left = 0;
  constexpr std::size_t AHEAD = 32;  // records fetched ahead
  if (times != nullptr) {
    for (std::size_t i = 0; i < cut; ++i) {
      const std::uint32_t row = list[i] & ROW;
      side[row] = 1;
      left += static_cast<std::size_t>(times[row]);
    }
    for (std::size_t i = cut; i < len; ++i) side[list[i] & ROW] = 0;
    return left;
  }
  for (std::size_t i = 0; i < cut; ++i) {
    if (i + AHEAD < cut) __builtin_prefetch(&records[list[i + AHEAD] & ROW]);
    const std::uint32_t row = list[i] & ROW;
    side[row] = 1;
    left += static_cast<std::size_t>(records[row].w);
  }
  for (std::size_t i = cut; i < len; ++i) side[list[i] & ROW] = 0;
  return left;
}

namespace {

constexpr std::size_t SIDES_AHEAD = 16;  // entries whose sides a partition fetches ahead

// Stable partition of a[0 .. len) by side[e & row_mask] of each entry e: the
// left entries first, then the right ones, each as it was.  Every entry is
// written to both places and only one cursor moves, so the loop has no jump
// that depends on the data.  Returns the number of left entries.
std::size_t partition_rows(std::uint32_t* a, std::size_t len, const std::uint8_t* side, std::uint32_t* spill,
                           std::uint32_t row_mask = ~std::uint32_t{0}) {
  std::size_t n_left = 0, n_right = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (i + SIDES_AHEAD < len) __builtin_prefetch(&side[a[i + SIDES_AHEAD] & row_mask]);
    const std::uint32_t e = a[i];
    const std::size_t left = side[e & row_mask];
    a[n_left] = e;
    spill[n_right] = e;
    n_left += left;
    n_right += 1 - left;
  }
  std::memcpy(a + n_left, spill, n_right * sizeof(std::uint32_t));
  return n_left;
}

// The same for a sorted list, whose flags are renewed for each side: an entry
// starts a new value on its side when any entry since the one written before
// it there (itself included) started one in the parent's list.
std::size_t partition_list(std::uint32_t* a, std::size_t len, const std::uint8_t* side, std::uint32_t* spill) {
  std::size_t n_left = 0, n_right = 0;
  std::uint32_t flag_left = NEW_VALUE, flag_right = NEW_VALUE;
  for (std::size_t i = 0; i < len; ++i) {
    if (i + SIDES_AHEAD < len) __builtin_prefetch(&side[a[i + SIDES_AHEAD] & ROW]);
    const std::uint32_t e = a[i];
    const std::uint32_t row = e & ROW;
    const std::uint32_t left = side[row];
    const std::uint32_t keep = 0u - left;  // all ones when left
    flag_left |= e & NEW_VALUE;
    flag_right |= e & NEW_VALUE;
    a[n_left] = row | flag_left;
    spill[n_right] = row | flag_right;
    n_left += left;
    n_right += 1 - left;
    flag_left &= ~keep;  // each side's flag cleared once written there
    flag_right &= keep;
  }
  std::memcpy(a + n_left, spill, n_right * sizeof(std::uint32_t));
  return n_left;
}

}  // namespace

namespace {

// A child's segments and depth; its targets are described by the partition
// of the row list.
void open_child(OpenNode& child, std::size_t row_begin, std::size_t row_end, std::size_t list_begin,
                std::size_t list_end, std::size_t depth, std::size_t parent_feature) {
  child.row_begin = row_begin;
  child.row_end = row_end;
  child.list_begin = list_begin;
  child.list_end = list_end;
  child.depth = depth;
  child.parent_feature = parent_feature;
}

}  // namespace

void Partition::split(const OpenNode& node, std::size_t f, std::size_t cut, bool score, bool spread, Children& c) {
  std::uint8_t* side = scratch_.sides(in_.n_rows());
  const std::size_t len = node.distinct();
  const std::size_t rows = node.rows();
  const std::size_t left_rows = mark_sides(sample_.list(f, node), len, cut, sample_.records(), side, sample_.times());
  const std::size_t depth = node.depth + 1;
  const bool lists = in_.searches(depth, left_rows) || in_.searches(depth, rows - left_rows);
  const std::size_t list_cut = node.list_begin + (lists ? cut : 0);
  open_child(c.left, node.row_begin, node.row_begin + left_rows, node.list_begin, list_cut, depth, f);
  open_child(c.right, node.row_begin + left_rows, node.row_end, list_cut, node.list_end, depth, f);
  c.squared_error = 0.0;
  const std::size_t f_count = in_.n_features;
  for_features(lists ? f_count + 1 : 1, lists ? len * f_count + rows : 0, spread, [&](std::size_t i) {
    if (i == 0) {
      split_row_list(node, left_rows, side, score, c);
    } else if (i - 1 != f) {
      // The split feature's own list is already split: its first `cut`
      // entries go left, in order, and the first one of the right side
      // starts a new value.
      std::uint32_t* list = sample_.list(i - 1, node);
      std::uint32_t* spill = scratch_.spill(len);
      // A feature without repeated values starts a new value at every entry,
      // on either side: its flags stay as they are.
      if (in_.prepared.all_distinct(i - 1)) {
        partition_rows(list, len, side, spill, ROW);
      } else {
        partition_list(list, len, side, spill);
      }
    }
  });
}

// The node's row list split, and the children's targets described.  The
// large children that will search are described about the parent's mean,
// near theirs.
void Partition::split_row_list(const OpenNode& node, std::size_t left_rows, const std::uint8_t* side, bool score,
                               Children& c) {
  const std::size_t rows = node.rows(), right_rows = rows - left_rows;
  std::uint32_t* list = sample_.rows(node);
  partition_rows(list, rows, side, scratch_.spill(rows));
  const bool weighted = in_.weighted();
  const double centre = mean_of(node.targets, rows, weighted);
  const bool finite = std::isfinite(centre);
  auto centred = [&](std::size_t n) { return finite && n >= CENTRED_ROWS && in_.searches(c.left.depth, n); };
  describe(list, left_rows, in_.y, centred(left_rows), centre, c.left.targets, in_.yw);
  describe(list + left_rows, right_rows, in_.y, centred(right_rows), centre, c.right.targets, in_.yw);
  if (!score) return;
  TargetSummary& l = c.left.targets;
  TargetSummary& r = c.right.targets;
  const double mean_l = mean_of(l, left_rows, weighted);
  const double mean_r = mean_of(r, right_rows, weighted);
  l.squared_error = squared_deviations(list, left_rows, in_.y, mean_l, in_.yw);
  r.squared_error = squared_deviations(list + left_rows, right_rows, in_.y, mean_r, in_.yw);
  l.has_squared_error = r.has_squared_error = true;
  if (weighted) {
    // The weighted split's exact score (Splitter::exact_score).
    c.squared_error = r.squared_error + l.squared_error;
    return;
  }
  const double var_l = l.squared_error / static_cast<double>(left_rows);
  const double var_r = r.squared_error / static_cast<double>(right_rows);
  c.squared_error = var_r * static_cast<double>(right_rows) + var_l * static_cast<double>(left_rows);
}

}  // namespace tovrik::ml
