#include "forest/grower.hpp"

#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <string>

#include "forest/slots.hpp"
#include "forest/targets.hpp"

namespace tovrik::ml {
namespace {

constexpr std::size_t NO_PARENT = static_cast<std::size_t>(-1);

// The index of the next node of `nodes` in preorder, linked as the right
// child of `parent` (unless NO_PARENT) by its index from `base`.
std::size_t next_in_preorder(std::vector<Node>& nodes, std::size_t base, std::size_t parent) {
  const std::size_t id = nodes.size();
  if (id - base >= Node::MAX_NODES) throw InternalFailure("a tree of more than 4294967295 nodes cannot be indexed");
  if (parent != NO_PARENT) nodes[parent].set_right(id - base);
  return id;
}

}  // namespace

Grower::Grower(const FitInputs& in, bool parallel)
    : in_(in),
      parallel_(parallel),
      sample_(in_),
      splitter_(in_, sample_, scratch_),
      partition_(in_, sample_, scratch_) {
  check_row_count(in_.n_rows());
  main_.spread = parallel_;
}

std::size_t Grower::footprint(std::size_t n, std::size_t f) {
  // Sorted lists of the distinct rows, the per-row records and marks, the
  // row list and one thread's partition space.
  const std::size_t distinct = n / 3 * 2 + 1;
  return distinct * f * sizeof(std::uint32_t) + n * (sizeof(Drawn) + 1 + 2 * sizeof(std::uint32_t));
}

// The node rule.  With `shuffle_from`, the tree's stream, the node's features
// are shuffled from it as the node is reached; without, the node examines all
// of them in any order (its choice does not depend on it, or it is refused).
// `spread`: the partition may spread over the pool; `gains`: the split's
// decrease of squared error is formed.  A split's children go to `children`.
Grower::Outcome Grower::apply_rule(OpenNode& node, SearchState& state, RandomStream* shuffle_from, bool spread,
                                   bool gains, Children& children) {
  Outcome out;
  const std::size_t r = node.rows();
  // The leaf value: the mean of the targets, summed in row-list order from
  // -0.0 (with real weights: the sum of w y over the sum of w, each in
  // row-list order from -0.0).
  const double mean = mean_of(node.targets, r, in_.weighted());
  out.node = Node::leaf(mean);
  if (!in_.searches(node.depth, r)) return out;
  // With real weights a node whose targets are all equal stays a leaf: every
  // split of it scores only the rounding of its weighted means.
  if (in_.weighted() && !node.targets.has_nan && node.targets.min == node.targets.max) return out;

  // The examined features, first in state.features.
  out.searched = true;
  const std::size_t f_count = in_.n_features;
  std::size_t k = f_count;
  if (shuffle_from != nullptr) {
    if (in_.n_rows() == 0) throw InternalFailure("x has no rows, so the feature count of its first row is undefined");
    shuffle_features(*shuffle_from, state.features, f_count);
    k = std::max<std::size_t>(in_.k0, 1);
    if (k > f_count) {
      if (f_count == 0) return out;
      k = f_count;
    }
    if (sample_.beyond_x()) sample_.fail_beyond_x(node);
  } else {
    if (in_.n_rows() == 0 || f_count == 0 || in_.k0 < f_count) {  // left to the growth in order
      out.kind = Outcome::REFUSED;
      return out;
    }
    if (state.features.size() != f_count) {
      state.features.resize(f_count);
      for (std::size_t i = 0; i < f_count; ++i) state.features[i] = i;
    }
  }

  // The search.
  if (!sample_.lists_sorted()) sample_.sort_lists(parallel_);
  const SplitChoice best = search_with_error(node, k, mean, state, gains && !node.targets.has_squared_error);
  const bool unordered = shuffle_from == nullptr;
  if (unordered && (best.tied || best.saw_nan)) {
    out.kind = Outcome::REFUSED;
    return out;
  }
  if (!best.found) return out;
  if (best.feature > Node::MAX_FEATURE) {
    if (unordered) {
      out.kind = Outcome::REFUSED;
      return out;
    }
    throw InternalFailure("feature " + std::to_string(best.feature) + " is beyond the features a tree can index");
  }

  // The split.
  const double thr = splitter_.threshold(node, best);
  partition_.split(node, best.feature, best.cut, gains, spread, children);
  if (gains) {
    const double gain = node.targets.squared_error - children.squared_error;
    out.gain = gain > 0.0 ? gain : 0.0;
  }
  out.node = Node::split(best.feature, thr, 0);
  out.kind = Outcome::SPLIT;
  return out;
}

// The node's search and, with `error`, the squared deviations of its targets
// from their mean beside it: on the pool when the search may spread there.
SplitChoice Grower::search_with_error(OpenNode& node, std::size_t k, double mean, SearchState& state, bool error) {
  SplitChoice best;
  auto measure = [&] {
    node.targets.squared_error = squared_deviations(sample_.rows(node), node.rows(), in_.y, mean, in_.yw);
    node.targets.has_squared_error = true;
  };
  if (error && state.spread) {
    oneapi::tbb::parallel_invoke([&] { best = splitter_.search(node, k, mean, state); }, measure);
    return best;
  }
  best = splitter_.search(node, k, mean, state);
  if (error) measure();
  return best;
}

std::size_t Grower::grow(std::size_t depth, RandomStream& s, std::vector<Node>& nodes,
                         std::vector<SplitGain>* gains) {
  const std::size_t root = nodes.size();
  scratch_.cover_slots();
  stack_.clear();
  stack_.push_back(Pending{sample_.root(depth), NO_PARENT});
  while (!stack_.empty()) {
    Pending p = stack_.back();
    stack_.pop_back();
    in_.job.check();
    const std::size_t id = next_in_preorder(nodes, 0, p.parent);
    const Outcome out = apply_rule(p.node, main_, &s, parallel_, gains != nullptr, children_);
    nodes.push_back(out.node);
    if (out.kind != Outcome::SPLIT) continue;
    if (gains != nullptr) gains->push_back(SplitGain{out.node.raw_feature(), out.gain});
    stack_.push_back(Pending{children_.right, id});
    stack_.push_back(Pending{children_.left, NO_PARENT});
  }
  return root;
}

bool Grower::grow_unordered(RandomStream& s, std::vector<Node>& nodes, std::vector<SplitGain>* gains) {
  if (sample_.beyond_x()) return false;
  for (std::deque<GrownNode>& pool : grown_) pool.clear();
  if (grown_.size() < slot_count()) grown_.resize(slot_count());
  if (workers_.size() < slot_count()) workers_.resize(slot_count());
  scratch_.cover_slots();
  std::atomic<bool> refused{false};
  GrownNode root;
  {
    oneapi::tbb::task_group group;
    try {
      grow_task(sample_.root(0), &root, true, refused, gains != nullptr, group);
    } catch (...) {
      group.wait();
      throw;
    }
    group.wait();
  }
  if (refused.load()) return false;
  // Numbered in preorder, each shuffle drawn where the node's own would come.
  const std::size_t base = nodes.size();
  struct Emit {
    const GrownNode* g;
    std::size_t parent;
  };
  std::vector<Emit> todo{Emit{&root, NO_PARENT}};
  while (!todo.empty()) {
    const Emit e = todo.back();
    todo.pop_back();
    const std::size_t id = next_in_preorder(nodes, base, e.parent);
    if (e.g->searched) shuffle_features(s, main_.features, in_.n_features);
    nodes.push_back(e.g->node);
    if (e.g->left == nullptr) continue;
    if (gains != nullptr) gains->push_back(SplitGain{e.g->node.raw_feature(), e.g->gain});
    todo.push_back(Emit{e.g->right, id});
    todo.push_back(Emit{e.g->left, NO_PARENT});
  }
  return true;
}

// One node of grow_unordered: its right subtree becomes a task of `group`,
// its left one goes on here.  No task ever waits for another, so a thread
// is never handed a second node while its own is half done (they would share
// the thread's storage); only the root, grown before any task exists,
// spreads its features over the pool.
void Grower::grow_task(OpenNode node, GrownNode* g, bool top, std::atomic<bool>& refused, bool gains,
                       oneapi::tbb::task_group& group) {
  Children children;
  for (;;) {
    if (refused.load(std::memory_order_relaxed)) return;
    in_.job.check();
    SearchState& state = top ? main_ : workers_[slot()];
    Outcome out;
    try {
      out = apply_rule(node, state, nullptr, top && parallel_, gains, children);
    } catch (const InternalFailure&) {
      out.kind = Outcome::REFUSED;  // the growth in order meets the same failure in its own order
    }
    if (out.kind == Outcome::REFUSED) {
      refused.store(true);
      return;
    }
    g->node = out.node;
    g->searched = out.searched;
    if (out.kind == Outcome::LEAF) return;
    g->gain = out.gain;
    std::deque<GrownNode>& pool = grown_[slot()];
    g->left = &pool.emplace_back();
    g->right = &pool.emplace_back();
    GrownNode* right = g->right;
    const OpenNode right_node = children.right;
    group.run([this, right_node, right, &refused, gains, &group] {
      grow_task(right_node, right, false, refused, gains, group);
    });
    node = children.left;
    g = g->left;
    top = false;
  }
}

}  // namespace tovrik::ml

namespace tovrik {

std::size_t build_node(TableView x, const std::vector<double>& y, const RowList& rows, std::size_t depth,
                       const FitParams& params, std::size_t k0, RandomStream& stream, std::vector<Node>& nodes) {
  const std::size_t f = x.empty() ? 0 : x.row_len(0);
  Job job;
  ml::Prepared prep(x, f);
  const ml::ScaledWeights w(params, y.data(), y.size(), x.rows());
  ml::Grower g(ml::FitInputs{x, y.data(), y.size(), params, k0, f, prep, job, w.data(), w.moderate}, false);
  g.set_rows(rows);
  return g.grow(depth, stream, nodes);
}

}  // namespace tovrik
