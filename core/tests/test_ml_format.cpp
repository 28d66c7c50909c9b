// The forest's saved bytes: round trips bit for bit, and every damaged,
// foreign or hostile payload is refused with a PayloadError.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tovrik/ml.hpp"

using namespace tovrik;

namespace {

using Bytes = std::vector<std::uint8_t>;

Forest sample_forest() {
  Table x;
  std::vector<double> y;
  for (int i = 0; i < 60; ++i) {
    x.push_back({std::sin(i * 0.7), static_cast<double>(i % 5), i * 0.01});
    y.push_back(std::cos(i * 0.3) + (i % 3));
  }
  return fit(x, y, FitParams{5, 4, 2, 2}, 9);
}

// Hashes the bytes with FNV-1a over 64 bits, xor then multiply per byte. resealed relies on
// load_forest checking the trailing checksum with this same hash.
std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Rewrites the checksum, so that a change reaches the structural checks.
Bytes resealed(Bytes b) {
  // Hashes everything but the last 8 bytes and stores the result there in host byte order. The
  // payload needs at least 8 bytes, which every caller provides.
  const std::uint64_t h = fnv1a(b.data(), b.size() - 8);
  std::memcpy(b.data() + b.size() - 8, &h, 8);
  return b;
}

template <class T>
void put(Bytes& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// An empty result means the payload loaded. Exceptions other than PayloadError are not caught, so
// they fail the test.
std::string refusal(const Bytes& b) {
  try {
    (void)load_forest(b.data(), b.size());
  } catch (const PayloadError& e) {
    return e.what();
  }
  return "";
}

// A payload of the given trees, written field by field.
Bytes payload(std::uint64_t n_features, const std::vector<std::vector<Node>>& trees) {
  // Because save_forest writes the header and checksum, arbitrary nodes arrive consistently
  // sealed, and only load_forest's structural checks can refuse them.
  Forest f;
  f.n_features = n_features;
  for (const auto& t : trees) f.trees.push_back(Tree{t});
  return save_forest(f);
}

}  // namespace

TEST(ForestFormat, RoundTripPredictsBitForBit) {
  const Forest f = sample_forest();
  const Bytes b = save_forest(f);
  const Forest g = load_forest(b.data(), b.size());
  ASSERT_EQ(g.trees.size(), f.trees.size());
  EXPECT_EQ(g.n_features, f.n_features);
  for (std::size_t t = 0; t < f.trees.size(); ++t) {
    ASSERT_EQ(g.trees[t].nodes.size(), f.trees[t].nodes.size());
    for (std::size_t i = 0; i < f.trees[t].nodes.size(); ++i) {
      const Node &a = f.trees[t].nodes[i], &c = g.trees[t].nodes[i];
      EXPECT_EQ(a.is_leaf(), c.is_leaf());
      // Comparing bit patterns makes NaN leaves compare equal to themselves and tells -0 from +0,
      // which EXPECT_EQ on doubles would not.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.value()), std::bit_cast<std::uint64_t>(c.value()));
      if (!a.is_leaf()) {
        EXPECT_EQ(a.feature(), c.feature());
        EXPECT_EQ(a.right(), c.right());
      }
    }
  }
  // Saving the loaded forest must give back the very same bytes, so loading neither loses nor adds
  // anything.
  EXPECT_EQ(save_forest(g), b);
  // No trees, and a single NaN leaf (the fit of no rows), survive too.
  const Forest none = fit(Table{}, {}, FitParams{0, 8, 4, 0}, 0);
  const Bytes nb = save_forest(none);
  EXPECT_EQ(load_forest(nb.data(), nb.size()).trees.size(), 0u);
  const Forest nan_leaf = fit(Table{}, {}, FitParams{2, 8, 4, 0}, 0);
  const Bytes lb = save_forest(nan_leaf);
  EXPECT_TRUE(std::isnan(predict(load_forest(lb.data(), lb.size()), {1.0})));
}

TEST(ForestFormat, DamagedPayloadsAreRefused) {
  const Bytes good = save_forest(sample_forest());
  const std::size_t n_trees = 5;
  std::uint64_t total = 0;
  std::memcpy(&total, good.data() + 32, 8);
  // The per-tree node counts start at byte 40, one uint64 for each of the five trees. After them
  // come all features (4 bytes each), all values (8) and all right indices (4). With a node total
  // T, this gives feat0 = 80, val0 = 80 + 4T and right0 = 80 + 12T.
  const std::size_t feat0 = 40 + 8 * n_trees, val0 = feat0 + 4 * total, right0 = val0 + 8 * total;
  // Offsets of the first split of tree 0 (its root) and of its first leaf.
  std::uint32_t root_right = 0;
  std::memcpy(&root_right, good.data() + right0, 4);
  // A right index above 1 means the root is a split with a left subtree. Node root_right - 1, the
  // last node before the right subtree in preorder, is then a leaf, and the last two cases alter
  // it.
  ASSERT_GT(root_right, 1u);

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* says;
  };
  // Cut or lengthened payloads are refused for their length, and unresealed flips are caught by
  // the checksum. 2^61 trees at 8 bytes each make 2^64, which wraps to 0 in uint64; ~0 / 8 nodes
  // overflow the same way. The sample has three feature columns, so feature 3 at the root is one
  // past the last index.
  const std::vector<Case> cases = {
      {"empty", [] { return Bytes{}; }, "at least 48 bytes"},
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 1); }, "payload holds"},
      {"one byte more", [&] { Bytes b = good; b.push_back(0); return b; }, "payload holds"},
      {"foreign magic", [&] { Bytes b = good; b[0] = 'X'; return resealed(b); }, "magic"},
      {"pickle of something else", [] { return Bytes{0x80, 0x04, 0x95, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0x8c, 0x05}; },
       "at least 48 bytes"},
      {"newer version", [&] { Bytes b = good; put<std::uint32_t>(b, 8, 2); return resealed(b); }, "version 2"},
      {"reserved word", [&] { Bytes b = good; put<std::uint32_t>(b, 12, 1); return resealed(b); }, "reserved"},
      {"flipped value bit", [&] { Bytes b = good; b[val0 + 3] ^= 0x10; return b; }, "checksum"},
      {"absurd tree count", [&] { Bytes b = good; put<std::uint64_t>(b, 24, std::uint64_t{1} << 61); return resealed(b); },
       "more bytes than any payload"},
      {"absurd node count", [&] { Bytes b = good; put<std::uint64_t>(b, 32, ~std::uint64_t{0} / 8); return resealed(b); },
       "more bytes than any payload"},
      {"counts not adding up",
       [&] {
         Bytes b = good;
         std::uint64_t c0 = 0;
         std::memcpy(&c0, b.data() + 40, 8);
         // Raising tree 0's count by one makes the per-tree counts sum to one more than the total
         // at byte 32.
         put<std::uint64_t>(b, 40, c0 + 1);
         return resealed(b);
       },
       "exceed the total"},
      {"tree without nodes", [&] { Bytes b = good; put<std::uint64_t>(b, 40, 0); return resealed(b); }, "has no nodes"},
      {"feature beyond the table", [&] { Bytes b = good; put<std::uint32_t>(b, feat0, 3); return resealed(b); },
       "names feature 3"},
      {"NaN threshold", [&] { Bytes b = good; put<double>(b, val0, NAN); return resealed(b); }, "NaN"},
      {"right child pointing back (a cycle)", [&] { Bytes b = good; put<std::uint32_t>(b, right0, 0); return resealed(b); },
       "right child at 0"},
      {"right child beyond the tree",
       [&] { Bytes b = good; put<std::uint32_t>(b, right0, 0xFFFFFFF0u); return resealed(b); }, "outside"},
      {"right child onto the left child", [&] { Bytes b = good; put<std::uint32_t>(b, right0, 1); return resealed(b); },
       "right child at 1"},
      {"leaf with a right child",
       [&] { Bytes b = good; put<std::uint32_t>(b, right0 + 4 * (root_right - 1), 7); return resealed(b); },
       "has a right child"},
      {"leaf turned split", [&] {
         Bytes b = good;
         // Feature 0 written over the leaf makes the loader read it as a split, and the nodes then
         // stop forming a single preorder tree.
         put<std::uint32_t>(b, feat0 + 4 * (root_right - 1), 0);
         return resealed(b);
       }, "not one preorder tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = refusal(c.make());
    EXPECT_NE(why, "");
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  // Structures built by hand: two roots side by side, and a split whose
  // subtrees leave a node over.
  const Node L = Node::leaf(1.0);
  // Two leaves make two roots, and node 1 is left over. A split with its right child at 2 covers
  // nodes 0 to 2 of its four, so node 3 is left over.
  EXPECT_NE(refusal(payload(1, {{L, L}})).find("does not end its subtree"), std::string::npos);
  EXPECT_NE(refusal(payload(1, {{Node::split(0, 0.5, 2), L, L, L}})).find("does not end its subtree"),
            std::string::npos);
  EXPECT_EQ(refusal(payload(1, {{Node::split(0, 0.5, 2), L, L}})), "");
  // A threshold of -infinity is accepted where +infinity is refused.
  EXPECT_EQ(refusal(payload(1, {{Node::split(0, -INFINITY, 2), L, L}})), "");
  EXPECT_NE(refusal(payload(1, {{Node::split(0, INFINITY, 2), L, L}})).find("+infinity"), std::string::npos);
}

