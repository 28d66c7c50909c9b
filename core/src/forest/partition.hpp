// The partition of a split: the rows of a node moved to the sides of the
// split, in the row list and in every feature's sorted list, each side in the
// order it had, and the children's targets described on the way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forest/inputs.hpp"
#include "forest/sample.hpp"
#include "forest/scratch.hpp"
#include "forest/sweep.hpp"

namespace tovrik::ml {

// Marks each of the `len` distinct rows of a node's segment `list` of a
// feature's sorted list in `side` (indexed by row): the first `cut` go left.
// Returns the number of left entries of the node's row list: the times the
// left rows were drawn, from their records, or from `times` when the records
// hold real weights.
std::size_t mark_sides(const std::uint32_t* list, std::size_t len, std::size_t cut, const Drawn* records,
                       std::uint8_t* side, const double* times = nullptr);

struct Children {
  OpenNode left, right;
  // With importances: the split's exact two-pass score, the children's
  // summed squared errors.
  double squared_error;
};

class Partition {
 public:
  Partition(const FitInputs& in, TreeSample& sample, ThreadScratches& scratch)
      : in_(in), sample_(sample), scratch_(scratch) {}

  // Splits `node` on feature f at `cut` into `c`: its row list and, when a
  // child will search, every feature's sorted list (nothing below a leaf
  // level reads them).  With `score`, also the children's squared errors;
  // with `spread`, the lists are partitioned on the pool.  Every field of `c`
  // that its children's use reads is written, so the caller may hand the same
  // Children from node to node.
  void split(const OpenNode& node, std::size_t f, std::size_t cut, bool score, bool spread, Children& c);

 private:
  void split_row_list(const OpenNode& node, std::size_t left_rows, const std::uint8_t* side, bool score,
                      Children& c);

  const FitInputs& in_;
  TreeSample& sample_;
  ThreadScratches& scratch_;
};

}  // namespace tovrik::ml
