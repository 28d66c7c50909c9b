// Saving a forest as bytes and loading it back with every check of the
// format (described in ml_format.hpp).
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "forest/storage.hpp"
#include "tovrik/ml_format.hpp"

namespace tovrik {
namespace {

// read_at and put copy host bytes as they are, so the payload's little-endian order holds only on
// a little-endian host.
static_assert(std::endian::native == std::endian::little, "the payload is read and written in place");

using std::size_t;
using std::uint32_t;
using std::uint64_t;

// The header is the 8-byte magic, a 32-bit version, a 32-bit reserved word and three 64-bit counts
// (features, trees, nodes), 40 bytes in all; the trailer is the 64-bit checksum.
constexpr size_t HEADER = 40, TRAILER = 8;

// 64-bit FNV-1a; save and load both run it over every byte but the trailer.
uint64_t fnv1a(const std::uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Copied through memcpy because offsets into the payload carry no alignment, so a load through a
// cast pointer could be misaligned.
template <class T>
T read_at(const std::uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

[[noreturn]] void bad(const std::string& why) { throw PayloadError("not a loadable forest: " + why); }

// a * b + c without wrapping, or a refusal.
uint64_t mul_add(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t p = 0, s = 0;
  // Refuses instead of wrapping, so the counts of a damaged header cannot wrap to a small size
  // that happens to equal the payload's.
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(p, c, &s))
    bad("its counts describe more bytes than any payload can hold");
  return s;
}

}  // namespace

std::vector<std::uint8_t> save_forest(const Forest& forest) {
  const uint64_t n_trees = forest.trees.size();
  uint64_t total = 0;
  for (const Tree& t : forest.trees) total += t.nodes.size();
  // The header, 8 bytes of node count per tree, 16 bytes per node over three columns, then the
  // trailer: two trees of 3 and 1 nodes give 40 + 16 + 64 + 8 = 128 bytes.
  const size_t size = HEADER + 8 * n_trees + 16 * total + TRAILER;
  std::vector<std::uint8_t> out;
  ml::resize_checked(out, size, "the saved forest", std::uint8_t{0});
  std::uint8_t* p = out.data();
  auto put = [&](size_t offset, const auto& v) { std::memcpy(p + offset, &v, sizeof v); };
  std::memcpy(p, FOREST_MAGIC, 8);
  put(8, FOREST_FORMAT_VERSION);
  put(12, uint32_t{0});
  put(16, static_cast<uint64_t>(forest.n_features));
  put(24, n_trees);
  put(32, total);
  size_t at = HEADER;
  for (const Tree& t : forest.trees) {
    put(at, static_cast<uint64_t>(t.nodes.size()));
    at += 8;
  }
  // The node columns follow one another, each in tree order: features (4 bytes a node), values
  // (8), right-child indices (4); with total 4, values start 16 bytes after the features and
  // rights 48 after.
  size_t feat = at, val = at + 4 * total, right = at + 12 * total;
  for (const Tree& t : forest.trees) {
    for (const Node& nd : t.nodes) {
      put(feat, nd.raw_feature());
      put(val, nd.value());
      // A leaf stores 0 as its right child, which load_forest requires.
      put(right, static_cast<uint32_t>(nd.is_leaf() ? 0 : nd.right()));
      feat += 4;
      val += 8;
      right += 4;
    }
  }
  // The checksum covers everything before the trailer, header included.
  put(size - TRAILER, fnv1a(p, size - TRAILER));
  return out;
}

Forest load_forest(const void* data, size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // 48 bytes is exactly an empty forest: no trees and no nodes.
  if (size < HEADER + TRAILER)
    bad("a saved forest holds at least " + std::to_string(HEADER + TRAILER) + " bytes, this payload " +
        std::to_string(size));
  if (std::memcmp(p, FOREST_MAGIC, 8) != 0) bad("the payload does not start with the forest magic \"TVRKFRST\"");
  const uint32_t version = read_at<uint32_t>(p, 8);
  if (version != FOREST_FORMAT_VERSION)
    bad("the payload has format version " + std::to_string(version) + ", this build reads version " +
        std::to_string(FOREST_FORMAT_VERSION));
  if (read_at<uint32_t>(p, 12) != 0) bad("the reserved word of the header is not 0");
  const uint64_t n_features = read_at<uint64_t>(p, 16);
  const uint64_t n_trees = read_at<uint64_t>(p, 24);
  const uint64_t total = read_at<uint64_t>(p, 32);
  // Formed with overflow checks from the header's counts alone; once it equals size, every offset
  // derived below lies inside the payload.
  const uint64_t want = mul_add(16, total, mul_add(8, n_trees, HEADER + TRAILER));
  if (want != size)
    bad("its " + std::to_string(n_trees) + " trees and " + std::to_string(total) + " nodes need " +
        std::to_string(want) + " bytes, the payload holds " + std::to_string(size));
  // Checked before any node is read, so a payload with a changed byte is refused as a whole rather
  // than partly built.
  if (read_at<uint64_t>(p, size - TRAILER) != fnv1a(p, size - TRAILER))
    bad("its checksum does not match its contents");

  const size_t counts = HEADER, feat0 = counts + 8 * n_trees, val0 = feat0 + 4 * total, right0 = val0 + 8 * total;
  uint64_t sum = 0;
  for (uint64_t t = 0; t < n_trees; ++t) {
    const uint64_t c = read_at<uint64_t>(p, counts + 8 * t);
    // A tree needs at least its root, which the preorder walk below reads.
    if (c == 0) bad("tree " + std::to_string(t) + " has no nodes");
    if (c > Node::MAX_NODES) bad("tree " + std::to_string(t) + " has more nodes than a tree can index");
    sum += c;  // at most n_trees * 2^32, far from wrapping
    if (sum > total) bad("the node counts of the trees exceed the total node count");
  }
  if (sum != total) bad("the node counts of the trees do not add up to the total node count");

  Forest forest;
  forest.n_features = static_cast<size_t>(n_features);
  ml::reserve_checked(forest.trees, n_trees, "the trees of a loaded forest");
  forest.trees.resize(n_trees);
  struct Range {
    uint64_t node, end;
  };
  std::vector<Range> stack;
  uint64_t base = 0;
  for (uint64_t t = 0; t < n_trees; ++t) {
    const uint64_t c = read_at<uint64_t>(p, counts + 8 * t);
    std::vector<Node>& nodes = forest.trees[t].nodes;
    ml::reserve_checked(nodes, c, "the nodes of a loaded tree");
    for (uint64_t i = 0; i < c; ++i) {
      const uint64_t k = base + i;
      const uint32_t f = read_at<uint32_t>(p, feat0 + 4 * k);
      const double v = read_at<double>(p, val0 + 8 * k);
      const uint32_t r = read_at<uint32_t>(p, right0 + 4 * k);
      // The feature column marks a leaf with Node::LEAF; any other value is a split's feature
      // index.
      if (f == Node::LEAF) {
        if (r != 0) bad("leaf " + std::to_string(i) + " of tree " + std::to_string(t) + " has a right child");
        nodes.push_back(Node::leaf(v));
      } else {
        if (f >= n_features)
          bad("split " + std::to_string(i) + " of tree " + std::to_string(t) + " names feature " +
              std::to_string(f) + " of a forest of " + std::to_string(n_features) + " features");
        // NaN and +infinity thresholds are refused; -infinity passes this check.
        if (std::isnan(v) || v == INFINITY)
          bad("split " + std::to_string(i) + " of tree " + std::to_string(t) + " has a threshold of " +
              (std::isnan(v) ? "NaN" : "+infinity"));
        nodes.push_back(Node::split(f, v, r));
      }
    }
    // One preorder binary tree: each subtree fills exactly its range.
    stack.clear();
    // Each range is [node, end) of one subtree. A leaf must fill exactly one slot; a split's left
    // subtree is [node + 1, r) and its right [r, end), both nonempty. For c = 3 with the root's
    // right child at 2, both children are single leaves and the tree passes; a right child at 1
    // would leave the left subtree empty. Every range stays inside [0, c), so nodes[g.node] is
    // always in bounds.
    stack.push_back(Range{0, c});
    while (!stack.empty()) {
      const Range g = stack.back();
      stack.pop_back();
      const Node& nd = nodes[g.node];
      if (nd.is_leaf()) {
        if (g.end != g.node + 1)
          bad("tree " + std::to_string(t) + " is not one preorder tree: leaf " + std::to_string(g.node) +
              " does not end its subtree");
        continue;
      }
      const uint64_t r = nd.right();
      if (r <= g.node + 1 || r >= g.end)
        bad("tree " + std::to_string(t) + " is not one preorder tree: split " + std::to_string(g.node) +
            " has its right child at " + std::to_string(r) + ", outside " + std::to_string(g.node + 2) + " .. " +
            std::to_string(g.end - 1));
      stack.push_back(Range{r, g.end});
      stack.push_back(Range{g.node + 1, r});
    }
    // base is the tree's first index in the node columns shared by all trees.
    base += c;
  }
  // The layout is derived from the loaded trees, as after a fit, rather than read from the
  // payload.
  forest.layout = lay_out(forest.trees);
  return forest;
}

}  // namespace tovrik