TEST(ForestFormat, RandomDamageNeverCrashesOrLoadsGarbage) {
  // Random bytes changed, cut or inserted, with and without a fresh checksum:
  // each payload is refused, or loads into a forest that saves to exactly it.
  const Bytes good = save_forest(sample_forest());
  // The fixed seed makes any failing round repeat.
  std::mt19937_64 g(2024);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(g() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = g() % b.size();
      switch (g() % 4) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (g() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(g()); break;
        case 2: b.resize(at + 1); break;
        default: b.insert(b.begin() + static_cast<long>(at), static_cast<std::uint8_t>(g())); break;
      }
      // A payload shrunk below 2 bytes starts again from the good one, so g() % b.size() never
      // divides by zero.
      if (b.size() < 2) b = good;
    }
    // Half the rounds get a fresh checksum when the payload is long enough, so that damage also
    // reaches the structural checks.
    if (g() % 2 == 0 && b.size() >= 48) b = resealed(b);
    try {
      const Forest f = load_forest(b.data(), b.size());
      ASSERT_EQ(save_forest(f), b) << "round " << round;
      // width is one past the largest feature any split reads. Bounding it by n_features shows
      // every feature index was checked. A row of that width lets each tree be evaluated without
      // reading past the row.
      std::size_t width = 0;
      for (const Tree& t : f.trees)
        for (const Node& nd : t.nodes)
          if (!nd.is_leaf()) width = std::max(width, nd.feature() + 1);
      ASSERT_LE(width, f.n_features);
      for (const Tree& t : f.trees) (void)t.evaluate(std::vector<double>(width, 0.25));
    } catch (const PayloadError&) {
    }
  }
}
