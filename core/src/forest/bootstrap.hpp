// What a tree draws from its random stream: first its bootstrap sample, then
// a shuffle of the features at every node that searches (shuffle_features,
// declared with the trees).
#pragma once

#include <cstddef>
#include <cstdint>

#include "forest/storage.hpp"
#include "tovrik/rng.hpp"

namespace tovrik::ml {

// The sample tree `tree` of the fit of `seed` grows from, drawn first from
// the tree's own stream: n bounded 64-bit draws below n, the number of rows
// of the table, in draw order, into `rows`.  Returns the stream after the
// draws, from which the tree's feature shuffles follow.  Every tree's sample
// is drawn here: for growing it, ahead of it while the tree before it grows,
// and again for the out-of-bag predictions.
RandomStream draw_bootstrap(std::uint64_t seed, std::uint64_t tree, std::size_t n, Buffer<std::uint32_t>& rows);

}  // namespace tovrik::ml
