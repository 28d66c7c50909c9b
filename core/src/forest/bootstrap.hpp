// What a tree draws from its random stream: first its bootstrap sample, then
// a shuffle of the features at every node that searches (shuffle_features,
// declared with the trees).
#pragma once

#include <cstddef>
#include <cstdint>

#include "forest/storage.hpp"
#include "tovrik/ml_tree.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::ml {

// The sample tree `tree` of the fit of `seed` grows from, drawn first from
// the tree's own stream: params.sample_size(n) bounded 64-bit draws below n,
// the number of rows of the table, in draw order, into `rows`; without
// bootstrap, the rows 0 .. n-1 in order and no draw; with weights, each
// entry then repeated as often as its row's whole-number weight, or with
// real weights each entry of a row of weight 0 left out.  A sample that the
// weights leave empty (every draw on a row of weight 0) is replaced by every
// row, weighted alike: that tree grows as without bootstrap, from the same
// stream, so no other tree changes and no leaf averages nothing.  Returns
// the stream after the draws, from which the tree's feature shuffles
// follow.  Every
// tree's sample is drawn here: for growing it, ahead of it while the tree
// before it grows, and again for the out-of-bag predictions.
RandomStream draw_bootstrap(std::uint64_t seed, std::uint64_t tree, std::size_t n, const FitParams& params,
                            Buffer<std::uint32_t>& rows);

// The weights of `params` applied to a drawn row list, in place and in
// order: whole numbers repeat each entry, real ones drop the entries of rows
// of weight 0.
void apply_weights(const FitParams& params, Buffer<std::uint32_t>& rows);

// Each entry of `rows` repeated weights[row] times, in place and in order.
void repeat_by_weight(const std::uint32_t* weights, Buffer<std::uint32_t>& rows);

}  // namespace tovrik::ml
