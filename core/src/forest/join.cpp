// Forests grown in pieces, joined: tree t of a fit depends only on the
// table, the parameters, the seed and t, so forests of consecutive tree
// ranges, their trees joined in order, are the forest of one fit, tree for
// tree, and their trees' shares give its importances bit for bit.
#include <stdexcept>
#include <string>

#include "tovrik/ml_forest.hpp"

namespace tovrik {

Forest join_forests(std::span<const Forest* const> parts) {
  Forest joined;
  std::size_t n = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i]->n_features != parts[0]->n_features)
      throw std::invalid_argument("forest " + std::to_string(i) + " reads " +
                                  std::to_string(parts[i]->n_features) + " features, forest 0 reads " +
                                  std::to_string(parts[0]->n_features));
    n += parts[i]->trees.size();
  }
  joined.trees.reserve(n);
  for (const Forest* f : parts) joined.trees.insert(joined.trees.end(), f->trees.begin(), f->trees.end());
  joined.n_features = parts.empty() ? 0 : parts[0]->n_features;
  joined.layout = lay_out(joined.trees);
  return joined;
}

std::vector<double> importances_of_shares(const double* shares, std::size_t trees,
                                          std::size_t n_features) {
  std::vector<double> total(n_features, 0.0);
  for (std::size_t t = 0; t < trees; ++t)
    for (std::size_t f = 0; f < n_features; ++f) total[f] = total[f] + shares[t * n_features + f];
  double sum = 0.0;
  for (double v : total) sum += v;
  if (sum > 0.0)
    for (double& v : total) v = v / sum;
  return total;
}

}  // namespace tovrik
