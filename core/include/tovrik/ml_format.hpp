// The forest as bytes: a versioned, checked binary payload that saves a
// fitted forest and loads it back bit for bit.
//
// Layout (every integer little-endian, every float an IEEE-754 binary64 in
// its little-endian bit pattern; no padding):
//
//   offset  size  field
//   0       8     magic "TVRKFRST"
//   8       4     format version, 1
//   12      4     reserved, 0
//   16      8     n_features
//   24      8     n_trees (T)
//   32      8     total node count (N)
//   40      8·T   node count of each tree, in tree order
//   ...     4·N   feature of each node (0xFFFFFFFF marks a leaf)
//   ...     8·N   threshold of a split, value of a leaf
//   ...     4·N   index of a split's right child within its tree (0 for a leaf)
//   ...     8     checksum: FNV-1a (64-bit) of every byte before it
//
// The node arrays hold the trees one after another, each in preorder (the
// left child of node i is node i + 1).  Loading checks, before it allocates
// anything the payload's length does not already pay for: the length, the
// magic, the version, the reserved word, the checksum, that the node counts
// add up to N and give exactly the payload's length, that every tree has at
// least one node, and that every tree is one preorder binary tree whose
// splits name features below n_features with thresholds that are numbers
// below +infinity: visited from its root, every node is reached exactly once,
// a split's left subtree fills the nodes up to its right child and its right
// subtree the nodes up to the end of its own subtree.  So every index stays in
// range, no walk can loop, and a payload that passes evaluates like the forest
// that was saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tovrik/ml_forest.hpp"

namespace tovrik {

inline constexpr char FOREST_MAGIC[8] = {'T', 'V', 'R', 'K', 'F', 'R', 'S', 'T'};
inline constexpr std::uint32_t FOREST_FORMAT_VERSION = 1;

// A payload that is not a forest saved by this format: the message says why.
struct PayloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> save_forest(const Forest& forest);

// Throws PayloadError for a payload that fails any check; never reads past
// `size` bytes, and allocates at most about as much as the payload holds.
Forest load_forest(const void* data, std::size_t size);

}  // namespace tovrik
