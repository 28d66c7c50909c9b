#include "forest/bootstrap.hpp"

#include <utility>
#include <vector>

#include "tovrik/ml_tree.hpp"

namespace tovrik::ml {

RandomStream draw_bootstrap(std::uint64_t seed, std::uint64_t tree, std::size_t n, Buffer<std::uint32_t>& rows) {
  RandomStream s = RandomStream::from_seed(stream_seed(seed, tree));
  reserve_checked(rows, n, "a bootstrap sample");
  rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(bounded64(s, n));
  return s;
}

}  // namespace tovrik::ml

namespace tovrik {

void shuffle_features(RandomStream& s, std::vector<std::size_t>& perm, std::size_t n_features) {
  ml::reserve_checked(perm, n_features, "the feature permutation");
  perm.resize(n_features);
  for (std::size_t i = 0; i < n_features; ++i) perm[i] = i;
  for (std::size_t i = n_features; i >= 2; --i) {
    const std::size_t j = i < (std::size_t{1} << 32) ? bounded32(s, static_cast<std::uint32_t>(i))
                                                     : static_cast<std::size_t>(bounded64(s, i));
    std::swap(perm[i - 1], perm[j]);
  }
}

}  // namespace tovrik
