// The tree grower: grows trees one after another from the prepared table,
// reusing its storage from tree to tree, on one thread or with the features
// of large nodes spread over the pool.
//
// Each node goes through one node rule (Grower::apply_rule): its leaf value is
// the mean of its targets; it stops when the stop rule says so; otherwise its
// examined features are searched (splitter.hpp) and, when a candidate is
// found, its rows are partitioned (partition.hpp) into two children.  Two
// ways of growing share that rule:
//   in order   - nodes taken from an explicit stack, each node's features
//                shuffled from the tree's stream as it is reached; the right
//                child is pushed before the left one, so the left subtree is
//                complete before the right one starts, exactly as in
//                preorder recursion;
//   unordered  - when every feature is examined at every node, the shuffles
//                decide only between candidates of different features with
//                equal scores: the subtrees grow as tasks on the pool without
//                the stream, and the nodes are numbered in preorder and their
//                shuffles drawn afterwards.
#pragma once

#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "forest/inputs.hpp"
#include "forest/partition.hpp"
#include "forest/sample.hpp"
#include "forest/scratch.hpp"
#include "forest/splitter.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::ml {

// The decrease of squared error of one split, for feature importances.
struct SplitGain {
  std::uint32_t feature;
  double gain;
};

class Grower {
 public:
  // With `parallel`, the features of large nodes are searched and partitioned
  // on the pool; the trees are the same either way.
  Grower(const FitInputs& in, bool parallel);
  Grower(const Grower&) = delete;
  Grower& operator=(const Grower&) = delete;

  // About the bytes one grower holds while it grows trees over n rows of f
  // features (a bootstrap sample holds about 0.64 n distinct rows).
  static std::size_t footprint(std::size_t n, std::size_t f);

  // The sample to grow the next tree from (sample.hpp): tree `tree`'s
  // bootstrap sample, returning its stream after the draws; a sample drawn
  // ahead; or a row list.
  RandomStream draw_sample(std::uint64_t seed, std::uint64_t tree) { return sample_.draw(seed, tree); }
  void take_sample(Buffer<std::uint32_t>& rows) { sample_.take(rows); }
  void set_rows(const RowList& rows) { sample_.set_rows(rows); }

  // Grows the subtree of the sample in order at `depth`, appending it to
  // `nodes`; returns its root index.  With `gains`, every split appends its
  // decrease of squared error there.
  std::size_t grow(std::size_t depth, RandomStream& s, std::vector<Node>& nodes,
                   std::vector<SplitGain>* gains = nullptr);
  // Grows the tree of the sample unordered (see above), then draws the
  // shuffles from `s` in preorder.  Returns false, having appended nothing,
  // when some node's choice could depend on the order of its features (or a
  // node fails): `s` and the sample are then spent, and the tree must be grown
  // in order from a new sample.  Needs k0 equal to the feature count.
  bool grow_unordered(RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains = nullptr);

 private:
  // What the node rule made of one node; the children of a split go to the
  // Children the caller hands it, which is kept from node to node.
  struct Outcome {
    enum Kind { LEAF, SPLIT, REFUSED } kind = LEAF;
    Node node = Node::leaf(0.0);  // its leaf, or its split without its right child
    bool searched = false;        // it reached the search: its features were drawn
    double gain = 0.0;            // of a split, with importances
  };
  // A node of a tree grown unordered, with its children until the tree is
  // numbered.
  struct GrownNode {
    Node node = Node::leaf(0.0);
    GrownNode* left = nullptr;
    GrownNode* right = nullptr;
    bool searched = false;  // its shuffle is drawn in preorder
    double gain = 0.0;
  };

  // A node on the stack of growth in order, with its parent's index when it
  // is a right child (else NO_PARENT).
  struct Pending {
    OpenNode node;
    std::size_t parent;
  };

  Outcome apply_rule(OpenNode& node, SearchState& state, RandomStream* shuffle_from, bool spread, bool gains,
                     Children& children);
  SplitChoice search_with_error(OpenNode& node, std::size_t k, double mean, SearchState& state, bool error);
  void grow_task(OpenNode node, GrownNode* g, bool top, std::atomic<bool>& refused, bool gains,
                 oneapi::tbb::task_group& group);

  FitInputs in_;
  const bool parallel_;
  TreeSample sample_;
  ThreadScratches scratch_;
  Splitter splitter_;
  Partition partition_;
  SearchState main_;  // the calling thread's
  std::vector<Pending> stack_;
  Children children_;  // of the node the growth in order splits
  // Per slot of the pool's arena (slots.hpp), for unordered growth.
  std::vector<SearchState> workers_;
  std::vector<std::deque<GrownNode>> grown_;
};

}  // namespace tovrik::ml
